/*
 * The SDK's map from strings to strings.
 *
 * A KLIBSZHASH is one zero-filled heap block: a header, an open-addressing
 * slot table and a pool into which keys and values are copied (a key, its NUL,
 * its value, its NUL). It is freed with one free() (KLIBCSzHashFree). Keys are
 * unique and compared byte-wise.
 *
 * A slot is empty {NULL, NULL}, live {key, value} or removed {NULL, value}.
 * Removing a pair gives no pool bytes back; only a rebuild (when the pool runs
 * short or fewer than a quarter of the slots are not live) drops removed slots
 * and unused pool bytes. Functions that may rebuild take the address of the
 * caller's hash pointer and replace it. Values returned point into the pool and
 * stay valid until their pair is changed or removed and the hash rebuilt or
 * freed.
 *
 * The pointer fields are pointer wide, so the block is
 * KLIBSZHASH_HEADER_SIZE + sizeof(KLIBSZHASH_SLOT) x slots + pool size bytes.
 * Enumeration visits the slots in table order, not insertion order.
 */
#ifndef KORR_SZHASH_H
#define KORR_SZHASH_H

#include <stddef.h>

#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KLIBSZHASH_MIN_POOL 512
#define KLIBSZHASH_INITIAL_SLOTS 31

typedef struct KLIBSZHASH_SLOT {
  char *key;
  char *value;
} KLIBSZHASH_SLOT;

typedef struct KLIBSZHASH {
  int pool_size;           /* bytes of the pool */
  int pool_free;           /* pool bytes not yet handed out */
  int slots;               /* number of slots */
  int pairs;               /* number of live pairs */
  char *pool_next;         /* next free pool byte; the pool follows the table */
  KLIBSZHASH_SLOT table[]; /* slots entries */
} KLIBSZHASH;

#define KLIBSZHASH_HEADER_SIZE ((int)offsetof(KLIBSZHASH, table))

KLIBSZHASH *KLIBCSzHashAlloc(int pool_size);
void KLIBCSzHashFree(KLIBSZHASH *hash);
char *KLIBCSzHashGetValue(const KLIBSZHASH *hash, const char *key);
int KLIBCSzHashSetValue(KLIBSZHASH **hash, const char *key, const char *value);
char *KLIBCSzHashRemoveKey(KLIBSZHASH *hash, const char *key);
KLIBSZHASH *KLIBCSzHashRemoveAll(KLIBSZHASH *hash);
int KLIBCSzHashPairNum(const KLIBSZHASH *hash);
int KLIBCSzHashEnumKey(const KLIBSZHASH *hash, KLIBSZLIST **list);

#ifdef __cplusplus
}
#endif

#endif /* KORR_SZHASH_H */
