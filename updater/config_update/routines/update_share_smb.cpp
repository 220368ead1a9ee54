// Update routines of the share database, SMB, name service, domain and
// system accounts.
#include "update_share_smb.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "file_rewrite.h"
#include "korr/bdb.h"
#include "korr/conffile.h"
#include "korr/domain.h"
#include "korr/exec.h"
#include "korr/filelock.h"
#include "korr/nss.h"
#include "korr/share_update.h"
#include "korr/strutil.h"
#include "korr/sysinfo.h"
#include "progress.h"
#include "services/net_internal.h"
#include "update_account.h"
#include "update_time_log.h"
#include "update_util.h"

namespace {

// The second name of the old share database: `KeepPreConversionCopies` hard-links it there, and
// `InstallShareDb` takes owner and mode from it when the live name is gone.
constexpr char kShareDbBackup[] = KORR_SHARE_DB_PATH ".bak";
// The share lock is taken exclusive here, but released at 543 with `KLIBC_LOCK_SMB` alone.
constexpr int kShareLock = KLIBC_LOCK_SMB | KLIBC_LOCK_EXCLUSIVE;
// The size of the buffer for a parsed section name, passed as `sizeof(name)` to
// `KORRShareParseSectionName`.
constexpr int kSectionNameSize = 495;

using korr::services::HashPtr;
using korr::services::ListPtr;

// True only when the value reads exactly "yes": an unreadable key, "Yes" or "no" all read as
// false.
bool InfoIsYes(const char *file, const char *key) {
  char value[8] = {};
  return KLIBCFileGetKeyValue(file, key, value, sizeof(value), 0) > 0 && strcmp(value, "yes") == 0;
}

// An empty or all-blank line is not a comment: "  # x" gives true, "   " gives false.
bool IsComment(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && (line[first] == '#' || line[first] == ';');
}

// `kShare` collects key lines into the hash; `kReserved` (section type 1) and `kNone` (after a bad
// header or a failed line) skip lines until the next header.
enum class SectionState { kNone, kShare, kReserved };

// Stores the hash as the share it describes; the failure is logged.
void StoreSection(KORRSHAREDB *db, KLIBSZHASH *hash, const char *name) {
  if (ShareDBSetOne(db, hash, name) != 0)
    UPDATE_LOG("ShareDBSetOne() failed! korrerr=0x%04X", KLIBCErrGet());
}

// Adds one "key = value" line of a share section to its hash; false
// (logged) when the line cannot be taken.
bool AddSectionLine(KLIBSZHASH **hash, char *line) {
  // The line is trimmed in place, so the caller's `getline` buffer is changed.
  if (KLIBCStrTrimSpace(line, nullptr) < 0) {
    UPDATE_LOG("KLIBCStrTrimSpace() failed! szInput[%s], korrerr=0x%04X", line, KLIBCErrGet());
    return false;
  }
  // A line that is blank after trimming adds no pair but is not a failure.
  if (*line == '\0')
    return true;
  ListPtr pair(KLIBCSzListAlloc(512));
  if (pair == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    UPDATE_LOG("Fail to allocate list");
    return false;
  }
  // The list is released before its address is passed, so the callee may replace it; `reset` takes
  // back whatever it left, and the list is freed on every return.
  KLIBSZLIST *raw = pair.release();
  const int split = KLIBCStrSepPair(line, &raw);
  pair.reset(raw);
  if (split != 0) {
    UPDATE_LOG("KLIBCStrSepPair [%s] failed!! korrerr=0x%04X", line, KLIBCErrGet());
    return false;
  }
  // Element 0 is the key and element 1 the value of the split "key = value" line.
  if (KLIBCSzHashSetValue(hash, KLIBCSzListGet(pair.get(), 0), KLIBCSzListGet(pair.get(), 1)) < 0) {
    UPDATE_LOG("KLIBCSzHashSetValue() failed. korrerr=0x%04X", KLIBCErrGet());
    return false;
  }
  return true;
}

// Removes the build folders ("korrshare.db" UPDT_TEMP_INFIX "XXXXXX") that a
// run cut short left beside the share database: only real folders of this
// process's user, their regular files removed by descriptor (the database
// and the library's own creation file), never through a link.
void RemoveStaleBuildFolders() {
  // With the database at "<dir>/korrshare.db", `folderPath` is "<dir>" and `prefix` is
  // "korrshare.db" followed by `UPDT_TEMP_INFIX`.
  const std::string path = KORR_SHARE_DB_PATH;
  const std::string folderPath = path.substr(0, path.rfind('/'));
  const std::string prefix = path.substr(path.rfind('/') + 1) + UPDT_TEMP_INFIX;
  // Every later lookup and removal goes through this descriptor, so each name is resolved in the
  // same folder.
  const int parent = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0)
    return;
  for (const std::string &name : korr::io::SortedEntries(folderPath.c_str(), prefix)) {
    struct stat status {};
    // Only names of the prefix plus exactly the six characters `mkdtemp` fills in are taken; each
    // must be a real folder, not followed as a link, owned by the effective user.
    if (name.size() != prefix.size() + 6 ||
        fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != geteuid())
      continue;
    const int folder =
        openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
      continue;
    for (const std::string &entry :
         korr::io::SortedEntries((folderPath + "/" + name).c_str(), "")) {
      struct stat inner {};
      // Only regular files are unlinked, so a folder that still holds anything else fails the
      // `rmdir` at 283 and stays, unlogged.
      if (fstatat(folder, entry.c_str(), &inner, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(inner.st_mode))
        unlinkat(folder, entry.c_str(), 0);
    }
    close(folder);
    // `AT_REMOVEDIR` succeeds only on an empty folder; only a removal is logged.
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0)
      UPDATE_LOG("removed %s/%s left by an interrupted run", folderPath.c_str(), name.c_str());
  }
  close(parent);
}

