/*
 * Setters of a scheduled task record (korr/schedtask.h).
 *
 * Setters take the record first. Each returns 0, or -1 with 0x0D00 (and a
 * logged argument check) when a pointer is NULL, leaving the record as it
 * was. Flag setters store 1 for the value 1 and 0 for anything else; text
 * setters cut the text to the field's size less one byte.
 */
#ifndef KORR_KORRSCHEDSETTER_H
#define KORR_KORRSCHEDSETTER_H

#include "korr/schedtask.h"

#ifdef __cplusplus
extern "C" {
#endif

int KORRSchedCTaskSetOnce(KORR_SCHED_TASK *pTask);
int KORRSchedCTaskSetDaily(KORR_SCHED_TASK *pTask);
int KORRSchedCTaskSetWeekly(KORR_SCHED_TASK *pTask);
int KORRSchedCTaskSetMonthly(KORR_SCHED_TASK *pTask);
int KORRSchedCTaskSetYearly(KORR_SCHED_TASK *pTask);
int KORRSchedCTaskSetEnabled(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetListable(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetCanEditName(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetCanEditOwner(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetSimpleEditForm(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetCanRunAppSameTime(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetCanRunTaskSameTime(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetCanRunFromUI(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetCanDeleteFromUI(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetCanEditFromUI(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetOwner(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetStartYear(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetStartMonth(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetStartDay(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetRunHour(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetRunMin(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetRepeatHour(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetLastWorkHour(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetID(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetBackend(KORR_SCHED_TASK *pTask, int value);
int KORRSchedCTaskSetEditDialog(KORR_SCHED_TASK *pTask, const char *szVal);
int KORRSchedCTaskSetEditForm(KORR_SCHED_TASK *pTask, const char *szVal);
int KORRSchedCTaskSetName(KORR_SCHED_TASK *pTask, const char *szVal);
int KORRSchedCTaskSetAppArgs(KORR_SCHED_TASK *pTask, const char *szVal);
int KORRSchedCTaskSetAppName(KORR_SCHED_TASK *pTask, const char *szVal);
int KORRSchedCTaskSetApp(KORR_SCHED_TASK *pTask, const char *szVal);
int KORRSchedCTaskSetWeek(KORR_SCHED_TASK *pTask, const char *szVal);
int KORRSchedCTaskSetCommand(KORR_SCHED_TASK *pTask, const char *szVal);
int KORRSchedCTaskSetAction(KORR_SCHED_TASK *pTask, const char *szVal);

#ifdef __cplusplus
}
#endif

#endif /* KORR_KORRSCHEDSETTER_H */
