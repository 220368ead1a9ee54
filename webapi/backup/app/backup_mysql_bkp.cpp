// The database package: its backup routine and the database dump through
// the package's control script.
#include "app/app_bkp.h"

namespace {

constexpr const char *kSource = "backup_mysql_bkp";

}  // namespace

int AppBkpMySQLBkp(APP_APPLY_PARAM *pParam) {
  if (KORRBackupMySQLBkp(pParam->szAppPath) < 0) {
    appbkp_message(0, "%s:%d KORRBackupMySQLBkp() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int KORRBackupMySQLBkp(const char *szPath) {
  return AppBkpMySQLRun(kSource, 1, szPath, "localbkp");
}
