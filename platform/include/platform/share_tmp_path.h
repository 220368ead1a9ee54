// KORRShareTmpPathGet of the platform's SDK (the appliance supplies the real
// one): the temporary folder that belongs to a share-bin folder.
#ifndef KORR_PLATFORM_SHARE_TMP_PATH_H
#define KORR_PLATFORM_SHARE_TMP_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes "<share-bin folder>/@tmp" into szBuf, after making sure it is a
 * real folder (no link) owned by the caller with mode 0700: created when
 * missing, its mode set when it differs. 0, or -1 with 0x0D00 (NULL
 * argument, size below 1), 0x0100 (the path does not fit), 0x3C00 (not
 * made, a link or not a folder, another owner) or 0x0900 (the share-bin
 * folder cannot be opened). Call log and failure marker:
 * "KORRShareTmpPathGet" (failure: -1 with 0x3C00). */
int KORRShareTmpPathGet(const char *szShareBin, char *szBuf, int cbBuf);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SHARE_TMP_PATH_H */
