/*
 * System services: descriptors, init jobs and the service lifecycle.
 *
 * A service is described by a JSON descriptor named "<service>.cfg" in three
 * layers: the default shipped with the system (layer 0, must pass the
 * schema), persistent changes of this system (layer 1, the run key and edited
 * key groups) and run-time state under /run (layer 2, the pause flag and the
 * pause reasons). The merged view is layer 0 with the top-level keys of layer
 * 1 and then layer 2 laid over it, one level deep. Descriptors are written
 * whole, through a temporary file renamed over the target (mode 0644).
 *
 * Service and init-job names become file names and arguments of the init
 * control tool: only [A-Za-z0-9._-] is accepted, and not "." or "..".
 *
 * A service runs as a list of upstart jobs driven through "/sbin/initctl" (or
 * through hook programs that replace them). Its run key (1 on, 2 off, 3
 * paused) and the status check give its status: 1 running, 2 disabled, 4
 * enabled but not running, 8 paused. Start brings up the services it
 * requires first; stop takes down the services that require it first.
 * Nothing here takes a lock: callers serialise service changes themselves.
 *
 * Functions return 0 (or a count or flag) on success and -1 after recording
 * the reason (korr/error.h). Functions that fill a KLIBSZLIST take the
 * address of an allocated list and append to it. json-c objects handed out
 * are owned by the caller (json_object_put).
 */
#ifndef KORR_SERVICE_H
#define KORR_SERVICE_H

#include <json-c/json_object.h>
#include <json-c/printbuf.h>

#include "korr/szhash.h"
#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptor layers. */
#define KLIB_SERVICECFG_LAYER_DEFAULT 0
#define KLIB_SERVICECFG_LAYER_OVERRIDE 1
#define KLIB_SERVICECFG_LAYER_RUNTIME 2

#define KLIB_SERVICECFG_DEFAULT_DIR "/usr/korr/etc/korrservice.d"
#define KLIB_SERVICECFG_OVERRIDE_DIR "/usr/korr/etc/korrservice.override"
#define KLIB_SERVICECFG_RUNTIME_DIR "/run/korrservice/service"
#define KLIB_SERVICECFG_ERROR_DIR "/usr/korr/etc/korrservice.d/error"
#define KLIB_SERVICECFG_GLOBAL_FILE "/usr/korr/etc/korrservice.d/global.setting"

/* Key groups (also the resource types 1, 2 and 128). */
#define KLIB_SERVICECFG_VOLUME 1
#define KLIB_SERVICECFG_SHARE 2
#define KLIB_SERVICECFG_UPSTART 4
#define KLIB_SERVICECFG_SYSV 8
#define KLIB_SERVICECFG_REQUIRED 16
#define KLIB_SERVICECFG_CONFLICT 32
#define KLIB_SERVICECFG_FIREWALL 64
#define KLIB_SERVICECFG_CUSTOM 128
#define KLIB_SERVICECFG_REQUEST 256

/* Run keys. */
#define KLIB_SERVICE_RUNKEY_ON 1
#define KLIB_SERVICE_RUNKEY_OFF 2
#define KLIB_SERVICE_RUNKEY_PAUSE 3

/* Status codes. */
#define KLIB_SERVICE_STATUS_RUNNING 1
#define KLIB_SERVICE_STATUS_DISABLED 2
#define KLIB_SERVICE_STATUS_ERROR 4
#define KLIB_SERVICE_STATUS_PAUSED 8

/* Actions. */
#define KLIB_SERVICE_ACTION_START 0
#define KLIB_SERVICE_ACTION_STOP 1
#define KLIB_SERVICE_ACTION_RESTART 2
#define KLIB_SERVICE_ACTION_RELOAD 3
#define KLIB_SERVICE_ACTION_PAUSE 4

/* Classification mask of KLIBServiceListByType. */
#define KLIB_SERVICE_TYPE_IP_SENSITIVE 0x1
#define KLIB_SERVICE_TYPE_MTU_SENSITIVE 0x2
#define KLIB_SERVICE_TYPE_HOSTNAME_SENSITIVE 0x4
#define KLIB_SERVICE_TYPE_FILE_PROTOCOL 0x8
#define KLIB_SERVICE_TYPE_APPLICATION 0x10

/* One row of the default descriptor schema; the table ends with a NULL key. */
typedef struct {
  const char *szKey;
  const char *szParent; /* NULL: a top-level key */
  json_type type;
  int blOptional;
} KLIB_SERVICECFG_KEY_ROW;

extern const KLIB_SERVICECFG_KEY_ROW KLIB_SERVICECFG_KEY[];

/* ---- descriptors ---------------------------------------------------------- */

int KLIBServicecfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath);
json_object *KLIBServicecfgTypeObjectGet(const char *szServ, int layer);
json_object *KLIBServicecfgRootObjectGet(const char *szServ);
int KLIBServicecfgObjectWrite(const char *szPath, json_object *pObj);
int KLIBServicecfgRootObjectSet(const char *szServ, json_object *pObj, int layer);
int KLIBServicecfgValidate(const char *szPath, struct printbuf *pMsg);
int KLIBServicecfgEnum(KLIBSZLIST **ppList);
int KLIBServiceEnum(KLIBSZLIST **ppList);
int KLIBServicecfgInfoGet(const char *szServ, int key, KLIBSZLIST **ppList);
int KLIBServicecfgInfoSet(const char *szServ, int key, KLIBSZLIST *pList);
int KLIBServicecfgInfoFind(const char *szServ, const char *szItem, int key);
int KLIBServicecfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
int KLIBServicecfgStringValueSet(const char *szServ, const char *szKey, const char *szValue,
                                 int layer);
