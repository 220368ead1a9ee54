// Database sets built from account text files: opening, health and
// freshness checks, rebuilds through private copies, and the line-by-line
// build from a colon-separated file.
#include "account_db.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "account_db_edit.h"
#include "base/path_walk.h"
#include "core/file_rewrite.h"
#include "internal/sorted_puts.h"
#include "korr/conffile.h"
#include "korr/exec.h"
#include "korr/strutil.h"

namespace korr::accounts {

using korr::core::Guarded;

// files must end with a nullptr; the count excludes it.
size_t FileCount(const char *const *files) {
  size_t count = 0;
  while (files[count] != nullptr)
    ++count;
  return count;
}

// The logged value is always 0. The error is recorded with the caller's file and line, not this
// function's.
void BadArgument(const char *file, int line, const char *condition) {
  syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", file, line, condition, 0);
  KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, file, line);
}

// A process already running as root needs no switch. Otherwise seteuid(0) is tried, and is_root_
// is set only when it succeeds. changed_ marks that Restore has something to undo.
RootScope::RootScope() : previous_(geteuid()) {
  if (previous_ == 0) {
    is_root_ = true;
    return;
  }
  if (seteuid(0) == 0) {
    changed_ = true;
    is_root_ = true;
  }
}

// changed_ is cleared before the switch back, so a second call returns true without calling
// seteuid again. is_root_ follows the uid being restored.
bool RootScope::Restore() {
  if (!changed_)
    return true;
  changed_ = false;
  is_root_ = previous_ == 0;
  if (seteuid(previous_) == 0)
    return true;
  // Going on as root after a failed switch back would hand the caller
  // root's rights: fail the call instead.
  syslog(LOG_ERR, "%s:%d seteuid(%u) failed (%m)", KLIBC_SOURCE_FILE, __LINE__, previous_);
  KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
  return false;
}

// Only handles for which BeginSortedPuts succeeded are kept. Null handles, and those that refused,
// never reach EndSortedPuts.
SortedBuild::SortedBuild(const Handles &handles) {
  // A handle that cannot hold its puts takes them one by one, as before.
  for (KLIBCBDB *db : handles) {
    if (db != nullptr && korr::bdb::BeginSortedPuts(db))
      handles_.push_back(db);
  }
}

// Every kept handle is ended even after one fails, so none stays in sorted mode. Clearing the list
// makes a later Finish return true without work.
bool SortedBuild::Finish() {
  bool written = true;
  for (KLIBCBDB *db : handles_) {
    if (!korr::bdb::EndSortedPuts(db)) {
      syslog(LOG_ERR, "%s:%d Insert DB failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
             KORR_ERR_LOG_ARGS);
      written = false;
    }
  }
  handles_.clear();
  return written;
}

// All or nothing. On the first failure, the handles opened so far are closed and *handles is left
// as it was. On success it gets one handle per path, in path order.
bool OpenHandles(const std::vector<std::string> &paths, int flags, Handles *handles) {
  Handles opened;
  for (const std::string &path : paths) {
    KLIBCBDB *db = KLIBCBdbOpen(path.c_str(), flags, 0);
    if (db == nullptr) {
      CloseHandles(&opened);
      return false;
    }
    opened.push_back(db);
  }
  *handles = std::move(opened);
  return true;
}

// Closes every non-null handle, even after one fails, then empties the list. It returns false if
// any close failed.
bool CloseHandles(Handles *handles) {
  bool closed = true;
  for (KLIBCBDB *db : *handles) {
    if (db != nullptr && KLIBCBdbClose(db) != 0)
      closed = false;
  }
  handles->clear();
  return closed;
}

// Gives one path per file, with suffix appended; a null suffix appends nothing.
std::vector<std::string> PathsWithSuffix(const char *const *files, const char *suffix) {
  std::vector<std::string> paths;
  for (size_t i = 0; files[i] != nullptr; ++i)
    paths.push_back(std::string(files[i]) + (suffix == nullptr ? "" : suffix));
  return paths;
}

// name_ is set only when Create made the folder, so only a made folder is removed. It is removed
// through the parent's descriptor, with its contents.
PrivateCopies::~PrivateCopies() {
  if (!name_.empty())
    korr::io::RemoveTreeAt(parent_.get(), name_);
}

