// The entry that describes one data backup task to the user interface:
// identity, status, destination type, source folders and applications,
// schedule and next run times.
#ifndef KORR_WEBAPI_BACKUP_TASK_ENTRY_H
#define KORR_WEBAPI_BACKUP_TASK_ENTRY_H

#include <json/json.h>

#include <string>

#include "bkptask/bkptask.h"

// Fills `entry` for the task; the flags choose the optional parts. The
// task's repository is loaded unless the caller passes it (loaded).
void TaskToJson(const KORR::Backup::Task &task, Json::Value &entry, bool detail, bool schedule,
                bool next_bkp_time, bool more_next_bkp_time, const std::string &language,
                const KORR::Backup::Repository *repository = nullptr);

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

#endif  // KORR_WEBAPI_BACKUP_TASK_ENTRY_H
