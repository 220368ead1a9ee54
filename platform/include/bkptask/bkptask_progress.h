// The backup library's running state, shared between processes: the backup
// job of a task (its state while korrbackup runs), the progress record a
// running backup writes, the last result of a task's backups, and the
// restore progress record.
#ifndef KORR_PLATFORM_BKPTASK_PROGRESS_H
#define KORR_PLATFORM_BKPTASK_PROGRESS_H

#include <json/json.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "korr/szhash.h"

namespace KORR::Backup {

class Repository;
class Task;

// Restore stages (PROGRESS_STAGE) and results (PROGRESS_RESULT_TYPE).
enum PROGRESS_STAGE {
  PROGRESS_STAGE_NONE = 0,
  PROGRESS_STAGE_PREPARE = 7,
  PROGRESS_STAGE_CONFIG = 9,
  PROGRESS_STAGE_APP = 10,
  PROGRESS_STAGE_SHARE = 11,
  PROGRESS_STAGE_FINISH = 12,
};
enum PROGRESS_RESULT_TYPE {
  PROGRESS_RESULT_NONE = 0,
  PROGRESS_RESULT_DONE = 1,
  PROGRESS_RESULT_PARTIAL = 2,
  PROGRESS_RESULT_FAILED = 3,
  PROGRESS_RESULT_CANCELED = 4,
};

// Backup job states: 1 waiting, 2 backing up, 3 canceling.
inline constexpr int kJobWaiting = 1;
inline constexpr int kJobBackingUp = 2;
inline constexpr int kJobCanceling = 3;

// The state of the task's backup job; 0 when it has none or its process
// has ended.
int BackupTaskStatusGet(int task_id);
// Records the job (the backup tool updates it as it goes); state 0 removes it.
// A job that is being canceled stays so when its process reports that it is
// backing up (its signal may not have reached it yet).
bool BackupJobStateSet(int task_id, int state, pid_t pid);
// The backup tool's last word before it marks its version complete, taken
// under the job's lock, which a cancel takes too, so the two never cross:
// false when the job is being canceled (the backup must end canceled and
// leave no version); else the job is marked finishing, and a cancel from
// then on finds nothing left to cancel (TaskBackupCancel answers -1 and logs
// that the backup had finished).
bool BackupJobFinishing(int task_id, pid_t pid);

// The same for a legacy job (a LUN backup), by task name.
int TaskLegacyJobStatusGet(const std::string &task_name);
bool LegacyJobStateSet(const std::string &task_name, int state, pid_t pid);

// Fills *hash with the task's progress record: "start_time", "end_time"
// (seconds), "total_size", "processed_size", "transmitted_size" (bytes),
// "stage" (step name), each as text. 0, or -1 when there is none or it
// cannot be read.
int KBKPTaskBackupProgressGet(int task_id, KLIBSZHASH **hash);
// Writes the progress record (the backup tool): an object of scalars.
bool BackupProgressSet(int task_id, const Json::Value &record);
// Fills *hash with the last result: "result" (word), "start_time",
// "end_time" (seconds, text). 0, or -1 when there is none.
int KBKPTaskLastBackupResultGet(int task_id, KLIBSZHASH **hash);
// Stores the last result of a task's backup.
bool LastBackupResultSet(int task_id, const std::string &result, time_t start, time_t end);

// The restore that runs on the unit: the task store's record "backup" of
// "@system" holds the restoring process; this record describes the restore.
class RestoreProgress {
 public:
  // True while a process holds the restore lock, or the record "backup" of
  // "@system" names a running process that has not finished (one that has
  // ended, reaped or not, runs nothing): its "pid" with "pid_start", the
  // start of that process (a later process with the same pid runs no
  // restore); a record without "pid_start" counts a live process that
  // started no later than the record was written.
  static bool isRestoring();
  // A restore by this unit's own restore tools (not one driven from another
  // device) is running.
  static bool isBuiltInRestoring();

  // Re-reads the record; false when there is none or it is unreadable.
  bool import();

  pid_t getPid() const { return pid_; }
  // True while the process the record names is the one that started it
  // (same pid and start time): a pid used again by another process fails.
  bool isWorkerAlive() const;
  int getTaskId() const { return task_id_; }
  std::string getTaskName() const { return task_name_; }
  // The target the restore reads and its repository's id, as setTask and
  // setRepository recorded them ("" and -1 when not recorded); a restore
  // from a target without its task has them too.
  std::string getTargetId() const {
    const Json::Value &task = record_.isObject() ? record_["task"] : Json::Value::nullSingleton();
    return task.isObject() && task["target_id"].isString() ? task["target_id"].asString() : "";
  }
  int getRepositoryId() const {
    const Json::Value &repository =
        record_.isObject() ? record_["repository"] : Json::Value::nullSingleton();
    return repository.isObject() && repository["id"].isInt() ? repository["id"].asInt() : -1;
  }
  bool getIsLun() const { return is_lun_; }
  bool getIsRestoreFromOther() const { return from_other_; }
  bool getIsBuiltIn() const { return built_in_; }
  int getStage() const { return stage_; }
  int getResult() const { return result_; }

  // Each setter stores its field at once; setStart begins a new record,
  // naming the process and its start time; setEnd drops both from it.
  bool setStart(pid_t pid);
  bool setTaskId(int task_id);
  bool setTaskName(const std::string &name);
  bool setIsLun(bool is_lun);
  bool setIsRestoreFromOther(bool from_other);
  bool setIsBuiltIn(bool built_in);
  bool setStage(int stage);
  bool setResult(int result);
  bool setEnd();
  // The application restore's record (bkptask_app.h).
  bool setAppRestore(const Json::Value &record);

  // ---- what a restore records and the status reads (restore.cpp) ----
  // Loads the record of the last restore that ended (setEnd keeps a copy).
  bool loadLastResult();
  // The repository's types and options and the task's id, name and options.
  bool setRepository(const Repository &repository);
  bool setTask(const Task &task);
  bool setConfId(const std::string &conf_id);
  bool setConfList(const std::list<std::string> &list);
  bool setShareList(const std::list<std::string> &list);
  bool setAppList(const std::list<std::string> &list);
  // Written by the restore tools as they go.
  bool setConfResult(int result);
  bool setShareResult(const std::string &share, int result);
  bool setTotalSize(uint64_t size);
  bool setTransmittedSize(uint64_t size);
  bool setCurrentShare(const std::string &path);
  bool setCurrentApp(const std::string &app);

  std::string getConfId() const;
  std::list<std::string> getConfList() const;
  std::list<std::string> getShareList() const;
  std::list<std::string> getAppList() const;
  int getConfResult() const;
  // "" gives the overall result of the category.
  int getShareResult(const std::string &share) const;
  int getAppResult(const std::string &app) const;
  // The application's result and its error record (JSON text, "" when none).
  int getAppResult(const std::string &app, std::string &error) const;
  uint64_t getTotalSize() const;
  uint64_t getTransmittedSize() const;
  std::string getCurrentShare() const;
  std::string getCurrentApp() const;
  std::string getStageString() const { return getStringByStage(stage_); }
  static std::string getStringByStage(int stage);

 private:
  bool Store(const char *field, const Json::Value &value, bool fresh = false);
  bool Load(const Json::Value &record);

  Json::Value record_;

  pid_t pid_ = -1;
  int task_id_ = -1;
  std::string task_name_;
  bool is_lun_ = false;
  bool from_other_ = false;
  bool built_in_ = true;
  int stage_ = 0;
  int result_ = 0;
};

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_PROGRESS_H
