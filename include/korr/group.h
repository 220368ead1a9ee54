/*
 * Groups: the group database under "/tmp" and the extra-admin lists.
 *
 * The group database caches "/etc/group", "/etc/group_desc" and, bound to a
 * directory, its group file, exactly as the user database (korr/user.h)
 * caches the account files:
 *
 *   "/tmp/.db.group.name.5055"  upper-cased name -> group line, members
 *                                                   cleaned
 *   "/tmp/.db.group.id.5055"    gid as "%016u"   -> upper-cased name
 *   "/tmp/.db.group.desc.5055"  upper-cased name -> group_desc line
 *
 * A build keeps only the members that are existing local users, each once,
 * spelled as /etc/passwd spells them.
 *
 * Extra-admin lists: "/usr/korr/etc/extra-admin-<category>" holds one JSON
 * object of four arrays of ids ("local_uid", "local_gid", "directory_uid",
 * "directory_gid"). In memory a list is a malloc'd array of ids ended by 0.
 * A write replaces the file by rename, so readers see the old or the new
 * list. Category names holding "/" or ".." are refused.
 *
 * Failures return -1 (or NULL, or 0 where stated) after recording an SDK
 * error code.
 */
#ifndef KORR_GROUP_H
#define KORR_GROUP_H

#include "korr/user.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handles in this order; the files are opened and closed in the order
 * name, description, id. */
typedef struct _tag_korr_group_db_ {
  KLIBCBDB *pNameDb;
  KLIBCBDB *pIdDb;
  KLIBCBDB *pDescDb;
} KORR_GROUP_DB;

KORR_GROUP_DB *KORRGroupDbOpen(void);
int KORRGroupDbClose(KORR_GROUP_DB *pDb);
int KORRGroupDbOpenFromFiles(KORR_GROUP_DB **ppDb, int flags, const char *szSuffix);
/* 1 when the group exists (its name as /etc/group spells it goes to
 * szRealName when given); 0 when not (0x1800) or on error. */
int KORRGroupDbCheckExist(KORR_GROUP_DB *pDb, const char *szNameUpper, char *szRealName,
                          int cbRealName);
int KORRGroupDbCheckAndRebuild(KORR_GROUP_DB **ppDb);
int KORRGroupDbRebuild(void);
int KORRGroupDbBuild(KORR_GROUP_DB *pDb);
int KORRGroupDbSyncTimeSet(KORR_GROUP_DB *pDb);

/* 1 when the file was read (each non-NULL out argument replaced by a new
 * 0-ended list), 0 when there is none or it could not be read (the out
 * arguments untouched when there is none), -1 for a bad category. */
int KORRGroupExtraAdminGet(const char *szCategory, unsigned int **ppLocalUids,
                           unsigned int **ppLocalGids, unsigned int **ppDirectoryUids,
                           unsigned int **ppDirectoryGids);
/* 0; each list is 0-ended or NULL (an empty array). */
int KORRGroupExtraAdminSet(const char *szCategory, const unsigned int *pLocalUids,
                           const unsigned int *pLocalGids, const unsigned int *pDirectoryUids,
                           const unsigned int *pDirectoryGids);

#ifdef __cplusplus
}
#endif

#endif /* KORR_GROUP_H */
