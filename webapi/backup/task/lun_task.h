// The iSCSI LUN backup tasks as entries of the backup task list, and the
// progress of a running LUN restore.
#ifndef KORR_WEBAPI_BACKUP_TASK_LUN_TASK_H
#define KORR_WEBAPI_BACKUP_TASK_LUN_TASK_H

#include <json/json.h>

// Appends one entry per readable section of the LUN task file to
// `task_list`, with the optional parts `additional` names. The number of
// sections (unreadable ones too), 0 without a file, negative on failure.
int LunTaskListGet(Json::Value &task_list, const Json::Value &additional);
// "progress" and "step" ("lun"), and with a progress line the processed and
// total sizes in bytes. 1 when there is no progress file or its line was
// read, else 0.
int LunRestoreProgressToJson(Json::Value &progress);

#endif  // KORR_WEBAPI_BACKUP_TASK_LUN_TASK_H
