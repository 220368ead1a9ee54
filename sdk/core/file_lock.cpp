// Named file locks: flock(2) locks on a fixed table of empty files under
// "/tmp/lock/", taken by bits, nested per process, retried without blocking.
//
// "/tmp/lock/" lies in world-writable /tmp: the folder and its lock files
// are used only when they are the system's own (root's, of their type, a
// lock file with one link), and whatever a user made or can change at their
// names is replaced (base/fixed_tmp.h), so no file a user made is ever
// locked or written. Root's own entry of the other type fails the check.
// Lock files are opened with O_NOFOLLOW and O_CLOEXEC (a program started
// from a locked section does not keep the lock for its whole life).
#include "korr/filelock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/fixed_tmp.h"
#include "base/io.h"
#include "internal/fixed_lock.h"
#include "korr/error.h"
#include "platform/clock.h"

namespace {

// The length of "/tmp/lock/" before a lock file's name.
constexpr size_t kFolderPrefix = std::string_view(korr::io::kTmpLockFolder.path).size() + 1;
constexpr int kOperationMask = 0xF;
constexpr std::chrono::milliseconds kRetryStep{50};

// The table order is the order in which locks are taken and released.
KLIBCFILELOCK g_locks[] = {
    {nullptr, "/tmp/lock/lock_korrinfo", 0x800, 0, 0},
    {nullptr, "/tmp/lock/lock_pw", 0x10, 0, 0},
    {nullptr, "/tmp/lock/lock_gr", 0x20, 0, 0},
    {nullptr, "/tmp/lock/lock_rc", 0x80, 0, 0},
    {nullptr, "/tmp/lock/lock_host", 0x100, 0, 0},
    {nullptr, "/tmp/lock/lock_smb", 0x40, 0, 0},
    {nullptr, "/tmp/lock/lock_exports", 0x200, 0, 0},
    {nullptr, "/tmp/lock/lock_nw", 0x400, 0, 0},
    {nullptr, "/tmp/lock/lock_apple", 0x1000, 0, 0},
    {nullptr, "/tmp/lock/lock_snmp", 0x2000, 0, 0},
    {nullptr, "/tmp/lock/lock_win", 0x4000, 0, 0},
    {nullptr, "/tmp/lock/lock_tapebkp", 0x8000, 0, 0},
    {nullptr, "/tmp/lock/lock_connect", 0x10000, 0, 0},
    {nullptr, "/tmp/lock/lock_usbidmap", 0x20000, 0, 0},
    {nullptr, "/tmp/lock/lock_duseruid", 0x40000, 0, 0},
    {nullptr, "/tmp/lock/lock_dusergid", 0x80000, 0, 0},
    {nullptr, "/tmp/lock/lock_fstab", 0x100000, 0, 0},
    {nullptr, "/tmp/lock/lock_hotswap", 0x200000, 0, 0},
    {nullptr, "/tmp/lock/lock_space", 0x400000, 0, 0},
    {nullptr, "/tmp/lock/lock_ttys1", 0x800000, 0, 0},
    {nullptr, "/tmp/lock/lock_srvmgr", 0x1000000, 0, 0},
    {nullptr, "/tmp/lock/lock_korrmount", 0x2000000, 0, 0},
    {nullptr, "/tmp/lock/lock_lunbkptask", 0x4000000, 0, 0},
    {nullptr, "/tmp/lock/lock_lunbkp_env", 0x8000000, 0, 0},
    {nullptr, "/tmp/lock/lock_pkg", 0x10000000, 0, 0},
    {nullptr, "/tmp/lock/lock_ftp_currlog", 0x20000000, 0, 0},
    {nullptr, "/tmp/lock/lock_sshd_refernce", 0x40000000, 0, 0},
    {nullptr, "/tmp/lock/lock_sftp_currlog", 0x80000000, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};
constexpr size_t kLockRows = sizeof(g_locks) / sizeof(g_locks[0]) - 1;
static_assert(kLockRows == 28);

using korr::io::UniqueFd;

// A row's file name inside the lock folder.
const char *BaseName(const char *path) {
  return path + kFolderPrefix;
}

// Opens a row's lock file in the lock folder, made when it is missing and
// replaced when a user made it or can change it.
int OpenRowFileAt(int folder, const char *path) {
  return korr::io::OpenFixedEntryAt(folder, BaseName(path), path, korr::io::FixedKind::kFile,
                                    korr::io::kLockFileMode, O_RDONLY);
}

int OpenLockFolder() {
  return korr::io::OpenFixedTmpPath(korr::io::kTmpLockFolder, O_RDONLY);
}

// True when `name` is a row's lock file name.
bool IsRowName(std::string_view name) {
  for (size_t row = 0; row < kLockRows; ++row) {
    if (name == BaseName(g_locks[row].path))
      return true;
  }
  return false;
}

// The rows whose lock file the folder lists as a regular file, by row index,
// read from one listing of the freshly opened folder: a few calls instead of one status
// read per row. The listing tells an entry's type without following links;
// an entry of unknown type is left to OpenRowFileAt. *copies: the listing
// holds a name of a row's lock file made by a run that may have been cut off.
uint32_t ListedRegularRows(int folder, bool *copies) {
  alignas(dirent64) char block[4096];
  static_assert(kLockRows <= 32);
  uint32_t regular = 0;
  *copies = false;
  for (;;) {
    const ssize_t size = getdents64(folder, block, sizeof block);
    if (size <= 0)
      return regular;
    for (ssize_t at = 0; at < size;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(block + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      *copies = *copies || (name.size() > 7 && IsRowName(name.substr(0, name.size() - 7)));
      if (entry->d_type != DT_REG)
        continue;
      for (size_t row = 0; row < kLockRows; ++row) {
        if (name == BaseName(g_locks[row].path)) {
          regular |= 1U << row;
          break;
        }
      }
    }
  }
}

// Drops one hold of a row; the last hold unlocks and closes the file.
// Returns false when the unlock or the close failed.
bool ReleaseRow(KLIBCFILELOCK &row) {
  if (row.nestCount >= 2) {
    --row.nestCount;
    return true;
  }
  bool ok = true;
  if (flock(fileno(row.stream), LOCK_UN) != 0) {
    KLIBC_ERR(KLIBC_ERR_UNLOCK_FAILED);
    ok = false;
  }
  if (fclose(row.stream) != 0) {
    KLIBC_ERR(KLIBC_ERR_CLOSE_FAILED);
    ok = false;
  }
  row.stream = nullptr;
  row.nestCount = 0;
  row.heldOperation = 0;
  return ok;
}

// A missing lock file is not taken in this attempt; one that is not the
// system's own (a link, a hard link, another owner's) is replaced first.
FILE *OpenLockFile(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT)
    return nullptr;
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 ||
      !korr::io::IsSystemsOwn(status, korr::io::FixedKind::kFile, korr::io::kLockFileMode)) {
    if (fd >= 0)
      close(fd);
    UniqueFd folder(OpenLockFolder());
    fd = folder.ok() ? OpenRowFileAt(folder.get(), path) : -1;
    if (fd < 0)
      return nullptr;
  }
  FILE *stream = fdopen(fd, "r");
  if (stream == nullptr)
    close(fd);
  return stream;
}

// The rows taken during one attempt, released again when it fails.
class ReleaseSet {
 public:
  void Add(KLIBCFILELOCK *row) { rows_[count_++] = row; }
  void ReleaseAll() {
    for (size_t i = 0; i < count_; ++i)
      ReleaseRow(*rows_[i]);
    count_ = 0;
  }

