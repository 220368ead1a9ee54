/*
 * Getters and tests of a scheduled task record (korr/schedtask.h).
 *
 * Getters put the output first and the record last. Each returns 0, or -1
 * with 0x0D00 (and a logged argument check) when a pointer is NULL or the
 * buffer size is 0, leaving the output untouched. Tests give 1 when the
 * field holds the tested value (flags: only 1 counts as set), else 0. Text
 * getters cut the copy to the buffer, NUL included.
 */
#ifndef KORR_KORRSCHEDGETTER_H
#define KORR_KORRSCHEDGETTER_H

#include <stddef.h>

#include "korr/schedtask.h"

#ifdef __cplusplus
extern "C" {
#endif

int KORRSchedCTaskIsOnce(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskIsDaily(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskIsWeekly(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskIsMonthly(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskIsYearly(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskIsNew(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskIsEnabled(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskIsListable(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskCanEditName(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskCanEditOwner(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskIsSimpleEditForm(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskCanRunAppSameTime(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskCanRunTaskSameTime(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskCanRunFromUI(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskCanDeleteFromUI(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskCanEditFromUI(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetOwner(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetStartYear(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetStartMonth(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetStartDay(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetRunHour(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetRunMin(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetRepeatHour(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetLastWorkHour(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetID(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetBackend(int *pVal, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetName(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetAppArgs(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetAppName(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetEditForm(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetEditDialog(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetApp(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetWeek(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetCommand(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetAction(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask);
int KORRSchedCTaskGetNextTriggerTime(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask);

#ifdef __cplusplus
}
#endif

#endif /* KORR_KORRSCHEDGETTER_H */
