// Locks on version folders, so that no version is removed while a restore
// reads it. Each is a flock lock on the open version folder's descriptor,
// held until that open folder is closed (dup'd descriptors share it):
//   - a restore holds its version shared for as long as it reads it
//     (OpenTrustedVersion takes it);
//   - deleteVersions holds a version alone while it removes it, and so does
//     the backup that writes it while it is unfinished.
// Nobody waits: a restore that finds the version held fails at once, a
// delete that finds it held refuses that version (kErrBusy). A folder
// removed while it was opened is no version any more (LockVersionShared
// tells it).
#ifndef KORR_PLATFORM_BKPTASK_VERSION_LOCK_H
#define KORR_PLATFORM_BKPTASK_VERSION_LOCK_H

namespace KORR::Backup::internal {

// Takes the shared lock of the open version folder `folder_fd` for a
// restore. False with errno EBUSY when a delete or a backup holds it,
// ENOENT when the folder was removed before the lock was taken.
bool LockVersionShared(int folder_fd);
// Takes the open version folder `folder_fd` alone. False with errno EBUSY
// when a restore or a backup holds it.
bool LockVersionAlone(int folder_fd);

}  // namespace KORR::Backup::internal

#endif  // KORR_PLATFORM_BKPTASK_VERSION_LOCK_H
