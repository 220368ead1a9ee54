/*
 * Volume paths, mounts and file-system information.
 *
 * Every share, home folder and system file lives under a volume mount point:
 * /volumeN (internal), /volumeXN, /volumeUSBn/usbshareA-B (USB partitions),
 * /volumeSATAn/satashareA-B (eSATA partitions), /volumeGlusterN (cluster
 * volumes) and /volumeN.snap_M (mounted snapshots). These functions parse such
 * paths, read the mount table "/proc/mounts" (mount points there carry octal
 * escapes such as "\040" for a blank; every reader decodes them), map file
 * systems to type codes, find the mount point that holds a path, create
 * folder chains with owner and mode, and look up a volume's UUID.
 *
 * Results follow the SDK: 0 or a count on success, -1 on failure after the
 * reason was recorded (korr/error.h); predicates answer 1 or 0. Records that
 * FSInfoGetAll and FSInfoGet hand out are freed with FSInfoFree.
 */
#ifndef KORR_VOLUME_H
#define KORR_VOLUME_H

#include <stdint.h>

#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Location types of a volume path; callers test them as bits. */
#define KORR_VOLUME_LOC_INTERNAL 1 /* /volumeN, also snapshots */
#define KORR_VOLUME_LOC_X 2        /* /volumeXN */
#define KORR_VOLUME_LOC_USB 4      /* /volumeUSBn/usbshare... */
#define KORR_VOLUME_LOC_SATA 8     /* /volumeSATAn/satashare... */
#define KORR_VOLUME_LOC_CLUSTER 64 /* /volumeGlusterN */
#define KORR_VOLUME_LOC_MASK_INTERNAL 0x3
#define KORR_VOLUME_LOC_MASK_REMOVABLE 0xC

/* A parsed volume path. */
typedef struct {
  char szVolPath[128]; /* the volume path, truncated to 127 bytes */
  int32_t iLocationType;
} KORR_VOLUME_PATH_INFO;

/* File-system type codes. */
#define KORR_FS_TYPE_VFAT 0
#define KORR_FS_TYPE_EXT3 1
#define KORR_FS_TYPE_EXT4 2
#define KORR_FS_TYPE_BTRFS 3
#define KORR_FS_TYPE_ZFS 4
#define KORR_FS_TYPE_NTFS 5
#define KORR_FS_TYPE_CIFS 6
#define KORR_FS_TYPE_HFSPLUS 7
#define KORR_FS_TYPE_ISO9660 8
#define KORR_FS_TYPE_UDF 9
#define KORR_FS_TYPE_GLUSTERFS 10
#define KORR_FS_TYPE_UBIFS 11
#define KORR_FS_TYPE_GVFS 12

/* Answers of KORRFSIsInMountTable besides a type code. */
#define KORR_FS_NOT_MOUNT_POINT 14
#define KORR_FS_OTHER_TYPE 15

/* Access of a mount. */
#define KORR_FS_ACCESS_RW 1
#define KORR_FS_ACCESS_RO 2 /* options begin with "ro" or contain "corrupt" */

/* One mount. */
typedef struct {
  char szMountPoint[256];
  char szDevice[256];
  uint64_t ullAvailBytes; /* free blocks for unprivileged users x block size */
  uint64_t ullTotalBytes; /* blocks x block size */
  int32_t iAccess;        /* KORR_FS_ACCESS_RW or KORR_FS_ACCESS_RO */
  int32_t iFSType;        /* KORR_FS_TYPE_... */
} FS_INFO;

/* File-system type flags of KORRFSTypeFlagGet. */
#define KORR_FS_FLAG_VFAT 0x2
#define KORR_FS_FLAG_EXT3 0x4
#define KORR_FS_FLAG_EXT4 0x8
#define KORR_FS_FLAG_NTFS 0x10
#define KORR_FS_FLAG_CIFS 0x20
#define KORR_FS_FLAG_HFSPLUS 0x40
#define KORR_FS_FLAG_ISO9660 0x80
#define KORR_FS_FLAG_UDF 0x100
#define KORR_FS_FLAG_BTRFS 0x200
#define KORR_FS_FLAG_ZFS 0x400

