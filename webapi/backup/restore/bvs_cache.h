// Configuration backups inside backup versions: the configuration backup a
// version carries is fetched into a scratch folder and opened as an import
// task of the configuration-backup engine, whose id the web interface then
// uses ("bvs_id").
#ifndef KORR_WEBAPI_BACKUP_RESTORE_BVS_CACHE_H
#define KORR_WEBAPI_BACKUP_RESTORE_BVS_CACHE_H

#include <string>

#include "bkptask/bkptask.h"
#include "util.h"

// True when an import task exists afterwards; a non-empty bvsId on entry is
// taken as is. `error` changes only when an image tool fails (4425 for its
// exit status 2, else 4401).
bool BvsCacheEnum(const KORR::Backup::Task &task, KORR::Backup::Repository &repository,
                  const std::string &targetId, const std::string &versionId, std::string &bvsId,
                  WEBAPI_BACKUP_ERR &error);

// A single-version target: the file versionId of the target's "@app" folder.
bool SingleVersionBvsCacheEnum(const KORR::Backup::Task &task,
                               const KORR::Backup::Repository &repository,
                               const std::string &targetId, const std::string &versionId,
                               std::string &bvsId);

// Image and cloud repositories: the version's configuration backup through
// the image tools or the cloud mover.
bool MultiVersionBvsCacheEnum(const KORR::Backup::Task &task, KORR::Backup::Repository &repository,
                              const std::string &targetId, const std::string &versionId,
                              std::string &bvsId, WEBAPI_BACKUP_ERR &error);

// The cloud mover's copy of a version's configuration backup. 0 or -1.
int version_cloud_config_download(const KORR::Backup::Repository &repository,
                                  const std::string &targetId, const std::string &versionId,
                                  std::string &bvsId);

#endif  // KORR_WEBAPI_BACKUP_RESTORE_BVS_CACHE_H
