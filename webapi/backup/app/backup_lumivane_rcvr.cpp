// The photo package: its restore routine and the photo data restore.
#include "app/app_bkp.h"

namespace {

// Module name put at the front of this file's log lines.
constexpr const char *kSource = "backup_lumivane_rcvr";

}  // namespace

int AppBkpPhotoRst(APP_APPLY_PARAM *pParam) {
  // blOverwrite becomes bit 4, the only bit the restore runs read. The same flags go to both the
  // photo and the blog restore.
  const int flags = pParam->blOverwrite ? 4 : 0;
  if (KORRBackupLumivaneRcvr(pParam->szAppPath, flags) < 0) {
    appbkp_message(0, "%s:%d KORRBackupLumivaneRcvr() failed", kSource, __LINE__);
    return -1;
  }
  if (pParam->blBlog && KORRBackupBlogRcvr(pParam->szAppPath, flags) < 0) {
    appbkp_message(0, "%s:%d KORRBackupBlogRcvr() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Restores from <path>/@photo/ with "-r", with no installed-package check.
int KORRBackupLumivaneRcvr(const char *szPath, int flags) {
  const APP_BKP_TOOL_RUN run = {kSource,
                                "Lumi Vane",
                                nullptr,
                                "@photo",
                                "/var/packages/Lumivane/target/bin/korrphoto_backup",
                                0,
                                (flags & 4) != 0,
                                0};
  return AppBkpToolRun(&run, szPath);
}
