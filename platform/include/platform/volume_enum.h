// The mounted-volume enumeration of the platform's SDK (the appliance
// supplies the real one): KORRMountVolAllEnum, KORRVolumeSupportLocGet and
// the volume path parser VolumePathParseEx.
//
// Here both stand on the SDK's volume table and mount table, so a test's
// volume table rows and mounts decide the answer.
#ifndef KORR_PLATFORM_VOLUME_ENUM_H
#define KORR_PLATFORM_VOLUME_ENUM_H

#include "korr/volume.h" /* KORR_VOLUME_LOC_... */
#include "korr/volumetab.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The mounted volumes whose location type (KORR_VOLUME_LOC_...) is a bit of
 * locationMask, sorted by volume number (KORRMountVolInfoEnum's records of
 * the internal and expansion-unit rows of the volume table, those not
 * mounted left out); only the one mounted at szVolPath when that is not
 * NULL; volumes holding cluster bricks only with blWithBricks. NULL when
 * there is none or on failure. Free with KORRMountVolInfoFree. Call log and
 * failure marker: "KORRMountVolAllEnum" (failure: NULL with 0x2A00). */
KORR_MOUNT_VOL_INFO *KORRMountVolAllEnum(const char *szVolPath, int locationMask, int blWithBricks);

/* The locations where this model keeps data volumes: internal volumes, and
 * expansion-unit volumes ("/volumeX") on a dual-head model. Removable
 * locations are never offered here. Call log and failure marker:
 * "KORRVolumeSupportLocGet" (failure: 0, no location). */
int KORRVolumeSupportLocGet(void);

/* Parses a path into its volume path and location type
 * (KORR_VOLUME_LOC_...: 4 a USB volume, 8 eSATA), as KORRVolumePathParse
 * does. 0, or -1 for a path on no volume or a NULL argument (0x0D00). Call
 * log and failure marker: "VolumePathParseEx" (failure: -1 with 0x2A00). */
int VolumePathParseEx(const char *szPath, KORR_VOLUME_PATH_INFO *pInfo);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_VOLUME_ENUM_H */