namespace {

// True for "<stem><pid>" of a process that is gone: the folder of a build
// with `stem` that was cut off. (The folder cannot be held by a flock: the
// database layer locks the folder of a file it creates.)
bool IsCutOffBuildOf(std::string_view name, std::string_view stem) {
  // What follows stem must be one to nine digits, which keeps stol in range. Example: with stem
  // "passwd.tmp.", the name "passwd.tmp.4321" yields pid 4321.
  if (name.size() <= stem.size() || name.size() > stem.size() + 9 || !name.starts_with(stem) ||
      name.substr(stem.size()).find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(name.substr(stem.size()))));
  // Signal 0 only probes. ESRCH means no such process; any other failure, such as EPERM for
  // another user's live process, keeps the folder. This process's own pid is never treated as
  // gone.
  return pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// files[0] must exist: its folder and base name place the private folder. Example: files
// {"/etc/passwd"}, tag ".tmp." and pid 77 give a folder such as "/etc/passwd.tmp.77.ab12cd/", with
// copy path "/etc/passwd.tmp.77.ab12cd/passwd". A file with no slash gets "/db" as its base name.
bool PrivateCopies::Create(const char *const *files, const char *tag) {
  const std::string first = files[0];
  const size_t slash = first.rfind('/');
  const std::string folder = slash == std::string::npos ? "./" : first.substr(0, slash + 1);
  const std::string stem = first.substr(slash + 1) + tag;
  std::string name = stem + std::to_string(getpid()) + ".XXXXXX";
  parent_.reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_.ok()) {
    // Folders left by builds of the same stem from processes that no longer run are removed before
    // the new one is made.
    korr::io::RemoveCutOffCopies(
        parent_.get(), [&](std::string_view copy_of) { return IsCutOffBuildOf(copy_of, stem); },
        [&](const std::string &removed) {
          syslog(LOG_INFO, "%s:%d removed [%s%s], left by a build that was cut off",
                 KLIBC_SOURCE_FILE, __LINE__, folder.c_str(), removed.c_str());
        });
  }
  // name.data() is written through: the random suffix replaces "XXXXXX" in place.
  if (!parent_.ok() || !korr::io::MakeTemporaryFolderAt(parent_.get(), name.data())) {
    syslog(LOG_ERR, "%s:%d mkdtemp(%s%s) failed (errno=%m)", KLIBC_SOURCE_FILE, __LINE__,
           folder.c_str(), name.c_str());
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  // Set only after the folder exists, so the destructor of a failed Create removes nothing.
  name_ = name;
  for (size_t i = 0; files[i] != nullptr; ++i) {
    const char *base = strrchr(files[i], '/');
    paths_.push_back(folder + name_ + (base != nullptr ? base : "/db"));
  }
  return true;
}

// lstat does not follow a symlink, so a link is refused as not regular. The file must be owned by
// uid 0 and carry no group or other write bit (022). log controls only syslog; the error code is
// set either way.
bool IsTrustedFile(const char *path, bool log) {
  struct stat status {};
  if (lstat(path, &status) != 0) {
    if (log)
      syslog(LOG_ERR, "%s:%d stat(%s) failed (errno=%m)", KLIBC_SOURCE_FILE, __LINE__, path);
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return false;
  }
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & 022) != 0) {
    if (log)
      syslog(LOG_ERR, "%s:%d %s is not a root-owned regular file, rebuild it", KLIBC_SOURCE_FILE,
             __LINE__, path);
    KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
    return false;
  }
  return true;
}

// Returns 1 when every file passes IsTrustedFile and is at least kMinDbFileSize bytes, and 0 at
// the first that does not. An empty list gives 1.
int HealthCheck(const char *const *files) {
  for (size_t i = 0; files[i] != nullptr; ++i) {
    if (!IsTrustedFile(files[i], true))
      return 0;
    struct stat status {};
    if (lstat(files[i], &status) != 0) {
      syslog(LOG_ERR, "%s:%d stat(%s) failed (errno=%m)", KLIBC_SOURCE_FILE, __LINE__, files[i]);
      KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
      return 0;
    }
    if (status.st_size < kMinDbFileSize) {
      syslog(LOG_ERR, "%s:%d Wrong size of %s (%lld)", KLIBC_SOURCE_FILE, __LINE__, files[i],
             static_cast<long long>(status.st_size));
      return 0;
    }
  }
  return 1;
}

