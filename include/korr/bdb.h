/*
 * Key/value databases: B-tree files of the Berkeley DB 1.85 interface.
 *
 * A handle wraps one open database. Keys are stored as the caller gives them
 * (the caller decides whether a terminating NUL is part of the key); values
 * are stored through the SDK's byte scrambler (korr/encoding.h) and have the
 * same length on disk as in memory. Keys that begin with "#" are meta
 * records: storing one first deletes any record of that key, so each meta
 * key exists once even where duplicate keys are allowed, and cursor walks can
 * skip them.
 *
 * Growable buffers: the get functions take a heap pointer (NULL at first)
 * and its size, grow the block as needed (always one byte past the data,
 * which is set to NUL), set the size to the data's length, and the caller
 * frees the block with KLIBCBdbFree.
 *
 * Failures return -1 (or NULL) after recording an SDK error code
 * (korr/error.h). Handles are not shared between threads; writers of one
 * file serialise themselves with the named locks (korr/filelock.h).
 */
#ifndef KORR_BDB_H
#define KORR_BDB_H

#include <db_185.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Cursor modes of KLIBCBdbCursorSetType; any other mode steps as next. */
#define KLIBC_BDB_CURSOR_AT_KEY 1 /* the record at (or after) the key buffer's key */
#define KLIBC_BDB_CURSOR_FIRST 2
#define KLIBC_BDB_CURSOR_LAST 3
#define KLIBC_BDB_CURSOR_NEXT 4 /* the mode after opening */
#define KLIBC_BDB_CURSOR_PREV 5

/* Meta keys of the sync times. The configuration key is stored without its
 * NUL; a source file's key ("#KORR@SYNC@TIME@" and the path) with it. */
#define KLIBC_BDB_CONF_SYNC_TIME_KEY "#KORR@SYNC@TIME"
#define KLIBC_BDB_FILE_SYNC_TIME_KEY "#KORR@SYNC@TIME@%s"
#define KLIBC_BDB_META_KEY_MAX 256

typedef struct _tag_klibc_bdb_ {
  DB *pDb;         /* the open Berkeley DB handle */
  int iCursorType; /* KLIBC_BDB_CURSOR_* */
} KLIBCBDB;

/* flags as for open(2); duplicates 1 lets the B-tree hold duplicate keys.
 * A new file is created with mode 0600 (its builder sets the final mode).
 * A file that is not a B-tree database is moved aside to "<path>.bad"
 * (replacing an older one) and NULL is returned with 0xB100, so that the
 * caller builds it again; a file that opens read-only but refuses the
 * request (duplicates asked of a database built without them) stays, with
 * 0x0D00. Other failures: 0x0300 no right, 0x0700 absent, 0x2900 no space,
 * 0x0900 else. */
KLIBCBDB *KLIBCBdbOpen(const char *path, int flags, int duplicates);
/* Frees the handle. 0, or -1 with a recorded code when closing failed (the
 * handle is freed all the same); -1 with 0x0D00 for NULL. */
int KLIBCBdbClose(KLIBCBDB *handle);
/* 0 with the unscrambled value in *buffer and *size set to its length;
 * -1 with 0x2000 when the key is absent. */
int KLIBCBdbGet(KLIBCBDB *handle, const void *key, int keySize, char **buffer, int *size);
/* valueSize must be > 0 (0x0D00). */
int KLIBCBdbSet(KLIBCBDB *handle, const void *key, int keySize, const void *value, int valueSize);
/* -1 with 0x2000 when the key is absent. */
int KLIBCBdbDelete(KLIBCBDB *handle, const void *key, int keySize);
int KLIBCBdbCursorSetType(KLIBCBDB *handle, int mode);
/* Steps the cursor by the handle's mode and copies the record out (key as
 * stored, value unscrambled); -1 with 0xB500 after the last record. In mode
 * 1 the key buffer's contents position the cursor. With skipMeta 1, keys that
 * begin with "#" are stepped over (mode first becomes next, last becomes
 * previous). The mode stays as set otherwise: a walk uses next or previous. */
int KLIBCBdbCursorGet(KLIBCBDB *handle, int skipMeta, char **keyBuffer, int *keySize,
                      char **valueBuffer, int *valueSize);
int KLIBCBdbConfSyncTimeSet(KLIBCBDB *handle, int time);
/* *timeBuffer: NULL or a block from an earlier call; it receives the time. */
int KLIBCBdbConfSyncTimeGet(KLIBCBDB *handle, int **timeBuffer);
/* Stores the modification time of path under its meta key. */
int KLIBCBdbFileSyncTimeSet(KLIBCBDB *handle, const char *path);
/* 1 when the stored configuration sync time differs from time, 0 when
 * equal, -1 when it cannot be read. */
int KLIBCBdbIsNeedToRebuild(KLIBCBDB *handle, int time);

/* Record helpers. */
int KLIBCBdbDbtSet(DBT *record, const void *data, int size);
/* Copies the record's bytes into the growable buffer, unscrambled when
 * unscramble is 1. */
int KLIBCBdbDbtCopyOut(const DBT *record, char **buffer, int *size, int unscramble);
/* Scrambles the record's bytes into out; *size: in the room, out the
 * record's size. The transform is its own inverse. */
int KLIBCBdbDbtEncode(const DBT *record, char *out, int *size);
void KLIBCBdbFree(void *buffer);

#ifdef __cplusplus
}
#endif

#endif /* KORR_BDB_H */
