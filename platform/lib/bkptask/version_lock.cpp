// Folder locks on root-only lock files (version_lock.h). A lock file is
// taken by the usual rule for lock files that may be removed: opened (made
// when missing), locked, and kept only when its name still leads to it, so
// a holder that removed it meanwhile is never shared with.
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

namespace KORR::Backup::internal {
namespace {

using korr::io::UniqueFd;

// The name of a folder's lock file: its device and inode and, where the
// file system keeps it, its birth time, so that a folder made later with the
// inode of a removed one does not meet a lock left on the old one.
bool LockName(int folder_fd, std::string &name) {
  struct statx stx {};
  if (statx(folder_fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0)
    return false;
  char text[96];
  const bool born = (stx.stx_mask & STATX_BTIME) != 0 && stx.stx_btime.tv_sec != 0;
  snprintf(text, sizeof text, "%x.%x-%" PRIx64 "-%" PRIx64 ".%x", stx.stx_dev_major,
           stx.stx_dev_minor, static_cast<uint64_t>(stx.stx_ino),
           born ? static_cast<uint64_t>(stx.stx_btime.tv_sec) : 0,
           born ? stx.stx_btime.tv_nsec : 0);
  name = text;
  return true;
}

// The lock folder, made root's alone when missing; refused (logged) when
// it is not root's or others may write into it.
int OpenLockFolder() {
  korr::platform::JsonStore store;
  if (!store.Open(kLockFolder, true, 0700))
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

}  // namespace

bool FolderLock::Take(int folder_fd, int operation) {
  Release();
  std::string name;
  UniqueFd folder(fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  UniqueFd dir(folder.ok() && LockName(folder.get(), name) ? OpenLockFolder() : -1);
  if (!dir.ok())
    return false;
  for (;;) {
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
    if (LockRetryingInterrupts(lock.get(), operation) != 0) {
      if (errno == EWOULDBLOCK)
        errno = EBUSY;
      return false;
    }
    // A holder that let go of a folder that is gone removed the file: its
    // name may lead to another one by now.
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
  // The lock file of a folder that is gone goes, by the one who may have
  // the lock alone; one that still leads to it.
  struct stat folder, lock, named;
  if (folder_.ok() && fstat(folder_.get(), &folder) == 0 && folder.st_nlink == 0 &&
      LockRetryingInterrupts(lock_.get(), LOCK_EX | LOCK_NB) == 0 &&
      fstat(lock_.get(), &lock) == 0) {
    UniqueFd dir(open(kLockFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.ok() && fstatat(dir.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        korr::io::SameEntry(named, lock))
      unlinkat(dir.get(), name_.c_str(), 0);
  }
  lock_.reset();
  folder_.reset();
  name_.clear();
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
