// "KORR.Backup.App.Restore" list and list_install: which applications a
// backup holds, what restoring each would do to the installed packages
// (skip, install, upgrade, reinstall) and which packages would come with it.
// Version 1 only turns the page's own application list into an option tree;
// version 2 and list_install read the backup through the backup library: an
// image version's "@app" folder (descriptions of the newer layout fetched
// into a work folder first), or a restore context of the task otherwise.
#include <syslog.h>

#include <cerrno>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "app/app_bkp.h"
#include "app/app_node.h"
#include "app/app_restore_list.h"
#include "bkptask/bkptask_app_list.h"
#include "bkptask/bkptask_app_restore_list.h"
#include "bkptask/bkptask_task.h"
#include "module.h"
#include "request_param.h"
#include "restore/image_tools.h"
#include "task/task_loader.h"
#include "tmp_folder.h"
#include "util.h"

namespace {

using KORR::Backup::_app_backup_info_;
using KORR::Backup::_pkg_install_info_;
using KORR::Backup::AppConflictMap;
using KORR::Backup::AppInstallMap;
using KORR::Backup::application_backup_layout_version;
using KORR::Backup::BrowseInfo;
using KORR::Backup::Repository;
using KORR::Backup::RestoreContext;
using KORR::Backup::Task;
using KORR::Backup::VersionManager;

constexpr const char *kLogName = "app";

// Layout-1 folders of "@app" and the packages they hold.
struct Layout1Folder {
  const char *folder;
  const char *package;
};
// Used only for backups without an "@Application" folder. Each directory named by a row adds that
// row's package, in the order the entries are listed: entries "@photo" then "@mysql" give
// ["Lumivane", "MariaDB"].
constexpr Layout1Folder kLayout1Folders[] = {
    {"@mysql", "MariaDB"}, {"@photo", "Lumivane"}, {"@surveillance", "Wardglass"}};

// Image repositories, local or remote, are browsed through the version manager and their
// application data is downloaded; every other repository is read through a restore context.
bool IsImageRepository(const Repository &repository) {
  const std::string type = repository.getTransferType();
  return type == Repository::SZV_TRANS_IMAGE_LOCAL || type == Repository::SZV_TRANS_IMAGE_REMOTE;
}

// Turns the framework error kept in the shared restore error state into a reply code; any value
// not listed falls back to the generic operation-failed code.
int FrameworkErrorCode(int error) {
  switch (error) {
    case 13:
      return 4493;
    case 17:
      return 4484;
    case 20:
      return 4497;
    case 21:
      return 4494;
    default:
      return WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  }
}

// A child node of the restore trees.
Json::Value OptionNode(const char *id, const char *text, const char *depends_on) {
  Json::Value node(Json::objectValue);
  node["id"] = id;
  node["text"] = text;
  node["qtip"] = text;
  node["leaf"] = true;
  node["checked"] = false;
  // Appending to the missing "nodes" member creates the array that holds the one option this
  // choice depends on.
  node["depend"]["nodes"].append(depends_on);
  apply_application_node(node);
  return node;
}

// Unlike OptionNode, a note has an empty id, the "warn" type and no "checked" key.
Json::Value NoteNode(const char *text) {
  Json::Value node(Json::objectValue);
  node["id"] = "";
  node["text"] = text;
  node["qtip"] = text;
  node["type"] = "warn";
  node["leaf"] = true;
  apply_application_node(node);
  return node;
}

}  // namespace

bool render_photo_children_restore(Json::Value &node) {
  node["text"] = "backup:lumi_vane";
  node["qtip"] = "backup:lumi_vane";
  node["checked"] = false;
  // Both choices name the "photo" node as their dependency, and the note comes last.
  Json::Value &children = node["children"] = Json::Value(Json::arrayValue);
  children.append(OptionNode("photo_blog", "backup:blog", "photo"));
  children.append(OptionNode("photo_overwrite", "confbackup:bkp_overwrite", "photo"));
  children.append(NoteNode("backup:restore_photo_note"));
  // apply_application_node always returns true, so each restore renderer does too.
  return apply_application_node(node);
}