// The whole set is built into private copies as root, then each copy is renamed over its file with
// kind.mode. The result is 0 only when opening, building, closing, every replace and the switch
// back all succeed.
int Rebuild(const DbSetKind &kind) {
  RootScope root;
  if (!root.IsRoot()) {
    syslog(LOG_ERR, "%s:%d seteuid(0) failed (%m)", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
    return -1;
  }
  bool ok = false;
  {
    // Gone (as root) before the effective user is put back.
    PrivateCopies private_copies;
    ok = private_copies.Create(kind.files, ".tmp.");
    const std::vector<std::string> &copies = private_copies.paths();
    if (ok) {
      Handles handles;
      // O_EXCL makes each copy a new file. kind.build runs only when every copy opened.
      ok = OpenHandles(copies, O_RDWR | O_CREAT | O_EXCL, &handles) && kind.build(handles);
      if (!ok)
        syslog(LOG_ERR, kind.build_failed, KLIBC_SOURCE_FILE, __LINE__, KORR_ERR_LOG_ARGS);
      // Handles are closed even after a failed build, and a failed close also stops the replace.
      ok = CloseHandles(&handles) && ok;
    }
    for (size_t i = 0; i < copies.size(); ++i) {
      // Once one replace fails, later files keep their old contents, while earlier ones stay
      // replaced.
      if (ok && KORRFileReplace(kind.files[i], copies[i].c_str(), kind.mode) != 0) {
        syslog(LOG_ERR, "%s:%d KORRFileReplace(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
               __LINE__, kind.files[i], KORR_ERR_LOG_ARGS);
        ok = false;
      }
    }
  }
  // Restore is evaluated first, so the effective user is put back even when the build failed.
  return root.Restore() && ok ? 0 : -1;
}

// A set that passes HealthCheck goes to kind.compare: a negative result returns -1, and 0 keeps
// the open handles. A positive result, or a failed health check, leads to a rebuild. Example:
// compare returns 1, Rebuild succeeds, and the set is reopened read-write.
int CheckAndRebuild(const DbSetKind &kind, Handles *handles) {
  if (HealthCheck(kind.files) == 1) {
    int stale = kind.compare(*handles);
    if (stale < 0)
      return -1;
    if (stale == 0)
      return 0;
  }
  if (Rebuild(kind) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to rebuild DB [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KORR_ERR_LOG_ARGS);
    return -1;
  }
  // The old handles were opened before the files were renamed over, so they are closed and the set
  // is opened again by path. The reopen is always O_RDWR, whatever the first open used.
  CloseHandles(handles);
  if (!OpenHandles(PathsWithSuffix(kind.files, nullptr), O_RDWR, handles)) {
    syslog(LOG_ERR, "%s:%d Failed to open DB after rebuilt [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, KORR_ERR_LOG_ARGS);
    return -1;
  }
  return 0;
}

namespace {

bool AllTrusted(const char *const *files) {
  for (size_t i = 0; files[i] != nullptr; ++i) {
    if (!IsTrustedFile(files[i], false))
      return false;
  }
  return true;
}

}  // namespace

// A root_only kind stops if root cannot be reached. Files that pass IsTrustedFile and open are
// checked, and a failed check is only logged. Otherwise the set is rebuilt and opened again. Every
// path puts the effective user back before returning.
bool OpenSet(const DbSetKind &kind, Handles *handles) {
  RootScope root;
  if (kind.root_only && !root.IsRoot()) {
    syslog(LOG_DEBUG, "%s:%d seteuid(0) failed (%m)", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
    return false;
  }
  // A caller that could not become root can still read.
  const int flags = root.IsRoot() ? O_RDWR : O_RDONLY;
  const std::vector<std::string> paths = PathsWithSuffix(kind.files, nullptr);
  // Files that are not what a rebuild leaves behind are never opened.
  if (AllTrusted(kind.files) && OpenHandles(paths, flags, handles)) {
    if (CheckAndRebuild(kind, handles) != 0)
      syslog(LOG_ERR, kind.check_failed, KLIBC_SOURCE_FILE, __LINE__, KORR_ERR_LOG_ARGS);
  } else if (Rebuild(kind) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to rebuild DB [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KORR_ERR_LOG_ARGS);
    root.Restore();
    return false;
  } else if (!OpenHandles(paths, flags, handles)) {
    syslog(LOG_ERR, "%s:%d Still failed to open DB after rebuild [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, KORR_ERR_LOG_ARGS);
    root.Restore();
    return false;
  }
  // The list is empty when CheckAndRebuild closed the set and could not reopen it, or when kind
  // has no files.
  if (!root.Restore() || handles->empty()) {
    CloseHandles(handles);
    return false;
  }
  return true;
}

// A stat failure maps errno to a library code and gives -1. Otherwise the database compares its
// stored sync time with the file's mtime, cut to int.
int SyncTimeCompare(KLIBCBDB *db, const char *file) {
  struct stat status {};
  if (stat(file, &status) != 0) {
    switch (errno) {
      case ENOENT:
        KLIBC_ERR(KLIBC_ERR_OBJECT_MISSING);
        break;
      case ENOMEM:
        KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
        break;
      case EACCES:
        KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
        break;
      default:
        KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    }
    return -1;
  }
  int stale = KLIBCBdbIsNeedToRebuild(db, static_cast<int>(status.st_mtime));
  // A database without its sync time cannot be shown fresh: rebuild it
  // rather than serve it forever.
  if (stale < 0 && KLIBCErrGet() == KLIBC_ERR_NOT_FOUND)
    return 1;
  return stale;
}

// Reads a 4-byte value stored under a key built from kSyncTimeKeyFormat and the file path. The
// result is 0 when that value equals the mtime cut to int32. It is 1 when the value differs, is
// missing or has another size. It is -1 when stat fails, the key does not fit, or a read fails for
// a reason other than not found.
int FileSyncTimeCompare(KLIBCBDB *db, const char *file) {
  struct stat status {};
  if (stat(file, &status) != 0) {
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return -1;
  }
  char key[KLIBC_BDB_META_KEY_MAX];
  int length = snprintf(key, sizeof(key), kSyncTimeKeyFormat, file);
  if (length < 0 || length >= static_cast<int>(sizeof(key))) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  char *value = nullptr;
  int size = 0;
  int result = 1;
  // The key is passed with length + 1 bytes, so its NUL is part of the key.
  if (KLIBCBdbGet(db, key, length + 1, &value, &size) == 0) {
    int32_t stored = 0;
    if (size == sizeof(stored)) {
      memcpy(&stored, value, sizeof(stored));
      result = stored == static_cast<int32_t>(status.st_mtime) ? 0 : 1;
    }
  } else if (KLIBCErrGet() != KLIBC_ERR_NOT_FOUND) {
    result = -1;
  }
  KLIBCBdbFree(value);
  return result;
}

bool StoreConfSyncTime(KLIBCBDB *db, const char *file) {
  struct stat status {};
  if (stat(file, &status) != 0) {
    syslog(LOG_ERR, "%s:%d stat(%s) failed (errno=%m)", KLIBC_SOURCE_FILE, __LINE__, file);
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return false;
  }
  // The mtime is stored cut to int, the same way SyncTimeCompare hands it over.
  if (KLIBCBdbConfSyncTimeSet(db, static_cast<int>(status.st_mtime)) != 0) {
    syslog(LOG_ERR, "%s:%d KLIBCBdbConfSyncTimeSet failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, KORR_ERR_LOG_ARGS);
    return false;
  }
  return true;
}

bool StoreFileSyncTime(KLIBCBDB *db, const char *file) {
  if (KLIBCBdbFileSyncTimeSet(db, file) == 0)
    return true;
  syslog(LOG_ERR, "%s:%d KLIBCBdbFileSyncTimeSet(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
         __LINE__, file, KORR_ERR_LOG_ARGS);
  return false;
}

// True only when the info file has ldapbinded=yes and the file exists.
bool DirectoryFileWanted(const char *file) {
  return KLIBCFileCheckKeyValue(kKorrInfoFile, "ldapbinded", "yes", 0) == 1 &&
         access(file, F_OK) == 0;
}

// True only when KORRLdapClientIsActive returns 1 and the file exists.
bool DirectoryClientFile(const char *file) {
  return KORRLdapClientIsActive(nullptr) == 1 && access(file, F_OK) == 0;
}

// The string holds the key with its trailing NUL, ready for the key_with_nul calls.
std::string IdKey(unsigned id) {
  char key[32];
  return std::string(key, static_cast<size_t>(FormatIdKey(id, key)));
}

// Writes the id as 16 zero-padded digits and returns the length plus the NUL. Example: 1026 gives
// "0000000000001026" and returns 17.
int FormatIdKey(unsigned id, char (&key)[32]) {
  return snprintf(key, sizeof(key), "%016u", id) + 1;
}

// Refuses an empty text, one longer than max_digits, and any character that is not a digit, so a
// sign or space is refused. Example: "0042" gives 42.
bool ParseDecimal(std::string_view text, size_t max_digits, unsigned long *value) {
  if (text.empty() || text.size() > max_digits)
    return false;
  // 64 bits whatever the width of long: up to 19 digits never wrap, and a
  // number that does not fit the result is refused, never cut (on 32-bit
  // x86 "4294967296" would otherwise read as 0).
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || number > (UINT64_MAX - 9) / 10)
      return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > ULONG_MAX)
    return false;
  *value = static_cast<unsigned long>(number);
  return true;
}

namespace {

// The number of a "#$<marker>$<number>$" line; -1 when not one.
long IndexLineNumber(std::string_view line, std::string_view head) {
  // The caller has already matched head. Example: "#$uid$1026$" with head "#$uid$" gives 1026. A
  // line with no closing '$', or with non-digits before it, gives -1.
  std::string_view rest = line.substr(head.size());
  size_t end = rest.find('$');
  unsigned long number = 0;
  if (end != std::string_view::npos && ParseDecimal(rest.substr(0, end), 16, &number))
    return static_cast<long>(number);
  return -1;
}

// The number of the first "#$<marker>$<number>$" line of file (or of the
// given lines); -1 when there is none, -2 when the file cannot be read.
long FindIndexLine(const char *file, const char *marker, const GivenLines *given) {
  const std::string head = std::string("#$") + marker + "$";
  if (given != nullptr) {
    // The first line that starts with head decides, even when its number cannot be read.
    for (std::string_view line : given->lines) {
      if (line.substr(0, head.size()) == head)
        return IndexLineNumber(line, head);
    }
    return -1;
  }
  korr::io::FilePtr stream = korr::core::OpenForReading(file);
  if (stream == nullptr)
    return -2;
  // The file is searched whole for the marker: nearly no line is a comment.
  std::string text;
  char block[65536];
  size_t got = 0;
  while ((got = fread(block, 1, sizeof block, stream.get())) > 0)
    text.append(block, got);
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    // A match counts only at the start of a line; the search goes on one character past a match in
    // mid-line.
    if (at > 0 && text[at - 1] != '\n')
      continue;
    std::string_view line(text);
    // When the last line has no newline, find returns npos and substr takes the rest of the text.
    return IndexLineNumber(line.substr(at, text.find('\n', at) - at), head);
  }
  return -1;
}

}  // namespace

// Stores, as a 4-byte int under index_key, the index line's number when it lies within [low,
// high]. Otherwise, including when there is no such line, it stores the key the cursor reads at
// KLIBC_BDB_CURSOR_LAST, read as decimal. Example: with range 1000 to 2000, a line giving 50 and a
// last key "0000000000001500", 1500 is stored.
bool StoreIdIndex(KLIBCBDB *db, const char *file, const char *marker, long low, long high,
                  const char *index_key, const GivenLines *given) {
  long index = FindIndexLine(file, marker, given);
  if (index == -2) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  if (index < low || index > high) {
    if (KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_LAST) != 0) {
      KLIBC_ERR(KLIBC_ERR_LOWER_LAYER);
      return false;
    }
    char *key = nullptr;
    int key_size = 0;
    char *value = nullptr;
    int value_size = 0;
    bool stepped = KLIBCBdbCursorGet(db, 1, &key, &key_size, &value, &value_size) == 0;
    // strnlen bounds the key by key_size and stops at its NUL.
    std::string text = stepped ? std::string(key, strnlen(key, key_size)) : std::string();
    KLIBCBdbFree(key);
    KLIBCBdbFree(value);
    if (!stepped) {
      KLIBC_ERR(KLIBC_ERR_DB_READ);
      return false;
    }
    unsigned long largest = 0;
    if (!ParseDecimal(text, 16, &largest)) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return false;
    }
    index = static_cast<long>(largest);
  }
  int32_t stored = static_cast<int32_t>(index);
  if (KLIBCBdbSet(db, index_key, static_cast<int>(strlen(index_key)) + 1, &stored,
                  sizeof(stored)) != 0) {
    KLIBC_ERR(KLIBC_ERR_DB_WRITE);
    return false;
  }
  return true;
}

