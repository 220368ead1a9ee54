// The image backup tools' commands for file and application restores:
// "/usr/korr/bin/korrimgbkp" (local image repositories),
// "/usr/korr/bin/img_backup" (remote image repositories) and
// "/usr/korr/bin/korrbkpmv" (cloud targets), each run with an argument
// vector and waited for, and the application restore of both application
// backup layouts (1: per-package folders; 2: one application folder fetched
// through a job file). Logged vectors show the repository options, which
// hold passwords and keys, as "***".
#ifndef KORR_WEBAPI_BACKUP_RESTORE_IMAGE_TOOLS_H
#define KORR_WEBAPI_BACKUP_RESTORE_IMAGE_TOOLS_H

#include <json/json.h>

#include <list>
#include <string>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"

// The three tools.
constexpr const char *kImgBkpTool = "/usr/korr/bin/korrimgbkp";
constexpr const char *kImgBackupTool = "/usr/korr/bin/img_backup";
constexpr const char *kBkpMvTool = "/usr/korr/bin/korrbkpmv";

std::string IntToStr(int value);
// A new application work folder with "/" at its end; false when there is none.
bool AppTmpPathGet(std::string &folder);
// The layout-1 folders of the applications, in list order: "Lumivane" gives
// "@photo" (and "@blog" with the blog flag), "MariaDB" "@mysql", "Wardglass"
// "@surveillance", others none.
void AppV1FolderListGet(const Json::Value &applications, bool blog,
                        std::list<std::string> &folders);

// File restores from a job file. 0 or -1.
int RestoreLocalImageFile(const std::string &repositoryPath, const std::string &targetId,
                          const std::string &versionId, const std::string &jobFile,
                          const std::string &policy);
int RestoreNetImageFile(int taskId, const KORR::Backup::Repository &repository,
                        const std::string &versionId, const std::string &jobFile,
                        const std::string &policy, const std::string &destination);
bool do_restore_colud_file(const KORR::Backup::Repository &repository, const std::string &targetId,
                           const std::string &versionId, const std::string &jobFile);

// The applications' layout-2 archives (data only when wanted) into the work
// folder.
bool DownloadAppImgLocal(const std::string &folder, const Json::Value &applications,
                         const std::string &volume, bool withData, const std::string &targetId,
                         const std::string &versionId);
bool DownloadAppImgRemote(const std::string &folder, const Json::Value &applications, bool withData,
                          const KORR::Backup::Repository &repository, int taskId,
                          const std::string &versionId);

bool restore_app_v2(const Json::Value &applications, const std::string &folder,
                    KORR::Backup::RestoreProgress &progress, const std::string &language);
// Layout-1 application restores. 0 or -1.
int RestoreAppV1Remote(const Json::Value &applications, bool blog, int taskId,
                       const KORR::Backup::Repository &repository, const std::string &versionId,
                       KORR::Backup::RestoreProgress &progress, const std::string &language);
int RestoreAppV1Local(const Json::Value &applications, bool blog, const std::string &volume,
                      const std::string &targetId, const std::string &versionId,
                      KORR::Backup::RestoreProgress &progress, const std::string &language);

#endif  // KORR_WEBAPI_BACKUP_RESTORE_IMAGE_TOOLS_H
