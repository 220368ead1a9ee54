/*
 * KORRFileCopy of the platform's SDK (the appliance supplies the real one):
 * copies one regular file. Neither path is followed through a link in its
 * last component: a source that is a link, a folder, a FIFO or a device is
 * refused, and a destination that is a link is refused rather than written
 * through. The destination is written to a temporary file beside it, synced
 * and renamed over it (mode 0600), so it is a full copy or left as it was.
 * Call log and failure marker: "KORRFileCopy" (source, destination, flags).
 */
#ifndef KORR_PLATFORM_FILE_COPY_H
#define KORR_PLATFORM_FILE_COPY_H

#ifdef __cplusplus
extern "C" {
#endif

/* flags: 0. 0, or -1 after recording the reason (0x0D00 bad argument,
 * 0x0900 source not opened or no regular file, 0x0B00 write failed). */
int KORRFileCopy(const char *szSource, const char *szDest, int flags);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_FILE_COPY_H */
