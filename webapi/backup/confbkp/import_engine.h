// The import engine: writes a configuration backup back into the unit.
//
// KORRConfBkpImportV3 restores a store backup (formats 3 and 4) and is run by
// the outside configuration tool; KORRConfBkpImportV1V2 restores a version-1
// settings file (with the version-2 user database) and
// KORRConfBkpImportDomainLdap the domain or directory settings of a store
// backup, both in the restore worker. Around the services' own routines a
// run sets the operating user, checks the restored ports against the ports
// in use (store backups), stops the network services and pauses the
// application services (unless fast), restores the services in a fixed
// order, starts the services again once they were stopped, whatever failed
// in between, and keeps the progress record (RestoreStatus) of the task.
// A failing service is recorded and the run goes on; its result is then -1.
//
// The checks below answer the restore's questions before it runs: the
// account conflict lists, whether the restore would change the asking
// user's account, and the user and group capacity (0 fits, 1 users, 2
// groups, -1 failure). Each opens the backup folder itself and closes it
// before returning; the conflict maps belong to the caller.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_IMPORT_ENGINE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_IMPORT_ENGINE_H

#include "confbkp/confbkp.h"
#include "confbkp/restore_status.h"
#include "korr/szhash.h"
#include "korr/szlist.h"

// A service's routine that appends the ports its restored settings would
// open to the port list (ConfbkpPortSet).
typedef int (*ConfbkpPortGetFunc)(_tag_korr_confbkp *pConfBkp, ConfbkpPort **ppPortHead);

// A row of grgConfbkpPortRoutine, the services whose restored ports are
// checked, in check order; the table ends with an all-zero row.
struct ConfbkpPortRoutine {
  const char *szService;   // service id
  const char *szFuncName;  // the routine's name, for the failure line
  ConfbkpPortGetFunc func;
};

extern const ConfbkpPortRoutine grgConfbkpPortRoutine[];

// Network services the restore stops and starts, and why the application
// services are paused.
constexpr unsigned int kConfBkpNetServiceMask = 0x7C7ED7FD;
constexpr const char *kConfBkpPauseReason = "korrbackup-import-conf";

namespace KORR::Backup {

__attribute__((visibility("default"))) int KORRConfBkpImportV3(
    const char *tmpBkpPath, KLIBSZLIST *pServiceList, KLIBSZLIST *pShareList, int overwrite,
    const char *szOpUserName, int fast, const char *szTaskId);
__attribute__((visibility("default"))) int KORRConfBkpImportV1V2(
    const char *tmpBkpPath, bool blRestoreUser, KLIBSZLIST *pShareList, bool blRestoreShare,
    int overwrite, const char *szOpUserName, int fast, const char *szTaskId);
__attribute__((visibility("default"))) int KORRConfBkpImportDomainLdap(const char *tmpBkpPath,
                                                                       KLIBSZLIST *pServiceList,
                                                                       const char *szTaskId);

}  // namespace KORR::Backup

// The runs over given routine tables (the entry points pass the module's
// tables: grgConfbkpRoutine, grgConfbkpPortRoutine, grgSysRoutine).
int ConfBkpImportV3Run(const char *tmpBkpPath, KLIBSZLIST *pServiceList, KLIBSZLIST *pShareList,
                       int overwrite, const char *szOpUserName, int fast, const char *szTaskId,
                       const ConfbkpRoutine *pRoutines, const ConfbkpPortRoutine *pPortRoutines);
int ConfBkpImportV1V2Run(const char *tmpBkpPath, bool blRestoreUser, KLIBSZLIST *pShareList,
                         bool blRestoreShare, int overwrite, const char *szOpUserName, int fast,
                         const char *szTaskId, const SysbkpRoutine *pSysRoutines);

// Steps of a run.
int ConfBkpOpUserSet(_tag_korr_confbkp *pConfBkp, const char *szName);
int ConfBkpSystemServiceStop(void);
void ConfBkpSystemServiceStart(void);
// 0 no conflict, 1 conflict (error 3 recorded, the ports in the
// administrator log), -1 failure.
int CheckIsPortConflict(_tag_korr_confbkp *pConfBkp, KORR::Backup::RestoreStatus *pStatus,
                        const ConfbkpPortRoutine *pPortRoutines);
// Runs the import routine of a chosen service: 0 also for a service not
// chosen; -1 for an unknown service or a failed routine (recorded).
int ConfBkpRoutineImport(_tag_korr_confbkp *pConfBkp, const char *szService,
                         KORR::Backup::RestoreStatus *pStatus, const ConfbkpRoutine *pRoutines);

// ---- checks before a restore -------------------------------------------------

int KORRConfBkpUGConflictListV3(const char *szPath, KLIBSZLIST *pServiceList, int overwrite,
                                KLIBSZHASH **ppUserHash, KLIBSZHASH **ppGroupHash);
int KORRConfBkpUGConflictListV2(const char *szPath, int overwrite, KLIBSZHASH **ppUserHash,
                                KLIBSZHASH **ppGroupHash);
int KORRConfBkpNeedChangeAccountV3(const char *szPath, KLIBSZLIST *pServiceList, int overwrite,
                                   const char *szUser);
int KORRConfBkpNeedChangeAccountV2(const char *szPath, int overwrite, const char *szUser);
int KORRConfBkpUGLimitCheckV1(const char *szPath);
int KORRConfBkpUGLimitCheckV2(const char *szPath);
int KORRConfBkpUGLimitCheckV3V4(const char *szPath, KLIBSZLIST *pServiceList);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_IMPORT_ENGINE_H
