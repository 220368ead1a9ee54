// The surveillance package: its restore routine and data restore.
#include "app/app_bkp.h"

namespace {

constexpr const char *kSource = "backup_surveillance_rcvr";

}  // namespace

// Restores from the folder in szAppPath. Only the wrapper's failure is logged here.
int AppBkpSurveillanceRst(APP_APPLY_PARAM *pParam) {
  if (KORRBackupSurveillanceRcvr(pParam->szAppPath) < 0) {
    appbkp_message(0, "%s:%d KORRBackupSurveillanceRcvr() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int KORRBackupSurveillanceRcvr(const char *szPath) {
  // Uses the same tool and data folder as the backup routine, but names no share (nullptr) and has
  // 0 where the backup has 1 in the first numeric field. AppBkpToolRun interprets these fields.
  const APP_BKP_TOOL_RUN run = {kSource,
                                "Ward Glass",
                                nullptr,
                                "@surveillance",
                                "/var/packages/Wardglass/target/bin/korrsurv_backup",
                                0,
                                0,
                                1};
  return AppBkpToolRun(&run, szPath);
}
