// What a restore holds while it runs: the restore lock (one restore at a
// time), the application-install lock (package installation and application
// restore kept apart), a signal handler for the length of a scope, and the
// restore programs of cloud add-ons.
//
// Both locks are flock locks on files of the library's store folder. A
// process that takes one and then forks shares it with the child; the
// parent closes its own descriptor (the Leave calls) and the child keeps the lock to
// its end (a restore tool keeps it across exec: the descriptors are not
// closed on exec).
#ifndef KORR_PLATFORM_BKPTASK_RESTORE_H
#define KORR_PLATFORM_BKPTASK_RESTORE_H

#include <signal.h>

#include <string>

namespace KORR::Backup {

inline constexpr const char *kRestoreLockFile = "/usr/korr/etc/bkptask/restore.lock";
inline constexpr const char *kAppInstallLockFile = "/usr/korr/etc/bkptask/app_install.lock";

// Takes the restore lock without waiting: true when this process holds it.
bool RestoreLockTake();
// True when another process holds the restore lock.
bool RestoreLockBusy();
// Closes this process's descriptor of the restore lock without releasing
// it for a child that shares it.
void RestoreLockLeave();
// The descriptor of the restore lock this process holds, else -1.
int RestoreLockFd();

// The application-install lock, taken without waiting: 0 when this process
// holds it, -1 when it is busy or cannot be taken.
int KORRAppBkpInstallExLock();
// Releases it (0; also when this process does not hold it).
int KORRAppBkpInstallExUnLock();
// As RestoreLockLeave, for the install lock.
void KORRAppBkpInstallExLockLeave();
int KORRAppBkpInstallExLockFd();

// Installs `handler` for `signo` with `flags` (SA_RESTART, ...) and puts
// the previous action back at the end of the scope.
class ScopedTempSigHandler {
 public:
  ScopedTempSigHandler(int signo, void (*handler)(int), int flags);
  ~ScopedTempSigHandler();
  ScopedTempSigHandler(const ScopedTempSigHandler &) = delete;
  ScopedTempSigHandler &operator=(const ScopedTempSigHandler &) = delete;
  bool isValid() const { return installed_; }

 private:
  int signo_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

// The restore program of the cloud add-on serving a transfer type; false
// when there is none (no add-on is installed here).
bool getAddonBinary(const std::string &transfer_type, std::string &path);

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_RESTORE_H
