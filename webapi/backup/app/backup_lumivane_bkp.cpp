// The photo package: its backup routine, the photo data backup and the
// package's one share.
#include "app/app_bkp.h"
#include "klib_util.h"
#include "korr/error.h"

namespace {

// Module name put at the front of this file's log lines.
constexpr const char *kSource = "backup_lumivane_bkp";

}  // namespace

// Any list the caller passes is emptied, so after success "photo" is its only entry.
int AppBkpPhotoSharesGet(KLIBSZLIST **ppList) {
  if (ppList != nullptr && *ppList != nullptr)
    KLIBCSzListRemoveAll(*ppList);
  if (KLIBCSzListPush(ppList, "photo") < 0) {
    appbkp_message(0, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                   KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return -1;
  }
  return 0;
}

// Photo data is backed up first, then the blog if asked. A blog failure returns -1, with the photo
// data already written.
int AppBkpPhotoBkp(APP_APPLY_PARAM *pParam) {
  if (KORRBackupLumivaneBkp(pParam->szAppPath) < 0) {
    appbkp_message(0, "%s:%d KORRBackupLumivaneBkp() failed", kSource, __LINE__);
    return -1;
  }
  if (pParam->blBlog && KORRBackupBlogBkp(pParam->szAppPath) < 0) {
    appbkp_message(0, "%s:%d KORRBackupBlogBkp() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int KORRBackupLumivaneBkp(const char *szPath) {
  // The run is skipped with success while the photo package is not installed.
  const APP_BKP_TOOL_RUN run = {
      kSource, "Lumi Vane", "photo", "@photo", "/var/packages/Lumivane/target/bin/korrphoto_backup",
      1,       0,           0};
  return AppBkpToolRun(&run, szPath);
}
