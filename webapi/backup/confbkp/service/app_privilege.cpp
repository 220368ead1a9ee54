// Application privileges: what every importer shares (the default
// applications, rules made from an old-form list, removal of the rules of
// domain and directory accounts) and the importer of version-1 backups.
#include <set>

#include "confbkp/service/app_privilege_util.h"
#include "confbkp/service/confbkp_app_privilege.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/user.h"
#include "platform/account.h"

namespace {

// Tag put at the head of the log lines of this file and passed to the shared rule helper.
constexpr char kSource[] = "service/app_privilege";

// One user rule for the application with the address on its allow or
// deny list, appended to the list.
bool AppendRule(uint32_t uid, const char *szApp, bool allow, KLIBCDLIST *pRuleList) {
  // The rule is a user rule for uid; the callback pushes KLIB_APP_PRIV_ANY_IP onto the allow list
  // when allow is true and onto the deny list otherwise, so each rule carries that single entry on
  // one list.
  return app_privilege::AppendRule(
      kSource, KLIB_APP_PRIV_RULE_USER, uid, szApp,
      [&](KLIBAPPPRIVRULE *rule) {
        if (KLIBCSzListPush(allow ? &rule->pAllowIP : &rule->pDenyIP, KLIB_APP_PRIV_ANY_IP) < 0) {
          confbkp_message(0, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kSource,
                          __LINE__, CONFBKP_KORRERR);
          return false;
        }
        return true;
      },
      pRuleList);
}

// Returns true when the uid names no account, so the caller deletes nothing for it. Otherwise
// *pName gets the account name and the result says whether its authType is AUTH_LOCAL. On the
// lookup-failure path *pName is left as it was.
bool IsLocalUser(uint32_t uid, std::string *pName) {
  KORRUSER *pUser = nullptr;
  if (KORRUserGetByUID(uid, &pUser) != 0) {
    KORRUserFree(pUser);
    return true;  // no such user: nothing to remove
  }
  bool local = pUser->authType == AUTH_LOCAL;
  *pName = pUser->szName;
  KORRUserFree(pUser);
  return local;
}

// Same contract as IsLocalUser, for groups. Here locality comes from KORRGetAuthType on the group
// name, which is read after the record is freed; that is why the name is copied out first.
bool IsLocalGroup(uint32_t gid, std::string *pName) {
  KORRGROUP *pGroup = nullptr;
  if (KORRGroupGetByGID(gid, &pGroup) != 0) {
    KORRGroupFree(pGroup);
    return true;
  }
  *pName = pGroup->szName;
  KORRGroupFree(pGroup);
  return KORRGetAuthType(pName->c_str()) == AUTH_LOCAL;
}

}  // namespace