bool render_surv_children_restore(Json::Value &node, const Json::Value &params) {
  node["text"] = "backup:ward_glass";
  node["qtip"] = "backup:ward_glass";
  node["checked"] = false;
  // params is the page's "depend_shares" for the element, passed on unchecked, so it may be null
  // or of any type.
  Json::Value note = NoteNode("backup:restore_surveillance_note");
  note["text_param"] = params;
  note["qtip_param"] = params;
  node["children"] = Json::Value(Json::arrayValue);
  node["children"].append(std::move(note));
  return apply_application_node(node);
}

bool render_mysql_children_restore(Json::Value &node) {
  // Starts from the backup node, so the password field stays the first child and the overwrite
  // choice follows it; apart from that choice, only the tooltip differs.
  render_mysql_children_bkp(node);
  node["qtip"] = "backup:maria_db";
  node["children"].append(OptionNode("mysql_overwrite", "confbackup:bkp_overwrite", "mysql"));
  return apply_application_node(node);
}

void AppBehaviorSet(int state, Json::Value &node) {
  // States 0 and 1 both mean "skip", but only state 0 disables the entry. State 4 gives "upgrade"
  // with "disabled" false; a state below 0 or above 4 leaves the node as it was.
  static const char *const kBehaviors[] = {"skip", "skip", "install", "reinstall", "upgrade"};
  if (state < 0 || state > 4)
    return;
  node["disabled"] = state == 0;
  node["behavior"] = kBehaviors[state];
}

void AppInfoToJson(const _pkg_install_info_ &info, Json::Value &node) {
  node["id"] = info.id;
  node["name"] = info.name;
  node["version"] = info.version;
  AppBehaviorSet(info.state, node);
}

// For layout-1 backups (no_version) the version is blanked and is_beta is forced false, so the
// icon is stored under the id and an empty version, the same key the reply carries.
bool restore_app_set(const _app_backup_info_ &info, const AppInstallMap &install, bool no_version,
                     Json::Value &node) {
  Json::Value &shares = node["depend"]["share_list"] = Json::Value(Json::arrayValue);
  for (const auto &share : info.shares)
    shares.append(share.name);
  node["id"] = info.id;
  node["name"] = info.name;
  node["version"] = no_version ? "" : info.version;
  node["is_beta"] = no_version ? false : info.is_beta;
  // The key is read back from the node, so the stored icon matches the id and version that the
  // page later sends to get_icon.
  KORR::Backup::KORRAppBkpIconTmpWrite(node["id"].asString(), node["version"].asString(),
                                       info.icon);
  // This default stays when the install map has no record for this id, or when the application's
  // own record has an out-of-range state.
  node["behavior"] = "skip";
  node["depend"]["app_list"] = Json::Value(Json::arrayValue);
  auto records = install.find(info.id);
  if (records == install.end())
    return true;
  // The list for one id holds the application's own record and the packages that would come with
  // it; those packages go to "depend"/"app_list" in list order.
  for (const auto &record : records->second) {
    if (record.id != info.id) {
      Json::Value package(Json::objectValue);
      AppInfoToJson(record, package);
      node["depend"]["app_list"].append(std::move(package));
      continue;
    }
    AppBehaviorSet(record.state, node);
    // A missing "disabled" reads as false, so only state 0 goes on to look up an error code.
    if (!node["disabled"].asBool())
      continue;
    for (const auto &error : KORR::Backup::restoreErrGet().getAppErrs()) {
      // When several errors name this id, the last one in the list wins.
      if (error.app_id == info.id)
        node["error_code"] = error.error;
    }
  }
  return true;
}

