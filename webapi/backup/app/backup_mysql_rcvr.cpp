// The database package: its restore routine and the database load through
// the package's control script.
#include "app/app_bkp.h"

namespace {

constexpr const char *kSource = "backup_mysql_rcvr";

}  // namespace

int AppBkpMySQLRst(APP_APPLY_PARAM *pParam) {
  if (KORRBackupMySQLRcvr(pParam->szAppPath, pParam->blMysqlOverwrite ? 2 : 0) < 0) {
    appbkp_message(0, "%s:%d KORRBackupMySQLRcvr() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int KORRBackupMySQLRcvr(const char *szPath, int flags) {
  return AppBkpMySQLRun(kSource, 0, szPath, (flags & 2) != 0 ? "yes" : "no");
}
