// The entry that describes one data backup task to the user interface:
// identity, status, destination type, source folders and applications,
// schedule and next run times.
#ifndef KORR_WEBAPI_BACKUP_TASK_TASK_ENTRY_H
#define KORR_WEBAPI_BACKUP_TASK_TASK_ENTRY_H

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>

#include "bkptask/bkptask.h"

// What the entries of one listing share, read once per request: the
// scheduled tasks of the general back-end (one read of the task file instead
// of one per task), the shares the backup folders name and which task a
// running restore belongs to.
class TaskEntryCache {
 public:
  struct Share {
    bool found = false;   // false: the object is dropped, unless `absent`
    bool absent = false;  // no share of that name
    std::string folder;   // the share's folder (its encrypted one when sealed)
    uint32_t status = 0;
  };
  TaskEntryCache() = default;
  ~TaskEntryCache();
  TaskEntryCache(const TaskEntryCache &) = delete;
  TaskEntryCache &operator=(const TaskEntryCache &) = delete;

  // The scheduled task of that id (owned by the cache), or null.
  KORR_SCHED_TASK *Schedule(int id);
  const Share &ShareOf(const std::string &name);
  // RestoringTaskIdGet, asked on first use.
  int RestoringTaskId();

 private:
  bool restore_checked_ = false;
  int restoring_id_ = 0;
  bool listed_ = false;
  KORR_SCHED_TASK *schedules_ = nullptr;
  std::map<int, KORR_SCHED_TASK *> by_id_;
  std::map<std::string, Share> shares_;
};

// Fills `entry` for the task; the flags choose the optional parts. The
// task's repository is loaded unless the caller passes it (loaded); a list
// passes one cache for all its entries.
void TaskToJson(const KORR::Backup::Task &task, Json::Value &entry, bool detail, bool schedule,
                bool next_bkp_time, bool more_next_bkp_time, const std::string &language,
                const KORR::Backup::Repository *repository = nullptr,
                TaskEntryCache *cache = nullptr);

// The schedule part of an entry from a loaded scheduled task: "schedule"
// (with "schedule_enable"), and as asked "next_bkp_time" and
// "more_next_bkp_time" (up to five run times, filled only with `more`).
// False when the record cannot be converted ("schedule" stays null).
bool ScheduleToJson(KORR_SCHED_TASK *record, long schedule_id, Json::Value &entry,
                    bool next_bkp_time, bool has_more, bool more);

// The task list's orders: true when the first task's id (name) is greater.
// Names compare byte by byte over the shorter length; on a tie the longer
// is the greater.
bool TaskCompareById(const KORR::Backup::Task &a, const KORR::Backup::Task &b);
bool TaskCompareByName(const KORR::Backup::Task &a, const KORR::Backup::Task &b);

#endif  // KORR_WEBAPI_BACKUP_TASK_TASK_ENTRY_H
