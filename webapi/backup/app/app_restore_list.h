// The restore lists' helpers: install states into option nodes, one
// application of the version-2 list, the restore option trees, and the
// fetch of an image version's application descriptions.
#ifndef KORR_WEBAPI_BACKUP_APP_APP_RESTORE_LIST_H
#define KORR_WEBAPI_BACKUP_APP_APP_RESTORE_LIST_H

#include <json/json.h>

#include <list>
#include <string>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_app_restore_list.h"

// "disabled" and "behavior" of an install state (0 to 4; others change
// nothing).
void AppBehaviorSet(int state, Json::Value &node);
void AppInfoToJson(const KORR::Backup::_pkg_install_info_ &info, Json::Value &node);
bool restore_app_set(const KORR::Backup::_app_backup_info_ &info,
                     const KORR::Backup::AppInstallMap &install, bool no_version,
                     Json::Value &node);
// The descriptions of the applications of an image version into a new work
// folder ("/" at its end); `error_code` gets 4494 (no volume) or 4497 (no
// space) for those failures.
bool AppImgDownload(const Json::Value &applications, int task_id,
                    KORR::Backup::Repository &repository, const std::string &target_id,
                    const std::string &version_id, std::string &folder, int &error_code);
bool HasApplicationFolder(const std::list<KORR::Backup::BrowseInfo> &entries);
bool render_photo_children_restore(Json::Value &node);
bool render_surv_children_restore(Json::Value &node, const Json::Value &params);
bool render_mysql_children_restore(Json::Value &node);

#endif  // KORR_WEBAPI_BACKUP_APP_APP_RESTORE_LIST_H
