// KLIBCFileGetPair of the platform's SDK (the appliance supplies the real
// one): every key="value" line of a file into a string hash.
#ifndef KORR_PLATFORM_FILE_GET_PAIR_H
#define KORR_PLATFORM_FILE_GET_PAIR_H

#include "korr/szhash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets one pair per key line of the file in *ppHash (the block may move):
 * key and value trimmed of blanks, one pair of enclosing double quotes
 * removed from the value; blank lines, lines starting with '#' and lines
 * without '=' are passed over; a later line of a key replaces the earlier
 * value. The number of pairs set, or -1 with 0x0D00 (NULL argument), 0x0900
 * (file not readable) or 0x0200. Call log and failure marker:
 * "KLIBCFileGetPair" (failure: -1 with 0x0900). */
int KLIBCFileGetPair(const char *szPath, KLIBSZHASH **ppHash);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_FILE_GET_PAIR_H */