namespace KORR::Backup {

// Releases the default list that defaulAppGet loads on first use.
AppPrivilege::~AppPrivilege() {
  KLIBCSzListFree(_pDefaultApp);
}

// Loads the default application list once per object and caches it. If the load fails, an empty
// list takes its place and the flag is still set. The failing call is therefore not retried, and
// callers see no default applications.
const KLIBSZLIST *AppPrivilege::defaulAppGet() {
  if (!_defaultLoaded) {
    _pDefaultApp = KLIBUserPrivilegeGetDefault();
    if (_pDefaultApp == nullptr) {
      confbkp_message(0, "%s:%d KLIBUserPrivilegeGetDefault() failed, korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, CONFBKP_KORRERR);
      _pDefaultApp = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
    }
    _defaultLoaded = true;
  }
  return _pDefaultApp;
}

// Every application of the old list gets an allow rule for uid. Then every default application
// missing from the old list gets a deny rule. Example: old list {A} and defaults {A, B} give allow
// A, deny B; a null old list gives a deny rule for each default. The first failed append returns
// false, and the rules before it stay in pRuleList.
bool AppPrivilege::addAdvanceRuleByOldList(uint32_t uid, const KLIBSZLIST *pOldList,
                                           KLIBCDLIST *pRuleList) {
  if (pRuleList == nullptr) {
    KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, kSource, __LINE__);
    return false;
  }
  for (int i = 0; pOldList != nullptr && i < pOldList->count; ++i) {
    if (!AppendRule(uid, KLIBCSzListGet(pOldList, i), true, pRuleList)) {
      return false;
    }
  }
  // A null default list, which happens only if the empty replacement list could not be allocated,
  // adds no deny rules.
  const KLIBSZLIST *pDefault = defaulAppGet();
  for (int i = 0; pDefault != nullptr && i < pDefault->count; ++i) {
    const char *szApp = KLIBCSzListGet(pDefault, i);
    if ((pOldList == nullptr || KLIBCSzListFind(pOldList, szApp) < 0) &&
        !AppendRule(uid, szApp, false, pRuleList)) {
      return false;
    }
  }
  return true;
}

// Builds the rules for uid in a scoped list, which frees them on return, and passes the whole list
// to KLIBAppPrivRuleSet in one call.
bool AppPrivilege::userPrivilegeAddByUid(uint32_t uid, const KLIBSZLIST *pOldList) {
  app_privilege::RuleList rules;
  if (rules.p == nullptr) {
    confbkp_message(0, "%s:%d KLIBAppPrivDListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  addAdvanceRuleByOldList(uid, pOldList, rules.p);
  if (KLIBAppPrivRuleSet(rules.p) < 0) {
    confbkp_message(0, "%s:%d KLIBAppPrivRuleSet() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  return true;
}

// Resolves the live name to a uid, deletes the rules stored under that name, then adds the rules
// built from pOldList, so the old rules are removed before the new ones are set. A null name or an
// unknown user is logged and returns false without touching any rule.
bool AppPrivilege::userPrivilegeSetByName(const char *szName, const KLIBSZLIST *pOldList) {
  KORRUSER *pUser = nullptr;
  if (szName == nullptr || KORRUserGet(szName, &pUser) != 0) {
    KORRUserFree(pUser);
    confbkp_message(0, "%s:%d user[%s] does not exist, skip restore its application privilege",
                    kSource, __LINE__, szName != nullptr ? szName : "");
    return false;
  }
  // The uid is copied out because the record is freed before the uid is used.
  uid_t uid = pUser->uid;
  KORRUserFree(pUser);
  if (KLIBAppPrivUserDel(szName) < 0) {
    confbkp_message(0, "%s:%d KLIBAppPrivUserDel() failed, name=[%s],korrerr=[0x%04X %s:%d]",
                    kSource, __LINE__, szName, CONFBKP_KORRERR);
    return false;
  }
  return userPrivilegeAddByUid(uid, pOldList);
}

// Reads every live rule and gathers the distinct user ids and/or group ids, as the two flags ask.
// It then deletes, by name, the rules of each account that is not local. The sets make an account
// with several rules get one delete. Ids with no account are skipped, since the lookups report
// them as local. The first failed delete returns false.
bool AppPrivilege::domainLdapRemove(bool users, bool groups) {
  app_privilege::RuleList rules;
  if (rules.p == nullptr) {
    confbkp_message(0, "%s:%d KLIBAppPrivDListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  if (KLIBAppPrivRuleList(rules.p) < 0) {
    confbkp_message(0, "%s:%d KLIBAppPrivRuleList() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  std::set<uint32_t> uids, gids;
  for (int i = 0; i < KLIBCDListCount(rules.p); ++i) {
    const auto *rule = static_cast<const KLIBAPPPRIVRULE *>(KLIBCDListGet(rules.p, i));
    if (users && rule->type == KLIB_APP_PRIV_RULE_USER) {
      uids.insert(rule->id);
    } else if (groups && rule->type == KLIB_APP_PRIV_RULE_GROUP) {
      gids.insert(rule->id);
    }
  }
  // Reused across both loops; each non-local lookup overwrites it before it is read.
  std::string name;
  for (uint32_t uid : uids) {
    if (!IsLocalUser(uid, &name) && KLIBAppPrivUserDel(name.c_str()) < 0) {
      confbkp_message(0, "%s:%d KLIBAppPrivUserDel() failed, name=[%s],korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, name.c_str(), CONFBKP_KORRERR);
      return false;
    }
  }
  for (uint32_t gid : gids) {
    if (!IsLocalGroup(gid, &name) && KLIBAppPrivGroupDel(name.c_str()) < 0) {
      confbkp_message(0, "%s:%d KLIBAppPrivGroupDel() failed, name=[%s],korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, name.c_str(), CONFBKP_KORRERR);
      return false;
    }
  }
  return true;
}

// Reads the names and old privilege words kept by the backup, converts each word to an application
// list, and sets that list on the user under its restored name. A failed read of the names counts
// as nothing to import. A failed conversion or set stops the import with false.
bool AppPrivilegeV1::localUserImport() {
  KLIBSZLIST *pNames = nullptr;
  int *rgApp = nullptr;
  if (ConfBkpUserOldAppPrivListGet(_pConfBkp, &pNames, &rgApp) != 0) {
    return true;  // the backup restored no user with a privilege word
  }
  for (int i = 0; i < pNames->count; ++i) {
    const char *szName = KLIBCSzListGet(pNames, i);
    // A word of -1 is replaced by 11 before conversion; any other word is used as stored, e.g. 5
    // stays 5.
    int word = rgApp[i] == -1 ? 11 : rgApp[i];
    KLIBSZLIST *pApps = KLIBUserPrivilegeConvertOld(word);
    if (pApps == nullptr) {
      confbkp_message(0, "%s:%d KLIBUserPrivilegeConvertOld(). user=[%s], korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, szName, CONFBKP_KORRERR);
      return false;
    }
    // Maps the backup name to the name the user has after the restore, since the rules are written
    // against live accounts.
    const char *szNewName = ConfBkpRestoreUserRenameGet(_pConfBkp, szName);
    bool set = userPrivilegeSetByName(szNewName, pApps);
    // Freed before the check so the list is released on both outcomes.
    KLIBCSzListFree(pApps);
    if (!set) {
      confbkp_message(0, "%s:%d userPrivilegeSetByName(%s) failed", kSource, __LINE__, szNewName);
      return false;
    }
  }
  return true;
}

}  // namespace KORR::Backup
