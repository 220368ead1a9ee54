// What a data backup task is doing, and its progress and last result as
// the user interface shows them.
#ifndef KORR_WEBAPI_BACKUP_TASK_TASK_STATUS_H
#define KORR_WEBAPI_BACKUP_TASK_TASK_STATUS_H

#include <json/json.h>

#include <string>

// "restore", "backup", "canceling", "waiting" or "none".
std::string TaskStatusGet(int task_id);
// The id of the task whose data a running built-in restore brings back
// (-1 when its progress cannot be read), INT_MIN when no such restore runs;
// a listing asks once for all its tasks.
int RestoringTaskIdGet();
// The status as TaskStatusGet gives it, with the restoring task's id known.
std::string TaskStatusWith(int task_id, int restoring_id);
// True when the task's status is not "none"; `status` gets it.
bool IsTaskBusy(int task_id, std::string &status);
// A restore runs and it is a LUN restore.
bool IsLunRestoring();
// A built-in restore runs that is not a LUN restore.
bool IsDataRestoring();
// True while a restore reads the target `target_id` of the repository
// `repo_id`: the restore of one of its tasks, or one from the target alone.
// A restore whose repository is not known (id below 1) may read the target
// of that name in any repository.
bool IsTargetRestoring(int repo_id, const std::string &target_id);
// The running backup's progress ("progress", "avg_speed", the three sizes,
// "step"); a backup that ended more than 5 seconds ago shows the defaults.
int BackupProgressToJson(int task_id, Json::Value &progress);
// "start_time" and "end_time" of the last backup as local "%F %H:%M" texts
// (empty when unknown); 1, or -1 when out of memory.
int LastBackupTimeToJson(int task_id, Json::Value &output);
// The last backup's result word, "none" when there is none.
std::string LastBackupResultGet(int task_id);
// The two above from one read of the task's last result: "last_bkp_time"
// and "last_bkp_end_time" when `times`, "last_bkp_result" when `result`.
void LastBackupPartsToJson(int task_id, bool times, bool result, Json::Value &entry);

#endif  // KORR_WEBAPI_BACKUP_TASK_TASK_STATUS_H
