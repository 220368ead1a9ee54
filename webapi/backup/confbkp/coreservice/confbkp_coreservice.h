// Core service settings in the configuration backup: the user home service
// ("Homeservice_" rows), the password strength rules ("Passwdstrength_"
// rows), the Windows domain ("Ad_" rows) and the LDAP directory ("LDAP_",
// "LDAPFILTER_" and "LDAPMAP_" rows) of "confbkp_config_tb", under the
// routines' common contract (see confbkp/service/confbkp_service.h). The
// home service and password strength records own no memory, so they have
// no Destory.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_CORESERVICE_CONFBKP_CORESERVICE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_CORESERVICE_CONFBKP_CORESERVICE_H

#include <stdint.h>

#include "confbkp/confbkp.h"
#include "confbkp/option_tree.h"
#include "korr/domain.h"
#include "korr/schedtask.h"
#include "korr/szhash.h"

struct ConfbkpHomeServiceInfo {
  int32_t isEnableHomeService;
  int32_t isIncludeDomainUser;
  int32_t isIncludeLDAPUser;
  int32_t volumeID;
  int32_t isEnableRecycleBin;
  char volumePath[4096];
};

int KORRConfbkpHomeServiceQuery(_tag_korr_confbkp *pConfBkp, ConfbkpHomeServiceInfo *pInfo);
int KORRConfbkpHomeServiceExport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpHomeServiceImport(_tag_korr_confbkp *pConfBkp);

struct ConfbkpPasswdStrengthInfo {
  int32_t isApplyPasswdRule;
  int32_t isExcludeUsername;
  int32_t isMixedCase;
  int32_t isIncludeNumericChar;
  int32_t isIncludeSpecialChar;
  int32_t isEnableMinLength;
  int32_t minLength;
  int32_t isForgetPassword;
};

int KORRConfbkpPasswdStrengthQuery(_tag_korr_confbkp *pConfBkp, ConfbkpPasswdStrengthInfo *pInfo);
int KORRConfbkpPasswdStrengthExport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpPasswdStrengthImport(_tag_korr_confbkp *pConfBkp);

// ---- Windows domain ("Ad_" rows) ---------------------------------------------------

// The stored domain or workgroup; the strings are heap copies (Destory).
// The password is plain here and scrambled in the store.
struct ConfbkpAdInfo {
  int32_t isDomain;
  char *Name;
  char *DNS;
  char *DC_IP;
  char *NetBIOS;
  char *FQDN;
  int32_t isSyncNTP;
  char *user;
  char *passwd;
  char *Schedule;
  int32_t Manage_Mode;
  KORR_SMB_ADV_CONF AdvConf;  // the six stored fields; the others stay zero
};

// Clears the record and fills it from the store; no "Ad" row leaves it
// clear (a workgroup). -1 for bad arguments, a failed query, a bad row or a
// password that cannot be turned back.
int KORRConfbkpADQuery(_tag_korr_confbkp *pConfBkp, ConfbkpAdInfo *pInfo);
int KORRConfbkpADDestory(ConfbkpAdInfo *pInfo);
// The stored in-a-domain value; 0 on failure.
int CheckBkpWorkgroupOrDomain(_tag_korr_confbkp *pConfBkp);

// ---- Windows domain settings: export, import, update task ---------------------------

// The live domain or workgroup settings into a cleared record, and the
// password scrambled into szPasswdEnc (cbPasswdEnc bytes, 1369 is enough).
int KORRConfbkpADGetInfo(ConfbkpAdInfo *pInfo, char *szPasswdEnc, int cbPasswdEnc);
// The seventeen "Ad_" rows of the record, the password as szPasswdEnc.
int KORRConfbkpADInsertDb(_tag_korr_confbkp *pConfBkp, const ConfbkpAdInfo *pInfo,
                          const char *szPasswdEnc);
int KORRConfbkpADExport(_tag_korr_confbkp *pConfBkp);
// 0; -1 when restoring a workgroup backup failed, -2 when restoring a
// domain backup failed, -3 for a NULL handle or a failed query.
int KORRConfbkpADImport(_tag_korr_confbkp *pConfBkp);
// The import of the row "workgroup": sets the stored workgroup name unless
// the backup holds a domain.
int KORRConfbkpWorkGroupImport(_tag_korr_confbkp *pConfBkp);
// 0 with an equal (or no) stored name or once the stored name is set.
int WorkgroupNameRestore(const char *szStoredName, const char *szLiveName);
// Waits, a second at a time, while the pid file names a live domain list
// builder.
void PidFileWaitGone(const char *szPidFile);

