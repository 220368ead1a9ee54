/*
 * Windows domain membership: queries, the advanced SMB options and the join.
 *
 * The membership is read from the [global] section of "/usr/korr/etc/smb.conf"
 * ("security" ads or domain = member) and from the small key=value file
 * "/usr/korr/etc/private/domain_info" written by the domain tools. The
 * advanced SMB options live in the [global] section of
 * "/usr/korr/etc/smbinfo.conf".
 *
 * KORRWinJoin1 joins a domain (ADS first, an RPC join as fallback) or leaves
 * it for a workgroup in one call. It runs the SMB suite's tools, Kerberos'
 * kinit and the system's DC tools with argument vectors (kinit gets the
 * password on its standard input, never on a command line), records its
 * progress in "/var/log/winlock.state" and, when it fails, puts back every
 * file it changed. Texts bound for smb.conf that hold a line break are
 * refused.
 */
#ifndef KORR_DOMAIN_H
#define KORR_DOMAIN_H

#include "korr/szhash.h"
#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_WIN_STATE_FILE "/var/log/winlock.state"
#define KORR_WIN_DOMAIN_INFO_FILE "/usr/korr/etc/private/domain_info"
#define KORR_SMB_INFO_FILE "/usr/korr/etc/smbinfo.conf"

/* The join request; the caller zeroes it before filling it. */
typedef struct _tag_korr_win_join_ {
  int op;                  /* 1 join szDomain; 0 leave, szDomain is the workgroup */
  int blKeepServices;      /* non-zero: do not pause/resume smb, nmb and winbind */
  char *szDomain;          /* domain (join) or workgroup (leave) */
  char *szUser;            /* account allowed to join ("DOM\\user" and "user@realm" taken) */
  char *szPassword;        /* its password */
  char szDCList[128];      /* "dc[:port],..."; "*" allows discovery */
  char szDCAddrs[8196];    /* KDC addresses found during the join */
  char szRealm[256];       /* DNS name of an ADS domain; empty = discover */
  char szNetbiosName[128]; /* NetBIOS name of the domain; empty = discover */
} KORR_WIN_JOIN;

/* The advanced SMB options. */
typedef struct _tag_korr_smb_adv_conf_ {
  int blFollowSymlinks;
  int blWideLinks;
  int blMsdfsRoot;
  int logLevel;
  int blEnableVetoFiles;
  char szVetoFiles[1024];
  int blServerSigning;
  int blSortedDirectories;
  int blNT4Enum;
  int blResetOnZeroVC;
  int blAdvancedDomainOption;
  int winbindExpandGroups; /* 1..99 */
  char szRegisterNic[1024];
  int blDefaultMasks;
  int blDisableDomainAdmins;
  int blDisableShadowCopy;
} KORR_SMB_ADV_CONF;

/* KORRSMBAdvConfSet selectors. */
#define KORR_SMB_ADV_BASIC 1
#define KORR_SMB_ADV_DOMAIN 2
#define KORR_SMB_ADV_ALL 3

/* ---- queries --------------------------------------------------------------- */

/* The domain (realm for ADS) or workgroup into szName (always NUL-ended),
 * *pIsMember, and *pWinbindEnabled when asked. 0 / -1. */
int WINIQuery1(char *szName, int cbName, int *pIsMember, int *pWinbindEnabled);
int KORRWinDomainJoinedSet(int joined);
/* 1 with the SID, 0 when no member or winbind is off, -1 on error. */
int KORRWinDomSidGet(char *szSID, int cbSID);
int KORRWinWorkgroupGet(char *szBuf, int cbBuf);
int KORRWinIsSecurityAds(void);
/* The value's length + 1, 0 when absent, -1 on error. */
int KORRWinDomainInfoGet(const char *szKey, char *szBuf, int cbBuf);
int KORRWinDomainInfoSet(const char *szKey, const char *szFormat, ...)
    __attribute__((format(printf, 2, 3)));
/* 1 when the server is known and recorded at most 30 seconds ago (or has no
 * time), 0 when absent or older, -1 on error. */
int KORRWinDomainInfoServerGet(const char *szServerKey, const char *szTimeKey, char *szDC,
                               int cbDC);
int KORRSMBAdvConfGet(KORR_SMB_ADV_CONF *pConf);
int KORRSMBAdvConfSet(KORR_SMB_ADV_CONF conf, int selector);
/* Keeps only the names of existing interfaces; their number or -1. */
int KORRWinCheckNic(KLIBSZLIST *pList);

/* ---- join ------------------------------------------------------------------ */

int KORRWinJoin1(KORR_WIN_JOIN *pReq);
int KORRWinState1Set(const char *szFunc, const char *szMessage);
int WINICheckAndJoinDomain(KORR_WIN_JOIN *pReq, int blAds, int blSigning);
int ErrWINISmbConfModify1(KORR_WIN_JOIN *pReq, int blAds, int blSigning);
int WINIAdsJoinSetConf(KORR_WIN_JOIN *pReq, int blSigning);
int WINIGetRealm(KORR_WIN_JOIN *pReq);
int WINIWorkgroup(char *szOut, int cbOut, const char *szTargets);
int GetWorkgroupFromNmblookup(const char *szHost, char *szOut, int cbOut);
int KORRWinWorkgroupFromAdsInfo(const char *szHost, char *szOut, int cbOut);
int WINIReadADSWorkgroup(char *szOut, int cbOut);
int WINIDoKrb5Login(KORR_WIN_JOIN *pReq, int blWithDCList);
/* 1 / -1. */
int KORRWinCreateKrb5Conf(KORR_WIN_JOIN *pReq, int blWithDCList, int blFirstTry);
/* 1: the DNS holds this box's name under the realm with foreign addresses. */
int CheckDNSHostConflict(const char *szRealm);
int KORRWinDCNameIsHostName(const char *szNetbiosName);
/* szHost of 64 bytes. */
int KORRWinGetHostName(char *szHost);
int KORRWinISearchLDAP(const char *szRealm);
int KORRWinIGetKDCIP(char *szOut, int cbOut);
int KORRWinSetWbinfoAuthUser(const char *szDomain, const char *szUser, const char *szPassword);
int KORRWinTrimMarkElements(KLIBSZHASH *pHash);

#ifdef __cplusplus
}
#endif

#endif /* KORR_DOMAIN_H */
