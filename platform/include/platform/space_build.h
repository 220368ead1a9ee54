/*
 * The platform SDK's record of a storage-space build in progress (a volume
 * being made or grown). The appliance's shared SDK library supplies the real
 * one; here a build is the marker file KORR_SPACE_BUILD_MARKER, whose first
 * line names the volume. Calls are logged and fail on demand
 * (platform/call_log.h).
 */
#ifndef KORR_PLATFORM_SPACE_BUILD_H
#define KORR_PLATFORM_SPACE_BUILD_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_SPACE_BUILD_MARKER "/run/platform/space_build"

typedef struct _tag_KORR_SPACE_BUILD_FILE {
  char szVolume[256]; /* the volume being built, "" when the marker names none */
} KORR_SPACE_BUILD_FILE, *PKORR_SPACE_BUILD_FILE;

/* 0 with *ppRecord set to a new record (freed with KORRSpaceBuildFileObjFree)
 * while a build is in progress, 0 with *ppRecord NULL when none is; -1 with
 * *ppRecord NULL for a NULL argument (0x0D00) or when the marker cannot be
 * read (0x0A00). */
int KORRSpaceBuildFileGet(PKORR_SPACE_BUILD_FILE *ppRecord);
/* Frees a record; NULL is allowed. */
void KORRSpaceBuildFileObjFree(PKORR_SPACE_BUILD_FILE pRecord);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SPACE_BUILD_H */
