// Update routines for application data, system jobs, storage settings and
// notification credentials.
//
// Each table routine takes no arguments and returns 0 on success and -1 on
// failure; a failed write, rename or mode change is always reported. Files
// are rewritten through a temporary beside them and a rename, so each one is
// either the old or the new whole file. A routine may run twice (the upgrade
// runs it, then the boot phase of the new system): a second run leaves the
// first run's result as it is.
#ifndef UPDATER_UPDATE_APPS_STORAGE_JOBS_H
#define UPDATER_UPDATE_APPS_STORAGE_JOBS_H

#ifdef __cplusplus
extern "C" {
#endif

// Packages, applications and jobs.
int MigrateTruncateDpkgStatus(void);
int UpdateUnlinkManUtil(void);
int UpdateCrondConf(void);
int UpdateMailConfBackup(void);
int UpdatePgsqlUpgrade(void);
int UpdateIndexFolderConf(void);
int UpdateUpgradeFetchCron(void);
int UpdateNoOp(void);
int UpdateCupsConf(void);
int UpdateBackupAppsConf(void);

// iSCSI, LUN backup and SMART logs.
int UpdateIscsiTargetChap(void);
int UpdateLunBkpTaskConf(void);
int UpdateSmartLogs(void);
int UpdateSmartLogRekey(const char *szLogPath);
int UpdateIscsiFamilyLunConf(void);

// System jobs moved out of the crontab.
int UpdateSmartTaskToScheduler(void);
int UpdatePoweroffSchedule(void);
int UpdateAutoUpdateSchedule(void);
int UpdateAutoDownloadRemove(void);

// Notification credentials.
int EventPassEncrypt(const char *szText, char *szOut, int cbOut);
int UpdateEventPassCrypted(void);
int UpdateEventPassEncrypt(void);
int UpdateSmsPassEncrypt(void);
int UpdateSmtpConfMode(void);

#ifdef __cplusplus
}

#include <functional>
#include <string_view>

namespace korr::updater {

// Drops the lines of a file (each with its newline) for which drop answers
// true, by copy and rename; a missing file has none. The number dropped, or
// -1 with the file as it was.
int DropLinesOf(const char *path, const std::function<bool(std::string_view)> &drop);

}  // namespace korr::updater
#endif

#endif  // UPDATER_UPDATE_APPS_STORAGE_JOBS_H
