// The platform SDK's network backup switch and service registry (the
// appliance supplies the real ones): the switch of the network backup
// service, the volume each registered service keeps its data on, the share
// resources and volume maps registered for a service, and the share-to-share
// synchronisation switch and pairing.
//
// Here they keep their state in one JSON record, "/run/platform/netbkp/state"
// ({"enabled": bool, "services": {"3": {"volume": PATH}, ...}, "shares":
// ["SERVICE/NAME", ...], "volume_maps": {SERVICE: VOLUME}}),
// which tests may write before and read after a call; a missing record is
// the appliance's first state (everything off, nothing registered). Every
// function appends its arguments to "/run/platform/calls/<function>" and
// fails as noted while "/run/platform/fail/<function>" exists.
#ifndef KORR_PLATFORM_NETBKP_H
#define KORR_PLATFORM_NETBKP_H

#include <stdint.h>

#include "korr/volume.h" /* KORR_VOLUME_PATH_INFO */

#ifdef __cplusplus
extern "C" {
#endif

#define NETBKP_DISABLE 0
#define NETBKP_ENABLE 1

/* Registered service numbers. */
#define KORR_SERVICE_NETBKP 3 /* "NetBackup": the network backup (rsync) service */

#define KORR_SERVICE_VOLPATH_SIZE 52

/* A service's setting record. */
typedef struct {
  int32_t service;                           /* the service number */
  int32_t blVolumeSet;                       /* non-zero when the service has a volume */
  char szVolPath[KORR_SERVICE_VOLPATH_SIZE]; /* its volume path, "" when none */
} KORR_SERVICE_SETTING;

#define KORR_K2K_INFO "/usr/korr/etc/korrK2K.info"
#define KORR_NETBKP_STATE_FILE "/run/platform/netbkp/state"

/* 1 when the network backup service is on, 0 when off (also when the state
 * cannot be read, or on the failure marker, with 0x2A00). */
int KORRNetBkpIsEnabled(void);
/* Switches the network backup service on (NETBKP_ENABLE) or off; switching
 * on needs a volume recorded for service 3. 0, or -1 with 0x0D00 (another
 * value), 0x2000 (no volume) or 0x2A00 (state not written, failure marker). */
int KORRNetBkpEnable(int enable);

/* Fills the record of service 3 or 7. 0, or -1 with 0x0D00 (another
 * service, NULL record) or 0x2A00 (state unreadable, failure marker). */
int KORRServiceSettingGet(int service, KORR_SERVICE_SETTING *pSetting);
/* Chooses a volume for the service: the first mounted, writable internal
 * volume (by volume number), written into szVolPath. 1 when one is chosen,
 * 0 when none can be (0x2000), -1 with 0x0D00 (bad argument, the path does
 * not fit) or 0x2A00 (failure marker). */
int KORRServiceNewVolumeDecide(const KORR_SERVICE_SETTING *pSetting, char *szVolPath,
                               int cbVolPath);
/* Records szVolPath as the volume of service 3 or 7; it must be a mounted,
 * writable volume. 0, or -1 with 0x0D00 (bad argument, no such volume) or
 * 0x0B00 (the state cannot be written, failure marker). */
int KORRServiceSet(int service, const char *szVolPath);

/* Registers (unregisters) the share resource szName for szService: the
 * entry "SERVICE/NAME" of "shares". 0, or -1 with 0x0D00 (NULL or a name
 * with "/") or 0x2A00 (state not written, failure marker). Unregistering an
 * entry that is not there succeeds. */
int KLIBServiceShareRegister(const char *szService, const char *szName);
int KLIBServiceShareUnregister(const char *szService, const char *szName);

/* Maps (unmaps) the service to the volume of pInfo: "volume_maps". 0, or -1
 * as above. Unmapping a service without a map succeeds. */
int KORRServiceVolumeRegister(const char *szService, const KORR_VOLUME_PATH_INFO *pInfo, int flags);
int KORRServiceVolumeUnregister(const char *szService, int flags);

/* Switches share-to-share synchronisation and sets its pairing: the
 * [PairedClientInfo] keys "clientID", "serverName" and "k2kEnabled" ("yes"
 * or "no") of KORR_K2K_INFO (key=value lines), made when missing. A NULL
 * id or name keeps the recorded one. 0, or -1 with 0x0D00 (a text with a
 * byte below 0x20 or 0x7F, or a blank at either end) or 0x2A00 (the file
 * cannot be read or written, failure marker). */
int KORRUISetK2K(int enabled, const char *szPairID, const char *szPairName);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_NETBKP_H */