 private:
  std::array<KLIBCFILELOCK *, kLockRows> rows_{};
  size_t count_ = 0;
};

enum class Attempt { kTaken, kBusy, kRefused };

// One pass over the table: takes every requested row or none.
Attempt TryLockOnce(uint32_t wanted, int operation) {
  ReleaseSet taken;
  uint32_t got = 0;
  for (KLIBCFILELOCK *row = g_locks; row->bit != 0; ++row) {
    if ((row->bit & wanted) == 0)
      continue;
    if (row->stream != nullptr) {
      ++row->nestCount;
      taken.Add(row);
      // A shared hold cannot become exclusive: waiting would never help.
      if (row->heldOperation == (LOCK_SH | LOCK_NB) && operation == (LOCK_EX | LOCK_NB)) {
        taken.ReleaseAll();
        return Attempt::kRefused;
      }
      got |= row->bit;
      continue;
    }
    row->stream = OpenLockFile(row->path);
    if (row->stream == nullptr)
      continue;
    row->nestCount = 1;
    taken.Add(row);
    if (flock(fileno(row->stream), operation) != 0) {
      taken.ReleaseAll();
      return Attempt::kBusy;
    }
    row->heldOperation = operation;
    got |= row->bit;
  }
  if (got == wanted)
    return Attempt::kTaken;
  taken.ReleaseAll();
  return Attempt::kBusy;
}

// Retries `attempt` every 50 ms: a time-out of T seconds allows 20 x T + 1
// attempts, -1 retries without end, 0 makes one, below -1 none.
template <typename F>
bool RetryUntilTimeout(int timeout, F attempt) {
  const long long limit = static_cast<long long>(timeout) * 100;
  for (long long step = 0; timeout == -1 || step <= limit; step += 5) {
    if (attempt())
      return true;
    if (timeout != -1 && step + 5 > limit)
      break;
    korr::platform::SleepFor(kRetryStep);
  }
  return false;
}

// Checks the lock folder, made when missing and replaced when a user made
// it or can change it, and every row's lock file (from one listing of the
// folder; an entry that is not a regular file is replaced the same way, a
// missing one made), whichever bits the caller asked for. Root's own file
// at the folder's name gives 0x0C00, root's own folder at a lock file's
// name 0x0900. A lock file's owner and links are checked where it is opened
// for locking.
int CheckLockFolder() {
  UniqueFd folder(OpenLockFolder());
  if (!folder.ok()) {
    KLIBC_ERR(KLIBC_ERR_LOCK_FOLDER);
    return -1;
  }
  bool copies = false;
  const uint32_t regular = ListedRegularRows(folder.get(), &copies);
  if (copies) {
    // What a run killed before its swap left beside a lock file.
    korr::io::RemoveCutOffCopies(folder.get(), IsRowName, [](const std::string &name) {
      syslog(LOG_INFO, "%s:%d removed [/tmp/lock/%s], left by a run cut off", KLIBC_SOURCE_FILE,
             __LINE__, name.c_str());
    });
  }
  for (size_t row = 0; row < kLockRows; ++row) {
    if ((regular & (1U << row)) != 0)
      continue;
    UniqueFd file(OpenRowFileAt(folder.get(), g_locks[row].path));
    if (!file.ok()) {
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return -1;
    }
  }
  return 0;
}

}  // namespace

