// What restoring the applications of a backup would do: the applications a
// backup holds and, for each, the packages a restore would touch with their
// install states; the errors found on the way; the work folder that holds
// application descriptions fetched from an image version.
//
// An application description is a JSON object {"id", "version", "name",
// "icon" (Base64), "is_beta", "shares": [names]}. Layout 2 keeps one per
// application: in a version, "@app/@Application/ID/INFO"; fetched by the
// image tool into a work folder, the file "FOLDER@Application" holds them all
// as {ID: description}. Layout 1 ("@mysql", "@photo", "@surveillance" under
// "@app") has none: such an application is known by its package id only.
//
// Install states, from the installed package ("/var/packages/ID/INFO", key
// "version") and the package server (KORRPackageTool's ancestry): 0 cannot
// be installed (the server does not offer it; an application error 1 is
// recorded), 1 installed (same version, or a backup without versions), 2
// not installed, 3 installed in a newer version than the backup's, 4
// installed in an older one. A dependency is 1 when installed, else 2, or 0
// when the server does not offer it.
//
// Failure on demand (bkptask_fault.h): "restoreListApplication" and
// "restoreListInstallApplication" fail with the fault's "error" as the
// framework error; "KORRAppTmpPathGetByVolume" fails with errno set to it
// (28 is ENOSPC); "KORRSearchAppTmpVolume" and "loadWithoutProgress" fail.
#ifndef KORR_PLATFORM_BKPTASK_APP_RESTORE_LIST_H
#define KORR_PLATFORM_BKPTASK_APP_RESTORE_LIST_H

#include <json/json.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_app_list.h"

namespace KORR::Backup {

enum application_backup_layout_version : int {
  APP_BACKUP_LAYOUT_NONE = 0,
  APP_BACKUP_LAYOUT_V1 = 1,
  APP_BACKUP_LAYOUT_V2 = 2,
};

struct _pkg_install_info_ {
  int state = 0;
  std::string id;
  std::string version;
  std::string name;
};

struct _pkg_conflict_check_info_ {
  std::string id;
  std::string conflict;
};

struct _tag_app_errno_master_ {
  std::string app_id;
  int error = 0;
};

// Application error numbers.
inline constexpr int kAppErrNotOffered = 1;
// A fetched description that is not an object: the application is left out.
inline constexpr int kAppErrBadDescription = 2;

using AppInstallMap = std::map<std::string, std::list<_pkg_install_info_>>;
using AppConflictMap = std::map<std::string, std::list<_pkg_conflict_check_info_>>;

// The errors of the last listing of this process.
class AppErrRecord {
 public:
  const std::list<_tag_app_errno_master_> &getAppErrs() const { return app_errs_; }
  int getFrameworkErr() const { return framework_err_; }

  void clear();
  void addAppErr(const std::string &app_id, int error);
  void setFrameworkErr(int error) { framework_err_ = error; }

 private:
  std::list<_tag_app_errno_master_> app_errs_;
  int framework_err_ = 0;
};
AppErrRecord &restoreErrGet();

// The restore of a task's target, without a progress record: what the
// listings of a non-image repository read. The version is the one named, or
// the newest one of the target.
class RestoreContext {
 public:
  bool loadWithoutProgress(const Repository &repository, const Task &task,
                           const std::string &target_id, const std::string &version_id,
                           const std::list<std::string> &shares,
                           const std::list<std::string> &configs,
                           const std::list<std::string> &applications, const Json::Value &options);
  bool loadWithoutProgress(int task_id, const std::string &version_id,
                           const std::list<std::string> &shares,
                           const std::list<std::string> &configs,
                           const std::list<std::string> &applications, const Json::Value &options);

  int repositoryId() const { return repository_id_; }
  const std::string &targetId() const { return target_id_; }
  const std::string &versionId() const { return version_id_; }
  const std::list<std::string> &applications() const { return applications_; }
  std::string language() const;

 private:
  int repository_id_ = 0;
  std::string target_id_;
  std::string version_id_;
  std::list<std::string> applications_;
  Json::Value options_;
};

// The applications of the context's version with their install records;
// `layout` gets the version's layout (0 when it holds no "@app").
bool restoreListApplication(const RestoreContext &context, std::vector<_app_backup_info_> &apps,
                            AppInstallMap &install, application_backup_layout_version &layout);
// The same from a layout and a description path: layout 1 takes `app_ids`
// (package ids) and no path; layout 2 the fetched descriptions at `path`.
bool restoreListApplication(application_backup_layout_version layout, const std::string &path,
                            const std::list<std::string> &app_ids, const std::string &language,
                            std::vector<_app_backup_info_> &apps, AppInstallMap &install);

// The packages a restore of the named applications would install, in
// order: each application's dependencies, then the application.
bool restoreListInstallApplication(const RestoreContext &context,
                                   std::list<_pkg_install_info_> &packages,
                                   AppConflictMap &conflicts);
bool restoreListInstallApplication(application_backup_layout_version layout,
                                   const std::string &path, const std::string &language,
                                   const std::list<std::string> &app_ids,
                                   std::list<_pkg_install_info_> &packages,
                                   AppConflictMap &conflicts);

// A mounted, writable data volume with 1 MiB free for application work.
bool KORRSearchAppTmpVolume(std::string &volume);
// A new work folder "VOLUME/@tmp/korr_app_XXXXXX"; false with errno set.
bool KORRAppTmpPathGetByVolume(const std::string &volume, std::string &folder);

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_APP_RESTORE_LIST_H
