/*
 * The SDK's list of strings.
 *
 * A KLIBSZLIST is one heap block: a header, the item pointers growing upward
 * and the strings packed downward from the end of the block. It is freed with
 * one free() (KLIBCSzListFree). The block's last byte is always NUL and is the
 * shared empty string; an item pointing at it is a hole (inserting past the end
 * fills the gap with holes). Get returns a hole as "", the finds skip holes.
 *
 * Functions that may grow the list take the address of the caller's list
 * pointer and replace it; strings returned by Get and Remove point into the
 * block and stay valid until the list is grown, emptied or freed. Removing an
 * item gives back its pointer bytes only; string bytes come back when the block
 * grows and repacks.
 *
 * A list sorted byte-wise (order 1) or caselessly by UTF-8 collation (order 16,
 * see KLIBCUnicodeUTF8StrCaseCmp) keeps its items in that order with no holes;
 * its inserts ignore the index and its finds use binary search.
 *
 * The header's words that hold addresses are pointer wide, so the header is
 * KLIBSZLIST_HEADER_SIZE bytes and each item costs sizeof(char *) bytes:
 * free bytes = size - KLIBSZLIST_HEADER_SIZE - sizeof(char *) x count - string
 * bytes stored since the last repacking.
 */
#ifndef KORR_SZLIST_H
#define KORR_SZLIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sort orders (KLIBCSzListSortItems flags and the sort_order field). */
#define KLIBSZLIST_SORT_NONE 0x00
#define KLIBSZLIST_SORT_BYTES 0x01    /* strcmp */
#define KLIBSZLIST_SORT_CASELESS 0x10 /* KLIBCUnicodeUTF8StrCaseCmp */

/* KLIBCSzListAnd modes. */
#define KLIBSZLIST_AND_IN_PLACE 0x0000
#define KLIBSZLIST_AND_NEW_LIST 0x1000

/* The smallest block a list is given. */
#define KLIBSZLIST_MIN_SIZE 512

typedef struct KLIBSZLIST {
  int size;       /* total bytes of the block */
  int count;      /* number of items */
  int free_bytes; /* bytes between the end of the item array and pool_top */
  int sort_order; /* KLIBSZLIST_SORT_* */
  char *pool_top; /* lowest string byte in use; the block's end when none */
  char *empty;    /* the block's last byte, always NUL */
  char *items[];  /* count pointers into the block */
} KLIBSZLIST;

#define KLIBSZLIST_HEADER_SIZE ((int)offsetof(KLIBSZLIST, items))

KLIBSZLIST *KLIBCSzListAlloc(int size);
void KLIBCSzListFree(KLIBSZLIST *list);
char *KLIBCSzListGet(const KLIBSZLIST *list, int index);

int KLIBCSzListInsert(KLIBSZLIST **list, int index, const char *text);
int KLIBCSzListPush(KLIBSZLIST **list, const char *text);
int KLIBCSzListUnshift(KLIBSZLIST **list, const char *text);

char *KLIBCSzListRemove(KLIBSZLIST *list, int index);
char *KLIBCSzListShift(KLIBSZLIST *list);
char *KLIBCSzListPop(KLIBSZLIST *list);
KLIBSZLIST *KLIBCSzListRemoveAll(KLIBSZLIST *list);

void KLIBCSzListSortItems(KLIBSZLIST *list, int flags);
int KLIBCSzListFind(const KLIBSZLIST *list, const char *text);
int KLIBCSzListCaseFind(const KLIBSZLIST *list, const char *text);

int KLIBCSzListJoin(const KLIBSZLIST *list, const char *separator, char **buffer, int *size);
KLIBSZLIST *KLIBCSzListAnd(KLIBSZLIST *list, KLIBSZLIST *other, int mode);

/* Splitting a text into list items (pushed onto *list). */
int KLIBCStrSep(const char *text, const char *delimiters, KLIBSZLIST **list);
int KLIBCStrTok(const char *text, const char *delimiters, KLIBSZLIST **list);
int KLIBCStrSepPair(const char *text, KLIBSZLIST **list);

#ifdef __cplusplus
}
#endif

#endif /* KORR_SZLIST_H */
