// A run of user lookups on one thread with one lock, one open user database
// and one enumeration of the shadow data.
#include "user_lookup_batch.h"

#include <errno.h>
#include <shadow.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "korr/filelock.h"

namespace korr::accounts {

struct UserLookupState {
  unsigned long serial = 0;
  KORR_USER_DB *db = nullptr;
  std::unordered_map<std::string, ShadowEntry> shadow;
};

namespace {

thread_local UserLookupState *current = nullptr;
std::atomic<unsigned long> last_serial{0};

// Every shadow entry the name service lists, the first of each name kept
// (as getspnam_r finds the first). Nothing for a user other than root.
void EnumerateShadow(UserLookupState *state) {
  if (geteuid() != 0)
    return;
  std::vector<char> buffer(4096);
  struct spwd entry {};
  setspent();
  for (;;) {
    struct spwd *found = nullptr;
    int result = getspent_r(&entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < 64 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0 || found == nullptr)
      break;
    state->shadow.try_emplace(
        found->sp_namp, ShadowEntry{found->sp_namp, found->sp_pwdp != nullptr ? found->sp_pwdp : "",
                                    found->sp_lstchg, found->sp_min, found->sp_max, found->sp_warn,
                                    found->sp_inact, found->sp_expire, found->sp_flag});
  }
  endspent();
}

}  // namespace

UserLookupBatch::UserLookupBatch() {
  if (current != nullptr)
    return;
  if (KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_SHARED, 5) != 0)
    return;
  auto state = std::make_unique<UserLookupState>();
  state->db = KORRUserDbOpen();
  if (state->db == nullptr) {
    KLIBCFileUnlock(KLIBC_LOCK_PW);
    return;
  }
  EnumerateShadow(state.get());
  state->serial = ++last_serial;
  state_ = std::move(state);
  current = state_.get();
}

UserLookupBatch::~UserLookupBatch() {
  if (state_ == nullptr)
    return;
  current = nullptr;
  KORRUserDbClose(state_->db);
  KLIBCFileUnlock(KLIBC_LOCK_PW);
}

KORR_USER_DB *BatchUserDb() {
  return current != nullptr ? current->db : nullptr;
}

unsigned long BatchSerial() {
  return current != nullptr ? current->serial : 0;
}

const ShadowEntry *BatchShadowEntry(const char *name) {
  if (current == nullptr || name == nullptr)
    return nullptr;
  auto found = current->shadow.find(name);
  return found != current->shadow.end() ? &found->second : nullptr;
}

}  // namespace korr::accounts