// True when ASCII letters upper-case as in the C locale: every locale but
// the Turkic ones, whose "i" becomes a dotted capital.
bool PlainAsciiCase() {
  // False also when the locale cannot be read. UpperName then takes the ICU path, and KeyFilter
  // stays off.
  const char *locale = nullptr;
  if (KLIBCUnicodeGetLocale(0, &locale) < 0 || locale == nullptr)
    return false;
  return strncmp(locale, "tr", 2) != 0 && strncmp(locale, "az", 2) != 0;
}

// size is the room the result needs, NUL included. On the ASCII path only a to z change: "alice"
// gives "ALICE" when size is at least 6. Otherwise the result is written into size bytes and cut
// to the byte count reported.
bool UpperName(const char *name, size_t size, std::string *upper) {
  const size_t length = strlen(name);
  bool ascii = true;
  for (size_t i = 0; i < length && ascii; ++i)
    ascii = static_cast<unsigned char>(name[i]) < 0x80;
  // Names are nearly always ASCII: those need no trip through ICU.
  if (ascii && PlainAsciiCase()) {
    if (length + 1 > size) {
      KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
      return false;
    }
    upper->assign(name, length);
    for (char &c : *upper) {
      if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    }
    return true;
  }
  upper->resize(size);
  int bytes = KLIBCUnicodeUTF8StrUpper(name, upper->data(), static_cast<int>(size));
  if (bytes < 0)
    return false;
  if (static_cast<size_t>(bytes) + 1 > size) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return false;
  }
  upper->resize(static_cast<size_t>(bytes));
  return true;
}

