// Update routines for the keys of the system info file "/etc/korrinfo.conf":
// keys newer builds expect, keys with a new meaning or name, and values older
// builds left behind. Table routines return 0, or a negative value on failure.
#ifndef UPDATER_UPDATE_INFO_H
#define UPDATER_UPDATE_INFO_H

extern "C" {

int MigrateCheckInfoMaxLanPort(void);
int UpdateInfoWarningPercent(void);
int UpdateServicePortConflict(void);
int UpdateInfoSmtpMailEnabled(void);
int UpdateInfoEnableSmb2(void);
int UpdatePkgTrustLevel(void);
int UpdateInfoStrongPassword(void);
int UpdateInfoAutoBlock(void);
int UpdateSftpPort(void);
int UpdateInfoFtpUtf8(void);

// Resets one service port that holds 412 to its default and tells the
// administrators; the result is not examined by its caller.
int UpdatePortConflictReset(const char *szDisplayName, const char *szKey, const char *szDefault);

}  // extern "C"

#endif  // UPDATER_UPDATE_INFO_H
