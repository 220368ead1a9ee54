// The backup module's exports: the API table, who may call what, and every
// handler.
#ifndef KORR_WEBAPI_BACKUP_MODULE_H
#define KORR_WEBAPI_BACKUP_MODULE_H

#include "webapi/webapi.h"

// Gives each symbol default ELF visibility, so the host can resolve it from the loaded shared
// object even when the build hides symbols by default. Every declaration in the extern "C" block
// carries it.
#define KORR_WEBAPI_EXPORT __attribute__((visibility("default")))

extern "C" {
// Declared here inside extern "C", so the definition in module.cpp, which includes this header,
// gets C linkage and an unmangled name. The size is not known from here; only the all-zero final
// row bounds the array.
KORR_WEBAPI_EXPORT extern const APITableEntry gTable[];
// Returns gTable's first row, cast to void*.
KORR_WEBAPI_EXPORT void *GetAPITable();
// Returns gPermissionTable, which is read up to its all-null row.
KORR_WEBAPI_EXPORT const APIPermissionEntry *GetAPIPermissionTable();

// "KORR.Backup.Service" APIs: the backup service switches.
KORR_WEBAPI_EXPORT void NetworkBackupGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Service.NetworkBackup v1 "set", paired with the "get" declared above it.
KORR_WEBAPI_EXPORT void NetworkBackupSet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Service.Chronwell v1 "get".
KORR_WEBAPI_EXPORT void ChronwellGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Service.Chronwell v1 "set".
KORR_WEBAPI_EXPORT void ChronwellSet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Service.VersionBackup v1 "get".
KORR_WEBAPI_EXPORT void VersionBackupGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Service.VersionBackup v1 "set". None of the Service handlers has a row in
// gPermissionTable.
KORR_WEBAPI_EXPORT void VersionBackupSet_v1(KORR::APIRequest *request, KORR::APIResponse *response);

// "KORR.Backup.Task": the list and the actions.
KORR_WEBAPI_EXPORT void TaskList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Task v1 "delete".
KORR_WEBAPI_EXPORT void TaskDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Task v1 "backup".
KORR_WEBAPI_EXPORT void TaskBackup_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Task v1 "relink".
KORR_WEBAPI_EXPORT void TaskRelink_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Task v1 "cancel". No Task or Task.Data API has a row in gPermissionTable.
KORR_WEBAPI_EXPORT void TaskCancel_v1(KORR::APIRequest *request, KORR::APIResponse *response);

// "KORR.Backup.Task.Data".
KORR_WEBAPI_EXPORT void DataTaskCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Task.Data v1 "set".
KORR_WEBAPI_EXPORT void DataTaskSet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Task.Data v1 "get".
KORR_WEBAPI_EXPORT void DataTaskGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);

// "KORR.Backup.Repository".
KORR_WEBAPI_EXPORT void RepoList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Repository v1 "delete"; this method has no permission row.
KORR_WEBAPI_EXPORT void RepoDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Repository v1 "create".
KORR_WEBAPI_EXPORT void RepositoryCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Repository v1 "get".
KORR_WEBAPI_EXPORT void RepositoryGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Repository v1 "set".
KORR_WEBAPI_EXPORT void RepositorySet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Repository v1 "find".
KORR_WEBAPI_EXPORT void RepositoryFind_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Repository v1 "check_permission", the only Repository method with its own kAPIGrantUser
// row.
KORR_WEBAPI_EXPORT void RepositoryPermissionCheck_v1(KORR::APIRequest *request,
                                                     KORR::APIResponse *response);

// "KORR.Backup.Repository.PrivilegedUser".
KORR_WEBAPI_EXPORT void RepositoryPrivilegedUserList_v1(KORR::APIRequest *request,
                                                        KORR::APIResponse *response);
// Serves Repository.PrivilegedUser v1 "add". The null-method kAPIGrantUser row covers all three
// PrivilegedUser handlers of Repository.
KORR_WEBAPI_EXPORT void RepositoryPrivilegedUserAdd_v1(KORR::APIRequest *request,
                                                       KORR::APIResponse *response);
// Serves Repository.PrivilegedUser v1 "delete".
KORR_WEBAPI_EXPORT void RepositoryPrivilegedUserDel_v1(KORR::APIRequest *request,
                                                       KORR::APIResponse *response);

