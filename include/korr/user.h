/*
 * Users: the user record, the lookups, and the user database under "/tmp".
 *
 * Accounts live in the usual text files ("/etc/passwd", "/etc/shadow",
 * "/usr/korr/etc/private/smbpasswd") and the appliance's own
 * "/etc/korruser.conf" (and, bound to a directory, its user file). Lookups
 * read a cache of key/value databases (korr/bdb.h) built from those files:
 *
 *   "/tmp/.db.user.name.5055"   upper-cased name -> passwd line
 *   "/tmp/.db.user.uid.5055"    uid as "%016u"   -> upper-cased name
 *   "/tmp/.db.user.misc.5055"   upper-cased name -> korruser.conf line
 *   "/tmp/.db.user.shadow.5055" upper-cased name -> shadow line, password
 *                                                   field emptied
 *   "/tmp/.db.user.smb.5055"    upper-cased name -> smbpasswd line (root
 *                                                   only, mode 0600)
 *
 * The cache is rebuilt whenever a file is missing, too small, not a regular
 * root-owned file that only root may write, or older than its text source.
 * A rebuild writes complete private copies and renames them into place, so
 * a reader sees a whole old or a whole new file, never a torn one. Lookups
 * take the named lock lock_pw shared while they read.
 *
 * Domain names (holding a backslash) and directory names (holding "@") are
 * looked up through the system's name service instead.
 *
 * A KORRUSER is one heap block (header, then its strings) freed with
 * KORRUserFree; a lookup handed a block it returned before reuses it. A
 * failed lookup leaves the caller's record as it was. Only a root caller
 * gets the password hash; others get an empty password.
 *
 * Failures return -1 (or NULL) after recording an SDK error code.
 */
#ifndef KORR_USER_H
#define KORR_USER_H

#include <pwd.h>
#include <shadow.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Authentication kinds of an account name. */
#define AUTH_LOCAL 1  /* a plain name */
#define AUTH_DOMAIN 2 /* the name holds a backslash */
#define AUTH_LDAP 8   /* the name holds "@" */
#define AUTH_ALL 0xB

/* 0 for NULL or "", else AUTH_DOMAIN, AUTH_LDAP or AUTH_LOCAL (the
 * backslash test first). */
int KORRGetAuthType(const char *szName);

typedef struct _tag_korr_user_ {
  char *szName;   /* the name */
  char *szPasswd; /* the password hash; "" when not available */
  uid_t uid;
  gid_t gid;
  char *szFullName; /* the gecos field */
  char *szHomeDir;
  char *szShell;
  int expire;     /* account expiry, days since 1970-01-01; -1 never */
  int passwdFlag; /* 1 when the password may not be changed yet */
  char *szExtra;  /* third field of the korruser.conf line (local users) */
  int authType;   /* AUTH_LOCAL, AUTH_DOMAIN or AUTH_LDAP */
  int reserved;   /* always 0 */
  int cbSize;     /* allocated bytes of the block */
} KORRUSER;

/* ---- lookups --------------------------------------------------------- */

/* 0; a local name reads the database, others the name service. */
int KORRUserGet(const char *szName, KORRUSER **ppUser);
/* 0; local names only (another kind: -1 without a code). 0x1D00 when the
 * user does not exist. */
int KORRUserGetLocal(const char *szName, KORRUSER **ppUser);
/* 0; the database first, then the name service. */
int KORRUserGetByUID(uid_t uid, KORRUSER **ppUser);
/* 0; the database only (uid 21 is always "FTP"); 0x1D00 when absent. */
int KORRUserGetLocalByUID(uid_t uid, KORRUSER **ppUser);
void KORRUserFree(KORRUSER *pUser);

/* ---- the user database ------------------------------------------------ */

typedef struct _tag_klibc_bdb_ KLIBCBDB;

/* Handles in this order; the files are opened and closed in the order
 * name, misc, uid, shadow. */
typedef struct _tag_korr_user_db_ {
  KLIBCBDB *pNameDb;
  KLIBCBDB *pUidDb;
  KLIBCBDB *pMiscDb;
  KLIBCBDB *pShadowDb;
} KORR_USER_DB;

typedef struct _tag_korr_user_secret_db_ {
  KLIBCBDB *pSmbDb;
} KORR_USER_SECRET_DB;

