// "KORR.Backup.App" get_icon: the icon an application list put into the
// backup library's icon store, sent as the reply itself, or the package
// manager's own icon when there is none. A sent icon ends the process.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bkptask/bkptask_app_list.h"
#include "korr/conffile.h"
#include "module.h"
#include "pkg/package.h"
#include "request_param.h"
#include "util.h"

namespace {

constexpr const char *kFallbackIcon =
    "/usr/korr/korrman/vodozi/modules/PkgManApp/images/crate_yard_72.png";
constexpr int kStoredIconLifetime = 2592000;  // 30 days
constexpr int kFallbackIconLifetime = 60;

}  // namespace

// Sends the file with its cache lifetime and ends the process; false when
// the file cannot be read (or is not a regular file), nothing sent then.
bool AppIconOutput(const std::string &path, int max_age) {
  KORR::APIDownload download;
  if (access(path.c_str(), R_OK) != 0)
    return false;
  download.SetHeader("Cache-Control", "max-age=" + std::to_string(max_age));
  download.SetMimeType("image/jpeg");
  int lock = KORRPackageTool::PMSLockFile(path, false);
  bool sent = download.Output(path);
  KORRPackageTool::PMSUnlockFile(lock);
  if (!sent)
    return false;
  exit(0);
}

void AppGetIcon_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  std::string name;
  std::string version;
  if (!ParamString(request, "app_name", "", name) ||
      !ParamString(request, "app_version", "", version)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  if (!name.empty()) {
    response->SetEnableOutput(false);
    std::string path = KORR::Backup::KORRAppBkpIconTmpPathGet(name, version);
    if (!path.empty() && KLIBCFileExist(path.c_str()) == 1)
      AppIconOutput(path, kStoredIconLifetime);
  }
  AppIconOutput(kFallbackIcon, kFallbackIconLifetime);
}