// "KORR.Backup.Target", ".Owner" and ".PrivilegedUser".
KORR_WEBAPI_EXPORT void TargetCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Target v1 "set". Unlike "create", it has no permission row.
KORR_WEBAPI_EXPORT void TargetSet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Target v1 "delete".
KORR_WEBAPI_EXPORT void TargetDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Target v1 "find".
KORR_WEBAPI_EXPORT void TargetFind_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Target v1 "get_candidate_dir".
KORR_WEBAPI_EXPORT void TargetGetCandidateDir_v1(KORR::APIRequest *request,
                                                 KORR::APIResponse *response);
// Serves Target v1 "get_property".
KORR_WEBAPI_EXPORT void TargetGetProperty_v1(KORR::APIRequest *request,
                                             KORR::APIResponse *response);
// Serves Target v1 "get_space".
KORR_WEBAPI_EXPORT void TargetSpaceGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Target.Owner v1 "get". Target.Owner is granted kAPIGrantUser as a whole, so both of its
// methods are covered.
KORR_WEBAPI_EXPORT void TargetGetOwner_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Target.Owner v1 "set".
KORR_WEBAPI_EXPORT void TargetSetOwner_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Target.PrivilegedUser v1 "list", which is covered by the whole-API kAPIGrantUser row.
KORR_WEBAPI_EXPORT void TargetPrivilegedUserList_v1(KORR::APIRequest *request,
                                                    KORR::APIResponse *response);
// Serves Target.PrivilegedUser v1 "add".
KORR_WEBAPI_EXPORT void TargetPrivilegedUserAdd_v1(KORR::APIRequest *request,
                                                   KORR::APIResponse *response);
// Serves Target.PrivilegedUser v1 "delete".
KORR_WEBAPI_EXPORT void TargetPrivilegedUserDel_v1(KORR::APIRequest *request,
                                                   KORR::APIResponse *response);