// The filter is active only when case folding is plain ASCII and every key hashes. One key that
// fails leaves it off, and then nothing is skipped. The sort is needed for binary_search in Skips.
KeyFilter::KeyFilter(const KeySet &keys) {
  if (!PlainAsciiCase())
    return;
  for (const std::string &key : keys) {
    uint64_t hash = 0;
    if (!Hash(key, &hash))
      return;
    hashes_.push_back(hash);
  }
  std::sort(hashes_.begin(), hashes_.end());
  active_ = true;
}

// FNV-1a of the name with ASCII letters upper-cased; false when the name is
// not plain ASCII without NUL, or too long for a key (UpperName decides).
bool KeyFilter::Hash(std::string_view name, uint64_t *hash) {
  if (!PlainAsciiName(name))
    return false;
  uint64_t value = 14695981039346656037ULL;
  for (char c : name) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    value = (value ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  *hash = value;
  return true;
}

// True only when the filter is active, the name hashes, and its hash is absent from the set. A
// collision only lets a name through, never skips a wanted one; StoreConfLines then checks the
// exact key.
bool KeyFilter::Skips(std::string_view name) const {
  uint64_t hash = 0;
  return active_ && Hash(name, &hash) && !std::binary_search(hashes_.begin(), hashes_.end(), hash);
}

// There is always at least one field. An empty line gives one empty field, and "a::b" gives "a",
// "", "b".
std::vector<std::string_view> SplitFields(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(separator, start);
    if (end == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
}

// index counts from 0 by ':'. Example: "alice:x:1026:100" with index 2 gives "1026". It returns
// false when there are fewer colons; the last field runs to the end of the line.
bool NthField(std::string_view line, size_t index, std::string_view *field) {
  size_t start = 0;
  for (; index > 0; --index) {
    const size_t colon = line.find(':', start);
    if (colon == std::string_view::npos)
      return false;
    start = colon + 1;
  }
  *field = line.substr(start, line.find(':', start) - start);
  return true;
}

// key_with_nul's size includes the terminator. The value stops at its first NUL within size.
bool GetString(KLIBCBDB *db, std::string_view key_with_nul, std::string *value) {
  char *buffer = nullptr;
  int size = 0;
  if (KLIBCBdbGet(db, key_with_nul.data(), static_cast<int>(key_with_nul.size()), &buffer, &size) !=
      0) {
    KLIBCBdbFree(buffer);
    return false;
  }
  value->assign(buffer, strnlen(buffer, static_cast<size_t>(size)));
  KLIBCBdbFree(buffer);
  return true;
}

// The value is stored with its NUL, at size + 1 bytes.
bool SetString(KLIBCBDB *db, std::string_view key_with_nul, std::string_view value) {
  std::string stored(value);
  return KLIBCBdbSet(db, key_with_nul.data(), static_cast<int>(key_with_nul.size()), stored.c_str(),
                     static_cast<int>(stored.size()) + 1) == 0;
}

// The order here is the index order FromHandles reads back: name, misc, uid, shadow. FromHandles
// needs at least four entries.
Handles ToHandles(const KORR_USER_DB &db) {
  return {db.pNameDb, db.pMiscDb, db.pUidDb, db.pShadowDb};
}

void FromHandles(const Handles &handles, KORR_USER_DB *db) {
  db->pNameDb = handles[0];
  db->pMiscDb = handles[1];
  db->pUidDb = handles[2];
  db->pShadowDb = handles[3];
}

Handles ToHandles(const KORR_USER_SECRET_DB &db) {
  return {db.pSmbDb};
}

void FromHandles(const Handles &handles, KORR_USER_SECRET_DB *db) {
  db->pSmbDb = handles[0];
}

Handles ToHandles(const KORR_GROUP_DB &db) {
  return {db.pNameDb, db.pDescDb, db.pIdDb};
}

void FromHandles(const Handles &handles, KORR_GROUP_DB *db) {
  db->pNameDb = handles[0];
  db->pDescDb = handles[1];
  db->pIdDb = handles[2];
}

bool BuildFromFile(KLIBCBDB *db, const char *file, int min_fields, KORR_DB_BUILD_CALLBACK callback,
                   void *user_data) {
  if (KORRDbBuildFromConf(db, file, min_fields, callback, user_data) == 0)
    return true;
  syslog(LOG_ERR, "%s:%d KORRDbBuildFromConf(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
         __LINE__, file, KORR_ERR_LOG_ARGS);
  return false;
}

// cbLine counts the NUL. The line's first colon must be its last character, so "alice:" is stored
// and "alice:x" is skipped. A skipped line returns 0 so the build goes on, while a failed store
// returns -1. lines->suffix is appended to the stored value.
int InsertDirectoryLine(KLIBCBDB *pDb, const char *szKey, int cbKey, const char *szLine, int cbLine,
                        void *pUserData) {
  const auto *lines = static_cast<const DirectoryLines *>(pUserData);
  std::string_view line(szLine, static_cast<size_t>(cbLine) - 1);
  if (line.find(':') != line.size() - 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    syslog(LOG_ERR, "%s:%d %s format error, skip this line [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, lines->file, KORR_ERR_LOG_ARGS);
    return 0;
  }
  if (!SetString(pDb, std::string_view(szKey, static_cast<size_t>(cbKey)),
                 std::string(line) + lines->suffix)) {
    syslog(LOG_ERR, "%s:%d KLIBCBdbSet(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           lines->db_file, KORR_ERR_LOG_ARGS);
    return -1;
  }
  return 0;
}

// A name with a domain part is refused, and a missing name sets missing_code. real_name gets the
// text before the first colon and needs room for it and its NUL. Example: "Alice:..." with size 6
// copies "Alice"; with size 5 it gives BUFFER_TOO_SMALL and an empty name.
int CheckNameExists(KLIBCBDB *name_db, const char *upper, char *real_name, int size,
                    int missing_code) {
  if (name_db == nullptr || upper == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != pDb && NULL != szNameUpper");
    return 0;
  }
  if ((AUTH_DOMAIN & KORRGetAuthType(upper)) != 0) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "!(AUTH_DOMAIN & KORRGetAuthType(szNameUpper))");
    return 0;
  }
  return Guarded(0, [&] {
    std::string line;
    if (!GetString(name_db, std::string_view(upper, strlen(upper) + 1), &line)) {
      if (KLIBCErrGet() == KLIBC_ERR_NOT_FOUND) {
        KLIBC_ERR(missing_code);
      } else {
        syslog(LOG_ERR, "%s:%d KLIBCBdbGet failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
               KORR_ERR_LOG_ARGS);
      }
      return 0;
    }
    if (real_name == nullptr || size <= 0)
      return 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon >= static_cast<size_t>(size)) {
      real_name[0] = '\0';
      KLIBC_ERR(colon == std::string::npos ? KLIBC_ERR_BAD_CONTENT : KLIBC_ERR_BUFFER_TOO_SMALL);
      return 0;
    }
    memcpy(real_name, line.data(), colon);
    real_name[colon] = '\0';
    return 1;
  });
}

// Each line loses its newline, and empty and '#' lines are passed over. The key is the first
// field, upper-cased. A line whose name UpperName refuses, or with fewer than min_fields fields,
// is logged and skipped. Only a failed store stops the whole run.
bool StoreConfLines(KLIBCBDB *db, const char *file, int min_fields, KORR_DB_BUILD_CALLBACK callback,
                    void *user_data, const KeySet *only, const GivenLines *given) {
  std::string value;  // the line, NUL-ended for the callback
  std::string name;   // its first field
  std::string key;
  const KeyFilter filter(only != nullptr ? *only : KeySet{});
  // False when the line could not be stored.
  auto store = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\n')
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#')
      return true;
    const size_t colon = line.find(':');
    // The hash check comes before the costlier upper-casing; a name the filter rules out is never
    // read further.
    if (only != nullptr && filter.Skips(line.substr(0, colon)))
      return true;
    name.assign(line.substr(0, colon));
    // A bound of 1025 allows names of up to 1024 bytes plus NUL.
    const bool named = UpperName(name.c_str(), 1025, &key);
    // Lines of other names are passed over unread (a refresh of a few).
    if (named && only != nullptr && only->count(key) == 0)
      return true;
    // Fields are colons plus one: "a:b:c" has 3.
    const int fields = 1 + static_cast<int>(std::count(line.begin(), line.end(), ':'));
    if (fields < min_fields || !named) {
      syslog(LOG_ERR, "%s:%d Format error in %s, skip this line", KLIBC_SOURCE_FILE, __LINE__,
             file);
      return true;
    }
    value.assign(line);
    const int key_size = static_cast<int>(key.size()) + 1;
    const int value_size = static_cast<int>(value.size()) + 1;
    const bool stored =
        callback != nullptr
            ? callback(db, key.c_str(), key_size, value.c_str(), value_size, user_data) >= 0
            : KLIBCBdbSet(db, key.c_str(), key_size, value.c_str(), value_size) == 0;
    if (!stored) {
      syslog(LOG_ERR, "%s:%d Insert DB failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
             KORR_ERR_LOG_ARGS);
    }
    return stored;
  };
  // Given lines take the file's place, and the file is not opened.
  if (given != nullptr) {
    for (std::string_view line : given->lines) {
      if (!store(line))
        return false;
    }
    return true;
  }
  korr::io::FilePtr stream = korr::core::OpenForReading(file);
  if (stream == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  korr::core::LineReader reader(stream.get());
  std::string_view line;
  while (reader.Next(&line)) {
    if (!store(line))
      return false;
  }
  // Failed tells a read error apart from the end of the file.
  if (reader.Failed()) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return false;
  }
  return true;
}