// A private folder beside the share database for the database being built.
struct BuildFolder {
  // `folder` stays empty when `mkdtemp` failed, which is how callers tell that no folder exists.
  std::string folder;
  std::string database;
  BuildFolder() {
    std::string name = std::string(KORR_SHARE_DB_PATH) + UPDT_TEMP_INFIX "XXXXXX";
    // `mkdtemp` replaces the trailing "XXXXXX" of `name` in place and creates the folder with it.
    if (mkdtemp(name.data()) == nullptr)
      return;
    folder = name;
    database = folder + "/korrshare.db";
  }
  // After a successful install the database was renamed away, so the unlink finds nothing and
  // `rmdir` removes the now empty folder.
  ~BuildFolder() {
    if (folder.empty())
      return;
    unlink(database.c_str());
    rmdir(folder.c_str());
  }
  // Copying is deleted so that only one object removes the folder.
  BuildFolder(const BuildFolder &) = delete;
  BuildFolder &operator=(const BuildFolder &) = delete;
};

// Builds the share database from smb.conf at the build path; false (logged)
// when any step failed.
bool BuildShareDb(const std::string &path) {
  // `calloc` leaves every member zero, so `pDb` is null until the open below sets it.
  KORRSHAREDB *db = static_cast<KORRSHAREDB *>(calloc(1, sizeof(KORRSHAREDB)));
  if (db == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    UPDATE_LOG("Fail to allocate struct KORRSHAREDB");
    return false;
  }
  // `owner` closes the database struct on every return of this function.
  std::unique_ptr<KORRSHAREDB, decltype(&KORRShareDBClose)> owner(db, KORRShareDBClose);
  db->pDb = KLIBCBdbOpen(path.c_str(), O_RDWR | O_CREAT, 0);
  if (db->pDb == nullptr) {
    UPDATE_LOG("KLIBCBdbOpen [%s] failed.[0x%04X %s:%d]", path.c_str(), UPDATE_ERR_ARGS);
    return false;
  }
  korr::io::FilePtr conf(fopen(KORR_SMB_CONF, "re"));
  if (conf == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    UPDATE_LOG("Fail to fopen [%s]", KORR_SMB_CONF);
    return false;
  }
  if (ShareDBRebuildFromConf(conf.get(), db) != 0) {
    UPDATE_LOG("Fail to rebuild share DB");
    return false;
  }
  // Only a database closed without error is complete.
  KLIBCBDB *handle = std::exchange(db->pDb, nullptr);
  // `pDb` is emptied first, so the owner's close at return finds no handle in `db`.
  if (KLIBCBdbClose(handle) != 0) {
    UPDATE_LOG("KLIBCBdbClose [%s] failed.[0x%04X %s:%d]", path.c_str(), UPDATE_ERR_ARGS);
    return false;
  }
  return true;
}

