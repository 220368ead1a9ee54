/*
 * The machinery shared by the user, secret and group databases.
 *
 * Each is a set of key/value database files under "/tmp" built from text
 * files, a cache that any process may delete. A set is described by a
 * DbSetKind: its file table (in opening order), the mode of its files, how
 * to build it and how to tell that it is older than its sources.
 *
 * A rebuild never touches the live files until the end: it creates private
 * copies (mkstemp, so a name planted in "/tmp" is never opened), builds into
 * them, and renames each over its live file; the copies are removed on every
 * path. A live file is only opened when it is a regular, root-owned file
 * that nobody else may write; anything else is rebuilt.
 *
 * The effective user is raised to root for opening and rebuilding
 * (RootScope) and put back afterwards; a failed switch back fails the call.
 */
#ifndef KORR_SDK_ACCOUNTS_ACCOUNT_DB_H
#define KORR_SDK_ACCOUNTS_ACCOUNT_DB_H

#include <sys/types.h>
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/io.h"
#include "core/file_rewrite.h"
#include "korr/bdb.h"
#include "korr/error.h"
#include "korr/group.h"
#include "korr/user.h"

// The arguments that end an "[0x%04X %s:%d]" log text: the recorded error.
#define KORR_ERR_LOG_ARGS KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

namespace korr::accounts {

using Handles = std::vector<KLIBCBDB *>;

// Smallest healthy database file: two pages.
constexpr off_t kMinDbFileSize = 8192;

constexpr char kKorrInfoFile[] = "/etc/korrinfo.conf";
constexpr char kSyncTimeKeyFormat[] = "#KORR@SYNC@TIME@%s";

struct DbSetKind {
  const char *const *files;  // NULL-ended, in opening order
  mode_t mode;               // of the live files
  bool root_only;            // opening needs root (the secret database)
  const char *build_failed;  // log text when building the copies failed
  const char *check_failed;  // log text when the freshness check failed
  std::function<bool(Handles &)> build;
  // 1 when the set is older than its sources, 0 when fresh, -1 on error.
  std::function<int(Handles &)> compare;
};

size_t FileCount(const char *const *files);

// Logs an argument error the SDK's way and records 0x0D00.
void BadArgument(const char *file, int line, const char *condition);

// Raises the effective user to root for a scope when it is not root.
class RootScope {
 public:
  RootScope();
  ~RootScope() { Restore(); }
  RootScope(const RootScope &) = delete;
  RootScope &operator=(const RootScope &) = delete;
  bool IsRoot() const { return is_root_; }
  // Switches back; false (logged, 0x0300) when that failed.
  bool Restore();

 private:
  uid_t previous_;
  bool changed_ = false;
  bool is_root_ = false;
};

// For the length of a build, the puts into its databases are written in key
// order (internal/sorted_puts.h): a build from unsorted account files then
// costs what one from sorted files does. The held puts are written at
// Finish, or at the end of the scope.
class SortedBuild {
 public:
  explicit SortedBuild(const Handles &handles);
  ~SortedBuild() { Finish(); }
  SortedBuild(const SortedBuild &) = delete;
  SortedBuild &operator=(const SortedBuild &) = delete;
  // False when a held put failed (logged, with its code).
  bool Finish();

 private:
  Handles handles_;
};

// Opens every path (all or nothing).
bool OpenHandles(const std::vector<std::string> &paths, int flags, Handles *handles);
// Closes and clears; false when a close failed.
bool CloseHandles(Handles *handles);
std::vector<std::string> PathsWithSuffix(const char *const *files, const char *suffix);

// Private copies of a file table: paths of the same base names in a new
// folder beside the first file that only root can enter, so no name another
// user planted is ever opened. The destructor removes the folder with all
// it holds, by descriptor (what a failed build left in it too). Before it is
// made, the folders of the same files and tag whose makers are gone (a
// killed run's) are removed by the cut-off copy sweep of base/io.h.
class PrivateCopies {
 public:
  PrivateCopies() = default;
  ~PrivateCopies();
  PrivateCopies(const PrivateCopies &) = delete;
  PrivateCopies &operator=(const PrivateCopies &) = delete;
  // "<folder of files[0]>/<base of files[0]><tag><pid>.XXXXXX/".
  bool Create(const char *const *files, const char *tag);
  const std::vector<std::string> &paths() const { return paths_; }

