// Account edits carried into the databases record by record.
#include "account_db_edit.h"

#include <sys/stat.h>
#include <syslog.h>

#include "account_db.h"
#include "korr/filelock.h"
#include "user_lookup_batch.h"

namespace korr::accounts {
namespace {

// The inode of each live file of a table, 0 when missing.
std::vector<ino_t> Inodes(const char *const *files) {
  std::vector<ino_t> inodes;
  for (size_t i = 0; files[i] != nullptr; ++i) {
    struct stat status {};
    inodes.push_back(lstat(files[i], &status) == 0 ? status.st_ino : 0);
  }
  return inodes;
}

KeySet Keys(const std::vector<std::string> &names) {
  KeySet keys;
  std::string upper;
  for (const std::string &name : names) {
    if (!name.empty() && UpperName(name.c_str(), 1025, &upper))
      keys.insert(upper);
  }
  return keys;
}

// Takes the sync time off every database of the handles, on disk: a
// database without one is stale to every open. Done before the account
// files change, so that a writer cut off before its refresh leaves the
// databases to the next open's rebuild, even when the files' new times fall
// in the second of the last stamp, which a comparison by seconds takes for
// fresh.
bool UnstampHandles(const Handles &handles) {
  for (KLIBCBDB *db : handles) {
    if (KLIBCBdbDelete(db, KLIBC_BDB_CONF_SYNC_TIME_KEY, sizeof KLIBC_BDB_CONF_SYNC_TIME_KEY - 1) !=
            0 &&
        KLIBCErrGet() != KLIBC_ERR_NOT_FOUND)
      return false;
    if (db->pDb->sync(db->pDb, 0) != 0)
      return false;
  }
  return true;
}

}  // namespace

// One open database set and the inodes of its live files when opened (a
// member of AccountDbEdit's state, so not file-local).
template <typename Record>
struct OpenDbSet {
  Record *db = nullptr;
  std::vector<ino_t> inodes;
  const char *const *files = nullptr;
  bool borrowed = false;  // another's open set, left open

