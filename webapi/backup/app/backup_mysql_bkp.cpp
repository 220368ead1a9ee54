// The database package: its backup routine and the database dump through
// the package's control script.
#include <cerrno>
#include <cstdio>

#include "app/app_bkp.h"
#include "korr/conffile.h"
#include "korr/error.h"

namespace {

constexpr const char *kSource = "backup_mysql_bkp";
constexpr const char *kDisplayName = "Maria DB(MySQL)";

}  // namespace

int AppBkpMySQLBkp(APP_APPLY_PARAM *pParam) {
  if (KORRBackupMySQLBkp(pParam->szAppPath) < 0) {
    appbkp_message(0, "%s:%d KORRBackupMySQLBkp() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int KORRBackupMySQLBkp(const char *szPath) {
  if (szPath == nullptr) {
    KLIBC_ERR(APPBKP_ERR_BAD_PARAM);
    AppBkpEvent(APPBKP_EVENT_BACKUP_FAILED, kDisplayName, nullptr);
    return -1;
  }
  if (KORRBkpIsAppExist("mysql") == 0)
    return 0;
  if (KLIBCFileExist("/var/packages/MariaDB/enabled") != 1) {
    KLIBC_ERR(APPBKP_ERR_NOT_ENABLED);
    appbkp_message(0, "%s:%d Maria DB is not eabled", kSource, __LINE__);
    AppBkpEvent(APPBKP_EVENT_BACKUP_CANNOT, kDisplayName,
                "MariaDB (MySQL) service is not enabled.");
    return -1;
  }
  if (KORRBackupMySQLVolumeCheck() < 0) {
    appbkp_message(0, "%s:%d KORRBackupMySQLVolumeCheck() failed", kSource, __LINE__);
    AppBkpEvent(APPBKP_EVENT_BACKUP_CANNOT, kDisplayName,
                "The volume where it is located has crashed.");
    return -1;
  }
  char data[4096];
  snprintf(data, sizeof data, "%s/@mysql", szPath);
  if (AppBkpDataDirMake(szPath, "@mysql") != 0) {
    appbkp_message(0, "%s:%d Failed to mkdir directory [%s], errno=[%d/%m]", kSource, __LINE__,
                   data, errno);
    KLIBC_ERR(APPBKP_ERR_MKDIR);
    AppBkpEvent(APPBKP_EVENT_BACKUP_FAILED, kDisplayName, nullptr);
    return -1;
  }
  int status = -1;
  if (AppBkpMySQLScriptRun("backupdb", data, "localbkp", &status) < 0) {
    AppBkpEvent(APPBKP_EVENT_BACKUP_FAILED, kDisplayName, nullptr);
    return -1;
  }
  if (status == 0)
    return 0;
  appbkp_message(0,
                 "%s:%d KLIBCExec() [/var/packages/MariaDB/scripts/start-stop-status] failed with "
                 "ret=[%d]",
                 kSource, __LINE__, status);
  KLIBC_ERR(status == 2 ? APPBKP_ERR_MYSQL_SCRIPT : APPBKP_ERR_BACKUP_TOOL);
  AppBkpEvent(APPBKP_EVENT_BACKUP_FAILED, kDisplayName, nullptr);
  return -1;
}
