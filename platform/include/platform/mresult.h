// The platform SDK's result collector (the appliance supplies the real one):
// a call that works on several items (accounts, snapshots) records one SDK
// error code per item in the collector the caller allocated, in the order
// the items were given.
#ifndef KORR_PLATFORM_MRESULT_H
#define KORR_PLATFORM_MRESULT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _tag_klibc_mresult_ KLIBCMRESULT;

/* A new, empty collector (NULL with 0x0200). */
KLIBCMRESULT *KLIBCMResultAlloc(void);
void KLIBCMResultFree(KLIBCMRESULT *pResult);
/* Number of items recorded in the collector (0 for NULL). */
int KLIBCMResultCoreErrorsGet(KLIBCMRESULT *pResult);
/* The SDK error code of item `index` (0: the item succeeded) into *pError;
 * 0, or -1 with 0x0D00 for a missing argument or an index out of range. */
int KLIBCMResultGetCoreErrorByIndex(KLIBCMRESULT *pResult, int index, int *pError);

#ifdef __cplusplus
}

namespace korr::platform {
// Stand-in side: forgets the items, then records one code per item.
void MResultReset(KLIBCMRESULT *result);
void MResultAppend(KLIBCMRESULT *result, int error);
}  // namespace korr::platform
#endif

#endif /* KORR_PLATFORM_MRESULT_H */
