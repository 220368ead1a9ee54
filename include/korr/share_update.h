/*
 * Changing an existing share.
 *
 * KORRShareUpdate is the one writer of an existing share: it validates the
 * record, runs the "share_set" plug-ins before (waited for) and after
 * (detached), stores the record and regenerates smb.conf under one
 * exclusive hold of lock_smb, and then brings the share right map, the
 * share-to-share sync and the file index up to date. A share is never moved,
 * renamed, encrypted or decrypted here. An update with a record equal to
 * the stored one does nothing at all. The SDK error code the caller sees is
 * the one of the store, not one left by follow-ups or plug-ins.
 */
#ifndef KORR_SHARE_UPDATE_H
#define KORR_SHARE_UPDATE_H

#include "korr/plugin.h"
#include "korr/share.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_K2K_RM_WATCHED "/usr/korr/bin/k2k_rmWatchedShare"
#define KORR_K2K_ADD_WATCHED "/usr/korr/bin/k2k_addWatchedShare"
#define KORR_K2K_SYNC_REALTIME "/usr/korr/bin/k2k_syncShareRealtimeTask"

int KORRShareUpdate(KORRSHARE *pShare);
int KORRShareValidate(KORRSHARE *pShare);
int KORRShareSetPluginInit(KLIBPLUGIN **ppPlugin);
/* action: KLIBPLUGIN_ACTION_PRE or KLIBPLUGIN_ACTION_POST. */
int KORRShareSetPluginRun(int action, KLIBPLUGIN *pPlugin, KORRSHARE *pOld, KORRSHARE *pNew,
                          int result);
void KORRShareUpdateFollowUp(KORRSHARE *pOld, KORRSHARE *pNew);
int KORRK2KWatchedShareUpdate(KORRSHARE *pOld, KORRSHARE *pNew);

int KORRRecycleStatusSet(const char *szShare, int on);
int KORRRecycleAdminOnlyStatusSet(const char *szShare, int on);
int KORRRecycleHomeShareStatusSet(int on);

/* Can the share be an ACL share: 1 / 0. */
int KORRShareIsACLShareByPath(const char *szName, const char *szPath);
int KORRShareIsACLShare(const char *szShare);
int KORRShareIsACLShareByCwd(const char *szPath);

#ifdef __cplusplus
}
#endif

#endif /* KORR_SHARE_UPDATE_H */
