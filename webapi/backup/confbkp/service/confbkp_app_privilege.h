// Application privileges in the configuration backup: which applications
// each user and group may use, and from which client addresses.
//
// The export writes the live rules into "confbkp_app_advanced_privilege_tb"
// and the older per-user lists into "confbkp_app_privilege_tb" (local users)
// and "confbkp_app_privilege_uid_tb" (domain and directory users). The
// restore picks an importer by what the backup holds and turns whichever
// form it finds into rules:
//
//   version-1 settings file               AppPrivilegeV1
//   version-2 settings file with users    AppPrivilegeV2
//   store with neither of the two tables  AppPrivilegeV3
//   store with the uid table only         AppPrivilegeV4Basic
//   store with the rule table             AppPrivilegeV4Advanced
//
// An importer lives for one import: made by the chooser on its stack, its
// steps called in the order users, groups, domain and directory.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_APP_PRIVILEGE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_APP_PRIVILEGE_H

#include <stdint.h>

#include <vector>

#include "confbkp/confbkp.h"
#include "korr/szlist.h"
#include "platform/app_priv.h"

namespace KORR::Backup {

int KORRConfbkpAppPrivilegeExport(_tag_korr_confbkp *pConfBkp);
// Store backups (formats 3 and 4).
int KORRConfbkpAppPrivilegeImport(_tag_korr_confbkp *pConfBkp);
// Version-1 and version-2 backups, after their users were restored.
int KORRConfbkpAppPrivilegeImportV1V2(_tag_korr_confbkp *pConfBkp);

class AppPrivilege {
 public:
  explicit AppPrivilege(_tag_korr_confbkp *pConfBkp) : _pConfBkp(pConfBkp) {}
  AppPrivilege(const AppPrivilege &) = delete;
  AppPrivilege &operator=(const AppPrivilege &) = delete;

  virtual bool localUserImport() = 0;
  virtual bool localGroupImport() { return true; }
  virtual bool domainLdapImport() { return true; }

 protected:
  // Not virtual: an importer lives on the stack of the function that chose
  // its class and is never deleted through this base.
  ~AppPrivilege();

  // The default applications, read once per importer; an empty list when
  // they cannot be read.
  const KLIBSZLIST *defaulAppGet();
  // Rules for the uid that allow "0.0.0.0" each application of the old list
  // and deny it each default application the list leaves out.
  bool addAdvanceRuleByOldList(uint32_t uid, const KLIBSZLIST *pOldList, KLIBCDLIST *pRuleList);
  bool userPrivilegeAddByUid(uint32_t uid, const KLIBSZLIST *pOldList);
  // Replaces every rule of the user of that name by those of the old list.
  bool userPrivilegeSetByName(const char *szName, const KLIBSZLIST *pOldList);
  // Removes the live rules of domain and directory users and groups.
  bool domainLdapRemove(bool users, bool groups);

  _tag_korr_confbkp *_pConfBkp;

 private:
  KLIBSZLIST *_pDefaultApp = nullptr;
  bool _defaultLoaded = false;
};

class AppPrivilegeV1 : public AppPrivilege {
 public:
  using AppPrivilege::AppPrivilege;
  bool localUserImport() override;
};

class AppPrivilegeV2 : public AppPrivilege {
 public:
  using AppPrivilege::AppPrivilege;
  bool localUserImport() override;
  // A new list of the applications the backup permits the user, or NULL.
  virtual KLIBSZLIST *userQueryByName(const char *szName);

 protected:
  KLIBSZLIST *userQueryByTableByName(const char *szUserName, const char *szTable,
                                     const char *szKeyName, const char *szKeyApp);
  void userImportByName(const char *szBackupName, const char *szLiveName);
  void userImportByName(const char *szName) { userImportByName(szName, szName); }
};

class AppPrivilegeV3 : public AppPrivilegeV2 {
 public:
  using AppPrivilegeV2::AppPrivilegeV2;
  bool domainLdapImport() override;
  KLIBSZLIST *userQueryByName(const char *szName) override;
};

class AppPrivilegeV4Basic : public AppPrivilegeV3 {
 public:
  using AppPrivilegeV3::AppPrivilegeV3;
  bool domainLdapImport() override;
};

class AppPrivilegeV4Advanced : public AppPrivilege {
 public:
  using AppPrivilege::AppPrivilege;
  bool localUserImport() override;
  bool localGroupImport() override;
  bool domainLdapImport() override;

 protected:
  // The distinct ids of the stored rules of one type, in row order.
  bool distinctIdQuery(int type, std::vector<uint32_t> *pIds);
  // The stored rules of one subject into the list; false when there are
  // none or they cannot be read.
  bool advanceRullQuery(uint32_t id, int type, KLIBCDLIST *pRuleList);
  // Replaces the live rules of the user (group) by the stored ones, when
  // its kind is in the mask (AUTH_* bits).
  bool userImportById(uint32_t uid, int kindMask);
  bool groupImportById(uint32_t gid, int kindMask);
};

}  // namespace KORR::Backup

// Rule-list callback of the export: one rule into the store. 0 or -1.
int AdvancedRuleInsert(void *pRule, void *pConfBkp);
// Appends the domain (AUTH_DOMAIN) or directory (AUTH_LDAP) user names that
// the backup's old-form table gives anything but "default". 0 or -1.
int app_privilege_not_default_enum(_tag_korr_confbkp *pConfBkp, int authType, KLIBSZLIST **ppList);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_APP_PRIVILEGE_H