// "KORR.Backup.Version".
KORR_WEBAPI_EXPORT void VersionList_v2(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Version v1 "create". The Version list exists only as VersionList_v2.
KORR_WEBAPI_EXPORT void VersionCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Version v1 "delete".
KORR_WEBAPI_EXPORT void VersionDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Version v1 "list_folder".
KORR_WEBAPI_EXPORT void VersionListFolder_v1(KORR::APIRequest *request,
                                             KORR::APIResponse *response);
// Serves Version v1 "summary".
KORR_WEBAPI_EXPORT void VersionSummary_v1(KORR::APIRequest *request, KORR::APIResponse *response);

// "KORR.Backup.Restore": restore start, cancel and status.
KORR_WEBAPI_EXPORT void Restore_v2(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Restore v1 "cancel". Starting a restore is Restore_v2, which has version 2 only.
KORR_WEBAPI_EXPORT void RestoreCancel_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Restore v1 "status".
KORR_WEBAPI_EXPORT void RestoreStatus_v1(KORR::APIRequest *request, KORR::APIResponse *response);

// "KORR.Backup.Storage" APIs.
KORR_WEBAPI_EXPORT void LocalVolumeList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Storage.Share.Local v1 "list".
KORR_WEBAPI_EXPORT void LocalShareList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Storage.S3.Bucket v1 "list".
KORR_WEBAPI_EXPORT void S3BucketList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Storage.S3.Bucket v1 "create".
KORR_WEBAPI_EXPORT void S3BucketCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Storage.S3.Region v1 "list".
KORR_WEBAPI_EXPORT void S3RegionList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Storage.Connect.Network v1 "list".
KORR_WEBAPI_EXPORT void NetworkConnectList_v1(KORR::APIRequest *request,
                                              KORR::APIResponse *response);

// "KORR.Backup.Source.Folder": the folders a backup may take.
KORR_WEBAPI_EXPORT void SourceFolderList_v1(KORR::APIRequest *request, KORR::APIResponse *response);

// "KORR.Backup.App": application icons; "KORR.Backup.App.Restore": the lists.
KORR_WEBAPI_EXPORT void AppGetIcon_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves App.Restore v1 "list".
KORR_WEBAPI_EXPORT void AppRestoreList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves App.Restore v2 "list". The v1 row stays routed to AppRestoreList_v1.
KORR_WEBAPI_EXPORT void AppRestoreList_v2(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves App.Restore v1 "list_install".
KORR_WEBAPI_EXPORT void AppRestoreListInstall_v1(KORR::APIRequest *request,
                                                 KORR::APIResponse *response);

// "KORR.Backup.App.Backup"; the checks of "KORR.Backup.App.Restore" ("mysql_check"
// of both is AppBkpMysqlCheck_v1).
KORR_WEBAPI_EXPORT void AppBkpList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves App.Backup v2 "list", alongside the v1 handler above it.
KORR_WEBAPI_EXPORT void AppBkpList_v2(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves "mysql_check" for both App.Backup and App.Restore, so a change here alters both APIs.
KORR_WEBAPI_EXPORT void AppBkpMysqlCheck_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves App.Backup v1 "surveillance_check".
KORR_WEBAPI_EXPORT void AppBackupSurveillanceCheck_v1(KORR::APIRequest *request,
                                                      KORR::APIResponse *response);
// Serves App.Restore v1 "surveillance_check". Unlike "mysql_check", the two surveillance checks
// have separate handlers.
KORR_WEBAPI_EXPORT void AppRestoreSurveillanceCheck_v1(KORR::APIRequest *request,
                                                       KORR::APIResponse *response);

// "KORR.Backup.Log": the backup logs.
KORR_WEBAPI_EXPORT void LogList_v1(KORR::APIRequest *request, KORR::APIResponse *response);

// "KORR.Backup.Config.Backup" and "KORR.Backup.Config.Restore": configuration
// backups made, downloaded, uploaded and restored.
KORR_WEBAPI_EXPORT void ConfigBackupList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
// Serves Config.Backup v1 "start".
KORR_WEBAPI_EXPORT void ConfigBackupStart_v1(KORR::APIRequest *request,
                                             KORR::APIResponse *response);
// Serves Config.Backup v1 "status".
KORR_WEBAPI_EXPORT void ConfigBackupStatus_v1(KORR::APIRequest *request,
                                              KORR::APIResponse *response);
// Serves Config.Backup v1 "download".
KORR_WEBAPI_EXPORT void ConfigBackupDownload_v1(KORR::APIRequest *request,
                                                KORR::APIResponse *response);
// Serves Config.Restore v1 "upload".
KORR_WEBAPI_EXPORT void ConfigRestoreUpload_v1(KORR::APIRequest *request,
                                               KORR::APIResponse *response);
// Serves Config.Restore v1 "list".
KORR_WEBAPI_EXPORT void ConfigRestoreList_v1(KORR::APIRequest *request,
                                             KORR::APIResponse *response);
// Serves Config.Restore v2 "list"; both versions stay routed.
KORR_WEBAPI_EXPORT void ConfigRestoreList_v2(KORR::APIRequest *request,
                                             KORR::APIResponse *response);
// Serves Config.Restore v1 "delete".
KORR_WEBAPI_EXPORT void ConfigRestoreDelete_v1(KORR::APIRequest *request,
                                               KORR::APIResponse *response);
// Serves Config.Restore v1 "list_conflict".
KORR_WEBAPI_EXPORT void ConfigRestoreListConflict_v1(KORR::APIRequest *request,
                                                     KORR::APIResponse *response);
// Serves Config.Restore v1 "check".
KORR_WEBAPI_EXPORT void ConfigRestoreCheck_v1(KORR::APIRequest *request,
                                              KORR::APIResponse *response);
// Serves Config.Restore v1 "start".
KORR_WEBAPI_EXPORT void ConfigRestoreStart_v1(KORR::APIRequest *request,
                                              KORR::APIResponse *response);
// Serves Config.Restore v1 "status".
KORR_WEBAPI_EXPORT void ConfigRestoreStatus_v1(KORR::APIRequest *request,
                                               KORR::APIResponse *response);

// "KORR.Backup.Server": hosts found on the local network.
KORR_WEBAPI_EXPORT void HostServerEnum_v1(KORR::APIRequest *request, KORR::APIResponse *response);

// "KORR.Backup.Share.Restore": the shares a backup holds and their verdicts.
KORR_WEBAPI_EXPORT void ShareRestoreList_v1(KORR::APIRequest *request, KORR::APIResponse *response);

// "KORR.Backup.Target.Folder".
KORR_WEBAPI_EXPORT void TargetFolderList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
}

#endif  // KORR_WEBAPI_BACKUP_MODULE_H
