/*
 * iSCSI configuration sections and LUN backup tasks.
 *
 * The iSCSI target and LUN backup settings are sectioned configuration files
 * written by tools outside the SDK; these are their readers. A LUN backup
 * task is one section of "/usr/korr/etc/lunbkp/lunbkptask.conf", read under
 * the LUN-backup task lock into a fixed record: keys the section lacks leave
 * the caller's field as it was. The password field holds the text as stored
 * in the file.
 */
#ifndef KORR_ISCSI_H
#define KORR_ISCSI_H

#include <stdint.h>

#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_LUNBKP_TASK_FILE "/usr/korr/etc/lunbkp/lunbkptask.conf"

/* Destination types. */
#define KORR_LUNBKP_DEST_OTHER 0
#define KORR_LUNBKP_DEST_NETWORK 1
#define KORR_LUNBKP_DEST_INTERNAL 2
#define KORR_LUNBKP_DEST_EXTERNAL 3

typedef struct {
  char szLunName[256];
  char szFullPath[4095];
  char szBackupUser[1024];
  char szLastBkpTime[24];
  char szBkpServer[256];
  char szBkpIP[20];
  char szServerPasswd[1024];
  int32_t lastBkpResult;
  int32_t stage;
  int32_t destType;
  int64_t lunSize;
  int32_t scheduleId;
  int32_t blockSize; /* 4096 or 512 */
} KORR_LUNBKP_TASK;

/* Number of sections, with *ppList a new list of their names (caller frees);
 * 0 without a list when the file does not exist; -1. */
int KORRiSCSIConfSectionEnum(const char *szPath, KLIBSZLIST **ppList);
/* Number of keys of the task's section; 0 when the file or the section does
 * not exist (the record untouched); -1. */
int KORRiSCSILunBkpTaskConfigGet(const char *szTaskName, KORR_LUNBKP_TASK *pTask);

#ifdef __cplusplus
}
#endif

#endif /* KORR_ISCSI_H */
