// Locks on folders of a destination (a target, its versions). Users may
// open those folders (a target is root's 0755 in a share; a version may be
// too), so no lock is ever taken on the folder itself: each is a flock lock
// on the folder's lock file in kLockFolder, a root-only folder of the
// library's store. The lock file is named by the folder's identity (device,
// inode and, where the file system keeps it, birth time), made on demand
// (root's, 0600) and opened without following a link; it follows the
// folder through a rename. A holder keeps the folder open, so no other
// folder has its identity while the lock is held. A lock file is there only
// while it is held: the last holder to let go removes it, and
// SweepLockFiles removes those that killed holders left, so the folder
// never grows with the folders that were locked once.
//
// Version locks, so that no version is removed while a restore reads it:
//   - a restore holds its version shared for as long as it reads it
//     (OpenTrustedVersion takes it);
//   - deleteVersions holds a version alone while it removes it, and so does
//     the backup that writes it while it is unfinished.
// Nobody waits: a restore that finds the version held fails at once, a
// delete that finds it held refuses that version (kErrBusy). A folder
// removed while it was opened is no version any more (LockVersionShared
// tells it). A version lock is held until UnlockVersion(folder_fd), or
// until `folder_fd` is closed: that is noticed at this process's next
// version-lock call, or at its end. A process that goes on running after it
// closed a version it locked (a delete, a backup that finished) calls
// UnlockVersion first.
#ifndef KORR_PLATFORM_BKPTASK_VERSION_LOCK_H
#define KORR_PLATFORM_BKPTASK_VERSION_LOCK_H

#include <sys/stat.h>

#include <string>

#include "base/io.h"

namespace KORR::Backup::internal {

// Where the lock files are: root's, 0700.
inline constexpr const char *kLockFolder = "/usr/korr/etc/bkptask/locks";

// The lock of one open folder, held while the object lives.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { Release(); }
  FolderLock(FolderLock &&) = default;
  FolderLock &operator=(FolderLock &&) = default;

  // Takes the lock of the open folder `folder_fd`: `operation` is LOCK_SH
  // or LOCK_EX, with LOCK_NB not to wait. False with errno: EBUSY when
  // another holds it (LOCK_NB), EINTR when a signal handled without
  // SA_RESTART ended the wait, else why the lock file could not be used.
  bool Take(int folder_fd, int operation);
  // Lets go (a lock not held is ignored).
  void Release();
  bool held() const { return lock_.ok(); }

 private:
  korr::io::UniqueFd lock_;
  korr::io::UniqueFd folder_;  // kept open: no other folder takes its identity
  std::string name_;
};

// Removes the lock files that nobody holds: those of holders that were
// killed. Each is taken alone first, so a live holder's file stays.
void SweepLockFiles();

// Test seam: changes the identity read from a folder before it names the
// folder's lock file (an inode number shared by two volumes, no birth time).
void SetFolderIdentityHook(void (*hook)(struct statx &identity));

// Takes the shared lock of the open version folder `folder_fd` for a
// restore. False with errno EBUSY when a delete or a backup holds it,
// ENOENT when the folder was removed before the lock was taken.
bool LockVersionShared(int folder_fd);
// Takes the open version folder `folder_fd` alone. False with errno EBUSY
// when a restore or a backup holds it.
bool LockVersionAlone(int folder_fd);
// Lets go of the lock taken through `folder_fd` (none held: ignored).
void UnlockVersion(int folder_fd);

// Lets go of the version lock taken through `folder_fd` at the end of its
// scope, while that descriptor is still open (declare it after the folder).
class VersionUnlocker {
 public:
  explicit VersionUnlocker(int folder_fd) : fd_(folder_fd) {}
  ~VersionUnlocker() { UnlockVersion(fd_); }
  VersionUnlocker(const VersionUnlocker &) = delete;
  VersionUnlocker &operator=(const VersionUnlocker &) = delete;

 private:
  int fd_;
};

}  // namespace KORR::Backup::internal

#endif  // KORR_PLATFORM_BKPTASK_VERSION_LOCK_H
