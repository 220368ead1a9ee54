/*
 * Shares: the share record, the share database and smb.conf.
 *
 * A share is one KORRSHARE record: a single heap block of fixed fields
 * followed by a pool that holds its six strings, freed whole with
 * KORRShareFree. Strings of a record made here are never NULL; an absent one
 * points at the pool's last NUL byte.
 *
 * All share records live in the key/value database "/usr/korr/etc/
 * korrshare.db" (korr/bdb.h), keyed by the upper-cased share name with its
 * NUL, each value the record's packed form: thirteen NUL-ended texts (name,
 * "v1", comment, path, invalid users, write list, read list, then nFixed,
 * blBrowseable, ftpFlags, status, cbPacked and keyLength in decimal).
 * Unpacking checks the value against the size the database returned: a
 * corrupt value is an error, never read past.
 *
 * The file server's "/usr/korr/etc/smb.conf" is generated from the database
 * by KORRShareDBDump: the reserved sections ("global", "home", "printers")
 * are carried over and each share becomes one section. A value holding a
 * control character (CR, LF, ...) can never reach the file: records are
 * refused when they are made and again when they are written.
 *
 * Readers take the share lock (lock_smb) shared for five seconds; the writer
 * of a share update holds it exclusive. The functions follow the SDK: 0 or
 * a count on success, -1 (or NULL) after recording an error code.
 */
#ifndef KORR_SHARE_H
#define KORR_SHARE_H

#include <stdint.h>

#include "korr/szhash.h"
#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_SHARE_DB_PATH "/usr/korr/etc/korrshare.db"
#define KORR_SMB_CONF "/usr/korr/etc/smb.conf"
#define KORR_SMB_CONF_TMP "/usr/korr/etc/smb.conf.tmp"
#define KORR_SMB_CONF_TMP_BAK "/usr/korr/etc/smb.conf.tmp.bak"
#define KORR_SHARE_RIGHT_MAP "/usr/korr/etc/share_right.map"

/* Status bits. */
#define KORR_SHARE_ENC_LOCKED 0x0001
#define KORR_SHARE_ENCRYPTION 0x0002
#define KORR_SHARE_AUTODECRYPT 0x0004
#define KORR_SHARE_FORBIDDEN 0x0008
#define KORR_SHARE_MEDIAINDEX 0x0020
#define KORR_SHARE_FILEINDEX 0x0040
#define KORR_SHARE_ACL 0x0080
#define KORR_SHARE_RECYCLE 0x0100
#define KORR_SHARE_RECYCLE_ADMIN_ONLY 0x0200
#define KORR_SHARE_HIDE_UNREADABLE 0x0400
#define KORR_SHARE_WIN 0x0800
#define KORR_SHARE_SKIP_SMB_PERM 0x1000

/* FTP restriction bits. */
#define KORR_SHARE_FTP_DISABLE_LIST 0x1
#define KORR_SHARE_FTP_DISABLE_MODIFY 0x2
#define KORR_SHARE_FTP_DISABLE_DOWNLOAD 0x4

/* Enumeration type mask of KORRShareEnum (valid masks 1 to 0x30F). */
#define KORR_SHARE_TYPE_LOCAL 0x001
#define KORR_SHARE_TYPE_USB 0x002
#define KORR_SHARE_TYPE_SATA 0x004
#define KORR_SHARE_TYPE_CLUSTER 0x008
#define KORR_SHARE_TYPE_ENC_LOCKED 0x100
#define KORR_SHARE_TYPE_ENC_MOUNTED 0x200
#define KORR_SHARE_TYPE_ALL 0x30F

/* Share name kinds of KORRShareNameKindGet. */
#define KORR_SHARE_KIND_SYSTEM 0x01
#define KORR_SHARE_KIND_RESERVED 0x02
#define KORR_SHARE_KIND_USB 0x08
#define KORR_SHARE_KIND_SATA 0x10

/* The attribute type of KORRShareGetByAttrStr: a path. */
#define KORR_SHARE_ATTR_PATH 1

/* Room for an upper-cased share name, the database key. */
#define KORR_SHARE_KEY_SIZE 492
#define KORR_SHARE_NAME_MAX_CHARS 32
#define KORR_SHARE_DEFAULT_KEY_LENGTH 32

typedef struct _tag_korr_share_ {
  char *szName;
  char *szComment;
  char *szPath;
  char *szInvalidUsers; /* users and @groups denied, comma-separated */
  char *szWriteList;
  char *szReadList;
  int32_t nFixed; /* always 2 */
  int32_t blBrowseable;
  int32_t ftpFlags; /* KORR_SHARE_FTP_... */
  uint32_t status;  /* KORR_SHARE_... */
  uint32_t cbPacked;
  int32_t keyLength; /* 16 or 32 */
} KORRSHARE;

typedef struct _tag_klibc_bdb_ KLIBCBDB;

typedef struct _tag_korr_share_db_ {
  KLIBCBDB *pDb;
} KORRSHAREDB;

/* Answers of an enumeration filter. */
#define KORR_SHARE_FILTER_TAKE 0
#define KORR_SHARE_FILTER_SKIP 1
#define KORR_SHARE_FILTER_STOP 2
#define KORR_SHARE_FILTER_FAIL 3

typedef struct {
  int (*callback)(KORRSHARE *pShare, void *pData);
  void *pData;
} KORRSHARE_ENUM_FILTER;

