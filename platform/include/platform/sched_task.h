// The scheduled-task calls of the platform's SDK beyond ours (the appliance
// supplies the real ones), over the SDK scheduler's general back-end, so
// that cron runs what they save ("/etc/crontab").
//
// A task's JSON text (the layout KORRSchedTaskConvertToJson writes and
// KORRSchedTaskSaveFromJson reads):
//   {"id": N, "name": "...", "owner": uid, "state": 0 | 1, "app": "...",
//    "cmd": "...", "schedule": {the form of platform/sched_json.h}}
//
// Built-in applications (KORRSchedTaskIsBuildInApp): a task is one when its
// application and its command are those of a row of this table:
//   "korr_disk_report"  "/usr/korr/bin/korrdiskreport --run"
//   "korr_recycle_bin"  "/usr/korr/bin/korrrecyclebin --empty-all"
//   "korr_smart_test"   "/usr/korr/bin/korrsmarttest --quick"
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_SCHED_TASK_H
#define KORR_PLATFORM_SCHED_TASK_H

#include <stddef.h>

#include "korr/schedtask.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The tasks of the general back-end that the filter keeps (NULL: all), as a
 * list freed with KORRSchedTaskListFree; their count, or -1. */
int KORRSchedTaskListGet(KORR_SCHED_TASK **ppList, int (*filter)(KORR_SCHED_TASK *));
/* The next task of a list, or NULL. */
KORR_SCHED_TASK *KORRSchedTaskNext(KORR_SCHED_TASK *pTask);
/* 1 for a task of a built-in application (table above), else 0. */
int KORRSchedTaskIsBuildInApp(const KORR_SCHED_TASK *pTask);
/* The task's JSON text into the buffer; -1 when it does not fit. */
int KORRSchedTaskConvertToJson(const KORR_SCHED_TASK *pTask, char *szBuf, size_t cbBuf);
/* The JSON text of the stored task of that id; -1 when there is none. */
int KORRSchedTaskConvertToJsonById(int id, char *szBuf, size_t cbBuf);
/* Fills a record (id -1 unless the text names one) from a JSON text without
 * saving it; -1 when the text is not of the layout above. */
int KORRSchedTaskConvertFromJson(const char *szJson, KORR_SCHED_TASK *pTask);
/* Saves the task the JSON text describes. Flags 1: always as a new task
 * (the text's id is not read). Otherwise it replaces the stored task of its
 * id, or creates a new one when there is none. */
int KORRSchedTaskSaveFromJson(const char *szJson, int flags);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SCHED_TASK_H */
