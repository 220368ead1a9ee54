// Helpers of "KORR.Backup.Task.Data": task options, source and name checks.
#ifndef KORR_WEBAPI_BACKUP_TASK_DATA_TASK_H
#define KORR_WEBAPI_BACKUP_TASK_DATA_TASK_H

#include <json/json.h>

#include <list>
#include <string>

#include "bkptask/bkptask.h"

// Applies the members of "backup_params" that are present to the task. The
// object is checked whole first: false (nothing applied) when a member has
// the wrong JSON type or "task_dir" is no target id.
bool SetTaskOptionByJson(const Json::Value &params, KORR::Backup::Task &task);
// "file_list" becomes the task's folders and "app_list" its applications
// (each only when it is an array). False when a folder is refused (logged)
// or a member is not a text.
bool SetTaskSourceByJson(KORR::Backup::Task &task, const Json::Value &source);
// Equal as sets with repetitions: same size, same members after sorting.
bool StrListEqual(std::list<std::string> a, std::list<std::string> b);
// False for an empty name; true for the current name; else true only when
// no task attached to a repository has the name.
bool IsTaskNameAvailable(const std::string &name, const std::string &current);

#endif  // KORR_WEBAPI_BACKUP_TASK_DATA_TASK_H