/* Called for each line by KORRDbBuildFromConf: the upper-cased first field
 * and the whole line, each length counting the NUL. A negative result stops
 * the build. */
typedef int (*KORR_DB_BUILD_CALLBACK)(KLIBCBDB *pDb, const char *szKey, int cbKey,
                                      const char *szLine, int cbLine, void *pUserData);

/* Opens (checked and rebuilt as needed); NULL on failure. */
KORR_USER_DB *KORRUserDbOpen(void);
int KORRUserDbClose(KORR_USER_DB *pDb);
/* Opens the four files with szSuffix appended to their names, all or
 * nothing. */
int KORRUserDbOpenFromFiles(KORR_USER_DB **ppDb, int flags, const char *szSuffix);
/* 0 when fresh or rebuilt (the handle is then reopened); -1 on failure. */
int KORRUserDbCheckAndRebuild(KORR_USER_DB **ppDb);
int KORRUserDbRebuild(void);
int KORRUserDbBuild(KORR_USER_DB *pDb);
int KORRUserDbSyncTimeSet(KORR_USER_DB *pDb);
/* 1 when every file of the NULL-ended table is healthy, else 0. */
int KORRUserDbHealthCheck(const char *const *rgszFiles);
/* 1 when the database is older than the text file, 0 when not, -1. */
int KORRUserDbSyncTimeCompare(KLIBCBDB *pDb, const char *szFile);
/* 0 with the record of the upper-cased name; *ppUser untouched on failure. */
int KORRUserDbGet(KORR_USER_DB *pDb, const char *szNameUpper, KORRUSER **ppUser, int withShadow);
/* 1 when the name exists; the name as /etc/passwd spells it goes to
 * szRealName when given. 0 when not (0x1D00) or on error. */
int KORRUserDbCheckExist(KORR_USER_DB *pDb, const char *szNameUpper, char *szRealName,
                         int cbRealName);
int KORRUserDbClearPassword(KLIBCBDB *pShadowDb);

KORR_USER_SECRET_DB *KORRUserSecretDbOpen(void);
int KORRUserSecretDbClose(KORR_USER_SECRET_DB *pDb);
int KORRUserSecretDbCheckAndRebuild(KORR_USER_SECRET_DB **ppDb);
int KORRUserSecretDbRebuild(void);
int KORRUserSecretDbBuild(KORR_USER_SECRET_DB *pDb);
int KORRUserSecretDbSyncTimeSet(KORR_USER_SECRET_DB *pDb);

/* Fills one database from a colon-separated text file. */
int KORRDbBuildFromConf(KLIBCBDB *pDb, const char *szFile, int minFields,
                        KORR_DB_BUILD_CALLBACK callback, void *pUserData);
/* chmod(szFilename, mode), then rename it over szTarget. */
int KORRFileReplace(const char *szTarget, const char *szFilename, mode_t mode);

/* ---- records ----------------------------------------------------------- */

/* A new heap record (one block, freed with free) of a passwd or shadow line. */
struct passwd *KORRUserUnpackPasswd(const char *szLine);
struct spwd *KORRUserUnpackShadow(const char *szLine);
/* The shadow-line callback: stores the line with its password emptied. */
int KORRUserInsertShadow(KLIBCBDB *pDb, const char *szKey, int cbKey, const char *szLine,
                         int cbLine, void *pUserData);
/* Writes a record into *ppUser, growing it or allocating it when NULL. */
int KORRUserAlloc(KORRUSER **ppUser, const char *szName, const char *szPasswd, uid_t uid, gid_t gid,
                  const char *szFullName, const char *szHomeDir, const char *szShell, int expire,
                  int passwdFlag, const char *szExtra);
/* The name service's shadow entry into *ppShadow (reallocated) and its
 * strings into *ppBuffer (reallocated); NULL when not root or not found. */
struct spwd *KORRUserShadowGet(const char *szName, struct spwd **ppShadow, char **ppBuffer);
/* 1 when bound to a directory and its client's pid file names a pid (given
 * back through pPid when not NULL), else 0. */
int KORRLdapClientIsActive(int *pPid);

#ifdef __cplusplus
}
#endif

#endif /* KORR_USER_H */