// A directory named "@Application" marks the newer layout; its absence means layout 1.
bool HasApplicationFolder(const std::list<BrowseInfo> &entries) {
  for (const auto &entry : entries) {
    if (entry.isDir && entry.name == "@Application")
      return true;
  }
  return false;
}

bool AppImgDownload(const Json::Value &applications, int task_id, Repository &repository,
                    const std::string &target_id, const std::string &version_id,
                    std::string &folder, int &error_code) {
  std::string volume;
  // The work folder goes on the volume chosen for application temporaries. Without such a volume,
  // error_code gets the same code AppBkpList_v2 uses when no volume is found.
  if (!KORR::Backup::KORRSearchAppTmpVolume(volume)) {
    syslog(LOG_ERR, "%s:%d KORRSearchAppTmpVolume() failed", kLogName, __LINE__);
    error_code = 4494;
    return false;
  }
  if (!KORR::Backup::KORRAppTmpPathGetByVolume(volume, folder)) {
    // errno is saved before syslog, which may change it. Only ENOSPC sets a code; other failures
    // leave error_code as the caller set it.
    int saved = errno;
    syslog(LOG_ERR, "%s:%d KORRAppTmpPathGetByVolume() failed", kLogName, __LINE__);
    if (saved == ENOSPC)
      error_code = 4497;
    return false;
  }
  // The trailing slash lets callers append "@Application" to reach the downloaded folders.
  folder += "/";
  repository.setOption("target_id", target_id, false);
  if (repository.getTransferType() == Repository::SZV_TRANS_IMAGE_REMOTE) {
    if (!DownloadAppImgRemote(folder, applications, false, repository, task_id, version_id)) {
      syslog(LOG_ERR,
             "%s:%d DownloadAppImgRemote() failed: [%s], task_id: [%d], "
             "version_id: [%s]",
             kLogName, __LINE__, folder.c_str(), task_id, version_id.c_str());
      return false;
    }
    return true;
  }
  std::string remote_volume;
  // A local image needs the remote volume option; when it is missing, no download is tried and
  // nothing is logged.
  if (!repository.getOptions()->optGet(Repository::SZK_REMOTE_VOLUME, remote_volume))
    return false;
  if (!DownloadAppImgLocal(folder, applications, remote_volume, false, target_id, version_id)) {
    syslog(LOG_ERR,
           "%s:%d DownloadAppImgLocal() failed: [%s], target_id: [%s], "
           "version_id: [%s]",
           kLogName, __LINE__, folder.c_str(), target_id.c_str(), version_id.c_str());
    return false;
  }
  return true;
}

// Version 1 browses no backup: it only checks that each application named in the page's "app_list"
// is installed here.
void AppRestoreList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  const Json::Value node = request->GetParam("node", "");
  const Json::Value apps = request->GetParam("app_list", Json::Value());
  Json::Value reply(Json::arrayValue);
  // Any node other than "app_root" gets an empty list as success, not an error.
  if (!node.isString() || node.asString() != "app_root") {
    response->SetSuccess(reply);
    return;
  }
  if (!apps.isArray()) {
    // A malformed list is also answered with an empty success; only the log shows its JSON type.
    response->SetSuccess(reply);
    syslog(LOG_ERR, "%s:%d type of jAppList:[%d]", kLogName, __LINE__,
           static_cast<int>(apps.type()));
    return;
  }
  for (const auto &element : apps) {
    if (!element.isObject() || !element["name"].isString())
      continue;
    const std::string name = element["name"].asString();
    if (KORRBkpIsAppExist(name.c_str()) != 1)
      continue;
    Json::Value app(Json::objectValue);
    app["id"] = name;
    // Copied as given; a missing "depend_shares" leaves null here and in the surveillance note.
    app["depend"]["shares"] = element["depend_shares"];
    // Other installed names still get an entry, with only "id" and "depend"/"shares" set.
    if (name == "photo")
      render_photo_children_restore(app);
    else if (name == "surveillance")
      render_surv_children_restore(app, element["depend_shares"]);
    else if (name == "mysql")
      render_mysql_children_restore(app);
    reply.append(std::move(app));
  }
  response->SetSuccess(reply);
}

