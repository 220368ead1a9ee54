// The backup library's running state, shared between processes: the backup
// job of a task (its state while korrbackup runs), the progress record a
// running backup writes, the last result of a task's backups, and the
// restore progress record.
#ifndef KORR_PLATFORM_BKPTASK_PROGRESS_H
#define KORR_PLATFORM_BKPTASK_PROGRESS_H

#include <json/json.h>
#include <sys/types.h>

#include <ctime>
#include <string>

#include "korr/szhash.h"

namespace KORR::Backup {

// Backup job states: 1 waiting, 2 backing up, 3 canceling.
inline constexpr int kJobWaiting = 1;
inline constexpr int kJobBackingUp = 2;
inline constexpr int kJobCanceling = 3;

// The state of the task's backup job; 0 when it has none or its process
// has ended.
int BackupTaskStatusGet(int task_id);
// Records the job (the backup tool updates it as it goes); state 0 removes it.
bool BackupJobStateSet(int task_id, int state, pid_t pid);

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
  // True while the record "backup" of "@system" names a live process that
  // has not finished.
  static bool isRestoring();
  // A restore by this unit's own restore tools (not one driven from another
  // device) is running.
  static bool isBuiltInRestoring();

  // Re-reads the record; false when there is none or it is unreadable.
  bool import();

  pid_t getPid() const { return pid_; }
  int getTaskId() const { return task_id_; }
  std::string getTaskName() const { return task_name_; }
  bool getIsLun() const { return is_lun_; }
  bool getIsRestoreFromOther() const { return from_other_; }
  bool getIsBuiltIn() const { return built_in_; }
  int getStage() const { return stage_; }
  int getResult() const { return result_; }

  // Each setter stores its field at once; setStart begins a new record.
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

 private:
  bool Store(const char *field, const Json::Value &value, bool fresh = false);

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
