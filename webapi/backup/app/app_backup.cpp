// "KORR.Backup.App.Backup" and the checks of "KORR.Backup.App.Restore":
// the applications a backup can take (an option tree from the application
// table, or the backup library's flat list), and the checks made before an
// application backup or restore is set up: the database package enabled,
// its volume healthy and its administrator password right (then stored),
// and the surveillance package's version.
#include <syslog.h>

#include <string>
#include <vector>

#include "app/app_bkp.h"
#include "app/app_node.h"
#include "bkptask/bkptask_app_list.h"
#include "bkptask/bkptask_task.h"
#include "klib_util.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "module.h"
#include "platform/share_ops.h"
#include "request_param.h"
#include "util.h"

namespace {

constexpr const char *kLogName = "app";

enum : int {
  kErrListFailed = 4414,
  kErrNoAppVolume = 4494,
  kErrMysqlDisabled = 4426,
  kErrMysqlVolume = 4427,
  kErrMysqlPassword = 4415,
  kErrSurveillanceVersion = 4412,
  kErrSurveillanceEnabled = 4417,
};

// A string list that frees itself.
struct SzList {
  KLIBSZLIST *p = KLIBCSzListAlloc(1024);
  SzList() = default;
  ~SzList() { KLIBCSzListFree(p); }
  SzList(const SzList &) = delete;
  SzList &operator=(const SzList &) = delete;
};

// True when every share of the list exists.
bool SharesExist(const KLIBSZLIST *shares, const char *app) {
  for (int i = 0; i < shares->count; ++i) {
    const char *share = KLIBCSzListGet(shares, i);
    int exists = 0;
    if (KLIBShareIsExist(share, &exists) < 0 || exists == 0) {
      syslog(LOG_ERR, "%s:%d share=[%s] for app=[%s] does not exist", kLogName, __LINE__, share,
             app);
      return false;
    }
  }
  return true;
}

// The option node of one installed application whose shares all exist.
bool ApplicationNode(const char *app, KLIBSZLIST **shares, Json::Value &node) {
  if (KORRBkpIsAppExist(app) == 0)
    return false;
  KLIBCSzListRemoveAll(*shares);
  if (KORRBackupAppShareGet(app, shares) < 0) {
    syslog(LOG_ERR, "%s:%d KORRBackupAppShareGet() failed, app=[%s]", kLogName, __LINE__, app);
    return false;
  }
  if (!SharesExist(*shares, app))
    return false;
  node = Json::Value(Json::objectValue);
  node["id"] = app;
  node["depend"]["shares"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < (*shares)->count; ++i)
    node["depend"]["shares"].append(KLIBCSzListGet(*shares, i));
  const std::string name = app;
  if (name == "photo")
    return render_photo_children_bkp(node);
  if (name == "surveillance")
    return render_surv_children_bkp(node, *shares);
  if (name == "mysql")
    return render_mysql_children_bkp(node);
  return false;
}

}  // namespace

void AppBkpList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  std::string root;
  if (!ParamString(request, "node", "", root)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM, Json::Value());
    return;
  }
  if (root != "app_root") {
    response->SetSuccess(Json::Value(Json::arrayValue));
    return;
  }
  SzList names;
  SzList shares;
  if (names.p == nullptr || shares.p == nullptr) {
    syslog(LOG_ERR, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kLogName, __LINE__,
           KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    response->SetError(kErrListFailed, Json::Value());
    return;
  }
  if (KORRBackupAppList(&names.p) < 0) {
    syslog(LOG_ERR, "%s:%d KORRBackupAppList() failed", kLogName, __LINE__);
    response->SetError(kErrListFailed, Json::Value());
    return;
  }
  Json::Value nodes(Json::arrayValue);
  for (int i = 0; i < names.p->count; ++i) {
    Json::Value node;
    if (ApplicationNode(KLIBCSzListGet(names.p, i), &shares.p, node))
      nodes.append(node);
  }
  response->SetSuccess(nodes);
}

void AppBkpList_v2(KORR::APIRequest *request, KORR::APIResponse *response) {
  std::vector<KORR::Backup::_app_backup_info_> apps;
  if (!KORR::Backup::backupListApplication(request->GetUILanguage(), apps)) {
    syslog(LOG_ERR, "%s:%d failed to list backup applications", kLogName, __LINE__);
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED, Json::Value());
    return;
  }
  if (!apps.empty() && !KORR::Backup::isTmpVolumeForApp()) {
    syslog(LOG_ERR, "%s:%d Error: no volume to back up app, size=[%d]", kLogName, __LINE__,
           static_cast<int>(apps.size()));
    response->SetError(kErrNoAppVolume, Json::Value());
    return;
  }
  Json::Value list(Json::arrayValue);
  for (const auto &app : apps) {
    // The icon method finds the icon under (id, version).
    KORR::Backup::KORRAppBkpIconTmpWrite(app.id, app.version, app.icon);
    Json::Value entry(Json::objectValue);
    entry["id"] = app.id;
    entry["name"] = app.name;
    entry["is_beta"] = app.is_beta;
    entry["version"] = app.version;
    entry["depend"]["share_list"] = Json::Value(Json::arrayValue);
    for (const auto &share : app.shares)
      entry["depend"]["share_list"].append(share.name);
    entry["disable"] = app.disable;
    list.append(entry);
  }
  response->SetSuccess(list);
}

void AppBkpMysqlCheck_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  // It stores a password: refused in demo mode like every change.
  if (request->IsDemoMode()) {
    response->SetError(WEBAPI_BACKUP_ERR_DEMO_MODE, Json::Value());
    return;
  }
  std::string password;
  if (!ParamString(request, "mysql_pwd", "", password)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM, Json::Value());
    return;
  }
  if (KLIBCFileExist("/var/packages/MariaDB/enabled") != 1) {
    response->SetError(kErrMysqlDisabled, Json::Value());
    return;
  }
  if (KORRBackupMySQLVolumeCheck() < 0) {
    response->SetError(kErrMysqlVolume, Json::Value());
    return;
  }
  // A line break would end the password's line in the option file, and a
  // NUL would cut it short: neither can be a stored password.
  if (password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
      MySQLPassSet(password.c_str()) < 0) {
    response->SetError(kErrMysqlPassword, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void AppBackupSurveillanceCheck_v1(KORR::APIRequest *, KORR::APIResponse *response) {
  if (KORRBackupSurveillanceVersionCheck() != 1) {
    response->SetError(kErrSurveillanceVersion, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void AppRestoreSurveillanceCheck_v1(KORR::APIRequest *, KORR::APIResponse *response) {
  if (KORRBackupSurveillanceVersionCheck() == 0) {
    response->SetError(kErrSurveillanceVersion, Json::Value());
    return;
  }
  if (KLIBCFileExist("/var/packages/Wardglass/enabled") == 1) {
    response->SetError(kErrSurveillanceEnabled, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}
