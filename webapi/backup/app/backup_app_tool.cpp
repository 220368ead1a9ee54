// The common shape of the package tools' backup and restore runs.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/app_bkp.h"
#include "klib_util.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "platform/str_join.h"

namespace {

// Module name put at the front of this file's log lines.
constexpr const char *kSource = "backup_app_tool";
// Name of the file in the backup folder that receives the surveillance shares.
constexpr const char *kShareFile = "_Korr_app_surveillance";

// The surveillance package's shares as the key "depend_shares" of the
// backup folder's share file.
bool SurveillanceShareFileWrite(const char *szFolder) {
  // The file sits beside the data folders. For shares "a" and "b" it holds depend_shares="a,b".
  const std::string path = std::string(szFolder) + "/" + kShareFile;
  KLIBSZLIST *list = KLIBCSzListAlloc(1024);
  if (list == nullptr) {
    appbkp_message(0, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                   KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return false;
  }
  bool ok = false;
  char *joined = nullptr;
  // The list's address is passed because the lister may grow or replace it; the pointer that comes
  // back is the one freed.
  if (KORRBackupAppShareGet("surveillance", &list) < 0) {
    appbkp_message(0, "%s:%d KORRBackupAppShareGet() failed", kSource, __LINE__);
  } else if (KLIBCStrJoin(list->items, list->count, ",", &joined, nullptr) < 0) {
    appbkp_message(0, "%s:%d KLIBCStrJoin() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                   KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
  } else if (KLIBCFileSetKeyValue(path.c_str(), "depend_shares", joined, "%s=\"%s\"\n") < 0) {
    appbkp_message(0, "%s:%d KLIBCFileSetKeyValue() failed, korrerr=[0x%04X %s:%d]", kSource,
                   __LINE__, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
  } else {
    ok = true;
  }
  free(joined);
  KLIBCSzListFree(list);
  return ok;
}

}  // namespace

// The steps run in this order: folder check, installed check, surveillance version check, share
// file, data folder, tool. Each failure after the installed check records an event for
// szDisplayName and returns -1.
int AppBkpToolRun(const APP_BKP_TOOL_RUN *pRun, const char *szFolder) {
  const unsigned long failed =
      pRun->blBackup ? APPBKP_EVENT_BACKUP_FAILED : APPBKP_EVENT_RESTORE_FAILED;
  if (szFolder == nullptr) {
    KLIBC_ERR(APPBKP_ERR_BAD_PARAM);
    AppBkpEvent(failed, pRun->szDisplayName, nullptr);
    return -1;
  }
  // When the named package is not installed, the run is skipped and counts as success.
  if (pRun->szInstalledApp != nullptr && KORRBkpIsAppExist(pRun->szInstalledApp) == 0)
    return 0;
  if (pRun->blSurveillance && KORRBackupSurveillanceVersionCheck() == 0) {
    AppBkpEvent(pRun->blBackup ? APPBKP_EVENT_BACKUP_CANNOT : APPBKP_EVENT_RESTORE_CANNOT,
                pRun->szDisplayName,
                "The installed version of Ward Glass or its related package is not valid.");
    return -1;
  }
  // Only a surveillance backup writes the share file, and it does so before the data folder is
  // made.
  if (pRun->blSurveillance && pRun->blBackup && !SurveillanceShareFileWrite(szFolder)) {
    AppBkpEvent(failed, pRun->szDisplayName, nullptr);
    return -1;
  }
  // For example, folder "/tmp/x" and data folder "@blog" give "/tmp/x/@blog/" as the tool's
  // argument.
  const std::string data = std::string(szFolder) + "/" + pRun->szDataDir + "/";
  if (AppBkpDataDirMake(szFolder, pRun->szDataDir) != 0) {
    appbkp_message(0, "%s:%d Failed to mkdir directory [%s], errno=[%d/%m]", pRun->szSource,
                   __LINE__, data.c_str(), errno);
    KLIBC_ERR(APPBKP_ERR_MKDIR);
    AppBkpEvent(failed, pRun->szDisplayName, nullptr);
    return -1;
  }
  const int status = KLIBCExec(pRun->szTool, pRun->blBackup ? "-b" : "-r", data.c_str(),
                               pRun->blOverwrite ? "-o" : nullptr, nullptr);
  if (status == 0)
    return 0;
  appbkp_message(0, "%s:%d KLIBCExec() [%s] failed with ret=[%d]", pRun->szSource, __LINE__,
                 pRun->szTool, status);
  // APPBKP_ERR_BACKUP_TOOL is the code that makes KORRBackupAppExport check free space.
  KLIBC_ERR(pRun->blBackup ? APPBKP_ERR_BACKUP_TOOL : APPBKP_ERR_RESTORE_TOOL);
  AppBkpEvent(failed, pRun->szDisplayName, nullptr);
  return -1;
}
