// The surveillance package: its backup routine and data backup (with the
// file naming the shares the package used).
#include "app/app_bkp.h"

namespace {

constexpr const char *kSource = "backup_surveillance_bkp";

}  // namespace

int AppBkpSurveillanceBkp(APP_APPLY_PARAM *pParam) {
  if (KORRBackupSurveillanceBkp(pParam->szAppPath) < 0) {
    appbkp_message(0, "%s:%d KORRBackupSurveillanceBkp() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int KORRBackupSurveillanceBkp(const char *szPath) {
  const APP_BKP_TOOL_RUN run = {kSource,
                                "Ward Glass",
                                "surveillance",
                                "@surveillance",
                                "/var/packages/Wardglass/target/bin/korrsurv_backup",
                                1,
                                0,
                                1};
  return AppBkpToolRun(&run, szPath);
}