  void Open(Record *opened, const char *const *table) {
    if (opened == nullptr)
      return;
    db = opened;
    files = table;
    inodes = Inodes(table);
  }
  // Unstamps the set before its files change; a set that cannot be is
  // closed, to be rebuilt once the files are written.
  void Unstamp() {
    if (db != nullptr && !UnstampHandles(ToHandles(*db)))
      Close(false);
  }
  // Closes the set; false when its records were not made in the live files
  // (the set was not open, a write or the close failed, or a rebuild of
  // another process replaced a file meanwhile).
  bool Close(bool refreshed) {
    if (db == nullptr)
      return false;
    refreshed = refreshed && Inodes(files) == inodes;
    if (borrowed) {
      db = nullptr;
      return refreshed;
    }
    Handles handles = ToHandles(*db);
    refreshed = CloseHandles(&handles) && refreshed;
    free(db);
    db = nullptr;
    return refreshed;
  }
};

struct AccountDbEdit::State {
  Scope scope;
  unsigned locks = 0;
  // The user database was rebuilt on opening: users changed behind the
  // writers' backs, and the group database's member lists, which only a
  // rebuild of the group database cleans against them, cannot be trusted.
  bool users_replaced = false;
  OpenDbSet<KORR_USER_DB> users;
  OpenDbSet<KORR_USER_SECRET_DB> secret;
  OpenDbSet<KORR_GROUP_DB> groups;
};

AccountDbEdit::AccountDbEdit(Scope scope) : state_(std::make_unique<State>()) {
  state_->scope = scope;
  const unsigned locks = scope == Scope::kUsers ? KLIBC_LOCK_PW | KLIBC_LOCK_GR : KLIBC_LOCK_GR;
  if (KLIBCFileLock(static_cast<int>(locks) | KLIBC_LOCK_EXCLUSIVE, 5) != 0)
    return;
  state_->locks = locks;
  const std::vector<ino_t> users_before = Inodes(UserDbFiles());
  if (scope == Scope::kUsers) {
    state_->users.Open(KORRUserDbOpen(), UserDbFiles());
    state_->secret.Open(KORRUserSecretDbOpen(), SecretDbFiles());
  } else if (scope == Scope::kGroups) {
    // Members are tested against the users: a lookup batch of this thread
    // holds them open already, and no user changes while it lives.
    KORR_USER_DB *batch = BatchUserDb();
    state_->users.Open(batch != nullptr ? batch : KORRUserDbOpen(), UserDbFiles());
    state_->users.borrowed = batch != nullptr;
  }
  state_->users_replaced = state_->users.db != nullptr && state_->users.inodes != users_before;
  state_->groups.Open(KORRGroupDbOpen(), GroupDbFiles());
  if (scope == Scope::kUsers) {
    state_->users.Unstamp();
    state_->secret.Unstamp();
  }
  state_->groups.Unstamp();
}

AccountDbEdit::~AccountDbEdit() {
  state_->users.Close(false);
  state_->secret.Close(false);
  state_->groups.Close(false);
  if (state_->locks != 0)
    KLIBCFileUnlock(static_cast<int>(state_->locks));
}

namespace {

// The source, while its lines can be matched to keys by ASCII case alone.
const AccountLineSource *Usable(const AccountLineSource *source) {
  return source != nullptr && PlainAsciiCase() ? source : nullptr;
}

}  // namespace

const GivenLines *LinesFrom(const AccountLineSource *source, unsigned file, const KeySet &keys,
                            GivenLines *given) {
  given->lines.clear();
  return source != nullptr && source->LinesOf(file, keys, &given->lines) ? given : nullptr;
}

const GivenLines *ListingFrom(const AccountLineSource *source, const KeySet &keys,
                              GivenLines *given) {
  given->lines.clear();
  return source != nullptr && source->ListingLines(keys, &given->lines) ? given : nullptr;
}

bool AccountDbEdit::Users(const std::vector<std::string> &names, unsigned files,
                          const AccountLineSource *source) {
  const KeySet keys = Keys(names);
  State &s = *state_;
  source = Usable(source);
  bool users = s.users.db != nullptr &&
               RefreshUserRecords(s.users.db, keys, (files & kPasswd) != 0,
                                  (files & kKorrUser) != 0, (files & kShadow) != 0, source);
  // The groups' member lists are cleaned against the users: made again
  // while the user database is open, before it may have to be rebuilt.
  // Sets whose files were not written are stamped again as they were.
  KeySet group_keys;
  bool groups =
      users && !s.users_replaced && s.groups.db != nullptr &&
      ((files & (kPasswd | kGroup)) == 0
           ? KORRGroupDbSyncTimeSet(s.groups.db) == 0
           : GroupsListing(keys, &group_keys, source) &&
                 RefreshGroupRecords(s.groups.db, s.users.db, group_keys, true, false, source));
  bool secret = s.secret.db != nullptr &&
                ((files & kSmbPasswd) == 0 ? KORRUserSecretDbSyncTimeSet(s.secret.db) == 0
                                           : RefreshSecretRecords(s.secret.db, keys, source));
  users = s.users.Close(users);
  groups = s.groups.Close(groups && users);
  secret = s.secret.Close(secret);
  bool rebuilt = (users || KORRUserDbRebuild() == 0) && (secret || KORRUserSecretDbRebuild() == 0);
  return (groups || KORRGroupDbRebuild() == 0) && rebuilt;
}

bool AccountDbEdit::Groups(const std::vector<std::string> &names, unsigned files,
                           const AccountLineSource *source) {
  State &s = *state_;
  const bool lines = (files & kGroup) != 0;
  bool groups = s.groups.db != nullptr && !s.users_replaced && (!lines || s.users.db != nullptr) &&
                RefreshGroupRecords(s.groups.db, s.users.db, Keys(names), lines,
                                    (files & kGroupDesc) != 0, Usable(source));
  s.users.Close(false);
  s.secret.Close(false);
  return s.groups.Close(groups) || KORRGroupDbRebuild() == 0;
}

}  // namespace korr::accounts
