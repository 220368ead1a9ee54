// The database package's backup and restore step: one run of its control
// script into or from the backup folder's "@mysql".
#include <cerrno>
#include <cstdio>

#include "app/app_bkp.h"
#include "korr/conffile.h"
#include "korr/error.h"

namespace {

constexpr const char *kDisplayName = "Maria DB(MySQL)";

}  // namespace

int AppBkpMySQLRun(const char *szSource, int blBackup, const char *szFolder, const char *szLast) {
  const unsigned long failed = blBackup ? APPBKP_EVENT_BACKUP_FAILED : APPBKP_EVENT_RESTORE_FAILED;
  const unsigned long cannot = blBackup ? APPBKP_EVENT_BACKUP_CANNOT : APPBKP_EVENT_RESTORE_CANNOT;
  if (szFolder == nullptr) {
    KLIBC_ERR(APPBKP_ERR_BAD_PARAM);
    AppBkpEvent(failed, kDisplayName, nullptr);
    return -1;
  }
  if (KORRBkpIsAppExist("mysql") == 0)
    return 0;
  if (KLIBCFileExist("/var/packages/MariaDB/enabled") != 1) {
    KLIBC_ERR(APPBKP_ERR_NOT_ENABLED);
    appbkp_message(0, "%s:%d Maria DB is not eabled", szSource, __LINE__);
    AppBkpEvent(cannot, kDisplayName, "MariaDB (MySQL) service is not enabled.");
    return -1;
  }
  // Only the dump checks the health of the database's volume first.
  if (blBackup && KORRBackupMySQLVolumeCheck() < 0) {
    appbkp_message(0, "%s:%d KORRBackupMySQLVolumeCheck() failed", szSource, __LINE__);
    AppBkpEvent(cannot, kDisplayName, "The volume where it is located has crashed.");
    return -1;
  }
  char data[4096];
  snprintf(data, sizeof data, "%s/@mysql", szFolder);
  if (AppBkpDataDirMake(szFolder, "@mysql") != 0) {
    appbkp_message(0, "%s:%d Failed to mkdir directory [%s], errno=[%d/%m]", szSource, __LINE__,
                   data, errno);
    KLIBC_ERR(APPBKP_ERR_MKDIR);
    AppBkpEvent(failed, kDisplayName, nullptr);
    return -1;
  }
  int status = -1;
  if (AppBkpMySQLScriptRun(blBackup ? "backupdb" : "restoredb", data, szLast, &status) < 0) {
    AppBkpEvent(failed, kDisplayName, nullptr);
    return -1;
  }
  if (status == 0)
    return 0;
  appbkp_message(0,
                 "%s:%d KLIBCExec() [/var/packages/MariaDB/scripts/start-stop-status] failed with "
                 "ret=[%d]",
                 szSource, __LINE__, status);
  // The dump tells a failing script (2) from a failing dump; the load's
  // script has one failure.
  if (blBackup)
    KLIBC_ERR(status == 2 ? APPBKP_ERR_MYSQL_SCRIPT : APPBKP_ERR_BACKUP_TOOL);
  else
    KLIBC_ERR(APPBKP_ERR_RESTORE_TOOL);
  AppBkpEvent(failed, kDisplayName, nullptr);
  return -1;
}