int KLIBServicecfgRunKeyGet(const char *szServ, int *pRunKey);
int KLIBServicecfgRunKeySet(const char *szServ, int runKey);
int KLIBServiceIsContainCustomReason(const char *szServ);
int KLIBServicecfgActionHookGet(const char *szServ, int action, char *szBuf, int cbBuf);
int KLIBServicecfgStatusHookGet(const char *szServ, char *szBuf, int cbBuf);
int KLIBServicecfgGlobalConfGet(const char *szKey, const char *szParent, KLIBSZLIST **ppList);
int KLIBServiceIsApp(const char *szService);
int KLIBServiceIsFileProtocol(const char *szService);
int KLIBServiceIsHostnameSensitive(const char *szService);
int KLIBServiceIsIpSensitive(const char *szService);
int KLIBServiceIsMtuSensitive(const char *szService);
int KLIBServiceListByType(int typeMask, KLIBSZLIST **ppList);

/* ---- init jobs, hooks and system events ---------------------------------- */

/* Job kinds. */
#define KLIB_SERVICE_JOB_UPSTART 0
#define KLIB_SERVICE_JOB_SYSV 1

#define KLIB_SERVICE_INITCTL "/sbin/initctl"
#define KLIB_SERVICE_SYSV_DIR "/usr/korr/etc/rc.sysv"
#define KLIB_SERVICE_OVERRIDE_FORMAT "/etc/init/%s.override"

/* Job goals and states as the control tool reports them. */
#define KLIB_SERVICE_GOAL_START 0
#define KLIB_SERVICE_GOAL_STOP 1
#define KLIB_SERVICE_STATE_WAITING 0
#define KLIB_SERVICE_STATE_RUNNING 5

int KLIBServicectlStatus(const char *szJob, int *pGoal, int *pState);
int KLIBServicectlJobStart(const char *szJob);
int KLIBServicectlJobStop(const char *szJob);
int KLIBServicectlJobReload(const char *szJob);
int KLIBServicectlJobEnable(const char *szJob);
int KLIBServicectlJobDisable(const char *szJob);
int KLIBServicectlIsJobEnabled(const char *szJob);
int KLIBServicectlIsJobRunning(const char *szJob, int kind);
int KLIBServicectlStart(const char *szJob, int kind);
int KLIBServicectlStop(const char *szJob, int kind);
int KLIBServicectlRestart(const char *szJob, int kind);
int KLIBServicectlReload(const char *szJob, int kind);
int InitJobStart(KLIBSZLIST *pJobs, int stopOnError);
int InitJobStop(KLIBSZLIST *pJobs, int stopOnError);
int InitJobRestart(KLIBSZLIST *pJobs, int stopOnError);
int InitJobReload(KLIBSZLIST *pJobs, int stopOnError);
int InitJobHookExec(const char *szHook, int action);
int InitJobOverrideSet(const char *szServ, int disable);
int KLIBServiceInitJobReferenceCount(const char *szJob, int key);
int KLIBServiceIsBrandNewStartStopJob(KLIBSZLIST *pJobs, KLIBSZLIST **ppBrandNew);
int KLIBServiceInitJobAction(const char *szServ, int action);
int KORRSysEventEmit(const char *szEvent, KLIBSZHASH *pEnv, int wait);

/* ---- lifecycle ------------------------------------------------------------ */

int KLIBServiceStatusGet(const char *szService, unsigned *pStatus);
int KLIBServiceStatusCheck(const char *szServ);
int KLIBServiceIsRunning(const char *szService);
int KLIBServiceIsEnabled(const char *szService);
int KLIBServiceStatusSelect(KLIBSZLIST *pList, int mask, KLIBSZLIST **ppOut);
/* 0 started (or running already); -2 paused instead; -1 failure. */
int KLIBServiceStart(const char *szServ, int force);
/* 0 stopped (or disabled already); -2 refused, services requiring it run. */
int KLIBServiceStop(const char *szServ, int force);
int KLIBServiceRestart(const char *szServ);
int KLIBServiceReload(const char *szServ);
int KLIBServicePause(const char *szServ);
int KLIBServiceResume(const char *szServ);
int KLIBServicePauseByReason(const char *szServ, const char *szReason);
int KLIBServiceResumeByReason(const char *szServ, const char *szReason);
int KLIBServiceTypeReload(int typeMask);
int KLIBServiceTraversal(const char *szServ, KLIBSZLIST **ppList);
int KLIBServiceReverseTraversal(const char *szServ, KLIBSZLIST **ppList);
int KLIBServiceListConflictGet(KLIBSZLIST *pServices, KLIBSZLIST **ppConflicts);
int KLIBServiceConflictServGet(const char *szServ, KLIBSZLIST **ppList);
int KLIBServiceResourceTraversal(const char *szServ, int flags, KLIBSZLIST **ppNotReady);
int KLIBServiceResourceCheck(int type, const char *szName);

#ifdef __cplusplus
}
#endif

#endif /* KORR_SERVICE_H */
