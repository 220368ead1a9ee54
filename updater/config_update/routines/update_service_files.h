// Update routines of service, package and system files: one fixed edit of
// one service's files each. They return 0, or -1 when a step failed, and can
// run again without changing the first run's result.
#ifndef UPDATER_UPDATE_SERVICE_FILES_H
#define UPDATER_UPDATE_SERVICE_FILES_H

extern "C" {

int MigrateSataDeepSleep(void);
int UpdateApacheAltPortConf(void);
int UpdatePkgRcScripts(void);
int UpdateDomainDns(void);
int UpdateTftpServiceConf(void);
int UpdateOpenVPNClientPlugin(void);
int UpdateNfsV4Enable(void);
int UpdateUserSitesDir(void);
int UpdateProfileLocale(void);
int UpdateVersionBkpServerPort(void);
int UpdateDhcpBuiltIn(void);
int UpdatePhpOpenBasedirFix(void);
int UpdateSshPort(void);
int UpdateHaStateFiles(void);
}

#endif  // UPDATER_UPDATE_SERVICE_FILES_H