// Keys are deleted with their NUL. A key that is already absent is not an error.
bool DeleteKeys(KLIBCBDB *db, const KeySet &keys) {
  for (const std::string &key : keys) {
    if (KLIBCBdbDelete(db, key.c_str(), static_cast<int>(key.size()) + 1) != 0 &&
        KLIBCErrGet() != KLIBC_ERR_NOT_FOUND)
      return false;
  }
  return true;
}

// Each name's id comes from the third field of its name_db line. The id key is deleted only when
// id_db maps it back to that same name, so an id now held by another name stays. Names without a
// readable id are skipped.
bool DeleteIdKeysOf(KLIBCBDB *name_db, KLIBCBDB *id_db, const KeySet &keys) {
  for (const std::string &key : keys) {
    std::string line;
    std::string owner;
    std::string_view id_field;
    unsigned long id = 0;
    if (!GetString(name_db, std::string_view(key.c_str(), key.size() + 1), &line) ||
        !NthField(line, 2, &id_field) || !ParseDecimal(id_field, 16, &id) || id > UINT32_MAX)
      continue;
    char id_key[32];
    const int id_key_size = FormatIdKey(static_cast<unsigned>(id), id_key);
    if (!GetString(id_db, std::string_view(id_key, static_cast<size_t>(id_key_size)), &owner) ||
        owner != key)
      continue;
    if (KLIBCBdbDelete(id_db, id_key, id_key_size) != 0)
      return false;
  }
  return true;
}

}  // namespace korr::accounts

