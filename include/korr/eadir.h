/*
 * Attribute folders: metadata of a file that the file system's own extended
 * attributes do not hold (index databases, thumbnails, Mac Finder data and
 * resource forks) lives in a hidden "@xaDir" folder beside the file.
 *
 * For a file D/B and an attribute N the per-file form is D/@xaDir/B/N and
 * the flat form D/@xaDir/B@N, where a B longer than 242 bytes is shortened
 * to 242 (a check character, and a short extension kept). The AppleDouble
 * companion is D/._B. Attribute folders are created open to everyone (mode
 * 0777, an everyone-allow ACL), but never through a link or over something
 * that is not a folder. Failures return -1 after recording a code.
 */
#ifndef KORR_EADIR_H
#define KORR_EADIR_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_EA_DIR_NAME "@xaDir"
#define KORR_EA_FLAT_NAME_MAX 242

/* kind */
#define KORR_EA_KIND_XADIR 0
#define KORR_EA_KIND_APPLEDOUBLE 1

/* xattr flags (as setxattr's) */
#define KORR_EA_XATTR_CREATE 0x1
#define KORR_EA_XATTR_REPLACE 0x2

int KORREAPathGet(int blFlat, const char *szPath, const char *szName, char *szBuf, int cbBuf,
                  int kind);
int KORREADirPath(int blFlat, const char *szPath, char *szBuf, int cbBuf);
int KORREAADPath(const char *szPath, char *szBuf, int cbBuf);
int KORREAMkdir(int blBothLevels, const char *szEADirPath);
int KORREAXattrSet(const char *szPath, const char *szName, const void *pValue, int cbValue,
                   int flags);
int KORREAResourceForkSet(const char *szPath, const void *pValue, int cbValue, int flags);

#ifdef __cplusplus
}
#endif

#endif /* KORR_EADIR_H */