// The domain-update task: the scheduled task whose command is exactly
// "/usr/korr/sbin/korrwin -updateDomain" (the first one counts).
int IsDomainUpdateTask(KORR_SCHED_TASK *pTask);
// Its id; -1 when there is none or on failure.
int DomainUpdateTaskIdGet(void);
// The task's JSON text into pInfo->Schedule ("" without a task).
int KORRConfbkpADScheduleGet(ConfbkpAdInfo *pInfo);
int KORRConfbkpADScheduleRemove(void);
// Replaces the task by the one of the JSON text (NULL or "": none). Only
// a text whose task runs the update command is taken; any other is
// refused and leaves the current task.
int KORRConfbkpADScheduleSet(const char *szJson);

namespace KORR::Backup {
// The stored workgroup name, or the stored domain settings, as info nodes.
int KORRConfbkpAdList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
}  // namespace KORR::Backup

// ---- LDAP directory ("LDAP_" rows) --------------------------------------------------

// The stored directory settings; strings and hashes are the record's own
// (Destory). The password is plain here and scrambled in the store.
struct ConfbkpLdapInfo {
  int32_t isEnableLDAP;
  char *szServerAddr;
  char *szEncrypt;
  char *szBaseDN;
  char *szBindDN;
  char *szPasswd;
  int32_t isEnableCIFSsp;
  char *szProfile;  // "standard", "domino" or "customized"
  KLIBSZHASH *Filter;
  KLIBSZHASH *Map;
  uint32_t szUidmapMin;
  uint32_t szUidmapMax;
  uint32_t szGidmapMin;
  uint32_t szGidmapMax;
};

int KORRConfbkpLDAPQuery(_tag_korr_confbkp *pConfBkp, ConfbkpLdapInfo *pInfo);
int KORRConfbkpLDAPDestory(ConfbkpLdapInfo *pInfo);
// The stored enabled flag; 0 when the query fails; -1 for NULL.
int CheckBkpLdap(_tag_korr_confbkp *pConfBkp);
// Fills the hash from the rows of the key prefix (the key without it).
int LdapProfileHashQuery(_tag_korr_confbkp *pConfBkp, const char *szPrefix,
                         KLIBSZHASH **ppshProfile);

// 1 when "workgroup_domain_ldap" is restored and the backup holds a domain
// (respectively has LDAP enabled), else 0.
int ConfBkpIsRstDomain(_tag_korr_confbkp *pConfBkp);
int ConfBkpIsRstLdap(_tag_korr_confbkp *pConfBkp);

// ---- LDAP settings: export, import, the row "workgroup_domain_ldap" ----------------

// Reads the live client settings into a cleared record (its hashes
// allocated here; Destory frees them). Without nslcd.conf the strings stay
// empty and the encryption is "no".
int LdapConfRead(ConfbkpLdapInfo *pInfo);
// Writes the record's "LDAP_" rows and then its "LDAPFILTER_" and "LDAPMAP_"
// rows.
int KORRConfbkpLDAPInsertDb(_tag_korr_confbkp *pConfBkp, const ConfbkpLdapInfo *pInfo);
// One row "<prefix><key>" per entry of the hash (none for NULL).
int LdapProfileHashInsert(_tag_korr_confbkp *pConfBkp, const char *szPrefix,
                          const KLIBSZHASH *pshProfile);
int KORRConfbkpLDAPExport(_tag_korr_confbkp *pConfBkp);
// Unbinds when the backup has LDAP off; binds with the stored settings when
// on.
int KORRConfbkpLDAPImport(_tag_korr_confbkp *pConfBkp);

// The domain rows, then the LDAP rows.
int KORRConfbkpAdLdapExport(_tag_korr_confbkp *pConfBkp);
// Restores the domain and LDAP in an order that never leaves both bound:
// a workgroup backup sets the workgroup first, a domain backup unbinds
// LDAP first; a backup holding both fails and changes nothing. A failed
// domain change or bind is written to the administrator log and the other
// step still runs.
int KORRConfbkpAdLdapImport(_tag_korr_confbkp *pConfBkp);
int AdImportStep(_tag_korr_confbkp *pConfBkp);
int LdapImportStep(_tag_korr_confbkp *pConfBkp);

namespace KORR::Backup {
int KORRConfbkpLdapList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
// The domain's nodes, then the LDAP ones; always 0.
int KORRConfbkpAdLdapList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
// True when the backup holds a domain.
bool KORRConfbkpIsEnableDomain(_tag_korr_confbkp *pConfBkp);
}  // namespace KORR::Backup

namespace KORR::Backup {
int KORRConfbkpHomeServiceList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
int KORRConfbkpPasswdStrengthList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_CORESERVICE_CONFBKP_CORESERVICE_H
