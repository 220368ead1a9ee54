// The home service and password rule calls of the platform's SDK (the
// appliance supplies the real ones).
//
// The stand-ins work over the SDK's home service and "/etc/korrinfo.conf":
// "userHomeEnable", "enableduserhome" and "enableluserhome" switch homes for
// local, domain and LDAP users, "enable_homeshare_recyclebin" is the homes
// share's recycle bin. Turning homes on makes the "homes" share on the chosen
// volume when it does not exist. The password rules live in
// "/usr/korr/etc/strongpassword.conf" (six key="value" lines) and their
// switch in "strong_password_enable".
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_HOME_H
#define KORR_PLATFORM_HOME_H

#include <stdint.h>

#include "korr/szhash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_STRONG_PASSWORD_CONF "/usr/korr/etc/strongpassword.conf"

/* The volume a path lies on: its number first, then the volume's path. */
typedef struct {
  int32_t volNum;
  char szVolPath[128];
} KORR_VOLUME_PARSE_INFO;

/* 0 with the volume of the path ("/volumeN..."), -1 (0x2A00) when the path
 * lies on no volume. */
int VolumePathParse(const char *szPath, KORR_VOLUME_PARSE_INFO *pInfo);
/* The homes share's recycle bin: 1 on, 0 off. */
int KORRRecycleHomeShareStatusGet(void);
/* Turns homes for local users off (the SDK's home service). 0 or -1. */
int KORRHomeDisable(void);
/* Turns homes for local users on with the "homes" share on the volume
 * mounted at szVolPath (made there when missing); the second argument is not
 * read. -1 (0x2A00) when szVolPath is no mounted volume. */
int KORRUserHomeEnable(const char *szVolPath, int reserved);
/* Homes for domain or LDAP users off (0) or on (1). 0 or -1. */
int KORRUpdateDomainUserHome(int on);
int KORRUpdateLdapUserHome(int on);
/* Adds the file's key=value pairs (quotes around a value dropped) to the
 * hash; flags is not read, szSep is the separator. 0, or -1 when the file
 * cannot be read. */
int KLIBCFileGetKeys(const char *szPath, int flags, KLIBSZHASH **ppHash, const char *szSep);
/* Writes the password rules: the switch into "strong_password_enable" and
 * the six conditions into strongpassword.conf. -1 for a minimum length
 * outside 1 to 127 while it is on. */
int KLIBUserPasswordRuleSet(int apply, int excludeUsername, int minLengthEnable, int numericChar,
                            int mixedCase, int specialChar, int minLength);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_HOME_H */