namespace {

// The image version's "@app" entries; false when it cannot be listed.
bool ListAppFolder(const Repository &repository, const std::string &target_id,
                   const std::string &version_id, const std::string &path,
                   std::list<BrowseInfo> &entries) {
  auto versions = VersionManager::factory(repository, target_id);
  // The factory may return null; the folder is listed only through a valid manager.
  return versions && versions->isValid() && versions->listFolder(version_id, path, entries);
}

void RemoveWorkFolder(const std::string &folder) {
  // An empty name means no folder was made; in debug mode the folder is kept.
  if (!folder.empty() && !KORR::Backup::KORRAppBkpIsDebug())
    RemoveAll(folder.c_str());
}

bool LoadContext(RestoreContext &context, const Repository &repository, const Task &task,
                 const std::list<std::string> &applications, const std::string &language) {
  Json::Value options(Json::objectValue);
  options["language"] = language;
  const std::list<std::string> none;
  // A task id below 1 means there is no saved task, so the context is loaded from the repository
  // and the task's target id; otherwise it is loaded from the task id alone. Both paths pass the
  // given application names and only the language as options.
  if (task.getId() < 1) {
    if (!context.loadWithoutProgress(repository, task, task.getTargetId(), "", none, none,
                                     applications, options)) {
      syslog(LOG_ERR, "%s:%d load context failed: target id [%s]", kLogName, __LINE__,
             task.getTargetId().c_str());
      return false;
    }
    return true;
  }
  if (!context.loadWithoutProgress(task.getId(), "", none, none, applications, options)) {
    syslog(LOG_ERR, "%s:%d load context of task id [%d] failed", kLogName, __LINE__, task.getId());
    return false;
  }
  return true;
}

// The version-2 list of a non-image repository; false with the log line.
bool ListFromContext(const KORR::APIRequest *request, const Repository &repository,
                     const Task &task, std::vector<_app_backup_info_> &apps, AppInstallMap &install,
                     bool &no_version) {
  RestoreContext context;
  if (!LoadContext(context, repository, task, {}, request->GetUILanguage()))
    return false;
  // The library must report a layout. One left at NONE fails the list, and layout 1 means the
  // versions are shown blank.
  application_backup_layout_version layout = KORR::Backup::APP_BACKUP_LAYOUT_NONE;
  if (!KORR::Backup::restoreListApplication(context, apps, install, layout)) {
    syslog(LOG_ERR, "%s:%d restoreListApplication() failed", kLogName, __LINE__);
    return false;
  }
  if (layout == KORR::Backup::APP_BACKUP_LAYOUT_NONE) {
    syslog(LOG_ERR, "%s:%d get wrong app version", kLogName, __LINE__);
    return false;
  }
  no_version = layout == KORR::Backup::APP_BACKUP_LAYOUT_V1;
  return true;
}

// The version-2 list of an image version.
bool ListFromImage(const KORR::APIRequest *request, Repository &repository, const Task &task,
                   std::vector<_app_backup_info_> &apps, AppInstallMap &install, bool &no_version,
                   int &error_code) {
  std::string version_id;
  if (!ParamString(request, "version_id", "", version_id))
    return false;
  const std::string target_id = task.getTargetId();
  const std::string language = request->GetUILanguage();
  std::list<BrowseInfo> entries;
  // Listing "/@app/." gives the entries of "@app" itself, including the "@Application" folder when
  // there is one.
  if (!ListAppFolder(repository, target_id, version_id, "/@app/.", entries))
    return false;
  if (!HasApplicationFolder(entries)) {
    std::list<std::string> packages;
    for (const auto &entry : entries) {
      for (const auto &known : kLayout1Folders) {
        if (entry.isDir && entry.name == known.folder)
          packages.push_back(known.package);
      }
    }
    // Layout 1 is listed from the package names alone, with an empty path, so nothing is
    // downloaded.
    if (!KORR::Backup::restoreListApplication(KORR::Backup::APP_BACKUP_LAYOUT_V1, "", packages,
                                              language, apps, install)) {
      syslog(LOG_ERR, "%s:%d restoreListApplication() failed", kLogName, __LINE__);
      return false;
    }
    // A non-empty list also needs a volume for application temporaries; without one, the reply
    // uses the same code as a failed volume search in AppImgDownload.
    if (!apps.empty() && !KORR::Backup::isTmpVolumeForApp()) {
      error_code = 4494;
      return false;
    }
    no_version = true;
    return true;
  }
  no_version = false;
  auto versions = VersionManager::factory(repository, target_id);
  if (!versions || !versions->isValid()) {
    syslog(LOG_ERR, "%s:%d bad version manager", kLogName, __LINE__);
    return false;
  }
  std::list<BrowseInfo> folders;
  if (!versions->listFolder(version_id, "/@app/@Application", folders)) {
    syslog(LOG_ERR, "%s:%d failed to list backup app", kLogName, __LINE__);
    return false;
  }
  // Only directories under "@Application" count as applications; plain files there are ignored.
  Json::Value names(Json::arrayValue);
  for (const auto &entry : folders) {
    if (entry.isDir)
      names.append(entry.name);
  }
  // No application folders means success with an empty list, and no download or work folder.
  if (names.empty())
    return true;
  std::string folder;
  bool ok =
      AppImgDownload(names, task.getId(), repository, target_id, version_id, folder, error_code);
  if (!ok) {
    syslog(LOG_ERR, "%s:%d download_v2_app_meta() failed", kLogName, __LINE__);
  } else if (!KORR::Backup::restoreListApplication(KORR::Backup::APP_BACKUP_LAYOUT_V2,
                                                   folder + "@Application", {}, language, apps,
                                                   install)) {
    syslog(LOG_ERR, "%s:%d restoreListApplication() failed", kLogName, __LINE__);
    ok = false;
  }
  // Runs after success and failure alike, so a failed listing does not leave the downloaded folder
  // behind.
  RemoveWorkFolder(folder);
  return ok;
}

}  // namespace

