// The module's entry: the API table the web-API host asks for. A row maps
// (API, version, method) to its handler; the table ends with an all-zero
// row. Rows are added here with their handlers.
#include "module.h"

extern "C" {

// Rows are looked up by API name, version and method together, so one API can carry two versions
// of a method: App.Backup "list" has v1 and v2. Others exist only at a later version: Version
// "list" and Restore "restore" are v2 only. One handler may serve two rows: AppBkpMysqlCheck_v1
// answers "mysql_check" under both App.Backup and App.Restore. New rows go before the all-zero
// row, because that row marks the end. Each handler named here also needs its exported declaration
// in module.h.
const APITableEntry gTable[] = {
    {"KORR.Backup.Service.NetworkBackup", 1, "get", NetworkBackupGet_v1},
    {"KORR.Backup.Service.NetworkBackup", 1, "set", NetworkBackupSet_v1},
    {"KORR.Backup.Service.Chronwell", 1, "get", ChronwellGet_v1},
    {"KORR.Backup.Service.Chronwell", 1, "set", ChronwellSet_v1},
    {"KORR.Backup.Service.VersionBackup", 1, "get", VersionBackupGet_v1},
    {"KORR.Backup.Service.VersionBackup", 1, "set", VersionBackupSet_v1},
    {"KORR.Backup.Task", 1, "list", TaskList_v1},
    {"KORR.Backup.Task", 1, "delete", TaskDelete_v1},
    {"KORR.Backup.Task", 1, "backup", TaskBackup_v1},
    {"KORR.Backup.Task", 1, "relink", TaskRelink_v1},
    {"KORR.Backup.Task", 1, "cancel", TaskCancel_v1},
    {"KORR.Backup.Task.Data", 1, "create", DataTaskCreate_v1},
    {"KORR.Backup.Task.Data", 1, "set", DataTaskSet_v1},
    {"KORR.Backup.Task.Data", 1, "get", DataTaskGet_v1},
    {"KORR.Backup.Source.Folder", 1, "list", SourceFolderList_v1},
    {"KORR.Backup.Repository", 1, "list", RepoList_v1},
    {"KORR.Backup.Repository", 1, "delete", RepoDelete_v1},
    {"KORR.Backup.Repository", 1, "create", RepositoryCreate_v1},
    {"KORR.Backup.Repository", 1, "get", RepositoryGet_v1},
    {"KORR.Backup.Repository", 1, "set", RepositorySet_v1},
    {"KORR.Backup.Repository", 1, "find", RepositoryFind_v1},
    {"KORR.Backup.Repository", 1, "check_permission", RepositoryPermissionCheck_v1},
    {"KORR.Backup.Repository.PrivilegedUser", 1, "list", RepositoryPrivilegedUserList_v1},
    {"KORR.Backup.Repository.PrivilegedUser", 1, "add", RepositoryPrivilegedUserAdd_v1},
    {"KORR.Backup.Repository.PrivilegedUser", 1, "delete", RepositoryPrivilegedUserDel_v1},
    {"KORR.Backup.Target", 1, "create", TargetCreate_v1},
    {"KORR.Backup.Target", 1, "set", TargetSet_v1},
    {"KORR.Backup.Target", 1, "delete", TargetDelete_v1},
    {"KORR.Backup.Target", 1, "find", TargetFind_v1},
    {"KORR.Backup.Target", 1, "get_candidate_dir", TargetGetCandidateDir_v1},
    {"KORR.Backup.Target", 1, "get_property", TargetGetProperty_v1},
    {"KORR.Backup.Target", 1, "get_space", TargetSpaceGet_v1},
    {"KORR.Backup.Target.Owner", 1, "get", TargetGetOwner_v1},
    {"KORR.Backup.Target.Owner", 1, "set", TargetSetOwner_v1},
    {"KORR.Backup.Target.PrivilegedUser", 1, "list", TargetPrivilegedUserList_v1},
    {"KORR.Backup.Target.PrivilegedUser", 1, "add", TargetPrivilegedUserAdd_v1},
    {"KORR.Backup.Target.PrivilegedUser", 1, "delete", TargetPrivilegedUserDel_v1},
    {"KORR.Backup.Version", 2, "list", VersionList_v2},
    {"KORR.Backup.Version", 1, "create", VersionCreate_v1},
    {"KORR.Backup.Version", 1, "delete", VersionDelete_v1},
    {"KORR.Backup.Version", 1, "list_folder", VersionListFolder_v1},
    {"KORR.Backup.Version", 1, "summary", VersionSummary_v1},
    {"KORR.Backup.Restore", 2, "restore", Restore_v2},
    {"KORR.Backup.Restore", 1, "cancel", RestoreCancel_v1},
    {"KORR.Backup.Restore", 1, "status", RestoreStatus_v1},
    {"KORR.Backup.Log", 1, "list", LogList_v1},
    {"KORR.Backup.Storage.Volume.Local", 1, "list", LocalVolumeList_v1},
    {"KORR.Backup.Storage.Share.Local", 1, "list", LocalShareList_v1},
    {"KORR.Backup.Storage.S3.Bucket", 1, "list", S3BucketList_v1},
    {"KORR.Backup.Storage.S3.Bucket", 1, "create", S3BucketCreate_v1},
    {"KORR.Backup.Storage.S3.Region", 1, "list", S3RegionList_v1},
    {"KORR.Backup.Storage.Connect.Network", 1, "list", NetworkConnectList_v1},
    {"KORR.Backup.App", 1, "get_icon", AppGetIcon_v1},
    {"KORR.Backup.App.Backup", 1, "list", AppBkpList_v1},
    {"KORR.Backup.App.Backup", 2, "list", AppBkpList_v2},
    {"KORR.Backup.App.Backup", 1, "mysql_check", AppBkpMysqlCheck_v1},
    {"KORR.Backup.App.Backup", 1, "surveillance_check", AppBackupSurveillanceCheck_v1},
    {"KORR.Backup.App.Restore", 1, "list", AppRestoreList_v1},
    {"KORR.Backup.App.Restore", 2, "list", AppRestoreList_v2},
    {"KORR.Backup.App.Restore", 1, "list_install", AppRestoreListInstall_v1},
    {"KORR.Backup.App.Restore", 1, "mysql_check", AppBkpMysqlCheck_v1},
    {"KORR.Backup.App.Restore", 1, "surveillance_check", AppRestoreSurveillanceCheck_v1},
    {"KORR.Backup.Config.Backup", 1, "list", ConfigBackupList_v1},
    {"KORR.Backup.Config.Backup", 1, "start", ConfigBackupStart_v1},
    {"KORR.Backup.Config.Backup", 1, "status", ConfigBackupStatus_v1},
    {"KORR.Backup.Config.Backup", 1, "download", ConfigBackupDownload_v1},
    {"KORR.Backup.Config.Restore", 1, "upload", ConfigRestoreUpload_v1},
    {"KORR.Backup.Config.Restore", 1, "list", ConfigRestoreList_v1},
    {"KORR.Backup.Config.Restore", 2, "list", ConfigRestoreList_v2},
    {"KORR.Backup.Config.Restore", 1, "delete", ConfigRestoreDelete_v1},
    {"KORR.Backup.Config.Restore", 1, "list_conflict", ConfigRestoreListConflict_v1},
    {"KORR.Backup.Config.Restore", 1, "check", ConfigRestoreCheck_v1},
    {"KORR.Backup.Config.Restore", 1, "start", ConfigRestoreStart_v1},
    {"KORR.Backup.Config.Restore", 1, "status", ConfigRestoreStatus_v1},
    {"KORR.Backup.Server", 1, "list", HostServerEnum_v1},
    {"KORR.Backup.Share.Restore", 1, "list", ShareRestoreList_v1},
    {"KORR.Backup.Target.Folder", 1, "list", TargetFolderList_v1},
    {nullptr, 0, nullptr, nullptr},
};

// Hands the host the first row of gTable as an untyped pointer. A reader has to treat it as an
// array of APITableEntry and stop at the row whose API name is null.
void *GetAPITable() {
  // The const_cast only removes the qualifier so the const array fits the void* return. The rows
  // are still a const object, so nothing may write through the result.
  return const_cast<APITableEntry *>(gTable);
}

// Who may call what beyond the administrators (every API not named here is
// theirs alone): the APIs whose handlers act as the
// caller and leave the decision to the backup library (a repository's
// creator, a target's owner, its privileged users), and the check of the
// caller's own permission.
const APIPermissionEntry gPermissionTable[] = {
    {"KORR.Backup.Repository", "check_permission", kAPIGrantUser},
    {"KORR.Backup.Repository.PrivilegedUser", nullptr, kAPIGrantUser},
    {"KORR.Backup.Target", "create", kAPIGrantUser},
    {"KORR.Backup.Target.Owner", nullptr, kAPIGrantUser},
    {"KORR.Backup.Target.PrivilegedUser", nullptr, kAPIGrantUser},
    {nullptr, nullptr, 0},
};

// Pairs with gTable. Each row names an API, then either one method or a null method standing for
// the API as a whole, then the grant. Only Repository "check_permission" and Target "create" are
// granted as single methods. Other methods of Repository and Target, such as Target "set" and
// "delete", have no row. Like gTable, the table ends with an all-null row, and new rows must come
// before it.
const APIPermissionEntry *GetAPIPermissionTable() {
  // Returned as a typed const pointer, unlike GetAPITable, so no cast is needed.
  return gPermissionTable;
}

}  // extern "C"
