/*
 * The volume table and mounted-volume information.
 *
 * The storage manager publishes the volumes it has assembled in
 * "/run/korrstorage/volumetab", one volume per line: device path, mount
 * point, status, task, location and container type, separated by blanks.
 * KORRVolumeTableEnum reads it (a malformed line is skipped and logged, never
 * fatal); KORRMountVolInfoEnum combines the internal and expansion-unit rows
 * with the mount table into a list sorted by volume number, and
 * KORRMountVolInfoGet answers for the volume that holds a path (USB, eSATA
 * and cluster volumes straight from the mount table).
 *
 * Name fields are cut to their size and always NUL-ended.
 */
#ifndef KORR_VOLUMETAB_H
#define KORR_VOLUMETAB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_VOLUME_TABLE "/run/korrstorage/volumetab"

/* Row status and task. */
#define KORR_VOLTAB_STATUS_NORMAL 1
#define KORR_VOLTAB_STATUS_CRASHED 2
#define KORR_VOLTAB_TASK_NONE 1
#define KORR_VOLTAB_TASK_BUILDING 2

/* Container types. */
#define KORR_VOLTAB_CNR_CROSS 1
#define KORR_VOLTAB_CNR_INTERNAL 2
#define KORR_VOLTAB_CNR_OTHER 4
#define KORR_VOLTAB_CNR_EUNIT 8

/* Locations. */
#define KORR_VOLTAB_LOC_INTERNAL 1
#define KORR_VOLTAB_LOC_EUNIT 2
#define KORR_VOLTAB_LOC_USB 4
#define KORR_VOLTAB_LOC_ESATA 8

/* One row of the volume table. */
typedef struct _tag_korr_volume_table_row_ {
  char szDevPath[128];
  char szMountPoint[128];
  int32_t status;    /* KORR_VOLTAB_STATUS_... */
  int32_t task;      /* KORR_VOLTAB_TASK_... */
  int32_t container; /* KORR_VOLTAB_CNR_... */
  int32_t location;  /* KORR_VOLTAB_LOC_... */
  struct _tag_korr_volume_table_row_ *pNext;
} KORR_VOLUME_TABLE_ROW;

/* Answers of a row filter. */
#define KORR_VOLTAB_FILTER_TAKE 0
#define KORR_VOLTAB_FILTER_SKIP 1
#define KORR_VOLTAB_FILTER_TAKE_AND_STOP 2
#define KORR_VOLTAB_FILTER_FAIL 3

typedef struct {
  int (*callback)(KORR_VOLUME_TABLE_ROW *pRow, void *pData);
  void *pData;
} KORR_VOLUME_TABLE_FILTER;

/* One volume with its mount information. */
typedef struct _tag_korr_mount_vol_info_ {
  int32_t volNum;
  int32_t locationType; /* KORR_VOLUME_LOC_... */
  int32_t container;    /* of the table row; 8 for volumes read from the mount table */
  int32_t fsType;       /* KORR_FS_TYPE_..., -1 when not mounted */
  char szDevice[32];
  int32_t mounted;
  char szMountPoint[32];
  uint64_t ullAvailBytes;
  uint64_t ullTotalBytes;
  int32_t writable; /* mounted read-write and not crashed */
  struct _tag_korr_mount_vol_info_ *pNext;
} KORR_MOUNT_VOL_INFO;

/* The rows the filter takes (NULL filter: all), in reverse file order, into
 * *ppRows (NULL when none). A missing table gives 0 and no rows. 0 / -1. */
int KORRVolumeTableEnum(KORR_VOLUME_TABLE_FILTER *pFilter, KORR_VOLUME_TABLE_ROW **ppRows);
void KORRVolumeTableFree(KORR_VOLUME_TABLE_ROW *pRows);

/* The internal and expansion-unit volumes, sorted by volume number; NULL when
 * there are none or on failure. blWithBricks keeps volumes holding cluster
 * bricks. Free with KORRMountVolInfoFree. */
KORR_MOUNT_VOL_INFO *KORRMountVolInfoEnum(int blFirstOnly, int blWithBricks);
/* The volume that holds the absolute szPath. 0 / -1 (0x0D00, 0x0600, 0x0200). */
int KORRMountVolInfoGet(const char *szPath, KORR_MOUNT_VOL_INFO *pInfo);
void KORRMountVolInfoFree(KORR_MOUNT_VOL_INFO *pList);

/* 1 when the volume of szPath holds cluster bricks on a storage node, 0 when
 * not, negative when it cannot be told. */
int KORRVolumeIsUsedByGlusterfs(const char *szPath);

#ifdef __cplusplus
}
#endif

#endif /* KORR_VOLUMETAB_H */