void AppRestoreList_v2(KORR::APIRequest *request, KORR::APIResponse *response) {
  int error_code = WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  // The error state is shared, and restore_app_set and the loop below read it, so errors from an
  // earlier call must not carry over.
  KORR::Backup::restoreErrGet().clear();
  Task task;
  Repository repository;
  std::vector<_app_backup_info_> apps;
  AppInstallMap install;
  bool no_version = false;
  bool ok = LoadTaskAndRepositoryByRequest(task, repository, request, response);
  // The loader may already have answered with its own error, and then nothing more is sent. A
  // false result without an answer goes to the error path below.
  if (response->Answered())
    return;
  if (ok) {
    ok = IsImageRepository(repository)
             ? ListFromImage(request, repository, task, apps, install, no_version, error_code)
             : ListFromContext(request, repository, task, apps, install, no_version);
  }
  if (!ok) {
    // A code set while listing (no volume, no space) is kept; only the generic code is replaced by
    // the framework error's mapping.
    if (error_code == WEBAPI_BACKUP_ERR_OPERATION_FAILED)
      error_code = FrameworkErrorCode(KORR::Backup::restoreErrGet().getFrameworkErr());
    response->SetError(error_code);
    return;
  }
  Json::Value reply(Json::objectValue);
  Json::Value &list = reply["app_list"] = Json::Value(Json::arrayValue);
  for (const auto &app : apps) {
    Json::Value object(Json::objectValue);
    restore_app_set(app, install, no_version, object);
    list.append(std::move(object));
  }
  // Applications the library reported errors for but did not list are added as disabled "skip"
  // entries named by their id. An error for "x" not in the list adds {"id": "x", "name": "x",
  // "error_code": ..., "behavior": "skip", "disabled": true}.
  for (const auto &error : KORR::Backup::restoreErrGet().getAppErrs()) {
    bool listed = false;
    for (const auto &object : list)
      listed = listed || object["id"].asString() == error.app_id;
    if (listed)
      continue;
    Json::Value extra(Json::objectValue);
    extra["id"] = error.app_id;
    extra["name"] = error.app_id;
    extra["error_code"] = error.error;
    extra["behavior"] = "skip";
    extra["disabled"] = true;
    list.append(std::move(extra));
  }
  response->SetSuccess(reply);
}

