// Folder locks on root-only lock files (version_lock.h). A lock file is
// taken by the usual rule for lock files that may be removed: opened (made
// when missing), locked, and kept only when its name still leads to it, so
// a holder that removed it meanwhile is never shared with.
//
// The lock folder has a lock of its own that orders taking and removing: a
// taker holds it shared while it opens, makes and tries its lock file, and
// whoever removes a lock file holds it alone, with the file's lock alone.
// So a lock file goes only when nobody holds it, and a taker that does not
// wait is never refused by a file held only to be removed: busy always
// means a holder. A taker that waits for a holder lets go of the folder's
// lock first, so the folder's lock is only ever held for moments.
#include "version_lock.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bkptask_internal.h"
#include "local_destination.h"

namespace KORR::Backup::internal {
namespace {

using korr::io::UniqueFd;

void (*g_identity_hook)(struct statx &identity) = nullptr;

// The name of a folder's lock file: its device and inode and, where the
// file system keeps it, its birth time, so that a folder made later with the
// inode of a removed one does not meet a lock left on the old one.
bool LockName(int folder_fd, std::string &name) {
  struct statx stx {};
  if (statx(folder_fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0)
    return false;
  if (g_identity_hook != nullptr)
    g_identity_hook(stx);
  char text[96];
  const bool born = (stx.stx_mask & STATX_BTIME) != 0 && stx.stx_btime.tv_sec != 0;
  snprintf(text, sizeof text, "%x.%x-%" PRIx64 "-%" PRIx64 ".%x", stx.stx_dev_major,
           stx.stx_dev_minor, static_cast<uint64_t>(stx.stx_ino),
           born ? static_cast<uint64_t>(stx.stx_btime.tv_sec) : 0,
           born ? stx.stx_btime.tv_nsec : 0);
  name = text;
  return true;
}

// The lock folder, made root's alone when missing (with `create`); refused
// (logged) when it is not root's or others may write into it.
int OpenLockFolder(bool create) {
  korr::platform::JsonStore store;
  if (create && !store.Open(kLockFolder, true, 0700))
    return -1;
  UniqueFd folder(open(kLockFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!folder.ok() || fstat(folder.get(), &st) != 0)
    return -1;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    syslog(LOG_ERR, "%s:%d lock folder [%s] refused: owner %u, mode %04o", __FILE__, __LINE__,
           kLockFolder, static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777));
    errno = EPERM;
    return -1;
  }
  return folder.release();
}

// A lock file only root can open: root's regular file, no bits for others.
bool IsRootsLockFile(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

int LockRetryingInterrupts(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR && (operation & LOCK_NB) != 0);
  return result;
}

// The lock folder's own lock (shared to take a lock file, alone to remove
// one), held for a scope. Its holders never wait while they hold it, so
// waiting for it is short: only a signal that ends the caller's own wait
// (`signal_ends_wait`) ends this one.
class FolderOrder {
 public:
  FolderOrder(int dir_fd, int operation, bool signal_ends_wait) : fd_(dir_fd) {
    int result;
    do {
      result = flock(fd_, operation);
    } while (result != 0 && errno == EINTR && !signal_ends_wait);
    held_ = result == 0;
  }
  ~FolderOrder() { LetGo(); }
  FolderOrder(const FolderOrder &) = delete;
  FolderOrder &operator=(const FolderOrder &) = delete;
  bool held() const { return held_; }
  void LetGo() {
    if (held_)
      flock(fd_, LOCK_UN);
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

// Under the folder's lock alone: removes the lock file `name`, open as
// `lock_fd`, when nobody else holds it and its name still leads to it.
void RemoveWhenFree(int dir_fd, const std::string &name, int lock_fd) {
  struct stat lock, named;
  if (LockRetryingInterrupts(lock_fd, LOCK_EX | LOCK_NB) == 0 && fstat(lock_fd, &lock) == 0 &&
      fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      korr::io::SameEntry(named, lock))
    unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

bool FolderLock::Take(int folder_fd, int operation) {
  Release();
  std::string name;
  UniqueFd folder(fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  UniqueFd dir(folder.ok() && LockName(folder.get(), name) ? OpenLockFolder(true) : -1);
  if (!dir.ok())
    return false;
  const bool waits = (operation & LOCK_NB) == 0;
  for (;;) {
    FolderOrder order(dir.get(), LOCK_SH, waits);
    if (!order.held())
      return false;
    UniqueFd lock(openat(dir.get(), name.c_str(),
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    if (!lock.ok() || fstat(lock.get(), &st) != 0)
      return false;
    if (!IsRootsLockFile(st)) {
      syslog(LOG_ERR, "%s:%d lock file [%s/%s] refused: owner %u, mode %04o", __FILE__, __LINE__,
             kLockFolder, name.c_str(), static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_mode & 07777));
      errno = EPERM;
      return false;
    }
    if (LockRetryingInterrupts(lock.get(), operation | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK)
        return false;
      if (!waits) {
        errno = EBUSY;
        return false;
      }
      // Waits for the holder without holding up those that remove files.
      order.LetGo();
      if (flock(lock.get(), operation) != 0)
        return false;
    }
    // A file removed before it was locked here: its name is free, or
    // leads to another one by now.
    struct stat named;
    if (fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !korr::io::SameEntry(named, st))
      continue;
    lock_ = std::move(lock);
    folder_ = std::move(folder);
    name_ = std::move(name);
    return true;
  }
}

void FolderLock::Release() {
  if (!lock_.ok())
    return;
  // The last holder removes the file: the folder's lock file is there only
  // while it is held (or left by a holder that was killed).
  UniqueFd dir(open(kLockFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.ok()) {
    const FolderOrder order(dir.get(), LOCK_EX, false);
    if (order.held())
      RemoveWhenFree(dir.get(), name_, lock_.get());
  }
  lock_.reset();
  folder_.reset();
  name_.clear();
}

void SweepLockFiles() {
  UniqueFd dir(OpenLockFolder(false));
  if (!dir.ok())
    return;
  const FolderOrder order(dir.get(), LOCK_EX, false);
  if (!order.held())
    return;
  std::vector<std::string> names;
  ScanFolder(dir.get(), nullptr, [&](std::string &&name, const struct stat &st) {
    if (IsRootsLockFile(st))
      names.push_back(std::move(name));
  });
  for (const auto &name : names) {
    UniqueFd lock(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (lock.ok() && fstat(lock.get(), &st) == 0 && IsRootsLockFile(st))
      RemoveWhenFree(dir.get(), name, lock.get());
  }
}

void SetFolderIdentityHook(void (*hook)(struct statx &identity)) {
  g_identity_hook = hook;
}

namespace {

// The version locks this process holds, by the descriptor they were taken
// through, with a descriptor of the same open folder to tell when the
// caller's was closed.
struct HeldVersion {
  int fd;
  UniqueFd folder;
  FolderLock lock;
};

std::mutex g_versions_mutex;
std::vector<HeldVersion> g_versions;

bool SameOpenFolder(int fd, int held) {
  const long same = syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, fd, held);
  if (same >= 0 || (errno != ENOSYS && errno != EPERM))
    return same == 0;
  // A kernel without kcmp: the descriptor still opens the same folder.
  struct stat open_now, kept;
  return fstat(fd, &open_now) == 0 && fstat(held, &kept) == 0 &&
         korr::io::SameEntry(open_now, kept);
}

// Lets go of the locks whose descriptor was closed (or now opens another
// folder), and of the one taken through `fd`. Under the mutex.
void Prune(int fd) {
  std::erase_if(g_versions, [fd](const HeldVersion &held) {
    return held.fd == fd || !SameOpenFolder(held.fd, held.folder.get());
  });
}

bool LockVersion(int folder_fd, int operation) {
  std::lock_guard<std::mutex> guard(g_versions_mutex);
  Prune(folder_fd);
  HeldVersion held{folder_fd, UniqueFd(fcntl(folder_fd, F_DUPFD_CLOEXEC, 0)), FolderLock()};
  if (!held.folder.ok() || !held.lock.Take(folder_fd, operation | LOCK_NB))
    return false;
  g_versions.push_back(std::move(held));
  return true;
}

}  // namespace

bool LockVersionShared(int folder_fd) {
  if (!LockVersion(folder_fd, LOCK_SH))
    return false;
  // A delete that ended between the open and the lock left the folder
  // without a name: what it still lists is not the version.
  struct stat st;
  if (fstat(folder_fd, &st) != 0)
    return false;
  if (st.st_nlink == 0) {
    UnlockVersion(folder_fd);
    errno = ENOENT;
    return false;
  }
  return true;
}

bool LockVersionAlone(int folder_fd) {
  return LockVersion(folder_fd, LOCK_EX);
}

void UnlockVersion(int folder_fd) {
  const int error = errno;
  {
    std::lock_guard<std::mutex> guard(g_versions_mutex);
    Prune(folder_fd);
  }
  errno = error;
}

}  // namespace KORR::Backup::internal