namespace korr::core {

int LockFixedTmpPath(const korr::io::FixedTmpPath &path, bool exclusive, int timeout) {
  UniqueFd fd(korr::io::OpenFixedTmpPath(path, O_RDONLY));
  if (!fd.ok()) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (timeout == -1) {
    // No limit: one blocking wait rather than an attempt every step.
    int locked;
    do {
      locked = flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0)
      return fd.release();
    KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
    return -1;
  }
  const int operation = exclusive ? (LOCK_EX | LOCK_NB) : (LOCK_SH | LOCK_NB);
  if (!RetryUntilTimeout(timeout, [&] { return flock(fd.get(), operation) == 0; })) {
    KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
    return -1;
  }
  return fd.release();
}

}  // namespace korr::core

extern "C" int KLIBCFileLockCheckDir(void) {
  return CheckLockFolder();
}

extern "C" int KLIBCFileLock(int bits, int timeout) {
  const uint32_t wanted = static_cast<uint32_t>(bits) & ~static_cast<uint32_t>(kOperationMask);
  if (CheckLockFolder() != 0)
    return -1;
  const int operation = bits & kOperationMask;
  bool refused = false;
  bool taken = RetryUntilTimeout(timeout, [&] {
    Attempt result = TryLockOnce(wanted, operation);
    refused = result == Attempt::kRefused;
    return result == Attempt::kTaken || refused;
  });
  if (taken && !refused)
    return 0;
  KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
  return -1;
}

extern "C" int KLIBCFileUnlock(int bits) {
  const uint32_t given = static_cast<uint32_t>(bits) & ~static_cast<uint32_t>(kOperationMask);
  int result = 0;
  for (KLIBCFILELOCK *row = g_locks; row->bit != 0; ++row) {
    if ((row->bit & given) == 0 || row->stream == nullptr)
      continue;
    if (!ReleaseRow(*row))
      result = -1;
  }
  return result;
}

extern "C" int KLIBCFileLockCloseAll(void) {
  int result = 0;
  for (KLIBCFILELOCK *row = g_locks; row->bit != 0; ++row) {
    row->nestCount = 0;
    row->heldOperation = 0;
    if (row->stream == nullptr)
      continue;
    if (fclose(row->stream) != 0) {
      KLIBC_ERR(KLIBC_ERR_CLOSE_FAILED);
      result = -1;
    }
    row->stream = nullptr;
  }
  return result;
}

extern "C" int KLIBCFileLockTimeByFile(const char *path, int exclusive, int timeout,
                                       int *descriptor) {
  if (path == nullptr || descriptor == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  UniqueFd fd(open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644));
  *descriptor = fd.get();
  if (fd.get() < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return 0;
  }
  const int operation = exclusive ? (LOCK_EX | LOCK_NB) : (LOCK_SH | LOCK_NB);
  if (RetryUntilTimeout(timeout, [&] { return flock(fd.get(), operation) == 0; })) {
    fd.release();
    return 1;
  }
  // The descriptor is closed by `fd`; the caller must not use it.
  *descriptor = -1;
  KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
  return 0;
}

extern "C" int KLIBCFileUnlockByFile(int descriptor) {
  if (descriptor < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  if (flock(descriptor, LOCK_UN) != 0) {
    KLIBC_ERR(KLIBC_ERR_UNLOCK_FAILED);
    return 0;
  }
  if (close(descriptor) != 0) {
    KLIBC_ERR(KLIBC_ERR_CLOSE_FAILED);
    return 0;
  }
  return 1;
}