void AppRestoreListInstall_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  int error_code = WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  // version_id is read before the repository type is known, but only image repositories use it.
  const Json::Value app_param = request->GetParam("app_list", Json::Value(Json::arrayValue));
  std::string version_id;
  if (!app_param.isArray() || !ParamString(request, "version_id", "", version_id)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  Task task;
  Repository repository;
  if (!LoadTaskAndRepositoryByRequest(task, repository, request, response)) {
    // error_code is still the generic code here; an answer the loader already gave is left as it
    // is.
    if (!response->Answered())
      response->SetError(error_code);
    return;
  }
  std::list<std::string> names;
  // The names go to the context load and to the install listing; the raw JSON list is what gets
  // downloaded for the newer layout.
  JsonToStrList(app_param, names);
  const std::string language = request->GetUILanguage();
  std::list<_pkg_install_info_> packages;
  AppConflictMap conflicts;
  bool ok = false;
  if (!IsImageRepository(repository)) {
    RestoreContext context;
    ok = LoadContext(context, repository, task, names, language) &&
         KORR::Backup::restoreListInstallApplication(context, packages, conflicts);
    if (!ok)
      syslog(LOG_ERR, "%s:%d restoreListInstallApplication() failed", kLogName, __LINE__);
  } else {
    std::list<BrowseInfo> entries;
    std::string folder;
    ok = ListAppFolder(repository, task.getTargetId(), version_id, "/@app/.", entries);
    // A failed "@app" listing skips both branches and fails. The newer layout downloads the
    // selected applications first; layout 1 is listed with an empty folder.
    if (ok && HasApplicationFolder(entries)) {
      ok = AppImgDownload(app_param, task.getId(), repository, task.getTargetId(), version_id,
                          folder, error_code);
      if (!ok) {
        syslog(LOG_ERR, "%s:%d download_v2_app_meta() failed", kLogName, __LINE__);
      } else if (!KORR::Backup::restoreListInstallApplication(KORR::Backup::APP_BACKUP_LAYOUT_V2,
                                                              folder + "@Application", language,
                                                              names, packages, conflicts)) {
        syslog(LOG_ERR, "%s:%d restoreListInstallApplication() failed", kLogName, __LINE__);
        ok = false;
      }
    } else if (ok && !KORR::Backup::restoreListInstallApplication(
                         KORR::Backup::APP_BACKUP_LAYOUT_V1, folder, language, names, packages,
                         conflicts)) {
      syslog(LOG_ERR, "%s:%d restoreListInstallApplication() failed", kLogName, __LINE__);
      ok = false;
    }
    // Does nothing unless the newer layout made a work folder.
    RemoveWorkFolder(folder);
  }
  if (!ok) {
    response->SetError(error_code);
    return;
  }
  Json::Value reply(Json::objectValue);
  Json::Value &list = reply["app_list"] = Json::Value(Json::arrayValue);
  // Each package gets its id, name and version and, for a state from 0 to 4, its behavior and
  // disabled flag.
  for (const auto &package : packages) {
    Json::Value object(Json::objectValue);
    AppInfoToJson(package, object);
    list.append(std::move(object));
  }
  response->SetSuccess(reply);
}
