/*
 * The platform SDK's file-system kinds of a KORRGetFSType code (the
 * appliance's shared SDK libraries supply the real ones): an image file
 * system is one of a mounted disc image (ISO 9660, UDF); a remote one is
 * served by another machine (CIFS, a desktop's FUSE mount of a remote
 * share). Codes of no such kind, and -1, are neither.
 */
#ifndef KORR_PLATFORM_FS_KIND_H
#define KORR_PLATFORM_FS_KIND_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 for an image file system, else 0. */
int KORRFSIsImageFS(int fsType);
/* 1 for a remote file system, else 0. */
int KORRFSIsRemoteFS(int fsType);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_FS_KIND_H */
