// The platform SDK's blocking file lock (the appliance supplies the real
// one): KLIBCFileLockTimeByFile without a time limit.
#ifndef KORR_PLATFORM_FILE_LOCK_H
#define KORR_PLATFORM_FILE_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens (creating, 0644, never through a link) and locks `path`, exclusive
 * when `exclusive` is non-zero, waiting as long as it takes; the descriptor
 * goes to *descriptor. Non-zero when locked; 0 with the SDK error set.
 * Release with KLIBCFileUnlockByFile. */
int KLIBCFileLockByFile(const char *path, int exclusive, int *descriptor);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_FILE_LOCK_H */
