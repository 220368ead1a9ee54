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
// it. The databases it opens lose their sync times until then (on disk,
// before any file is written): without a call to either (a failed file
// write, the writer cut off) the next open rebuilds them, whatever second
// the files were written in.
//
// The writer may hand over the lines it wrote (AccountLineSource): the
// records are then made from those, and no account file is read again,
// so that an edit costs what its accounts cost, not what the files hold.
#ifndef KORR_SDK_ACCOUNTS_ACCOUNT_DB_EDIT_H
#define KORR_SDK_ACCOUNTS_ACCOUNT_DB_EDIT_H

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korr::accounts {

// The lines of the account files as their writer just wrote them. Keys
// are upper-cased names; a key stands for the lines whose first field is
// the key with ASCII letters in either case. Each call adds to `lines`, in
// file order, at least the lines asked for, and besides them every comment
// line and every line whose first field is not plain ASCII (a byte from
// 0x80, a NUL, 1025 bytes or more), whose key only the databases' upper-
// casing tells; more lines do no harm. False when the writer does not hold
// the file: it is then read.
// A name whose key is its ASCII upper case: no byte from 0x80, no NUL,
// under 1025 bytes.
inline bool PlainAsciiName(std::string_view name) {
  if (name.size() >= 1025)
    return false;
  for (char c : name) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

class AccountLineSource {
 public:
  virtual ~AccountLineSource() = default;
  // The lines of the keys in one file (an AccountDbEdit file bit).
  virtual bool LinesOf(unsigned file, const std::unordered_set<std::string> &keys,
                       std::vector<std::string_view> *lines) const = 0;
  // The lines of /etc/group whose member list (the last field) names one of
  // the keys; besides, those of fewer than four fields (a pass over the
  // file logs them) and those listing a name that is not plain ASCII.
  virtual bool ListingLines(const std::unordered_set<std::string> &keys,
                            std::vector<std::string_view> *lines) const = 0;
};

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
  bool Users(const std::vector<std::string> &names, unsigned files,
             const AccountLineSource *source = nullptr);
  // After an edit of groups (/etc/group, /etc/group_desc), in a groups'
  // scope.
  bool Groups(const std::vector<std::string> &names, unsigned files,
              const AccountLineSource *source = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korr::accounts

#endif  // KORR_SDK_ACCOUNTS_ACCOUNT_DB_EDIT_H
