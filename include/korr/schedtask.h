/*
 * Scheduled tasks.
 *
 * A task is one fixed-size record, KORR_SCHED_TASK: who owns it, what it
 * runs, when it runs and which back-end keeps it. Callers get records from
 * KORRSchedTaskAlloc (the general back-end's defaults), KORRSchedTaskLoad or
 * a back-end's list, change them through the accessors (korrschedsetter.h,
 * korrschedgetter.h), store them with KORRSchedTaskSave and release them
 * with KORRSchedTaskFree (one record) or KORRSchedTaskListFree (a list
 * linked through `next`). A record is new while its id is -1; saving a new
 * record creates it and gives it an id, saving any other rewrites the stored
 * task. The record in memory is never tied to the stored copy.
 *
 * Back-ends (KORR_SCHED_BACKEND) keep the tasks: the general back-end (-2,
 * "korrschedule") in "/usr/korr/etc/scheduled_tasks" with its working copy
 * "/tmp/scheduled_tasks" and one "/etc/crontab" line per enabled task, the
 * power back-end (-3, "korrautopower") in the power schedule file. The
 * process-wide registry is filled on first use. Edits run the plug-ins of
 * the "task_scheduler" module (event "task_edit") before and after.
 *
 * Functions return 0 (or a count) on success and -1 after recording an SDK
 * error code (korr/error.h); 0x0D00 marks a bad argument.
 */
#ifndef KORR_SCHEDTASK_H
#define KORR_SCHEDTASK_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "korr/szhash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Back-end ids. */
#define KORR_SCHED_BACKEND_GENERAL (-2)
#define KORR_SCHED_BACKEND_POWER (-3)

/* state */
#define KORR_SCHED_STATE_DISABLED 0
#define KORR_SCHED_STATE_ENABLED 1
#define KORR_SCHED_STATE_NOT_EXISTED 2

/* type */
#define KORR_SCHED_TYPE_ONCE 0
#define KORR_SCHED_TYPE_DAILY 1
#define KORR_SCHED_TYPE_WEEKLY 2
#define KORR_SCHED_TYPE_MONTHLY 3
#define KORR_SCHED_TYPE_YEARLY 4

/* Plug-in actions. */
#define KORR_SCHED_PLUGIN_PRE 4
#define KORR_SCHED_PLUGIN_POST 5

typedef struct _tag_korr_sched_task_ {
  struct _tag_korr_sched_task_ *next; /* next record of a list; NULL ends it */
  int32_t backend;                    /* -2 general, -3 power */
  int32_t id;                         /* -1: not yet stored */
  uint32_t owner;                     /* uid the command runs as */
  char name[4096];
  char nextTriggerTime[1024]; /* "YYYY-MM-DD hh:mm" or "N/A" */
  int32_t state;              /* 0 disabled, 1 enabled, 2 not existed */
  int32_t type;               /* 0 once .. 4 yearly */
  char week[8];               /* Sunday first; "0" = off */
  uint32_t startYear;
  uint32_t startMonth;
  uint32_t startDay;
  uint32_t runHour;
  uint32_t runMin;
  uint32_t repeatHour;
  uint32_t lastWorkHour;
  char editDialog[1024];
  char editForm[1024];
  int32_t simpleEditForm;
  int32_t listable;
  int32_t canEditName;
  int32_t canEditOwner;
  int32_t canRunAppSameTime;
  int32_t canRunTaskSameTime;
  int32_t canRunFromUI;
  int32_t canDeleteFromUI;
  int32_t canEditFromUI;
  char app[1024];
  char appName[1024];
  char appArgs[8192];
  char action[1024];
  char cmd[16384];
} KORR_SCHED_TASK;

/* One back-end's operations. */
typedef struct {
  int32_t id;
  const char *name;
  int (*sync)(void);
  int (*create)(KORR_SCHED_TASK *pTask);
  int (*edit)(KORR_SCHED_TASK *pTask);
  int (*remove)(int id);
  int (*get_default)(KORR_SCHED_TASK *pTask);
  int (*owns_id)(int id); /* NULL: any id may belong to the back-end */
  int (*get_by_id)(int id, KORR_SCHED_TASK *pTask);
  int (*run)(KORR_SCHED_TASK *pTask, int *pStatusCode, char *szComment, size_t cbComment);
  int (*list)(KORR_SCHED_TASK **ppTaskList, int (*filter)(KORR_SCHED_TASK *));
} KORR_SCHED_BACKEND;

#define KORR_SCHED_BACKEND_MAX 16

