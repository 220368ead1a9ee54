// Update routines for the local account files "/etc/passwd", "/etc/shadow"
// and "/etc/group" and a few per-user files: the database packages' system
// users, shells and home folders, a group member, the root password. The
// files are edited line by line through the SDK's copy-and-rename step, so a
// failure leaves each of them old or new and whole. Table routines return 0,
// or a negative value on failure.
#ifndef UPDATER_UPDATE_ACCOUNT_H
#define UPDATER_UPDATE_ACCOUNT_H

extern "C" {

int UpdatePostgresUser(void);
int UpdateMysqlUser(void);
int UpdateShadowRoot(void);
int UpdateProfileReset(void);
int UpdatePasswdRsync(void);
int UpdateGroupSmmsp(void);
int UpdateRootHomeMode(void);
int UpdateGuestShell(void);

// Writes the account script "/tmp/.@DDUSERGROUP.sh" (created anew, 0700, no
// link followed) that adds or repairs the passwd, shadow and group lines of
// one account; the caller runs it with "/bin/sh" and deletes it. 0, or -1.
int UpdateUserScriptWrite(const char *szName, unsigned uid, unsigned gid, const char *szHome,
                          const char *szShell);

// Index of the first c at or after start in text; -1 when none or when start
// is negative or past the end.
int UpdateCharFind(const char *szText, char c, int start);

}  // extern "C"

// Writes the account script into a private temporary file, runs it and
// deletes it: the script's exit status (0 when the account is in place), -1
// when it could not be run, -2 when it could not be written.
int UpdateUserScriptRun(const char *name, unsigned uid, unsigned gid, const char *home,
                        const char *shell);

#endif  // UPDATER_UPDATE_ACCOUNT_H
