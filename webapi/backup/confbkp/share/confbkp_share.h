// Shared folders in the configuration backup.
//
// Export writes, per live share, one row of settings ("confbkp_share_tb"),
// one row per existing user or group of its three access lists
// ("confbkp_share_privilege_id_tb", with ids), one row per NFS rule
// ("confbkp_share_nfs_rule_tb"), its folder ACL as Base64 text, and a copy
// of an encrypted share's key file (the tar file "encrypt" of the backup
// folder). The query reads a stored share back into a ConfbkpShareInfo,
// from a store or from the share section of a version-1 settings file,
// with the names of its access lists translated to those of the restored
// system.
//
// The check gives one verdict word per requested share without changing
// anything; the import creates, updates or replaces shares, moves clashing
// live shares aside, restores ACLs, NFS rules and keys, and keeps within
// the share limit. Requested names of encrypted shares are "@name@".
//
// A stored share name becomes a path, a key-file name and a program
// argument: a name that fails KORRShareNameCheck fails that share only
// (verdict "err_not_valid_fs", import -1).
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SHARE_CONFBKP_SHARE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SHARE_CONFBKP_SHARE_H

#include <string>

#include "confbkp/confbkp.h"
#include "korr/share.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "korr/volumetab.h"
#include "platform/nfs_rule.h"

// A stored share; every text is its own heap copy (KORRConfbkpShareDestory).
struct ConfbkpShareInfo {
  char *name;
  char *description;
  char *path;  // the path it had when it was backed up
  int notHideShare;
  int ShareStatus;  // KORR_SHARE_... bits
  char *szRWList;   // access lists, names already translated
  char *szROList;
  char *szDenyList;
  int FTPPrivilege;
  int fType;
  NFS_RULE_EXTEND *pNFSRule;  // NULL: no rule
  int EncKeyLen;              // 32 when the store has no column
  int acl_archive;
  char *acl;  // Base64 text of the raw ACL bytes; NULL: none
  int acl_size;
};

// The largest ACL a store may carry (the size of one extended attribute).
constexpr int kConfbkpShareAclMax = 64 * 1024;

// ---- export and query -----------------------------------------------------

int KORRConfbkpShareExport(_tag_korr_confbkp *pConfBkp);
int ConfBkpShareInfoWrite(_tag_korr_confbkp *pConfBkp, const char *szShareName);
int ExportRoRwDeny(_tag_korr_confbkp *pConfBkp, const char *szShareName, char *szList,
                   const char *szPrivilege);
int KORRConfbkpShareQuery(_tag_korr_confbkp *pConfBkp, const char *szShareName,
                          ConfbkpShareInfo *pInfo);
int KORRConfbkpShareDestory(ConfbkpShareInfo *pInfo);
int KORRConfbkpShareEnum(_tag_korr_confbkp *pConfBkp, KLIBSZLIST **ppList);
// 1 when the name is stored (any letter case) and its encryption bit equals
// blEncrypted (the record is then filled), else 0 (the record cleared).
int conf_share_get(const KLIBSZLIST *pStoredNames, _tag_korr_confbkp *pConfBkp, const char *szName,
                   int blEncrypted, ConfbkpShareInfo *pInfo);
int KORRSysbkpIReadShare(int fd, int version, ConfbkpShareInfo *pInfo);
int QueryRoRwDenyName(_tag_korr_confbkp *pConfBkp, const char *szShareName, const char *szPrivilege,
                      char **pszList);
int QueryRoRwDenyId(_tag_korr_confbkp *pConfBkp, const char *szShareName, const char *szPrivilege,
                    char **pszList);
int ShareUGListMap(_tag_korr_confbkp *pConfBkp, KLIBSZLIST *pIn, KLIBSZLIST **ppOut);
int ShareUGListRename(_tag_korr_confbkp *pConfBkp, KLIBSZLIST *pIn, KLIBSZLIST **ppOut);
int ShareUGListValidate(char **pszList);

// ---- key files of encrypted shares -------------------------------------------

int KORRBackupEncryptKeyBkp(KORRSHARE *pShare, const char *szBkpDir);
int KORRConfbkpTarTmpEncDir(const char *szBkpDir);
int KORRBackupEncryptKeyRcvr(const char *szBkpDir, int blAutoDecrypt, KORRSHARE *pShare);

// ---- check and import ---------------------------------------------------------

int KORRConfbkpShareCheck(_tag_korr_confbkp *pConfBkp, const KLIBSZLIST *pRstShareList,
                          KLIBSZLIST **ppConflictList);
int KORRConfbkpShareImport(_tag_korr_confbkp *pConfBkp, int blAll, const KLIBSZLIST *pRstShareList);
int KORRConfbkpShareImportList(_tag_korr_confbkp *pConfBkp, const KLIBSZLIST *pRstShareList);
int KORRConfbkpShareImportOne(_tag_korr_confbkp *pConfBkp, const char *szRstName,
                              KORR_MOUNT_VOL_INFO *pVolInfoList, KLIBSZHASH *pLiveShares,
                              const KLIBSZLIST *pStoredNames, int *pRemaining);
int movShareToTempEx(const char *szShareName, char *szOut, int cbOut);
int movShareToTemp(const char *szShareName);
int IMCIShareGetLimit(void);
int NewSharePathGet(const char *szOldPath, const char *szOldName, KORR_MOUNT_VOL_INFO *pVolInfoList,
                    char *szNewPath);

// The requested name without the "@" of the encrypted form, cut to 491
// bytes; *pEncrypted is 1 for the encrypted form.
std::string ConfBkpShareNameStrip(const char *szRequested, int *pEncrypted);
KORR_MOUNT_VOL_INFO *RestoreVolumeListGet(void);
bool ConfBkpIsClusterPath(const char *szPath);
bool ConfBkpIsRestorableVolume(const char *szPath);
bool ClusterVolumeExist(void);
int ClusterVolumeListGet(KLIBSZLIST **ppList);
const char *ClusterShareCheck(const char *szName, KORRSHARE *pLiveShare);
int ShareCreateWithLimit(KORRSHARE *pShare, int *pRemaining);
char *TempShareNameGet(const char *szName);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SHARE_CONFBKP_SHARE_H
