// The user quota calls of the platform's SDK (the appliance supplies the
// real ones): whether the model has quotas, a user's quota on a volume,
// whether quotas are on for a volume, and the unit conversion of sizes.
//
// The stand-ins keep their state in files:
// - quota support: "support_quota" of "/etc.defaults/korrinfo.conf" ("yes");
// - the volumes with quotas on: key="value" lines of
//   "/usr/korr/etc/quota/volumes.conf", the mount point and "yes";
// - the quotas of a volume's device "/dev/<name>": key="value" lines of
//   "/usr/korr/etc/quota/<name>.conf", the uid and the limit in MiB.
// A quota is kept by uid, as the file system keeps it, so it follows a
// renamed user. A user without a line has the limit 0 (no quota).
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_QUOTA_H
#define KORR_PLATFORM_QUOTA_H

#include <stdint.h>

#include "korr/volumetab.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_QUOTA_DIR "/usr/korr/etc/quota"

/* A quota: the limit in MiB as a single-precision float; the other two words
 * are zero when a quota is set. */
typedef struct _tag_korr_quota_ {
  float limit;
  int32_t reserved1;
  int32_t reserved2;
} KORR_QUOTA;

/* 1 when the model has user quotas, else 0. */
int KORRSupportQUOTA(void);
/* The user's quota on the volume of the device; 0, or -1 (0x1D00 for an
 * unknown user, 0x0D00 for a bad device path) when it cannot be read. */
int KORRQuotaGet(const char *szUser, const char *szDevice, KORR_QUOTA *pQuota);
/* Sets the user's quota on the volume of the device; the last argument is
 * not read. 0, or -1 as KORRQuotaGet, also for a negative limit or when the
 * file cannot be written. */
int KORRQuotaSet(const char *szUser, const char *szDevice, const KORR_QUOTA *pQuota, int reserved);
/* Mode 1: a size in bytes in the unit of a quota limit (MiB). Another mode
 * gives -1 (0x0D00). */
float KORRUnitTrans(int mode, float value);
/* 1 when quotas are on for the volume (by its mount point), 0 when not, -1
 * when the file cannot be read. */
int KORRVolumeQuotaFlagGet(const KORR_MOUNT_VOL_INFO *pVolume);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_QUOTA_H */
