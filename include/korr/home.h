/*
 * The user home service.
 *
 * Homes are switched on separately for local, domain and LDAP users (keys
 * "userHomeEnable", "enableduserhome" and "enableluserhome" of
 * /etc/korrinfo.conf) and reached through the links "/var/services/homes" and
 * "/var/services/dirhomes"; a switched-off service points its link at
 * "/volume1/@fake_home_link". A user's home folder is made on first use, with
 * its owner, mode and ACL, never through a link planted in its place.
 */
#ifndef KORR_HOME_H
#define KORR_HOME_H

#include <sys/types.h>

#include "korr/plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_HOMES_LINK "/var/services/homes"
#define KORR_DIRHOMES_LINK "/var/services/dirhomes"
#define KORR_FAKE_HOME_LINK "/volume1/@fake_home_link"

/* Plug-in actions of KORRHomePluginRun. */
#define SDK_PLUGIN_PRE KLIBPLUGIN_ACTION_PRE
#define SDK_PLUGIN_POST KLIBPLUGIN_ACTION_POST

int KORRUserHomeIsEnabled(int authType, const uid_t *pUid);
int KORRRemoteHomeCheck(int authType, char *szShareName, int cbShareName);
int KORRHomeDisablePure(int authType);
int KORRHomePluginRun(int action, KLIBPLUGIN *pPlugin, int enable, int authType, int result);
int KORRServiceHomePathGet(const char *szFullName, char *szHomePath, int cbHomePath);
int KORRHomePathGet(const char *szFullName, char *szHomePath, int cbHomePath);
int KORRServiceHomePrepare(const char *szFullName);
int KORRHomePathCorrect(const char *szCorrectPath);
int KORRHomeAclSet(const char *szHomePath, uid_t uid);
int KORRHomeWwwPrepare(const char *szHomePath, uid_t uid, gid_t gid);
int KORRHomeSmbConfTouch(int flag);
int KORRFSIsoRemoteUnmountHomeMp(int userTypes, int fsTypeMask);

#ifdef __cplusplus
}
#endif

#endif /* KORR_HOME_H */
