// The fixed names the system makes, opens or locks in "/tmp", listed in one
// table, and the one way they are taken.
//
// "/tmp" lets every user make names, so any of these may already stand there
// when the system first wants it: a user's folder, a link, a FIFO, a file of
// hers, a hard link to a file of the system's. What stands at a fixed name is
// used only when it is the system's own: root's, of the expected type (a
// regular file with one link, or a folder), and writable by no one else (a
// folder that is meant to be shared must then be sticky).
//
// Root's own entry that is only of the other type (a file with one link
// where the folder belongs, a folder where a file belongs, neither writable
// by others) is neither used nor touched: no user made it or can change it,
// so the open fails with ENOTDIR (a folder was wanted) or EISDIR, and each
// caller answers as it does when its open fails.
//
// Whatever another user made or can change is replaced, never used: another
// user's entry, one writable by group or others, a link, a FIFO, socket or
// device, a regular file with more than one link:
//
//   1. the right entry is made under a new random name beside it (a folder
//      by MakeTemporaryFolderAt, a file by MakeTemporaryCopy, filled by the
//      caller), held by this process until the swap (HoldTemporaryCopy) and
//      given its owner's mode; copies of the same name that a run killed
//      before its swap left (no live maker holds them) are removed first;
//   2. renameat2(RENAME_EXCHANGE) swaps it in for the bad one in one step
//      (RENAME_NOREPLACE when nothing stands there);
//   3. what came out, now under the random name, is removed by descriptor
//      with the tree remover (no link followed), and the replacement logged.
//
// Two root processes replacing the same name at once: each looks again just
// before its swap, and the one whose swap still brings back the other's good
// entry swaps it back and drops its own; only a third process that opens the
// name in the instant between those two swaps can get the entry dropped.
//
// A process that is not root (a user's lookup under a shared lock) also
// uses an entry of its own user, and makes a missing one as itself; root
// replaces such an entry when it meets it. Another user's entry it cannot
// replace in sticky "/tmp": EACCES (root's own of the other type: ENOTDIR or
// EISDIR, as for root).
#ifndef KORR_BASE_FIXED_TMP_H
#define KORR_BASE_FIXED_TMP_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

namespace korr::io {

enum class FixedKind { kFolder, kFile };

struct FixedTmpPath {
  const char *path;  // absolute; its folder is "/tmp" or another row's folder
  FixedKind kind;
  mode_t mode;  // the permission bits it has
};

// The lock folder; the named lock files of the SDK's lock table
// ("lock_korrinfo" ... "lock_sftp_currlog", mode 0644) live in it and are
// taken through OpenFixedEntryAt with kLockFileMode.
inline constexpr FixedTmpPath kTmpLockFolder{"/tmp/lock", FixedKind::kFolder, 0755};
inline constexpr mode_t kLockFileMode = 0644;
// The general scheduler's working task file and the lock of its changes.
inline constexpr FixedTmpPath kTmpScheduledTasks{"/tmp/scheduled_tasks", FixedKind::kFile, 0644};
inline constexpr FixedTmpPath kTmpScheduledTasksLock{"/tmp/lock/.scheduled_tasks.lock",
                                                     FixedKind::kFile, 0600};
// The lock of the database client settings' runs (application backup).
inline constexpr FixedTmpPath kTmpMysqlRunLock{"/tmp/lock/korr_appbkp_mysql.lock", FixedKind::kFile,
                                               0600};
// The form handlers' lock of the platform's web forms.
inline constexpr FixedTmpPath kTmpServerFormLock{"/tmp/lock/lock_serverform", FixedKind::kFile,
                                                 0600};

// The lock of the shares' scheduled snapshots (korrsharesnap).
inline constexpr FixedTmpPath kTmpShareScheduleLock{"/tmp/share_schedule_snapshot.lock",
                                                    FixedKind::kFile, 0600};
// The lock of the share snapshots' bookkeeping (the platform's snapshot
// calls).
inline constexpr FixedTmpPath kTmpShareSnapshotLock{"/tmp/share_snapshot.lock", FixedKind::kFile,
                                                    0644};

inline constexpr const FixedTmpPath *kFixedTmpPaths[] = {
    &kTmpLockFolder,     &kTmpScheduledTasks,    &kTmpScheduledTasksLock, &kTmpMysqlRunLock,
    &kTmpServerFormLock, &kTmpShareScheduleLock, &kTmpShareSnapshotLock,
};

// Fills a fresh file (open read-write, empty) before it takes its name;
// false (with errno) when it cannot.
using FixedFill = std::function<bool(int fd)>;

// True when `status` is the system's own entry of `kind` meant to have
// `mode`: root's, of that type (a file with one link), and writable by group
// or others only for a folder meant so and sticky.
bool IsSystemsOwn(const struct stat &status, FixedKind kind, mode_t mode);

// Opens the entry `name` of the trusted folder `folder_fd` (shown in logs as
// `shown`), made when it is missing and replaced as above when another user
// made it or can change it; root's own of the other type fails it. A folder is opened
// O_RDONLY|O_DIRECTORY, a file with `flags` (an access mode; O_NONBLOCK, O_NOFOLLOW and O_CLOEXEC
// are added). A fresh file is filled by `fill` when given. The descriptor, or -1 with errno.
int OpenFixedEntryAt(int folder_fd, const char *name, const char *shown, FixedKind kind,
                     mode_t mode, int flags, const FixedFill &fill = {});

// OpenFixedEntryAt for a row of the table: its folder is "/tmp" or, taken
// the same way, the row that names that folder.
int OpenFixedTmpPath(const FixedTmpPath &entry, int flags, const FixedFill &fill = {});

}  // namespace korr::io

#endif  // KORR_BASE_FIXED_TMP_H
