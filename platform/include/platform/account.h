// Account calls of the platform's SDK (the appliance supplies the real
// ones): enumerating local users and groups, the SMB password hashes, the
// group records and descriptions. The stand-ins read the same files the
// SDK's lookups read ("/etc/passwd", "/etc/group", "/etc/group_desc",
// "/usr/korr/etc/private/smbpasswd").
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_ACCOUNT_H
#define KORR_PLATFORM_ACCOUNT_H

#include <sys/types.h>

#include "korr/szlist.h"
#include "korr/user.h"
#include "platform/mresult.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- users ---------------------------------------------------------------- */

/* Local users are the accounts of /etc/passwd from uid 1024 on (admin is
 * 1024, guest 1025); local groups are those of /etc/group with gid 100
 * (users), 101 (administrators) or from 1024 on. The system's own accounts
 * below are neither listed nor counted. */

/* Appends the names of the local users (in file order) to *ppList and
 * returns their number; -1 on failure. The type must be 1 (local users). */
int KORRUserEnum(KLIBSZLIST **ppList, int type);
/* The user's LAN Manager and NT hashes from the smbpasswd file, each cut to
 * its buffer ("" when the user has no line there). -1 when the file cannot
 * be read or an argument is missing. */
int KLIBUserSmbPasswdGet(const char *szName, char *szLm, int cbLm, char *szNt, int cbNt);
/* The uid (and, when pGid is not NULL, the primary gid) of the account of
 * that name in /etc/passwd (compared without regard to case), system
 * accounts included. -1 with 0x1D00 when there is none. */
int KORRUserGetUGID(const char *szName, uid_t *pUid, gid_t *pGid);
/* Number of local users, or -1. The type must be 1. */
int KORRUserTotalNum(int type);
/* Non-zero for a uid the system keeps for itself (below 1024). */
int KORRUserIsReservedLocalUid(uid_t uid);

/* KORRUserSet takes a result collector (platform/mresult.h) that the caller
 * creates and releases; it does not read it. */

/* The set calls refuse a text that would break a line of the account
 * files: a byte below 0x20 or 0x7F, or ':' (allowed in a description of
 * /etc/group_desc, the line's last field); a name must further be
 * non-empty, hold no ',' and not begin with '-'. */

/* Writes count records: a NULL old name creates the account (uid -1: the
 * next free uid from 1026), another changes the account of that name
 * (compared without regard to case) and renames it, in /etc/passwd,
 * /etc/shadow, /etc/korruser.conf, the smbpasswd file and the member lists
 * of /etc/group. Written: name, uid, gid, szFullName, szShell, expire,
 * passwdFlag and szExtra (the mail); the password stays as it was ("!" for
 * a new account). An account kept under its name keeps its home and the
 * other shadow fields; a new or renamed one gets the homes folder of its
 * name. A record with a refused text, a new
 * name already taken by another account, or an old name that does not
 * exist is not written. Returns the number of records not written (0 when
 * all were), or 1 when a file could not be written; *ppResult is not read. */
int KORRUserSet(const char *const *rgszOldName, const KORRUSER *rgUser, int count,
                KLIBCMRESULT **ppResult);
/* Sets the stored hashes of the named accounts: the password hash into
 * /etc/shadow, LM and NT into the smbpasswd line, an empty one as the 32
 * 'X' of an account without password. A line there keeps its flags and
 * "LCT-" time; a missing one is made unless the NT hash is empty.
 * -1 when an account does not exist, a hash is refused or
 * a file cannot be written; nothing is written then. */
int KLIBUserImportPasswd(const KORRUSER *rgUser, char *const *rgszPasswd, char *const *rgszLM,
                         char *const *rgszNT, int count);
/* How many more local users fit: "maxaccounts" of
 * "/etc.defaults/korrinfo.conf" minus the local users (0 when above); -1
 * when the key is missing or not a number. */
int KLIBUserNumRemained(void);

/* ---- groups --------------------------------------------------------------- */

/* A group record: one heap block (KORRGroupFree), the members a NULL-ended
 * array. */
typedef struct _tag_korr_group_ {
  char *szName;
  gid_t gid;
  char **rgszMember;
} KORRGROUP;

/* Appends the local group names (in file order) and
 * returns their number; -1 on failure. */
int KORRGroupEnum(KLIBSZLIST **ppList, int type);
/* 0 with a new record in *ppGroup (a record already there is freed);
 * -1 with 0x1800 when no such group exists (names compared without regard
 * to case), -1 on another failure. */