 private:
  korr::io::UniqueFd parent_;
  std::string name_;
  std::vector<std::string> paths_;
};

// A regular file owned by root that only root may write (links not followed).
bool IsTrustedFile(const char *path, bool log);
int HealthCheck(const char *const *files);

int Rebuild(const DbSetKind &kind);
// Opens the live set (rebuilt when missing, untrusted, unhealthy or stale).
bool OpenSet(const DbSetKind &kind, Handles *handles);
int CheckAndRebuild(const DbSetKind &kind, Handles *handles);

// KORRUserDbSyncTimeCompare.
int SyncTimeCompare(KLIBCBDB *db, const char *file);
// 1 when the modification time of file stored under its own meta key in db
// is missing or differs from the file's, 0 when equal, -1 on error.
int FileSyncTimeCompare(KLIBCBDB *db, const char *file);
// Stores the modification time of file as the configuration sync time.
bool StoreConfSyncTime(KLIBCBDB *db, const char *file);
bool StoreFileSyncTime(KLIBCBDB *db, const char *file);

// The directory's extra file is read into a build when the box is bound to
// a directory and the file exists.
bool DirectoryFileWanted(const char *file);
// While the directory client runs, the sync time of its file (when there is
// one) is stored at each build and compared at each open.
bool DirectoryClientFile(const char *file);

// The index number of a "#$<marker>$<number>$" line of file when it lies in
// [low, high]; otherwise the largest id key ("%016u") of db. Stored as the
// 4-byte integer under index_key (with its NUL).
// With `given`, the marker line is looked for among those lines
// (GivenLines below) instead of in the file.
struct GivenLines;
bool StoreIdIndex(KLIBCBDB *db, const char *file, const char *marker, long low, long high,
                  const char *index_key, const GivenLines *given = nullptr);

// "%016u" with its NUL: 17 bytes.
std::string IdKey(unsigned id);
// The same into a buffer; the key's size (with its NUL).
constexpr size_t kIdKeySize = 17;
int FormatIdKey(unsigned id, char (&key)[32]);
// Parses a decimal number of at most `max_digits` digits; false when not one
// or when it does not fit an unsigned long.
bool ParseDecimal(std::string_view text, size_t max_digits, unsigned long *value);

// Upper-cases a name into a buffer of `size` bytes (the NUL included);
// false when it does not fit or is not valid UTF-8.
bool UpperName(const char *name, size_t size, std::string *upper);

// The fields of a colon-separated line.
std::vector<std::string_view> SplitFields(std::string_view line, char separator = ':');
// Field `index` of a colon-separated line; false when the line has fewer.
bool NthField(std::string_view line, size_t index, std::string_view *field);

// Reads a database value as a string (its NUL, when stored, dropped);
// false with the layer's code when absent or unreadable.
bool GetString(KLIBCBDB *db, std::string_view key_with_nul, std::string *value);
bool SetString(KLIBCBDB *db, std::string_view key_with_nul, std::string_view value);

// The file tables of the user (also for builds into private copies),
// secret and group databases.
const char *const *UserDbFiles();
const char *const *SecretDbFiles();
const char *const *GroupDbFiles();

// Each database record's handles, in the order of its file table.
Handles ToHandles(const KORR_USER_DB &db);
Handles ToHandles(const KORR_USER_SECRET_DB &db);
Handles ToHandles(const KORR_GROUP_DB &db);
void FromHandles(const Handles &handles, KORR_USER_DB *db);
void FromHandles(const Handles &handles, KORR_USER_SECRET_DB *db);
void FromHandles(const Handles &handles, KORR_GROUP_DB *db);

// The C-boundary operations shared by the database records.
template <typename Record>
bool IsComplete(const Record *db) {
  if (db == nullptr)
    return false;
  for (KLIBCBDB *handle : ToHandles(*db)) {
    if (handle == nullptr)
      return false;
  }
  return true;
}

// A new heap record over the handles; NULL (0x0200) when out of memory,
// the handles then closed.
template <typename Record>
Record *NewRecord(Handles *handles) {
  auto *db = static_cast<Record *>(calloc(1, sizeof(Record)));
  if (db == nullptr) {
    syslog(LOG_ERR, "%s:%d calloc failed (errno=%m)", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    CloseHandles(handles);
    return nullptr;
  }
  FromHandles(*handles, db);
  return db;
}

template <typename Record>
int RecordOpenFromFiles(const char *const *files, Record **ppDb, int flags, const char *suffix) {
  if (ppDb == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != ppDb");
    return -1;
  }
  return korr::core::Guarded(-1, [&] {
    Handles handles;
    if (!OpenHandles(PathsWithSuffix(files, suffix), flags, &handles))
      return -1;
    Record *db = NewRecord<Record>(&handles);
    if (db == nullptr)
      return -1;
    *ppDb = db;
    return 0;
  });
}

template <typename Record>
Record *RecordOpen(const DbSetKind &kind) {
  return korr::core::Guarded<Record *>(nullptr, [&]() -> Record * {
    Handles handles;
    if (!OpenSet(kind, &handles))
      return nullptr;
    return NewRecord<Record>(&handles);
  });
}

template <typename Record>
int RecordClose(Record *db) {
  if (db == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pDb");
    return -1;
  }
  Handles handles = ToHandles(*db);
  bool closed = CloseHandles(&handles);
  free(db);
  return closed ? 0 : -1;
}

// On failure after a rebuild the record's handles are all NULL.
template <typename Record>
int RecordCheckAndRebuild(const DbSetKind &kind, Record **ppDb) {
  if (ppDb == nullptr || !IsComplete(*ppDb)) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != ppDb && NULL != *ppDb");
    return -1;
  }
  return korr::core::Guarded(-1, [&] {
    Handles handles = ToHandles(**ppDb);
    int result = CheckAndRebuild(kind, &handles);
    if (handles.empty())
      handles.assign(ToHandles(**ppDb).size(), nullptr);
    FromHandles(handles, *ppDb);
    return result;
  });
}

// KORRDbBuildFromConf, logging a failure with the file's name.
bool BuildFromFile(KLIBCBDB *db, const char *file, int min_fields, KORR_DB_BUILD_CALLBACK callback,
                   void *user_data);

// Upper-cased account names: the keys of the name databases.
using KeySet = std::unordered_set<std::string>;

// True when ASCII letters upper-case as in the C locale: every locale but
// the Turkic ones.
bool PlainAsciiCase();

// Lines of an account file handed over by the writer that just wrote it,
// in file order, instead of the file read again (account_db_edit.h): at
// least every line a pass over the whole file would act on.
struct GivenLines {
  std::vector<std::string_view> lines;
};

// Tells names whose key is surely not in a set without making the key: a
// refresh of a few names passes over thousands of lines. It decides only
// for plain ASCII names while ASCII letters fold as in the C locale and
// every key is ASCII; otherwise Skips is false and the key must be made.
class KeyFilter {
 public:
  explicit KeyFilter(const KeySet &keys);
  // True when UpperName would give a key not in the set.
  bool Skips(std::string_view name) const;