using namespace korr::accounts;

// A backslash is checked first, so "D\a@b" is AUTH_DOMAIN. A null or empty name gives 0.
extern "C" int KORRGetAuthType(const char *szName) {
  if (szName == nullptr || *szName == '\0')
    return 0;
  if (strchr(szName, '\\') != nullptr)
    return AUTH_DOMAIN;
  if (strchr(szName, '@') != nullptr)
    return AUTH_LDAP;
  return AUTH_LOCAL;
}

// Needs ldapbinded=yes and a positive pid in the pid file; whether that process still runs is not
// checked.
extern "C" int KORRLdapClientIsActive(int *pPid) {
  if (KLIBCFileCheckKeyValue(kKorrInfoFile, "ldapbinded", "yes", 0) != 1)
    return 0;
  int pid = KLIBCReadPidFile("/var/run/nslcd.pid");
  if (pid <= 0)
    return 0;
  if (pPid != nullptr)
    *pPid = pid;
  return 1;
}

extern "C" int KORRUserDbHealthCheck(const char *const *rgszFiles) {
  if (rgszFiles == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != rgszFiles");
    return 0;
  }
  return HealthCheck(rgszFiles);
}

extern "C" int KORRUserDbSyncTimeCompare(KLIBCBDB *pDb, const char *szFile) {
  if (pDb == nullptr || szFile == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "((void *)0) != pDb && NULL != szFile");
    return -1;
  }
  return SyncTimeCompare(pDb, szFile);
}