int KORRGroupGet(const char *szName, KORRGROUP **ppGroup);
int KORRGroupGetLocal(const char *szName, KORRGROUP **ppGroup);
int KORRGroupGetLocalByGID(gid_t gid, KORRGROUP **ppGroup);
/* Any group of /etc/group by gid, system groups included; -1 with 0x1800
 * when there is none. */
int KORRGroupGetByGID(gid_t gid, KORRGROUP **ppGroup);
/* The gid of the group of that name (any group, domain and LDAP groups
 * too); -1 with 0x1800 when there is none. */
int KORRGroupGetGID(const char *szName, gid_t *pGid);
void KORRGroupFree(KORRGROUP *pGroup);
/* The group's description from /etc/group_desc ("name:x:text", or
 * "name:text" as the system's updates write it) as a new text (free); ""
 * when the group has none. -1 when the file cannot be read.
 * pReserved is not used. */
int KORRGroupDescGet(const char *szName, char **pszDesc, void *pReserved);
/* Writes the group: a NULL old name creates it (gid -1: the next free gid
 * from 1024), another changes the group of that name and renames it
 * (members replaced by the record's). -1 with 0x0D00 for a refused text, a new name taken by
 * another group or a gid taken by another group; 0x1800 when the old name does not exist. */
int KORRGroupSet(const char *szOldName, const KORRGROUP *pGroup);
/* Sets the group's description in /etc/group_desc ("" removes it). 0, or -1
 * for a refused text. */
int KORRGroupDescSet(const char *szName, const char *szDesc);
/* Makes the domain's administrators ("<workgroup>\\domain admins", the
 * workgroup of smb.conf) members of the local administrators (gid 101);
 * 0 also when they already are. -1 when there is no workgroup or no group
 * 101, or a file cannot be written. */
int KORRGroupAddDomainAdminGroup(void);
/* Number of local groups, or -1. */
int KORRGroupTotalNum(int type);
/* Non-zero for a gid the system keeps for itself (below 1024). */
int KORRGroupIsReservedLocalGid(gid_t gid);

/* ---- account information by id and by substring -------------------------- */

/* Accounts of every directory, as the system's name service gives them
 * (getent passwd / getent group): local accounts (plain names; users from
 * uid 1024, groups 100, 101 and from gid 1024), domain accounts (names with
 * a backslash) and directory (LDAP) accounts (names with "@"). The type of
 * a record is AUTH_LOCAL, AUTH_DOMAIN or AUTH_LDAP (korr/user.h). */

#define KLIB_ACCOUNT_NO_ID 0xFFFFFFFFu /* a record the directory gives no id for */

typedef struct _tag_klib_user_info_ {
  int type;
  uid_t uid;
  char szName[256];
  char szDesc[256]; /* the gecos field */
} KLIBUSERINFO;

typedef struct _tag_klib_group_info_ {
  int type;
  gid_t gid;
  char szName[256];
  char szDesc[256]; /* the group's line of /etc/group_desc */
} KLIBGROUPINFO;

/* Called per delivered record with its index among the matches; a negative
 * result stops the enumeration, which then fails. */
typedef int (*KLIBUSERINFO_CB)(const KLIBUSERINFO *pInfo, int index, void *pContext);
typedef int (*KLIBGROUPINFO_CB)(const KLIBGROUPINFO *pInfo, int index, void *pContext);

/* Walks the accounts whose type is in the mask and whose name holds the
 * substring (without regard to case; NULL or "" matches all), users in
 * name-service order, and calls back for the matches from offset on, at
 * most limit of them (limit < 0: all). Returns the number of matches (also
 * those outside the page); -1 for a negative offset, a missing callback, an
 * unreadable account file or a callback that stopped. The second and sixth
 * arguments are not used. With the marker "KLIBAccountInfoNoId" set, every
 * record of a domain or LDAP account comes without its id (KLIB_ACCOUNT_NO_ID). */
int KLIBUserInfoEnumBySubstr(int mask, int reserved, int offset, int limit, const char *szSubstr,
                             int flag, KLIBUSERINFO_CB callback, void *pContext);
int KLIBGroupInfoEnumBySubstr(int mask, int reserved, int offset, int limit, const char *szSubstr,
                              int flag, KLIBGROUPINFO_CB callback, void *pContext);
/* Fills the record of the account whose id the record holds: 0, or -1 with
 * 0x1D00 (user) / 0x1800 (group) when there is none. */
int UserInfoFromUid(KLIBUSERINFO *pInfo);
int GroupInfoFromGid(KLIBGROUPINFO *pInfo);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_ACCOUNT_H */