 private:
  static bool Hash(std::string_view name, uint64_t *hash);
  bool active_ = false;
  std::vector<uint64_t> hashes_;  // sorted
};

// The line-by-line build of KORRDbBuildFromConf; with `only`, just the lines
// whose key is in it (a later line of a name overwrites an earlier one, as
// in a whole build).
// With `given`, those lines stand for the file's (`file` names it in logs).
bool StoreConfLines(KLIBCBDB *db, const char *file, int min_fields, KORR_DB_BUILD_CALLBACK callback,
                    void *user_data, const KeySet *only, const GivenLines *given = nullptr);
// Deletes the keys (absent ones are no failure).
bool DeleteKeys(KLIBCBDB *db, const KeySet &keys);
// Deletes the id database's "%016u" key of each key's line in the name
// database while it still names that key.
bool DeleteIdKeysOf(KLIBCBDB *name_db, KLIBCBDB *id_db, const KeySet &keys);

// The records of a few names made again from the account files, as a
// whole build would make them, in databases that held what the files held
// before those names' lines were edited (account_db_edit.h). False when a
// database cannot be brought along record by record (a failed write, the
// directory's files in use): then it needs a rebuild.
// Only the records made from the files named changed are made again. With
// a source, the lines come from it instead of from the files.
class AccountLineSource;
bool RefreshUserRecords(KORR_USER_DB *db, const KeySet &keys, bool passwd, bool korruser,
                        bool shadow, const AccountLineSource *source = nullptr);
bool RefreshSecretRecords(KORR_USER_SECRET_DB *db, const KeySet &keys,
                          const AccountLineSource *source = nullptr);
// The records of /etc/group (`lines`) and of /etc/group_desc (`descs`);
// members are tested against `users`, which must then be up to date.
bool RefreshGroupRecords(KORR_GROUP_DB *db, KORR_USER_DB *users, const KeySet &keys, bool lines,
                         bool descs, const AccountLineSource *source = nullptr);
// The lines the source holds of a file (an AccountDbEdit file bit) for the
// keys, or of /etc/group listing them, in `given`; NULL when there is no
// source or it does not hold them (the file is then read).
const GivenLines *LinesFrom(const AccountLineSource *source, unsigned file, const KeySet &keys,
                            GivenLines *given);
const GivenLines *ListingFrom(const AccountLineSource *source, const KeySet &keys,
                              GivenLines *given);
// The keys of the groups of /etc/group that list one of the user keys.
bool GroupsListing(const KeySet &user_keys, KeySet *group_keys,
                   const AccountLineSource *source = nullptr);

// A directory's user or group file holds a name and one colon a line; it is
// stored as the line followed by `suffix`, so it reads as a passwd or group
// line. The build callback takes a DirectoryLines as its user data.
struct DirectoryLines {
  const char *file;     // the directory's file (for the log)
  const char *db_file;  // the database written (for the log)
  const char *suffix;
};
int InsertDirectoryLine(KLIBCBDB *pDb, const char *szKey, int cbKey, const char *szLine, int cbLine,
                        void *pUserData);

// KORRUserDbCheckExist and KORRGroupDbCheckExist: 1 when the upper-cased
// name is a key of the name database; the first field of its line (the
// name as the text file spells it) goes to real_name when given.
int CheckNameExists(KLIBCBDB *name_db, const char *upper, char *real_name, int size,
                    int missing_code);

}  // namespace korr::accounts

#endif  // KORR_SDK_ACCOUNTS_ACCOUNT_DB_H