extern "C" int KORRFileReplace(const char *szTarget, const char *szFilename, mode_t mode) {
  if (szTarget == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "((void *)0) != szTarget");
    return -1;
  }
  if (szFilename == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != szFilename");
    return -1;
  }
  // The mode is set before the rename, so the target never appears with the copy's old mode.
  // rename replaces the target in one step when both are on the same filesystem.
  if (chmod(szFilename, mode) != 0) {
    syslog(LOG_ERR, "%s:%d chmod(%s) failed (errno=%m)", KLIBC_SOURCE_FILE, __LINE__, szFilename);
    KLIBC_ERR(errno == ENOENT || errno == ENOTDIR ? KLIBC_ERR_WRONG_FILE : KLIBC_ERR_NO_PRIVILEGE);
    return -1;
  }
  if (rename(szFilename, szTarget) != 0) {
    syslog(LOG_ERR, "%s:%d rename(%s) failed (errno=%m)", KLIBC_SOURCE_FILE, __LINE__, szFilename);
    KLIBC_ERR(errno == EACCES || errno == EPERM ? KLIBC_ERR_NO_PRIVILEGE : KLIBC_ERR_RENAME_FAILED);
    return -1;
  }
  return 0;
}

extern "C" int KORRDbBuildFromConf(KLIBCBDB *pDb, const char *szFile, int minFields,
                                   KORR_DB_BUILD_CALLBACK callback, void *pUserData) {
  if (pDb == nullptr || szFile == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "((void *)0) != pDb && NULL != szFile");
    return -1;
  }
  // No key filter and no given lines are passed, so every line of szFile is read.
  return Guarded(-1, [&] {
    return StoreConfLines(pDb, szFile, minFields, callback, pUserData, nullptr) ? 0 : -1;
  });
}
