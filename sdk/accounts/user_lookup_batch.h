/*
 * A run of many user lookups by one thread, as an export of every account
 * makes them.
 *
 * While a UserLookupBatch lives, KORRUserGet, KORRUserGetLocal and the uid
 * lookups on the thread that made it use one user database, opened once
 * under one shared lock_pw held for the batch's whole life, and
 * KORRUserShadowGet answers from one enumeration of the shadow data made
 * at the start (a name it does not hold is still looked up by
 * getspnam_r). Each lookup thus costs a database read instead of a lock,
 * four database opens and a scan of the shadow file. Writers of the
 * account files wait for the batch to end, so its lookups see one state.
 *
 * When the lock or the database cannot be had, the batch is inactive and
 * every lookup runs as it would without it. Batches do not nest: a second
 * one on the same thread stays inactive and the first keeps serving.
 */
#ifndef KORR_SDK_ACCOUNTS_USER_LOOKUP_BATCH_H
#define KORR_SDK_ACCOUNTS_USER_LOOKUP_BATCH_H

#include <memory>
#include <string>

#include "korr/user.h"

namespace korr::accounts {

struct UserLookupState;

// One entry of the shadow data, as getspent_r gave it.
struct ShadowEntry {
  std::string name;
  std::string password;
  long lastChange, minimum, maximum, warn, inactive, expire;
  unsigned long flag;
};

class UserLookupBatch {
 public:
  UserLookupBatch();
  ~UserLookupBatch();
  UserLookupBatch(const UserLookupBatch &) = delete;
  UserLookupBatch &operator=(const UserLookupBatch &) = delete;

  bool active() const { return state_ != nullptr; }

 private:
  std::unique_ptr<UserLookupState> state_;
};

// For the lookups themselves: the batch's open database, or NULL when this
// thread has no active batch.
KORR_USER_DB *BatchUserDb();
// A number that names this thread's active batch, unique in the process;
// 0 when the thread has none. While it stays the same the batch holds the
// shared lock_pw, so the user files (passwd, shadow, korruser.conf,
// smbpasswd) read once in it stay as they were read.
unsigned long BatchSerial();
// The batch's shadow entry of the name; NULL when this thread has no
// active batch or the batch's enumeration did not hold the name.
const ShadowEntry *BatchShadowEntry(const char *name);

}  // namespace korr::accounts

#endif
