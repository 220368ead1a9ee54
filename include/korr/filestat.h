/*
 * Extended file status: the ordinary status of a file plus its creation
 * time and archive bits, with an optional caseless path lookup.
 *
 * The appliance's kernel fills the 116-byte KORRSTAT record through its own
 * system calls (419 by path, 420 by descriptor, 421 by path without
 * following a final link); elsewhere a platform stand-in fills the same
 * record from statx(2) and an extended attribute (platform/korrstat.h).
 * The record is zeroed before each call. A time whose seconds read 0 or -1
 * is missing; a missing creation time is replaced by the earliest of the
 * record's three times (see KLIBCFileStat).
 *
 * Failures return -1 after recording 0x0D00 (bad argument), 0xD900 (the
 * caseless flag given to KLIBCFileFStat) or 0x0A00 (the call failed).
 */
#ifndef KORR_FILESTAT_H
#define KORR_FILESTAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request flags. */
#define KORRST_STAT 0x1        /* ordinary status fields and the three times */
#define KORRST_ARCHIVE 0x2     /* archive bits */
#define KORRST_CREATE_TIME 0x8 /* creation time */
#define KORRST_IS_CASELESS 0x10000000

/* Archive bits: 0x20 to 0x100 are kept only while 0x200 is set. */
#define KORRST_ARCHIVE_VALID 0x200
#define KORRST_ARCHIVE_MASK 0x3E0

typedef struct _tag_korr_timespec_ {
  int32_t tv_sec; /* 0 or -1: missing */
  int32_t tv_nsec;
} KORRTIMESPEC;

/* The platform's record. Offsets 64 to 111 are fixed; the ordinary fields
 * before them follow the platform's layout (the stand-in's below). */
typedef struct __attribute__((packed, aligned(4))) _tag_korr_stat_ {
  uint64_t dev;            /* 0 */
  uint64_t ino;            /* 8 */
  uint32_t mode;           /* 16 */
  uint32_t nlink;          /* 20 */
  uint32_t uid;            /* 24 */
  uint32_t gid;            /* 28 */
  uint64_t rdev;           /* 32 */
  int64_t size;            /* 40 */
  uint32_t blksize;        /* 48 */
  uint32_t reserved1;      /* 52 */
  uint64_t blocks;         /* 56 */
  KORRTIMESPEC firstTime;  /* 64: last access */
  KORRTIMESPEC secondTime; /* 72: last modification */
  KORRTIMESPEC thirdTime;  /* 80: last status change */
  uint32_t reserved2[2];   /* 88 */
  KORRTIMESPEC createTime; /* 96 */
  uint32_t reserved3;      /* 104 */
  uint32_t archiveBits;    /* 108 */
  uint32_t reserved4;      /* 112 */
} KORRSTAT;

/* With KORRST_CREATE_TIME and a missing creation time, the record's own
 * times serve when KORRST_STAT was asked for, else a second call with
 * KORRST_STAT fetches them. KLIBCFileStat and KLIBCFileLStat refuse
 * KORRST_IS_CASELESS; the Caseless forms add it. */
int KLIBCFileStat(const char *path, int flags, KORRSTAT *record);
int KLIBCFileStatCaseless(const char *path, int flags, KORRSTAT *record);
int KLIBCFileFStat(int fd, int flags, KORRSTAT *record);
int KLIBCFileLStat(const char *path, int flags, KORRSTAT *record);
int KLIBCFileLStatCaseless(const char *path, int flags, KORRSTAT *record);
/* The creation time of path (caseless 1: looked up caselessly); when it is
 * missing, the earliest time of record (an already filled one; NULL: the
 * times are fetched with the same call). */
int KLIBCFileCreateTimeGet(const char *path, KORRTIMESPEC *pTimeSpec, int caseless,
                           KORRSTAT *record);

#ifdef __cplusplus
}
#endif

#endif /* KORR_FILESTAT_H */
