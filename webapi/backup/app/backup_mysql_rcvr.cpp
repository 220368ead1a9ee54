// The database package: its restore routine and the database load through
// the package's control script.
#include <cerrno>
#include <cstdio>

#include "app/app_bkp.h"
#include "korr/conffile.h"
#include "korr/error.h"

namespace {

constexpr const char *kSource = "backup_mysql_rcvr";
constexpr const char *kDisplayName = "Maria DB(MySQL)";

}  // namespace

int AppBkpMySQLRst(APP_APPLY_PARAM *pParam) {
  if (KORRBackupMySQLRcvr(pParam->szAppPath, pParam->blMysqlOverwrite ? 2 : 0) < 0) {
    appbkp_message(0, "%s:%d KORRBackupMySQLRcvr() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int KORRBackupMySQLRcvr(const char *szPath, int flags) {
  if (szPath == nullptr) {
    KLIBC_ERR(APPBKP_ERR_BAD_PARAM);
    AppBkpEvent(APPBKP_EVENT_RESTORE_FAILED, kDisplayName, nullptr);
    return -1;
  }
  if (KORRBkpIsAppExist("mysql") == 0)
    return 0;
  if (KLIBCFileExist("/var/packages/MariaDB/enabled") != 1) {
    KLIBC_ERR(APPBKP_ERR_NOT_ENABLED);
    appbkp_message(0, "%s:%d Maria DB is not eabled", kSource, __LINE__);
    AppBkpEvent(APPBKP_EVENT_RESTORE_CANNOT, kDisplayName,
                "MariaDB (MySQL) service is not enabled.");
    return -1;
  }
  char data[4096];
  snprintf(data, sizeof data, "%s/@mysql", szPath);
  if (AppBkpDataDirMake(szPath, "@mysql") != 0) {
    appbkp_message(0, "%s:%d Failed to mkdir directory [%s], errno=[%d/%m]", kSource, __LINE__,
                   data, errno);
    KLIBC_ERR(APPBKP_ERR_MKDIR);
    AppBkpEvent(APPBKP_EVENT_RESTORE_FAILED, kDisplayName, nullptr);
    return -1;
  }
  int status = -1;
  if (AppBkpMySQLScriptRun("restoredb", data, (flags & 2) != 0 ? "yes" : "no", &status) < 0) {
    AppBkpEvent(APPBKP_EVENT_RESTORE_FAILED, kDisplayName, nullptr);
    return -1;
  }
  if (status == 0)
    return 0;
  appbkp_message(0,
                 "%s:%d KLIBCExec() [/var/packages/MariaDB/scripts/start-stop-status] failed with "
                 "ret=[%d]",
                 kSource, __LINE__, status);
  KLIBC_ERR(APPBKP_ERR_RESTORE_TOOL);
  AppBkpEvent(APPBKP_EVENT_RESTORE_FAILED, kDisplayName, nullptr);
  return -1;
}
