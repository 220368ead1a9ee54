// Windows domain calls of the platform's SDK beyond ours (the appliance
// supplies the real ones).
//
// - The domain's authentication account is the one the SDK's
//   KORRWinSetWbinfoAuthUser hands to "/usr/bin/net setauthuser";
//   KORRWinGetWbinfoAuthUser asks "/usr/bin/net getauthuser" for it. The
//   tool answers one line "USER%PASSWORD" (USER may be "DOMAIN\USER"); a
//   line without '%' or no output means no account is stored.
// - The manage mode is "allow trusted domains" of the [global] section of
//   smb.conf: "no" is the organisational-unit mode, "yes" (Samba's default
//   when the key is missing) the trusted-domain mode.
// - The domain or workgroup state of the system is "domainjoined" ("yes",
//   "no") of "/etc/korrinfo.conf".
// - The workgroup name is "workgroup" of the [global] section of smb.conf.
//
// Each function logs its call (never a password) and fails the way the
// real one can when its failure marker is set (platform/call_log.h), with
// the name of the function as the marker's name.
#ifndef KORR_PLATFORM_DOMAIN_H
#define KORR_PLATFORM_DOMAIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* The authentication account: its domain ("" without one), user name and
 * password, each cut to its buffer. 0 ("" everywhere when none is stored),
 * -1 when the tool cannot be run or fails (0x0900), 0x0D00 for a NULL buffer
 * or a size below 1. */
int KORRWinGetWbinfoAuthUser(char *szDomain, int cbDomain, char *szUser, int cbUser, char *szPasswd,
                             int cbPasswd);
/* 1 in trusted-domain mode, 0 in organisational-unit mode, -1 when smb.conf
 * cannot be read. */
int KORRWinIsEnableTrustDomain(void);
/* Trusted-domain mode on (1) or off (0). 0, or -1 (0x0D00 for another value). */
int KORRWinSetTrustDomain(int enable);
/* Saves the system's state: 1 a domain member, 0 a workgroup. 0, or -1
 * (0x0D00 for another value). */
int KORRSetDomainConfig(int joinType);
/* Sets the workgroup name. -1 with 0x0D00 for an empty name, one holding a
 * byte below 0x20 or 0x7F, or one of ; = " > < * + : \ | ? , [ ] / */
int KORRWorkgroupSet(const char *szWorkgroup);

#ifdef __cplusplus
}
#endif

#endif  // KORR_PLATFORM_DOMAIN_H