/* Run status codes of the run slots. */
#define KORR_SCHED_RUN_OK 3
#define KORR_SCHED_RUN_NOT_RUN 4
#define KORR_SCHED_RUN_STOPPED 5
#define KORR_SCHED_RUN_KILLED 6
#define KORR_SCHED_RUN_FAILED 7

struct _tag_klib_plugin_; /* KLIBPLUGIN, korr/plugin.h */

typedef struct {
  struct _tag_klib_plugin_ *pPlugin;
  int32_t result; /* passed as "RESULT" */
  KORR_SCHED_TASK *pOld;
  KORR_SCHED_TASK *pNew;
} KORR_SCHED_PLUGIN_ARG;

/* A {value, name} row of an enumeration table, ended by {-1, NULL}. */
typedef struct {
  int32_t value;
  const char *name;
} KORR_SCHED_ENUM;

extern const KORR_SCHED_ENUM gKorrSchedStateEnum[];
extern const KORR_SCHED_ENUM gKorrSchedTypeEnum[];

/* A date: year (four digits), month 1..12, day 1..31, weekday 0 (Sunday)
 * to 6, hour, min. */
typedef struct {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t weekday;
  int32_t hour;
  int32_t min;
} KORR_SCHED_DATE;

/* ---- records and the core ------------------------------------------------ */

int KORRSchedTaskFree(KORR_SCHED_TASK *pTask);
KORR_SCHED_TASK *KORRSchedTaskAlloc(void);
int KORRSchedTaskSave(KORR_SCHED_TASK *pTask);
void KORRSchedTaskListFree(KORR_SCHED_TASK **ppTaskList);

int KORRSchedBackendInit(void);
int KORRSchedTaskLoad(int id, KORR_SCHED_TASK *pTask);
int KORRSchedTaskGetById(int id, KORR_SCHED_TASK *pTask);
int KORRSchedTaskGetDefault(KORR_SCHED_TASK *pTask);
int KORRSchedTaskCreate(KORR_SCHED_TASK *pTask);
int KORRSchedTaskEdit(KORR_SCHED_TASK *pTask);

int KORRSchedTaskPluginArgInit(KORR_SCHED_PLUGIN_ARG *pArg, const char *szEvent,
                               KORR_SCHED_TASK *pOld, KORR_SCHED_TASK *pNew);
int KORRSchedTaskPluginRun(int action, KORR_SCHED_PLUGIN_ARG *pArg);
int KORRSchedTaskPluginArgFree(KORR_SCHED_PLUGIN_ARG *pArg);

/* Back-end init functions, called by the registration; callers that need
 * the sync, remove, run or list slots fill an entry of their own. */
int korrschedule_init(const char *szName, KORR_SCHED_BACKEND *pBackend);
int korrautopower_init(const char *szName, KORR_SCHED_BACKEND *pBackend);

/* ---- parameter table, hash conversion, sort ------------------------------- */

const char *KORRSchedEnumNameGet(const KORR_SCHED_ENUM *enum_list, int value);
int KORRSchedEnumValueGet(const KORR_SCHED_ENUM *enum_list, const char *szName);
int KORRSchedTaskToHash(KLIBSZHASH **ppHash, const KORR_SCHED_TASK *pTask);
int KORRSchedTaskFromHash(KORR_SCHED_TASK *pTask, const KLIBSZHASH *pHash);
/* order 1: ascending; anything else: descending. */
int KORRSchedTaskListSort(KORR_SCHED_TASK **ppTaskList, const char *szKey, int order);

/* ---- trigger times and dates ---------------------------------------------- */

int KORRSchedNextTriggerTimeGet(KORR_SCHED_TASK *pTask);
/* 1 date found, 0 the task will not run again, -1 failed. */
int KORRSchedTriggerDateGet(KORR_SCHED_TASK *pTask, time_t now, KORR_SCHED_DATE *pDate);
int KORRSchedDateNormalize(KORR_SCHED_DATE *pDate);
int KORRSchedTimeToDate(time_t t, KORR_SCHED_DATE *pDate);
int KORRSchedDateCompare(const KORR_SCHED_DATE *pDate1, const KORR_SCHED_DATE *pDate2);
int KORRSchedDateParse(const char *szDate, KORR_SCHED_DATE *pDate);
int KORRSchedTimeParse(const char *szTime, KORR_SCHED_DATE *pDate);
/* Static buffers, overwritten by the next call. */
const char *KORRSchedWeekNamesGet(const char *szWeek, const char **names, unsigned count);
const char *KORRSchedWeekFromNames(const char *szList, const char **names, int count);
void KORRSchedRandomSeed(void);

#ifdef __cplusplus
}
#endif

#endif /* KORR_SCHEDTASK_H */
