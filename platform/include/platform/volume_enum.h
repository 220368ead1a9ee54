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

#include <stdint.h>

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

/* A search of KORRMountVolInfoSearch: a field set (non-zero, non-NULL)
 * must match. volNum: the volume number; pWritable: the volume's writable
 * word equals the value pointed at; szMountPoint: the mount point. */
typedef struct {
  int32_t volNum;
  const int32_t *pWritable;
  const char *szMountPoint;
} KORR_MOUNT_VOL_SEARCH;

/* 1 with *ppFound (when not NULL) pointing at the first volume of the list
 * that matches every set field, 0 when none does (or no field is set), -1
 * for a missing list. Call log and failure marker: "KORRMountVolInfoSearch"
 * (failure: -1). */
int KORRMountVolInfoSearch(KORR_MOUNT_VOL_INFO *pList, KORR_MOUNT_VOL_SEARCH criterion,
                           KORR_MOUNT_VOL_INFO **ppFound);

/* Number of volumes of the list (0 for NULL); the second argument is not
 * read. Call log and failure marker: "KORRMountVolInfoCount" (failure: -1
 * with 0x2A00). */
int KORRMountVolInfoCount(const KORR_MOUNT_VOL_INFO *pList, int reserved);

/* KORRVolumePathParse for the volume holding a path (a share path, a folder
 * path): 0 with the volume path and location type, -1 when the path lies on
 * no volume. Call log and failure marker: "VolumePathParseEx". */
int VolumePathParseEx(const char *szPath, KORR_VOLUME_PATH_INFO *pInfo);

/* 1 when a file system of the type mask is mounted at or below szPath
 * ("/proc/mounts"), 0 when none is, -1 when the mount table cannot be
 * read. Type 32 is the remote mounts: cifs, smb3, nfs, nfs4, davfs and
 * fuse.sshfs. Call log and failure marker: "KORRFSHasMountPointType". */
int KORRFSHasMountPointType(const char *szPath, int typeMask);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_VOLUME_ENUM_H */
