// The platform SDK's share snapshots: creation, deletion, listing, restore
// and attributes. The records (which snapshots a share has, their hidden
// flag and attributes) are sections of "snapshots/<share>.conf" in the
// snapshot bookkeeping; the data is a Btrfs snapshot or a copy at
// SHARE/#snapshot/NAME. Writers hold the bookkeeping lock; readers read the
// files as they stand (every write replaces a file whole).
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "internal/fixed_lock.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "platform/call_log.h"
#include "platform/share_snapshot.h"

namespace {

using korr::platform::kShareSnapshotDir;
using korr::platform::SnapshotNameIsBare;
using Section = std::map<std::string, std::string>;

// Name of the folder inside each share that holds its snapshots; CopyShareContent and
// KORRShareSnapRestore skip an entry of this name, so a share's snapshots are never copied into a
// snapshot or removed by a restore.
constexpr char kSnapshotFolder[] = "#snapshot";
// Record key prefix for user attributes: attribute "color" is stored as key "attr.color", which
// keeps user attributes apart from the "hide" key.
constexpr char kAttrPrefix[] = "attr.";
constexpr char kInfoFile[] = "/etc.defaults/korrinfo.conf";
// Snapshot limit used when the info file has no readable "maxsharesnapshots" value.
constexpr int kDefaultLimit = 256;
constexpr int kLockSeconds = 30;

using Fd = korr::io::UniqueFd;

// The bookkeeping lock, held for the object's life.
class WriteLock {
 public:
  // fd_ stays negative when the lock is not obtained within kLockSeconds, so callers must check
  // held() before touching the bookkeeping.
  WriteLock() {
    fd_ = korr::core::LockFixedTmpPath(korr::io::kTmpShareSnapshotLock, true, kLockSeconds);
  }
  ~WriteLock() {
    // Only a lock actually taken is released.
    if (fd_ >= 0)
      KLIBCFileUnlockByFile(fd_);
  }
  // Copying is deleted so that two objects can never both release the same lock.
  WriteLock(const WriteLock &) = delete;
  WriteLock &operator=(const WriteLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Snapshot calls need an absolute share path because snapshot data is addressed under it and the
// path is opened directly; the name must be bare because it becomes a file name under the
// bookkeeping folder.
bool ShareValid(const KORRSHARE *share) {
  return share != nullptr && share->szName != nullptr && SnapshotNameIsBare(share->szName) &&
         share->szPath != nullptr && share->szPath[0] == '/';
}

bool AttrNameValid(const char *name) {
  // Rejects '=' anywhere, and a leading '#', ';', '"', space or tab; the trailing check below
  // rejects a space, tab or '"' at the end.
  if (!SnapshotNameIsBare(name) || strchr(name, '=') != nullptr || name[0] == '#' ||
      name[0] == ';' || name[0] == '"' || name[0] == ' ' || name[0] == '\t')
    return false;
  // SnapshotNameIsBare has already been passed, so callers count on it to rule out an empty name
  // here.
  char last = name[strlen(name) - 1];
  return last != ' ' && last != '\t' && last != '"';
}

bool ValueValid(const char *value) {
  if (value == nullptr)
    return false;
  // Any control byte, including newline and tab, makes the value invalid; bytes 0x80 and above are
  // accepted.
  for (const char *p = value; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F)
      return false;
  }
  return true;
}

std::string RecordFile(const KORRSHARE *share) {
  // One record file per share, so every snapshot of share "media" is a section of
  // snapshots/media.conf.
  return std::string(kShareSnapshotDir) + "/snapshots/" + share->szName + ".conf";
}

bool MakeBookkeepingDirs() {
  std::string snapshots = std::string(kShareSnapshotDir) + "/snapshots";
  // The parent is made before the child; an existing folder counts as success, and errno is read
  // only when that mkdir failed.
  return (mkdir(kShareSnapshotDir, 0755) == 0 || errno == EEXIST) &&
         (mkdir(snapshots.c_str(), 0755) == 0 || errno == EEXIST);
}

// The snapshot names of the share's record, in file order; false when the
// record exists but cannot be read.
bool RecordNames(const KORRSHARE *share, std::vector<std::string> *names) {
  names->clear();
  std::string file = RecordFile(share);
  // A share whose record file does not exist has no snapshots, so ENOENT yields true with an empty
  // list; any other access error yields false.
  if (access(file.c_str(), F_OK) != 0)
    return errno == ENOENT;
  KLIBSZLIST *list = KLIBCSzListAlloc(1024);
  if (list == nullptr)
    return false;
  // Section names come back in file order, which is creation order as long as sections are only
  // ever appended.
  bool ok = KLIBCFileEnumSection(file.c_str(), &list) >= 0;
  for (int i = 0; ok && i < list->count; ++i)
    names->push_back(list->items[i]);
  KLIBCSzListFree(list);
  return ok;
}

bool ReadSection(const std::string &file, const std::string &name, Section *section) {
  section->clear();
  KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
  KLIBSZLIST *keys = KLIBCSzListAlloc(1024);
  // Every step must succeed; a failed allocation or read leaves the section empty and returns
  // false.
  bool ok = hash != nullptr && keys != nullptr &&
            KLIBCFileGetSection(file.c_str(), name.c_str(), &hash) >= 0 &&
            KLIBCSzHashEnumKey(hash, &keys) >= 0;
  // A key with no value is stored as an empty string, so callers can tell a present key from a
  // missing one only by find().
  for (int i = 0; ok && i < keys->count; ++i) {
    const char *value = KLIBCSzHashGetValue(hash, keys->items[i]);
    (*section)[keys->items[i]] = value != nullptr ? value : "";
  }
  KLIBCSzListFree(keys);
  KLIBCSzHashFree(hash);
  return ok;
}

// Replaces (or adds) the section.
bool WriteSection(const std::string &file, const std::string &name, const Section &section,
                  bool exists) {
  // The hash is built from the whole map because the record write replaces the section with
  // exactly these keys; that is why the attribute calls read the full section before writing it
  // back.
  KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
  bool ok = hash != nullptr;
  for (const auto &[key, value] : section)
    ok = ok && KLIBCSzHashSetValue(&hash, key.c_str(), value.c_str()) >= 0;
  if (ok) {
    // exists picks replace for a known snapshot and add for a new one; the conffile calls report
    // success as 1, and any other result counts as failure.
    ok = exists ? KLIBCFileSetSection(file.c_str(), name.c_str(), nullptr, hash,
                                      KLIBC_FILE_DEFAULT_FORMAT) == 1
                : KLIBCFileAddSection(file.c_str(), name.c_str(), hash,
                                      KLIBC_FILE_DEFAULT_FORMAT) == 1;
  }
  KLIBCSzHashFree(hash);
  return ok;
}

int SnapshotLimit() {
  char value[64] = {};
  // A missing key or failed read (result below 1) gives kDefaultLimit; otherwise the text is
  // parsed as a decimal number.
  if (KLIBCFileGetKeyValue(kInfoFile, "maxsharesnapshots", value, sizeof value, 0) < 1)
    return kDefaultLimit;
  return static_cast<int>(strtol(value, nullptr, 10));
}

// The share's folder and its "#snapshot" folder (made when `create`), opened
// without following a link.
bool OpenShareFolders(const KORRSHARE *share, bool create, Fd *share_fd, Fd *snapshot_fd) {
  // O_NOFOLLOW makes the open fail when the share path itself is a symbolic link.
  share_fd->reset(open(share->szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (share_fd->get() < 0)
    return false;
  // The folder is made relative to the opened share descriptor, so it lands in the folder just
  // opened; without create, a missing "#snapshot" makes the call fail.
  if (create && mkdirat(share_fd->get(), kSnapshotFolder, 0755) != 0 && errno != EEXIST)
    return false;
  // The snapshot folder is opened relative to the share descriptor and never through a link, so
  // later relative calls on snapshot_fd act inside the real folder.
  snapshot_fd->reset(
      openat(share_fd->get(), kSnapshotFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return snapshot_fd->get() >= 0;
}

std::string FdPath(int fd) {
  // getpid() is evaluated in the calling process, so a forked cp reaches the caller's open
  // descriptor through this path; the descriptor stays open while the caller waits for cp.
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// A free name: the time stamp of now, with "-NN" added while it is taken.
// The suffix follows the highest one taken in that second, so a name freed
// by a deletion is never handed out before a newer one.
bool NewSnapshotName(const std::vector<std::string> &taken, int snapshot_fd, std::string *out) {
  // Stamps use UTC, and their fields have fixed width, so names sort by time: the stamp is 19
  // characters, or 22 with "-NN".
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y.%m.%d-%H.%M.%S", &utc);
  auto name_of = [&](int n) {
    char name[40];
    snprintf(name, sizeof name, n == 0 ? "%s" : "%s-%02d", stamp, n);
    return std::string(name);
  };
  int next = 0;
  // All 100 candidates are checked rather than stopping at the first free one, so next ends one
  // past the highest taken: if the bare stamp and "-03" are taken, next is 4 and the name ends
  // "-04".
  for (int n = 0; n < 100; ++n) {
    struct stat st {};
    std::string name = name_of(n);
    // A name counts as taken when it is in the record or any entry of that name exists in
    // "#snapshot", so unrecorded leftovers are never overwritten.
    if (std::find(taken.begin(), taken.end(), name) != taken.end() ||
        fstatat(snapshot_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      next = n + 1;
  }
  // Only "-01" to "-99" exist as suffixes; once "-99" is taken in the same second, no name is
  // available.
  if (next >= 100)
    return false;
  *out = name_of(next);
  return true;
}

bool Listed(const std::vector<std::string> &names, const char *name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Reads one snapshot's section; false with the SDK error set.
bool SnapshotSection(KORRSHARE *share, const char *snapshot, Section *section) {
  std::vector<std::string> names;
  if (!ShareValid(share) || !SnapshotNameIsBare(snapshot)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  if (!RecordNames(share, &names)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return false;
  }
  if (!Listed(names, snapshot)) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return false;
  }
  if (!ReadSection(RecordFile(share), snapshot, section)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return false;
  }
  return true;
}

std::string ShareArg(const KORRSHARE *share) {
  // Text for the call log only; a missing share or name is logged as "(null)".
  return share != nullptr && share->szName != nullptr ? share->szName : "(null)";
}

}  // namespace

namespace korr::platform {

bool CopyShareContent(int src_fd, int dst_fd) {
  // A duplicate is handed to fdopendir because closedir closes the descriptor it owns, and src_fd
  // must stay open for the FdPath arguments below.
  int listing = dup(src_fd);
  DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0)
      close(listing);
    return false;
  }
  // "--" ends cp's options, so entry names that begin with '-' are taken as paths.
  std::vector<std::string> argv = {"/bin/cp", "-a", "--"};
  std::string source = FdPath(src_fd) + "/";
  while (struct dirent *entry = readdir(dir)) {
    // "#snapshot" is left out so snapshots are never copied into a snapshot or into a restored
    // share.
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
        strcmp(entry->d_name, kSnapshotFolder) == 0)
      continue;
    argv.push_back(source + entry->d_name);
  }
  closedir(dir);
  // An empty source (only the three fixed arguments) succeeds without running cp.
  if (argv.size() == 3)
    return true;
  // The trailing "/" makes cp copy each entry into the destination folder.
  argv.push_back(FdPath(dst_fd) + "/");
  pid_t pid = fork();
  if (pid < 0)
    return false;
  // In the child, cp's output and errors go to /dev/null when it can be opened.
  if (pid == 0) {
    std::vector<char *> args;
    for (auto &arg : argv)
      args.push_back(arg.data());
    args.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execv(args[0], args.data());
    // A failed exec ends the child with status 127 through _exit, so the parent sees a nonzero
    // status and returns false, and the child runs none of the parent's exit handlers.
    _exit(127);
  }
  return korr::io::WaitExitStatus(pid) == 0;
}

}  // namespace korr::platform

extern "C" {

int KORRShareSnapCreate(KORRSHARE *pShare, char *szName, int cbName, int blHide) {
  // When StandInCall returns true, the call fails before its arguments are checked.
  if (korr::platform::StandInCall("KORRShareSnapCreate",
                                  {ShareArg(pShare), blHide ? "hide" : "visible"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (!ShareValid(pShare) || szName == nullptr || cbName <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  WriteLock lock;
  std::vector<std::string> names;
  if (!lock.held() || !MakeBookkeepingDirs() || !RecordNames(pShare, &names)) {
    // A lock failure is reported as such; every other failure here, including failing to make the
    // bookkeeping folders, is reported as a read failure.
    KLIBC_ERR(lock.held() ? KLIBC_ERR_READ_FAILED : KLIBC_ERR_LOCK_FAILED);
    return -1;
  }
  // The count includes hidden snapshots: with a limit of 256 and 256 records, the next create is
  // refused.
  if (static_cast<int>(names.size()) >= SnapshotLimit()) {
    KLIBC_ERR(KORR_SHARE_SNAP_ERR_LIMIT);
    return -1;
  }
  // The share path must be reported as a subvolume (result 1) before either the Btrfs or the copy
  // path is tried.
  if (KORRBtrfsIsSubVol(pShare->szPath) != 1) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  Fd share_fd;
  Fd snapshot_fd;
  std::string name;
  // The free name is chosen only after the lock is held, so two creates cannot pick the same name.
  if (!OpenShareFolders(pShare, true, &share_fd, &snapshot_fd) ||
      !NewSnapshotName(names, snapshot_fd.get(), &name)) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // The buffer must hold the name and its terminator: 20 bytes for a bare stamp, 23 for one with
  // "-NN".
  if (name.size() + 1 > static_cast<size_t>(cbName)) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  std::string folder = std::string(pShare->szPath) + "/" + kSnapshotFolder;
  bool made = false;
  if (korr::platform::OnBtrfs(pShare->szPath)) {
    // Btrfs path: a read-only snapshot of the share subvolume (args.fd) is made inside the
    // "#snapshot" folder descriptor under the new name.
    struct btrfs_ioctl_vol_args_v2 args {};
    args.fd = share_fd.get();
    args.flags = BTRFS_SUBVOL_RDONLY;
    // strncpy keeps the last byte of the zero-initialised name field as its terminator; the
    // generated names are far shorter than that field.
    strncpy(args.name, name.c_str(), sizeof args.name - 1);
    made = ioctl(snapshot_fd.get(), BTRFS_IOC_SNAP_CREATE_V2, &args) == 0;
  } else if (mkdirat(snapshot_fd.get(), name.c_str(), 0755) == 0) {
    Fd copy(
        openat(snapshot_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Write bits are cleared but read and execute bits are kept: a share of mode 0775 gives a copy
    // of mode 0555, and 0750 gives 0550.
    made = copy.get() >= 0 && korr::platform::CopyShareContent(share_fd.get(), copy.get()) &&
           fstat(share_fd.get(), &st) == 0 && fchmod(copy.get(), st.st_mode & 0555) == 0 &&
           korr::platform::SubVolRecord(folder + "/" + name);
    // A partly made copy is removed, so a failed create leaves no folder under the chosen name.
    if (!made)
      korr::platform::SubVolDeleteAt(snapshot_fd.get(), folder, name);
  }
  if (!made) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // A new record holds only the hidden flag; attributes are added later through
  // KORRShareSnapAttrSet.
  Section section = {{"hide", blHide ? "true" : "false"}};
  // The data is deleted when its record cannot be written, so no snapshot exists without a record.
  if (!WriteSection(RecordFile(pShare), name, section, false)) {
    korr::platform::SubVolDeleteAt(snapshot_fd.get(), folder, name);
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // The length check above guarantees the full name fits.
  snprintf(szName, static_cast<size_t>(cbName), "%s", name.c_str());
  return 0;
}

int KORRShareSnapDelete(KORRSHARE *pShare, KLIBSZLIST *pNames, KLIBCMRESULT **ppResult) {
  // A null ppResult means no per-name results are collected.
  KLIBCMRESULT *result = ppResult != nullptr ? *ppResult : nullptr;
  korr::platform::MResultReset(result);
  if (korr::platform::StandInCall("KORRShareSnapDelete", {ShareArg(pShare)})) {
    KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
    return -1;
  }
  if (!ShareValid(pShare) || pNames == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  WriteLock lock;
  std::vector<std::string> names;
  if (!lock.held() || !RecordNames(pShare, &names)) {
    KLIBC_ERR(lock.held() ? KLIBC_ERR_READ_FAILED : KLIBC_ERR_LOCK_FAILED);
    return -1;
  }
  // Every name is checked before the first is deleted.
  std::vector<int> refused;
  bool any_refused = false;
  for (int i = 0; i < pNames->count; ++i) {
    const char *name = pNames->items[i];
    // Each name gets its own code: bad parameters for a name that is not bare, not found for one
    // missing from the record, 0 otherwise.
    int code = !SnapshotNameIsBare(name) ? KLIBC_ERR_BAD_PARAMETERS
               : !Listed(names, name)    ? KLIBC_ERR_NOT_FOUND
                                         : 0;
    refused.push_back(code);
    any_refused = any_refused || code != 0;
  }
  if (any_refused) {
    for (int code : refused)
      korr::platform::MResultAppend(result, code != 0 ? code : KLIBC_ERR_OPERATION_FAILED);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  Fd share_fd;
  Fd snapshot_fd;
  // A failure to open the folders is not reported here; each name then fails separately with a
  // remove failure.
  bool opened = OpenShareFolders(pShare, false, &share_fd, &snapshot_fd);
  std::string folder = std::string(pShare->szPath) + "/" + kSnapshotFolder;
  std::string file = RecordFile(pShare);
  bool all = true;
  for (int i = 0; i < pNames->count; ++i) {
    const char *name = pNames->items[i];
    struct stat st {};
    // The data counts as already gone only when fstatat fails with ENOENT, so a record whose
    // snapshot folder has vanished can still be removed.
    bool data_gone = opened && fstatat(snapshot_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                     errno == ENOENT;
    bool deleted =
        data_gone || (opened && korr::platform::SubVolDeleteAt(snapshot_fd.get(), folder, name));
    // The section is removed only after the data is gone, so a snapshot whose data could not be
    // deleted stays in the record and can be deleted again.
    if (deleted)
      deleted = KLIBCFileRemoveSection(file.c_str(), name) == 1;
    // One result per name, in input order: 0 for deleted, a remove failure otherwise; later names
    // are still tried after a failure.
    korr::platform::MResultAppend(result, deleted ? 0 : KLIBC_ERR_REMOVE_FAILED);
    all = all && deleted;
  }
  if (!all) {
    KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
    return -1;
  }
  return 0;
}

int KORRShareSnapList(KORRSHARE *pShare, const char *szAttr, const char *szValue,
                      KLIBSZLIST **ppList) {
  if (korr::platform::StandInCall("KORRShareSnapList",
                                  {ShareArg(pShare), szAttr != nullptr ? szAttr : "(null)",
                                   szValue != nullptr ? szValue : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // The caller supplies an allocated list, and matching names are appended to it.
  if (!ShareValid(pShare) || ppList == nullptr || *ppList == nullptr ||
      (szAttr != nullptr && !AttrNameValid(szAttr))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::vector<std::string> names;
  if (!RecordNames(pShare, &names)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // Plain string order is time order for generated names: a stamp sorts before its "-01" and "-02"
  // variants, which sort before the next second's stamp.
  std::sort(names.begin(), names.end());
  std::string key;
  if (szAttr != nullptr)
    key = strcmp(szAttr, "hide") == 0 ? "hide" : kAttrPrefix + std::string(szAttr);
  std::string file = RecordFile(pShare);
  int count = 0;
  for (const auto &name : names) {
    if (szAttr != nullptr) {
      Section section;
      if (!ReadSection(file, name, &section)) {
        KLIBC_ERR(KLIBC_ERR_READ_FAILED);
        return -1;
      }
      auto it = section.find(key);
      // With no attribute, every snapshot is listed; with an attribute but no value, any snapshot
      // that has the key matches; otherwise the stored value must be equal to szValue.
      if (it == section.end() || (szValue != nullptr && it->second != szValue))
        continue;
    }
    if (KLIBCSzListPush(ppList, name.c_str()) < 0)
      return -1;
    ++count;
  }
  // The count covers only the names appended by this call, not entries already in the list.
  return count;
}

int KORRShareSnapRestore(KORRSHARE *pShare, const char *szSnapshot) {
  if (korr::platform::StandInCall("KORRShareSnapRestore",
                                  {ShareArg(pShare), szSnapshot != nullptr ? szSnapshot : ""})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // The lock is taken before the snapshot is validated, so the record cannot change between the
  // check and the restore.
  WriteLock lock;
  Section section;
  if (!lock.held()) {
    KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
    return -1;
  }
  if (!SnapshotSection(pShare, szSnapshot, &section))
    return -1;
  Fd share_fd;
  Fd snapshot_fd;
  if (!OpenShareFolders(pShare, false, &share_fd, &snapshot_fd)) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // The snapshot data is opened inside "#snapshot" without following a link, and the copy reads it
  // through this descriptor.
  Fd source(openat(snapshot_fd.get(), szSnapshot, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // The share's content goes first (its "#snapshot" stays), then the
  // snapshot's is copied in.
  int listing = dup(share_fd.get());
  // The share is read through a duplicate descriptor because closedir closes the descriptor it was
  // given, while share_fd is still needed for the removals and the copy.
  DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0)
      close(listing);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  std::vector<std::string> entries;
  // Names are collected first and removed afterwards, so the folder is not changed while it is
  // being read.
  while (struct dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
        strcmp(entry->d_name, kSnapshotFolder) != 0)
      entries.push_back(entry->d_name);
  }
  closedir(dir);
  for (const auto &entry : entries) {
    // The removal stops at the first entry that fails; entries already removed stay removed, and
    // nothing is copied.
    if (!korr::io::RemoveTreeAt(share_fd.get(), entry)) {
      KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
      return -1;
    }
  }
  // The snapshot's own "#snapshot" entry, if any, is skipped by the copy.
  if (!korr::platform::CopyShareContent(source.get(), share_fd.get())) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

int KORRShareSnapAttrGet(KORRSHARE *pShare, const char *szSnapshot, const char *szAttr,
                         char *szValue, int cbValue) {
  korr::platform::StandInCall(
      "KORRShareSnapAttrGet",
      {ShareArg(pShare), szSnapshot != nullptr ? szSnapshot : "", szAttr != nullptr ? szAttr : ""});
  Section section;
  // An attribute name is checked before the snapshot, so a bad name is reported as bad parameters
  // even for an unknown snapshot.
  if (!AttrNameValid(szAttr) || szValue == nullptr || cbValue <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (!SnapshotSection(pShare, szSnapshot, &section))
    return -1;
  // "hide" reads the hidden flag; any other name reads the matching "attr." key.
  auto it = section.find(strcmp(szAttr, "hide") == 0 ? "hide" : kAttrPrefix + std::string(szAttr));
  if (it == section.end()) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  // The buffer must hold the value and its terminator: "blue" needs at least 5 bytes.
  if (it->second.size() + 1 > static_cast<size_t>(cbValue)) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  memcpy(szValue, it->second.c_str(), it->second.size() + 1);
  return 0;
}

int KORRShareSnapAttrSet(KORRSHARE *pShare, const char *szSnapshot, const char *szAttr,
                         const char *szValue) {
  if (korr::platform::StandInCall(
          "KORRShareSnapAttrSet",
          {ShareArg(pShare), szSnapshot != nullptr ? szSnapshot : "",
           szAttr != nullptr ? szAttr : "", szValue != nullptr ? szValue : ""})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // Values with control bytes are refused, and the hidden flag accepts only "true" or "false".
  if (!AttrNameValid(szAttr) || !ValueValid(szValue) ||
      (strcmp(szAttr, "hide") == 0 && strcmp(szValue, "true") != 0 &&
       strcmp(szValue, "false") != 0)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  WriteLock lock;
  Section section;
  if (!lock.held()) {
    KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
    return -1;
  }
  if (!SnapshotSection(pShare, szSnapshot, &section))
    return -1;
  // Setting an attribute replaces an existing value or adds a new key; all other keys read from
  // the section are kept.
  section[strcmp(szAttr, "hide") == 0 ? "hide" : kAttrPrefix + std::string(szAttr)] = szValue;
  // The whole section is rewritten with exists true because the snapshot is known to be in the
  // record.
  if (!WriteSection(RecordFile(pShare), szSnapshot, section, true)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

int KORRShareSnapAttrDelete(KORRSHARE *pShare, const char *szSnapshot, const char *szAttr) {
  if (korr::platform::StandInCall("KORRShareSnapAttrDelete",
                                  {ShareArg(pShare), szSnapshot != nullptr ? szSnapshot : "",
                                   szAttr != nullptr ? szAttr : ""})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // The hidden flag belongs to every snapshot: it can be set, not deleted.
  if (!AttrNameValid(szAttr) || strcmp(szAttr, "hide") == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  WriteLock lock;
  Section section;
  if (!lock.held()) {
    KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
    return -1;
  }
  if (!SnapshotSection(pShare, szSnapshot, &section))
    return -1;
  // erase returns 0 when the key was not present, which is reported as not found.
  if (section.erase(kAttrPrefix + std::string(szAttr)) == 0) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  if (!WriteSection(RecordFile(pShare), szSnapshot, section, true)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

int KORRShareSnapAttrList(KORRSHARE *pShare, const char *szSnapshot, KLIBSZHASH **ppHash) {
  if (korr::platform::StandInCall("KORRShareSnapAttrList",
                                  {ShareArg(pShare), szSnapshot != nullptr ? szSnapshot : ""})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  Section section;
  // The caller supplies an allocated hash, and the attributes are added to it.
  if (ppHash == nullptr || *ppHash == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (!SnapshotSection(pShare, szSnapshot, &section))
    return -1;
  // Length of "attr.", which is 5.
  const size_t prefix = strlen(kAttrPrefix);
  for (const auto &[key, value] : section) {
    // Only user attributes are copied, with the prefix removed ("attr.color" becomes "color"); the
    // hidden flag is left out. The first failed insert ends the call.
    if (key.compare(0, prefix, kAttrPrefix) == 0 &&
        KLIBCSzHashSetValue(ppHash, key.c_str() + prefix, value.c_str()) < 0)
      return -1;
  }
  return 0;
}

}  // extern "C"
