// An edit of a few accounts carried into the user, secret and group
// databases record by record, instead of by a rebuild of each database: a
// restore of thousands of accounts writes them in batches, and a rebuild
// per batch would make it quadratic.
//
// Made before the account files are written: it takes the account locks
// exclusive (those of the password and group files for users, of the group
// files for groups; readers of the databases take them shared) and opens
// the databases, each checked against its files and rebuilt when stale, so
// that they hold what the files hold. A group edit leaves the users alone:
// a user lookup batch of the same thread (user_lookup_batch.h) may live
// across it, and its open user database serves the group edit. Once the
// files are written, Users or Groups with the names
// edited (both
// names of a renamed account) makes the records of those names again, and
// those of the groups that list an edited user, the id index and the sync
// times. A database that cannot be brought along record by record (a failed
// write, the directory's files in use, a file replaced meanwhile by another
// process's rebuild) is rebuilt whole, so each ends as a rebuild would leave
// it. Without a call to either (a failed file write) nothing is changed.
#ifndef KORR_SDK_ACCOUNTS_ACCOUNT_DB_EDIT_H
#define KORR_SDK_ACCOUNTS_ACCOUNT_DB_EDIT_H

#include <memory>
#include <string>
#include <vector>

namespace korr::accounts {

class AccountDbEdit {
 public:
  // What the edit changes: users, groups, or only group descriptions.
  enum class Scope { kUsers, kGroups, kGroupDescriptions };
  explicit AccountDbEdit(Scope scope);
  ~AccountDbEdit();
  AccountDbEdit(const AccountDbEdit &) = delete;
  AccountDbEdit &operator=(const AccountDbEdit &) = delete;

  // The account files an edit wrote (a file left as it was needs no
  // record made again).
  static constexpr unsigned kPasswd = 1;
  static constexpr unsigned kShadow = 2;
  static constexpr unsigned kKorrUser = 4;
  static constexpr unsigned kSmbPasswd = 8;
  static constexpr unsigned kGroup = 16;
  static constexpr unsigned kGroupDesc = 32;

  // After an edit of users (passwd, shadow, korruser.conf, smbpasswd and
  // the member lists of /etc/group), in the users' scope: the user, secret
  // and group databases. False when a rebuild failed.
  bool Users(const std::vector<std::string> &names, unsigned files);
  // After an edit of groups (/etc/group, /etc/group_desc), in a groups'
  // scope.
  bool Groups(const std::vector<std::string> &names, unsigned files);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korr::accounts

#endif  // KORR_SDK_ACCOUNTS_ACCOUNT_DB_EDIT_H
