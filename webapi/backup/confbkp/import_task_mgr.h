// The import task manager of configuration restores: an import task is a
// record of the task store owned by "@administrators". The manager has no
// instance data; every member opens the record by id, works and releases it.
// Here: whether a task's process is alive, and whether a configuration
// backup runs.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_IMPORT_TASK_MGR_H
#define KORR_WEBAPI_BACKUP_CONFBKP_IMPORT_TASK_MGR_H

namespace KORR::Backup {

class ImportTaskMgr {
 public:
  // The owner of import and configuration backup tasks.
  static constexpr const char *kOwner = "@administrators";
  // Ids of the configuration backup tasks begin with this.
  static constexpr const char *kBackupPrefix = "confbkp_bkp_";

  // True when the task exists, has a create pid, is not finished and its
  // process is alive. A missing or empty id is an invalid argument.
  static bool IsTaskAlive(const char *szId);
  // True when a configuration backup task is alive.
  static bool IsConfigBackingup();
};

}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_IMPORT_TASK_MGR_H