/* ---- public getters ------------------------------------------------------ */
int KORRShareGet(const char *szName, KORRSHARE **ppShare);
void KORRShareFree(KORRSHARE *pShare);
int KLIBShareEnum(KLIBSZLIST **ppList, KORRSHARE_ENUM_FILTER *pFilter);
int KORRShareEnum(KLIBSZLIST **ppList, int typeMask);
char *KLIBSharePathGet(KORRSHARE *pShare);
char *KORRShareNameGet(KORRSHARE *pShare);
int KORRSharePathGet(const char *szName, char *szPath, int cbPath);
int KORRShareVolPathGet(const char *szSharePath, char *szVolPath, int cbVolPath);
int KORRShareBinPathGet(const char *szPath, char *szBuf, int cbBuf);
int KORRShareGetByAttrStr(const char *szShareAttr, int attrType, KORRSHARE **ppShare);

/* ---- record -------------------------------------------------------------- */
KORRSHARE *KORRShareAlloc(const KORRSHARE *pTemplate);
char *KORRShareDBPack(const KORRSHARE *pShare);
/* Reads the thirteen NUL-ended fields at pValue; the database paths check
 * a value against its stored size before they get here. */
int KORRShareDBUnPack(const char *pValue, KORRSHARE **ppShare);

/* Name rules: 1 valid, 0 not. */
int KORRShareNameIsValid(const char *szName);
/* KORRShareNameIsValid and not a reserved or dot name: 1 / 0. */
int KORRShareNameCheck(const char *szName);
int KORRShareIsSystemShare(const char *szName);
int KORRShareDefaultMediaIndexGet(const char *szName);
int KORRShareNameKindGet(const char *szName);
int KORRShareSectionTypeGet(const char *szName);
int KORRShareParseSectionName(const char *szLine, char *szBuf, int cbBuf);
int KORRShareLocTypeGet(const char *szPath);
int KORRShareCheckFolderState(const char *szPath);
/* The folder an encrypted share's data is kept in: "/volume1/docs" gives
 * "/volume1/@docs@". 0 / -1 (0x0100 when cbBuf < strlen(path) + 3, 0xBE00
 * for a path without '/'). The share writer calls it by the first name; the
 * backup module and the platform's libraries by the second, the same call. */
int KLIBShareEncryptionPathGet(const char *szSharePath, char *szBuf, unsigned cbBuf);
int KLIBShareEncryptPathGet(const char *szSharePath, char *szBuf, unsigned cbBuf);
/* Strips the "nobody" placeholders of a user list in place. */
void KORRShareUGListStripNobody(char *szList);

/* Record accessors: *pOut 1 or 0. */
int KORRShareRecycleStatusGet(KORRSHARE *pShare, int *pOut);
int KORRShareRecycleAdminOnlyStatusGet(KORRSHARE *pShare, int *pOut);
int KLIBShareACLStatusGet(KORRSHARE *pShare, int *pOut);
int KORRShareFileIndexStatusGet(KORRSHARE *pShare, int *pOut);
int KORRShareIsAutodecryptGet(KORRSHARE *pShare, int *pOut);
int KORRShareIsEncryptionGet(KORRSHARE *pShare, int *pOut);
int KORRShareIsEncryptedGet(KORRSHARE *pShare, int *pOut);
int KORRShareIsForbiddenGet(KORRSHARE *pShare, int *pOut);
int KORRShareIsSkipSmbPermGet(KORRSHARE *pShare, int *pOut);
int KORRShareIsWinShareGet(KORRSHARE *pShare, int *pOut);
int KORRShareRecycleStatusSet(KORRSHARE *pShare, int on);
int KORRShareRecycleAdminOnlyStatusSet(KORRSHARE *pShare, int on);

/* ---- database ------------------------------------------------------------ */
KORRSHAREDB *KORRShareDBOpen(void);
int KORRShareDBClose(KORRSHAREDB *pDb);
int KORRShareDBGet(KORRSHAREDB *pDb, const char *szName, KORRSHARE **ppShare);
/* Stores pShare. With szOldName naming another key (a rename) the new key
 * must be free (0x1300); the record is stored before the old key is
 * deleted. With the same key (an update) it is overwritten in place. */
int KORRShareDBSet(KORRSHAREDB *pDb, const char *szOldName, KORRSHARE *pShare);
int KORRShareDBDelete(KORRSHAREDB *pDb, const char *szName);
int KORRShareDBCheckExists(KORRSHAREDB *pDb, const char *szKey, int keyLen, char *szOut, int cbOut);
int KORRShareDBCursorGet(KORRSHAREDB *pDb, KORRSHARE **ppShare);
int KORRShareDBEnumTypeMatched(const KORRSHARE *pShare, int typeMask);
int KORRShareDBGetByAttrStr(KORRSHAREDB *pDb, const char *szShareAttr, int attrType,
                            KORRSHARE **ppShare);
int KORRShareRSectionRemove(const char **rgszNames, int count);

/* ---- smb.conf and the share right map ------------------------------------ */
int KORRShareDBDump(KORRSHAREDB *pDb);
int RemoveSameUsers(char *szUserList);
int KORRShareMapSet(const char *szOldName, KORRSHARE *pNew, const char *szGuid);
int KORRShareMapNeeded(const char *szName, int *pKind);
int KORRSupportSAS(void);

/* ---- records from smb.conf sections --------------------------------------- */
KORRSHARE *KLIBShareAllocFromConf(const char *szName, KLIBSZHASH *pSection, int blValidateLists);
char *KLIBShareGetValidUGList(const char *szList);

#ifdef __cplusplus
}
#endif

#endif /* KORR_SHARE_H */
