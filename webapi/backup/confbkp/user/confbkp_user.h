// Local users in the configuration backup: the export into the store table
// "confbkp_user_tb", reading a stored user back, and translating stored
// user names to the names the same accounts carry on this device.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_USER_CONFBKP_USER_H
#define KORR_WEBAPI_BACKUP_CONFBKP_USER_CONFBKP_USER_H

#include <stdint.h>

#include "confbkp/confbkp.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "korr/user.h"
#include "platform/account.h"

// One stored user as the query reads it; the caller owns the record,
// KORRConfbkpUserDestory frees its strings.
struct ConfbkpUserInfo {
  uint32_t uid;
  uint32_t gid;
  char *name;
  char *description;
  char *mail;
  char *passwd;
  char *LMPW;  // always 32 "X": the stored LAN Manager hash is not restored
  char *NTPW;
  int32_t disallowChPasswd;
  uint32_t expire;
  int32_t authType;
};

// The export routine of the "user" row: one row per local user.
int KORRConfbkpUserExport(_tag_korr_confbkp *pConfBkp);
// The stored user of that name (exactly one row) into the record.
int KORRConfbkpUserQuery(_tag_korr_confbkp *pConfBkp, const char *szName, ConfbkpUserInfo *pInfo);
// Frees the record's strings; -1 for NULL.
int KORRConfbkpUserDestory(ConfbkpUserInfo *pInfo);
// uid and gid of the stored user from the handle's user table.
int ConfBkpGetUserUGidByName(_tag_korr_confbkp *pConfBkp, const char *szName, uint32_t *pUid,
                             uint32_t *pGid);

// ---- name mapping ----------------------------------------------------------

// Appends every name of the handle's user table to *ppList.
int KORRConfbkpUserEnum(_tag_korr_confbkp *pConfBkp, KLIBSZLIST **ppList);
// The name the stored user's account carries now (a new text in *pszNew):
// the given name when the backup does not hold it; -1 when its uid has no
// local account.
int KORRConfbkpUserMapOne(_tag_korr_confbkp *pConfBkp, const char *szName, char **pszNew);
// Maps each name of pIn onto *ppOut; names that cannot be mapped are dropped.
int KORRConfbkpUserMapList(_tag_korr_confbkp *pConfBkp, KLIBSZLIST *pIn, KLIBSZLIST **ppOut);
// Maps a separated string of names in place ("" after a failure).
int KORRConfbkpUserMapSzNames(_tag_korr_confbkp *pConfBkp, const char *szSep, char **pszNames);
// User names to a separated string of their uids (unknown names dropped).
int ConfBkpUserNameListToSzUids(const KLIBSZLIST *pNames, const char *szSep, char **pszUids);
// uid texts to user names (bad items and unknown uids dropped); 0 always
// once the arguments are there.
int ConfBkpUidListToUserNameList(const KLIBSZLIST *pUidList, KLIBSZLIST **ppNames);
// A separated string of uids to a separated string of names.
int ConfBkpSzUidsToSzUserNames(const char *szUids, const char *szSep, char **pszNames);

// ---- import ------------------------------------------------------------------

// The users to import: parallel arrays of nAll entries. Records are in
// KORRUSER's layout with each string allocated apart (szName, szFullName,
// szShell and szExtra, the mail; szPasswd stays NULL), so they can be
// replaced. rgApp holds the application-privilege words of a version-1
// section (-1: none).
struct ConfBkpUserInfoPwd {
  KORRUSER *rgpUser;
  char **rgszPasswd;
  char **rgszLM;
  char **rgszNT;
  int *rgApp;
  int nAll;
};

// Frees the record's strings.
void KORRConfbkpKORRUserDestory(KORRUSER *pUser);
// Frees every entry and the arrays; the container is zeroed.
void ConfBkpUserInfoPwdDestroy(ConfBkpUserInfoPwd *pInfo);
// Removes entry i, moving the later ones down; -1 (0x0D00) for a bad index.
int ConfBkpUserInfoPwdRemove(ConfBkpUserInfoPwd *pInfo, int i);

// Texts an import writes into a line of the account files: 1 when the text
// holds no byte below 0x20 nor 0x7F and no ':' (unless colonAllowed); a name
// must also be non-empty, hold no ',' and not begin with '-'. Else 0.
int ConfBkpAccountTextValid(const char *szText, int isName, int colonAllowed);

// The import routine of the "user" row (store backups).
int KORRConfbkpUserImport(_tag_korr_confbkp *pConfBkp);
// The import of the version-1 user section (formats 1 and 2).
int KORRSysbkpUserImport(_tag_korr_confbkp *pConfBkp);
// The uid-keyed engine.
int ConfBkpUserImportByUid(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo);
// Existing accounts a restore would rename or overwrite: local name -> the
// name it will carry.
int KORRConfbkpUserConflictList(_tag_korr_confbkp *pConfBkp, KLIBSZHASH **ppHash);
// 0 fits, 1 exceeds the account limit, -1 error.
int ConfbkpUserLimitCheckV1(_tag_korr_confbkp *pConfBkp);
int ConfbkpUserLimitCheckV2V3V4(_tag_korr_confbkp *pConfBkp);
// Removes the users whose uid a local account has.
int KORRConfbkpUserSkipById(ConfBkpUserInfoPwd *pInfo);
// Fills the device-account map (local name -> new name) and the
// restored-account map (stored name -> new name); one may be NULL.
int RenamedUserGet(const KORRUSER *rgUser, int count, KLIBSZHASH **ppDeviceHash,
                   KLIBSZHASH **ppRestoreHash);
// Renames the records named in the map.
int RenameRestoredUsers(KORRUSER *rgUser, int count, const KLIBSZHASH *pRestoreHash);
// KORRUserSet in batches of 20 with a pause of 1.5 s between batches.
int ConfbkpUserSet(const char *const *rgszOldName, KORRUSER *rgUser, int count,
                   KLIBCMRESULT **ppResult);
// The version-1 user section of the handle into the container.
int ConfBkpUserInfoPwdAllocV1(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo);
// Name and uid of every row of the handle's user table.
int UserNameUidLoad(_tag_korr_confbkp *pConfBkp, ConfBkpUserInfoPwd *pInfo);
// "maxaccounts" of "/etc.defaults/korrinfo.conf", or -1.
int user_max_get(void);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_USER_CONFBKP_USER_H
