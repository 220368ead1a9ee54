/*
 * Named file locks.
 *
 * Processes that read and write the same configuration files serialise
 * through advisory flock(2) locks on a fixed set of empty lock files under
 * "/tmp/lock/". Each lock file has one bit; a caller takes several at once by
 * OR-ing their bits with the lock operation (KLIBC_LOCK_SHARED or
 * KLIBC_LOCK_EXCLUSIVE, the low four bits) and releases them by bits:
 *
 *   if (KLIBCFileLock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, 5) < 0) fail;
 *   ... guarded work ...
 *   KLIBCFileUnlock(KLIBC_LOCK_KORRINFO);
 *
 * Locks nest within a process: taking a lock already held counts up, and only
 * the last release unlocks it. A shared hold cannot be turned into an
 * exclusive one (the request fails at once with 0x0400). Attempts never block:
 * a failed attempt releases what it took and retries every 50 ms up to the
 * time-out, so callers that take overlapping sets cannot deadlock.
 *
 * Lock files are opened close-on-exec, so programs started by the exec
 * helpers do not inherit a lock. A forked child that goes on without exec
 * calls KLIBCFileLockCloseAll() to drop the parent's streams.
 *
 * KLIBCFileLockTimeByFile()/KLIBCFileUnlockByFile() lock an arbitrary file by
 * path and hand back its descriptor; they return 1 on success.
 *
 * The lock table is process-wide and unguarded: single-threaded callers only.
 */
#ifndef KORR_FILELOCK_H
#define KORR_FILELOCK_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lock operations (the low four bits of a lock argument): flock's
 * LOCK_SH | LOCK_NB and LOCK_EX | LOCK_NB. */
#define KLIBC_LOCK_SHARED 5
#define KLIBC_LOCK_EXCLUSIVE 6

/* Lock bits. */
#define KLIBC_LOCK_PW 0x10u
#define KLIBC_LOCK_GR 0x20u
#define KLIBC_LOCK_SMB 0x40u
#define KLIBC_LOCK_RC 0x80u
#define KLIBC_LOCK_HOST 0x100u
#define KLIBC_LOCK_EXPORTS 0x200u
#define KLIBC_LOCK_NW 0x400u
#define KLIBC_LOCK_KORRINFO 0x800u
#define KLIBC_LOCK_APPLE 0x1000u
#define KLIBC_LOCK_SNMP 0x2000u
#define KLIBC_LOCK_WIN 0x4000u
#define KLIBC_LOCK_TAPEBKP 0x8000u
#define KLIBC_LOCK_CONNECT 0x10000u
#define KLIBC_LOCK_USBIDMAP 0x20000u
#define KLIBC_LOCK_DUSERUID 0x40000u
#define KLIBC_LOCK_DUSERGID 0x80000u
#define KLIBC_LOCK_FSTAB 0x100000u
#define KLIBC_LOCK_HOTSWAP 0x200000u
#define KLIBC_LOCK_SPACE 0x400000u
#define KLIBC_LOCK_TTYS1 0x800000u
#define KLIBC_LOCK_SRVMGR 0x1000000u
#define KLIBC_LOCK_KORRMOUNT 0x2000000u
#define KLIBC_LOCK_LUNBKPTASK 0x4000000u
#define KLIBC_LOCK_LUNBKP_ENV 0x8000000u
#define KLIBC_LOCK_PKG 0x10000000u
#define KLIBC_LOCK_FTP_CURRLOG 0x20000000u
#define KLIBC_LOCK_SSHD_REFERNCE 0x40000000u
#define KLIBC_LOCK_SFTP_CURRLOG 0x80000000u

/* One row of the process's lock table. */
typedef struct _tag_klibc_file_lock_ {
  FILE *stream;      /* the open lock file, NULL while not held */
  const char *path;  /* the lock file's path */
  uint32_t bit;      /* the lock's bit; 0 ends the table */
  int nestCount;     /* how many times this process holds it */
  int heldOperation; /* KLIBC_LOCK_SHARED or KLIBC_LOCK_EXCLUSIVE */
} KLIBCFILELOCK;

/* Takes the locks of `bits` with the operation in its low four bits.
 * timeout: seconds, -1 = no limit, 0 = one attempt. 0; -1 with 0x0400 or the
 * code of the lock-folder check. */
int KLIBCFileLock(int bits, int timeout);
/* Releases the locks of `bits` (low four bits ignored). 0; -1 when an unlock
 * (0x0500) or a close failed. */
int KLIBCFileUnlock(int bits);
/* Makes sure "/tmp/lock/" is a real folder holding every lock file.
 * 0; -1 with 0x0C00 (folder) or 0x0900 (a lock file cannot be created). */
int KLIBCFileLockCheckDir(void);
/* Forgets every hold and closes every stream without unlocking (for a
 * forked child). 0, or -1 when a close failed. */
int KLIBCFileLockCloseAll(void);
/* Opens (creating, 0644) and locks `path`, shared or exclusive, retrying for
 * `timeout` seconds; the descriptor goes to *descriptor. 1 when locked;
 * 0 with 0x0D00, 0x0900 or 0x0400 (timed out; the descriptor is closed and
 * *descriptor is -1). */
int KLIBCFileLockTimeByFile(const char *path, int exclusive, int timeout, int *descriptor);
/* Unlocks and closes a descriptor from KLIBCFileLockTimeByFile. 1; 0 with
 * 0x0D00 (negative), 0x0500 (still open) or 0xE300 (close failed). */
int KLIBCFileUnlockByFile(int descriptor);

#ifdef __cplusplus
}
#endif

#endif /* KORR_FILELOCK_H */