/* Which mount points KORRFSPathEnum lists. */
#define KORR_FS_PATH_FILTER_RW 0x1 /* only mounts whose options begin with "rw" */
#define KORR_FS_PATH_FILTER_RO 0x2 /* only mounts whose options begin with "ro" */
typedef struct {
  const char *szPrefix; /* only mount points beginning with this; NULL: all */
  int flags;            /* KORR_FS_PATH_FILTER_... or 0 */
} KORR_FS_PATH_FILTER;

/* The volume UUID map: key=value lines, key the volume path. */
#define KORR_VOLUME_UUID_MAP "/usr/korr/etc/volume_uuid.map"

/* 0 / -1 (NULL argument: 0x0D00; a path of no known form: -1, no code). */
int KORRVolumePathParse(const char *szPath, KORR_VOLUME_PATH_INFO *pInfo);

/* pOut[0] volume number, pOut[1] location type. 1 recognised, 0 not a
 * volume path, -1 (NULL: 0x0D00). */
int KORRVolumePathTypeGet(const char *szPath, int pOut[2]);

/* One slot per list item in *prgpFSInfo (NULL where not mounted or of an
 * unknown type); returns the number of records filled, or -1 (then
 * *prgpFSInfo is NULL). Free each record with FSInfoFree and the array with
 * free(). */
int FSInfoGetAll(KLIBSZLIST *pslMountPoints, FS_INFO ***prgpFSInfo);
/* FSInfoGetAll for one mount point: 1 with *ppFSInfo set, 0 when it is not a
 * mount point (*ppFSInfo NULL), -1. */
int FSInfoGet(const char *szMountPoint, FS_INFO **ppFSInfo);
void FSInfoFree(FS_INFO *pInfo);

/* Type code of the file system holding szPath (blUseCwd: the working
 * directory when szPath is NULL or missing), or -1. */
int KORRGetFSType(const char *szPath, int blUseCwd);
int KORRFSTypeFromMagic(int magic);

/* Index of the path's mount type in the type names (0..12), 15 for another
 * type, 14 when the path is not a mount point, -1 (NULL: 0x0D00;
 * "/proc/mounts" unreadable: 0x0900). Trailing '/' are ignored. */
int KORRFSIsInMountTable(const char *szPath);
/* 1 mount point, 0 not, -1; a relative path is taken from the working
 * directory. */
int KORRFSDirIsMntPoint(const char *szDir);
/* The mount point that holds szPath, canonical. 0 / -1. */
int KORRFSMountPointGet(const char *szPath, char *szBuf, int cbBuf);

/* Creates the missing folders of szPath. uid/gid -1 both: no owner change;
 * mode -1: 0777 under the process umask, else exactly mode. Never changes
 * the owner through a symbolic link. *ppStop (optional) points into szPath
 * at the end of the failed component, or at its end on success. 0 / -1
 * (errno EEXIST + 0x0800, ENOTDIR + 0xA100, 0x3C00). */
int KORRFSMkdirP(const char *szPath, char **ppStop, int blReplaceNonDir, int uid, int gid,
                 int mode);

/* Pushes the mount points of "/proc/mounts" (type "aufs" skipped) onto
 * *ppList, filtered by pFilter (may be NULL). 0 / -1. */
int KORRFSPathEnum(const KORR_FS_PATH_FILTER *pFilter, KLIBSZLIST **ppList);

/* Available bytes for unprivileged users; 0 on failure. */
uint64_t KORRGetFSAvailSize(const char *szPath);

/* The UUID of the volume holding szPath, from the UUID map. 0 / -1. */
int KORRFSUuidGet(const char *szPath, char *szBuf, int cbBuf);

/* KORR_FS_FLAG_... of a mount type name, 0 for any other. */
int KORRFSTypeFlagGet(const char *szMountType);

#ifdef __cplusplus
}
#endif

#endif /* KORR_VOLUME_H */