constexpr char kSmbConfCopy[] = KORR_SMB_CONF ".updater.4344";

// Keeps the settings from before the conversion, once: the old database
// gets its second name "korrshare.db.bak" (so the live name is never
// missing), then smb.conf is copied to "smb.conf.updater.4344" through a
// temporary renamed into place. The copy is made last and marks both as
// taken: a run again (after a finished run or one cut short later) finds it
// and leaves both alone, as the database and smb.conf may be converted by
// then. False (logged) when either could not be made.
bool KeepPreConversionCopies() {
  // Leftovers of an interrupted copy to the copy's name are removed first, so the `lstat` below
  // sees only a finished copy.
  UpdtRemoveLeftovers(kSmbConfCopy);
  struct stat status {};
  if (lstat(kSmbConfCopy, &status) == 0)
    return true;
  // Only when a live database exists: a stale backup is removed (`ENOENT` is fine), the live file
  // is hard-linked to the backup name and the folder is synced; any failing step fails the whole
  // call.
  if (stat(KORR_SHARE_DB_PATH, &status) == 0 && ((unlink(kShareDbBackup) != 0 && errno != ENOENT) ||
                                                 link(KORR_SHARE_DB_PATH, kShareDbBackup) != 0 ||
                                                 !korr::io::SyncParentFolder(kShareDbBackup))) {
    KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
    UPDATE_LOG("[%s] already exists. Failed to backup.[0x%04X %s:%d]", KORR_SHARE_DB_PATH,
               UPDATE_ERR_ARGS);
    return false;
  }
  // The copy gets smb.conf's permission bits (`st_mode & 07777`).
  if (stat(KORR_SMB_CONF, &status) != 0 ||
      UpdtReplaceWithCopy(KORR_SMB_CONF, kSmbConfCopy, status.st_mode & 07777, false) != 0) {
    UPDATE_LOG("failed to copy %s to %s [%m]", KORR_SMB_CONF, kSmbConfCopy);
    return false;
  }
  return true;
}

// Puts the built database in place of the old one with the old one's owner
// and mode (or the backup's, or 0644 for a first database). The rename is
// the only change to the live name.
bool InstallShareDb(const std::string &built) {
  struct stat old {};
  // Owner and mode come from the live database, else from the backup, but only when it is a
  // regular file and not a link.
  const bool hadOld = stat(KORR_SHARE_DB_PATH, &old) == 0 ||
                      (lstat(kShareDbBackup, &old) == 0 && S_ISREG(old.st_mode));
  if (hadOld) {
    // A failed `chown` or `chmod` returns false without a log.
    if (chown(built.c_str(), old.st_uid, old.st_gid) != 0 ||
        chmod(built.c_str(), old.st_mode & 07777) != 0)
      return false;
  } else if (chmod(built.c_str(), 0644) != 0) {
    return false;
  }
  // Built in a folder beside the live name, the database is renamed within one file system, so the
  // live name changes in a single step.
  if (rename(built.c_str(), KORR_SHARE_DB_PATH) != 0) {
    KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
    UPDATE_LOG("failed to rename %s [%m]", built.c_str());
    return false;
  }
  if (!korr::io::SyncParentFolder(KORR_SHARE_DB_PATH)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  return true;
}

// The passwd line with a group field of 1023 made 99; other lines as they
// are. Only the fourth field is looked at, and the account "http", which
// owns that group now, keeps it when the routine runs again.
bool MoveOldNobodyGroup(std::string_view line, std::string *out) {
  // The "http" line is kept whole, so a second run does not move that account's group back to 99.
  if (line.starts_with("http:")) {
    out->assign(line);
    return true;
  }
  size_t start = 0;
  // The loop skips three colons to reach the fourth field; a line with fewer than three colons is
  // written as it stands.
  for (int field = 0; field < 3; ++field) {
    const size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) {
      out->assign(line);
      return true;
    }
    start = colon + 1;
  }
  // Only a field of exactly "1023" matches, so "10230" is kept, and so is "1023" as the last field
  // with no colon after it.
  if (line.substr(start, 5) != "1023:") {
    out->assign(line);
    return true;
  }
  // For "nobody:x:1023:1023:..." this writes "nobody:x:1023:" plus "99" plus ":...", giving
  // "nobody:x:1023:99:...".
  out->assign(line.substr(0, start));
  out->append("99");
  out->append(line.substr(start + 4));
  return true;
}

