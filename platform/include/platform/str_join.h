// KLIBCStrJoin of the platform's SDK (the appliance supplies the real one).
#ifndef KORR_PLATFORM_STR_JOIN_H
#define KORR_PLATFORM_STR_JOIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Joins count items with the separator into a new text (*pszOut, released
 * with free; "" for no item) and sets *pLength (may be NULL) to its length.
 * A NULL item counts as "". 0, or -1 with 0x0D00 (NULL items with a count
 * above 0, NULL separator or out pointer, negative count) or 0x0200; *pszOut
 * is then left as it was. Call log and failure marker: "KLIBCStrJoin"
 * (failure: -1 with 0x0200). */
int KLIBCStrJoin(const char *const *items, int count, const char *szSeparator, char **pszOut,
                 int *pLength);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_STR_JOIN_H */
