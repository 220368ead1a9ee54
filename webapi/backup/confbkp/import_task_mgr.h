// The import task manager of configuration restores. An import task is a
// record of the task store owned by "@administrators" whose id begins with
// "confbkp_restore_", with a private working folder ("root": <temporary
// folder>/confbkp/<id>, mode 0700) that holds the unpacked backup
// ("untar_folder") and its detected format ("version": "confbkp_v1" ..
// "confbkp_v4", "confbkp_future" or "confbkp_unknown"). A task lives from
// taskCreate to taskRemove: it is inspected any number of times (option
// tree, account conflicts, account and share checks), started once by
// taskStart in the restore worker (which records its pid, the progress
// through RestoreStatus, the finished flag and the error), then removed
// with its folder.
//
// The manager has no instance data: every member opens the record by id,
// works and releases it. Members taking an id accept only import task ids;
// taskGet and IsTaskAlive also open the configuration backup tasks
// ("confbkp_bkp_"). All return 0 on success and -1 on failure unless they
// say otherwise.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_IMPORT_TASK_MGR_H
#define KORR_WEBAPI_BACKUP_CONFBKP_IMPORT_TASK_MGR_H

#include <json/json.h>

#include <string>

#include "korr/szhash.h"
#include "korr/szlist.h"
#include "taskmgr/taskmgr.h"

namespace KORR::Backup {

class ImportTaskMgr {
 public:
  // The owner of import and configuration backup tasks.
  static constexpr const char *kOwner = "@administrators";
  // Ids of the configuration backup tasks begin with this.
  static constexpr const char *kBackupPrefix = "confbkp_bkp_";
  // Ids of the import tasks begin with this.
  static constexpr const char *kRestorePrefix = "confbkp_restore_";

  // True when the task exists, has a create pid, is not finished and its
  // process is alive. A missing or empty id is an invalid argument.
  static bool IsTaskAlive(const char *szId);
  // Records `pid` as the task's create pid with the start of that process
  // ("pid_start"), which tells it from a later process that takes the pid
  // once it has ended; -1 records none. False when the record was not
  // stored.
  static bool RecordProcess(KXM::Task *pTask, pid_t pid);
  // True while the task's create pid names the process recorded: it runs
  // (no zombie) and has the recorded start. A record without a start
  // (written before starts were kept) counts a running process that started
  // no later than the record was last written.
  static bool IsProcessAlive(const KXM::Task &task);
  // True when a configuration backup task is alive.
  static bool IsConfigBackingup();

  // Held by a restore start while it readies a task for a new run, and by a
  // status request while it reads a task and removes it once its run has
  // ended: a status never answers for (or removes) a run that a start is
  // replacing. Waits for the other holder; without the lock file the
  // holder goes on unordered (logged).
  class RunLock {
   public:
    RunLock();
    ~RunLock();
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;

   private:
    int fd_ = -1;
  };
  // Readies an import task for a new run, under a RunLock: the record then
  // holds no trace of an earlier run (finished mark, error, progress), only
  // what taskCreate recorded, and `holder` as its create pid until the
  // worker records itself. 0; 1 when a run of the task is alive (nothing
  // changes); -1 when there is no such import task.
  static int taskRunPrepare(const std::string &strId, pid_t holder);
  // Removes the scratch folders that killed backups and restores left in
  // the temporary folder `base` and in "/tmp": those no live process holds
  // and no finished backup task names as its archive's folder (waiting for
  // its download). The number removed.
  static int ScratchFoldersSweep(const std::string &base);

  // Detection of an uploaded file or of a backup folder into the working
  // folder: sets "untar_folder" and "version" of the task.
  static int UntarBvs(const char *szFile, const char *szWorkDir, KXM::Task *pTask);
  static int CopyTaskBvs(const char *szFolder, const char *szWorkDir, KXM::Task *pTask);

  // A new object of an existing task (the caller deletes it), else NULL.
  static KXM::Task *taskGet(const char *szId);
  // Writes "conf_version" and "backup_time" of the task into a key="value"
  // file.
  static int taskInfoGet(const char *szId, const char *szInfoPath);
  // "version" into strVersion; "confbkp_unknown" when the task or the
  // property is missing (then -1).
  static int taskVersionGet(const char *szId, std::string &strVersion);
  // Removes the working folder and the record; 0 only when the folder was
  // recorded and removed.
  static int taskRemove(const std::string &strId);
  // Makes an import task of a backup file or folder (never a link); the id
  // is handed out as soon as it is made, also when a later step fails.
  static int taskCreate(const std::string &strImportPath, std::string &strId);
  // Appends {"name_current", "name_after"} per key, keys in caseless order.
  static int FromUGHashToJson(KLIBSZHASH *pHash, Json::Value &out);
  // 0 with out["user"] / out["group"] filled, 1 too many users, 2 too many
  // groups, -1 failure.
  static int taskUGConflictList(const char *szId, KLIBSZLIST *pServiceList, int overwrite,
                                bool blUser, bool blGroup, Json::Value &out);
  // 1 when the restore would change the account of the user, else 0.
  static int taskAccountCheck(const std::string &strId, const std::string &strUser,
                              KLIBSZLIST *pServiceList, int overwrite);
  static int taskTreeGet(const char *szId, bool blWithShare, Json::Value &out);
  static void statusInitV1V2(const char *szId, bool blUser, KLIBSZLIST *pShareList, bool blShare);
  static int statusInitV3(const char *szId, KLIBSZLIST *pServiceList, KLIBSZLIST *pShareList);
  // The share conflicts of the shares to restore into *ppConflictList.
  static int taskShareCheck(const std::string &strId, KLIBSZLIST *pShareList,
                            KLIBSZLIST **ppConflictList);
  // Runs the outside configuration tool on a store backup.
  static int restoreV3(const char *szId, const char *szUser, KLIBSZLIST *pServiceList,
                       KLIBSZLIST *pShareList, const std::string &strUntarFolder, int overwrite,
                       bool blFast);
  // Runs the restore in the calling process and marks the task finished.
  static int taskStart(const char *szId, const char *szUser, KLIBSZLIST *pServiceList,
                       KLIBSZLIST *pShareList, int overwrite, bool blFast);
};

}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_IMPORT_TASK_MGR_H