bool EnsureSystemAccount(const char *name, unsigned id, const char *home) {
  // The same number is used for uid and gid; -2 (the script could not be made) is logged apart
  // from any other failure.
  const int status = UpdateUserScriptRun(name, id, id, home, "/bin/false");
  if (status == -2) {
    UPDATE_LOG("failed to create script for adding system user [%m][0x%04X %s:%d]",
               UPDATE_ERR_ARGS);
    return false;
  }
  if (status != 0) {
    UPDATE_LOG("failed to create system user [%m][0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int ShareDBSetOne(KORRSHAREDB *pDb, KLIBSZHASH *pSection, const char *szName) {
  if (pDb == nullptr || pSection == nullptr || szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    UPDATE_LOG("Bad parameters");
    return -1;
  }
  // A section without pairs returns -1 without a log.
  if (KLIBCSzHashPairNum(pSection) <= 0)
    return -1;
  std::unique_ptr<KORRSHARE, decltype(&KORRShareFree)> share(
      KLIBShareAllocFromConf(szName, pSection, 0), KORRShareFree);
  if (share == nullptr) {
    UPDATE_LOG("KLIBShareAllocFromConf [%s] failed. korrerr=0x%04X", szName, KLIBCErrGet());
    return -1;
  }
  // The share built from the section pairs is stored under its name and freed by `owner` on every
  // return.
  if (KORRShareDBSet(pDb, nullptr, share.get()) != 0) {
    UPDATE_LOG("KORRShareDBSet failed. korrerr=0x%04X", KLIBCErrGet());
    return -1;
  }
  return 0;
}

extern "C" int ShareDBRebuildFromConf(FILE *pConf, KORRSHAREDB *pDb) {
  if (pConf == nullptr || pDb == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The body runs through `korr::core::Guarded` with -1 as its fallback result.
  return korr::core::Guarded(-1, [&] {
    HashPtr hash(KLIBCSzHashAlloc(1024));
    if (hash == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      UPDATE_LOG("Fail to allocate hash");
      return -1;
    }
    SectionState state = SectionState::kNone;
    char name[kSectionNameSize] = {};
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    // `getline` grows `line` as needed, so section lines of any length are read whole.
    while ((length = getline(&line, &capacity, pConf)) >= 0) {
      if (KLIBCFileLineIsSection(line, static_cast<int>(length)) == 1) {
        // A new header first stores the share collected so far, then clears the hash for the next
        // section.
        if (state == SectionState::kShare)
          StoreSection(pDb, hash.get(), name);
        hash.reset(KLIBCSzHashRemoveAll(hash.release()));
        // After a bad header the state is `kNone`, so the section's lines are skipped until the
        // next header.
        if (KORRShareParseSectionName(line, name, sizeof(name)) != 0) {
          UPDATE_LOG("Failed to parse section name[%s], korrerr=0x%04X", line, KLIBCErrGet());
          state = SectionState::kNone;
          continue;
        }
        state = KORRShareSectionTypeGet(name) == 1 ? SectionState::kReserved : SectionState::kShare;
        continue;
      }
      // Comments belong to no key; they never cost a share its section.
      if (state != SectionState::kShare || IsComment(line))
        continue;
      KLIBSZHASH *raw = hash.release();
      const bool added = AddSectionLine(&raw, line);
      hash.reset(raw);
      // A line that fails drops its whole share: the state becomes `kNone` and the pairs collected
      // so far are cleared.
      if (!added) {
        UPDATE_LOG("Failed to set section data. section[%s], korrerr=0x%04X", name, KLIBCErrGet());
        state = SectionState::kNone;
        hash.reset(KLIBCSzHashRemoveAll(hash.release()));
      }
    }
    free(line);
    // The last share has no header after it, so it is stored here at the end of the stream.
    if (state == SectionState::kShare)
      StoreSection(pDb, hash.get(), name);
    struct stat status {};
    // `getline` returns -1 both at the end and on an error; only a real end of file counts as a
    // full read.
    if (!feof(pConf) || ferror(pConf)) {
      UPDATE_LOG("Fail to read the end of the file. errno=%d/%m", errno);
      return -1;
    }
    // A failing `fstat` on the stream's descriptor also fails the rebuild.
    if (fstat(fileno(pConf), &status) != 0) {
      UPDATE_LOG("fstat() failed!! errno=%d/%m", errno);
      return -1;
    }
    return 0;
  });
}

// The copies are made before the lock; a lock failure then returns -1 with the copies already in
// place.
extern "C" int UpdateShareDBRebuild(void) {
  // A failed copy is reported: the unit would lose its only copy of the
  // settings from before the conversion.
  if (!KeepPreConversionCopies())
    return -1;
  if (KLIBCFileLock(kShareLock, 5) < 0) {
    KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
    UPDATE_LOG("Fail lock LOCK_SMB");
    return -1;
  }
  bool done;
  {
    // Folders of an interrupted run are removed under the lock, before a new one is made.
    RemoveStaleBuildFolders();
    BuildFolder build;
    if (build.folder.empty()) {
      UPDATE_LOG("failed to create a folder beside %s [%m]", KORR_SHARE_DB_PATH);
      done = false;
    } else {
      done = BuildShareDb(build.database) && InstallShareDb(build.database);
    }
  }
  // A failed unlock only sets the error; the result still reflects whether the build succeeded.
  if (KLIBCFileUnlock(KLIBC_LOCK_SMB) != 0)
    KLIBC_ERR(KLIBC_ERR_UNLOCK_FAILED);
  return done ? 0 : -1;
}

extern "C" int SmbMaxProtocolRemove(const char *szPath) {
  if (szPath == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  HashPtr global(KLIBCSzHashAlloc(1024));
  if (global == nullptr) {
    UPDATE_LOG("Failed to alloc hash, (%m)[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  KLIBSZHASH *raw = global.release();
  // The pair count is returned; zero or less, including a file with no [global] section, fails the
  // call.
  const int pairs = KLIBCFileGetSection(szPath, "global", &raw);
  global.reset(raw);
  if (pairs <= 0) {
    UPDATE_LOG("KLIBCFileGetSection(%s, %s) fail (%m)[0x%04X %s:%d]", szPath, "global",
               UPDATE_ERR_ARGS);
    return -1;
  }
  // Without the key the file is not rewritten at all.
  if (KLIBCSzHashGetValue(global.get(), "max protocol") == nullptr)
    return 0;
  // Only the key's own lines go: the rest of the file stays as it was.
  bool inGlobal = false;
  // A line whose `out` is left unassigned is dropped: " max protocol = SMB3" inside [global] goes,
  // and every other line is written as read.
  const auto result =
      korr::updater::RewriteLines(szPath, [&](std::string_view line, std::string *out) {
        // Any line that begins with "[" ends a section, as the section
        // reader has it; only a header of [global] opens one.
        if (!line.empty() && line[0] == '[')
          inGlobal =
              KLIBCFileLineIsSection(line.data(), static_cast<int>(line.size())) == 1 &&
              KLIBCFileMatchSection(line.data(), static_cast<int>(line.size()), "global") == 1;
        // Commented-out lines in [global] are kept even when they name the key.
        const bool isKey = inGlobal && !IsComment(line) &&
                           KLIBCFileLineKeyMatch(std::string(line).c_str(), "max protocol") == 1;
        if (!isKey)
          out->assign(line);
        return true;
      });
  if (result == korr::updater::RewriteResult::kFailed) {
    UPDATE_LOG("Fail to KLIBCFileSetSection(%s, %s) for adding 'admin users'[0x%04X %s:%d]", szPath,
               "global", UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

extern "C" int UpdateSmbMaxProtocolRemove(void) {
  // Both files are processed even when the first one fails; either failure gives -1.
  const bool defaults = SmbMaxProtocolRemove("/usr/korr/etc.defaults/smb.conf") == 0;
  const bool live = SmbMaxProtocolRemove(KORR_SMB_CONF) == 0;
  return defaults && live ? 0 : -1;
}

extern "C" int UpdateRecycleBinConf(void) {
  // The flag is read from the info file; only "yes" turns on the recycle status of "home" and of
  // each enumerated share.
  if (InfoIsYes(KORR_INFO_FILE, "cifs_recycle_bin_enabled")) {
    ListPtr shares(KLIBCSzListAlloc(1024));
    bool switched = shares != nullptr;
    KLIBSZLIST *raw = shares.release();
    switched = switched && KORRShareEnum(&raw, 0x307) >= 0;
    shares.reset(raw);
    switched = switched && KORRRecycleStatusSet("home", 1) == 0;
    // `shares->count` is read only while `switched` is true, and by then the list was allocated.
    for (int i = 0; switched && i < shares->count; ++i)
      switched = KORRRecycleStatusSet(KLIBCSzListGet(shares.get(), i), 1) == 0;
    if (!switched) {
      UPDATE_LOG("Upgrade recycle bin conf failed. [0x%04X %s:%d]", UPDATE_ERR_ARGS);
      return -1;
    }
  }
  // The key is removed when the flag was not "yes" or after every share was switched; on a failure
  // it is kept, so a run again tries once more.
  KLIBCINFORemoveKey("cifs_recycle_bin_enabled");
  return 0;
}

extern "C" int DomainModeGet(void) {
  char name[256] = {};
  int member = 0;
  int winbind = 0;
  // A failed query gives 0, the same as a workgroup, so the caller skips the clearing.
  if (WINIQuery1(name, sizeof(name), &member, &winbind) != 0) {
    UPDATE_LOG("Failed to WINIQuery1.[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return 0;
  }
  return member;
}

extern "C" int DomainConfClear(void) {
  // These local arrays fill the request's non-const string fields.
  char workgroup[] = "WorkGroup";
  char empty[] = "";
  KORR_WIN_JOIN request{};
  request.op = 0;
  request.blKeepServices = 1;
  request.szDomain = workgroup;
  request.szUser = empty;
  request.szPassword = empty;
  int result = 0;
  if (KORRWinJoin1(&request) != 0) {
    UPDATE_LOG("Failed to clear domain info, errno=[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    result = -1;
  } else {
    // A failure to store the joined state is only logged; the result stays 0.
    if (KORRWinDomainJoinedSet(request.op) != 0)
      UPDATE_LOG("set domain config fail, errno=[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    // When the info-file lock cannot be taken, "enableduserhome" is left unchanged without a log.
    if (KLIBCFileLock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, 5) == 0) {
      KLIBCFileSetKeyValue(KORR_INFO_FILE, "enableduserhome", "no", "%s=\"%s\"\n");
      KLIBCFileUnlock(KLIBC_LOCK_KORRINFO);
    }
  }
  UPDATE_LOG("[%s] %s to removing config of domain", "MigrateCheckDomainConf",
             result == 0 ? "Success" : "Failed");
  return result;
}

extern "C" int MigrateCheckDomainConf(void) {
  const bool supported = InfoIsYes(KORR_INFO_DEFAULTS_FILE, "supportdomain");
  const int mode = DomainModeGet();
  // The domain settings are cleared only when the defaults do not support a domain and the unit is
  // a member anyway.
  if (!supported && mode != 0)
    return DomainConfClear();
  UPDATE_LOG("[%s] Skip removing domain config (is_support: %d, is_enabled: %d)",
             "MigrateCheckDomainConf", supported ? 1 : 0, mode);
  return 0;
}

extern "C" int UpdateNsswitchDirectory(void) {
  // An LDAP binding takes precedence; winbind is put first only when the unit is not LDAP-bound
  // and is domain-joined.
  if (InfoIsYes(KORR_INFO_FILE, "ldapbinded")) {
    if (KORRNssLdapFirstSet(1) != 0) {
      UPDATE_LOG("Failed to set ldap to [%s]", "/etc/nsswitch.conf");
      return -1;
    }
    return 0;
  }
  if (InfoIsYes(KORR_INFO_FILE, "domainjoined") && KORRNssWinbindFirstSet(1) != 0) {
    UPDATE_LOG("Failed to set winbind to [%s]", "/etc/nsswitch.conf");
    return -1;
  }
  return 0;
}

extern "C" int MigrateSetConfigureToNo(void) {
  struct stat status {};
  // When either marker exists as a regular file, "configured" is left as it is.
  for (const char *marker : {"/.WEBINST_OK", "/.GRINST_OK"}) {
    if (stat(marker, &status) == 0 && S_ISREG(status.st_mode))
      return 0;
  }
  if (KLIBCINFOSetKeyValue("configured", "no") != 0) {
    UPDATE_LOG("[%s] Failed to set 'configured' of /etc/korrinfo.conf to no",
               "MigrateSetConfigureToNo");
    return -1;
  }
  UPDATE_LOG("[%s] Success to set 'configured' of /etc/korrinfo.conf to no",
             "MigrateSetConfigureToNo");
  return 0;
}

extern "C" int UpdateRenameNRVAccount(void) {
  constexpr char kTool[] = "/usr/korr/sbin/korruser";
  // Only a successful `--get` (the account exists) leads on to the rename; otherwise nothing is
  // done and 0 is returned.
  if (KLIBCExec(kTool, "--get", "KorrinthNRV", nullptr, nullptr) != 0)
    return 0;
  char newName[64];
  // The new name is "KorrinthNRV." followed by the current seconds since the epoch.
  snprintf(newName, sizeof(newName), "KorrinthNRV.%ld", static_cast<long>(time(nullptr)));
  // A failed rename is logged but still returns 0.
  if (KLIBCExec(kTool, "--rename", "KorrinthNRV", newName, nullptr) != 0)
    UPDATE_LOG("failed to rename KorrinthNRV account.[0x%04X %s:%d]", UPDATE_ERR_ARGS);
  return 0;
}

extern "C" int UpdateHttpUserGroup(void) {
  bool moved = false;
  // A lock that cannot be taken leaves `moved` false, so the routine fails without touching
  // /etc/passwd.
  if (KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE, 5) == 0) {
    moved = korr::updater::RewriteLines("/etc/passwd", MoveOldNobodyGroup) !=
            korr::updater::RewriteResult::kFailed;
    KLIBCFileUnlock(KLIBC_LOCK_PW);
  }
  if (!moved) {
    UPDATE_LOG("failed to migrate old nobody group [%m][0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  // "http" is created with 1023 only after old holders of group 1023 were moved to 99; "nobody"
  // gets 99.
  if (!EnsureSystemAccount("http", 1023, "/var/services/web") ||
      !EnsureSystemAccount("nobody", 99, "/"))
    return -1;
  // The description line replaces one starting "http:" or is added once.
  if (FileLineReplaceOrAdd("/etc/group_desc",
                           "http:", "http:System default group for Web services") != 0) {
    UPDATE_LOG("failed to add description for group http [%m][0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}
