// Application privileges from stores with rules: every restored user and
// group, and every domain and directory account of the backup, gets exactly
// its stored rules; the rules for everyone are replaced by the stored ones.
// The stored rules of a subject are read before its live ones are removed,
// so a store that cannot be read leaves them as they are.
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "confbkp/service/app_privilege_util.h"
#include "confbkp/service/confbkp_app_privilege.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/user.h"
#include "platform/account.h"

namespace {

constexpr char kSource[] = "service/app_privilege_v4_advanced";

// One stored row as a rule of the subject, appended to the list.
bool AppendRow(const ConfBkpDBResultSet &result, int row, int type, uint32_t id,
               KLIBCDLIST *pRuleList) {
  auto value = [&](const char *column) {
    return ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, column);
  };
  const char *szApp = value("App");
  const char *szAllow = value("AllowIP");
  const char *szDeny = value("DenyIP");
  if (szApp == nullptr || szAllow == nullptr || szDeny == nullptr) {
    confbkp_message(0, "%s:%d DB get value failed!", kSource, __LINE__);
    return false;
  }
  return app_privilege::AppendRule(
      kSource, type, id, szApp,
      [&](KLIBAPPPRIVRULE *rule) {
        if (!app_privilege::Split(szAllow, ",", &rule->pAllowIP) ||
            !app_privilege::Split(szDeny, ",", &rule->pDenyIP)) {
          confbkp_message(0, "%s:%d KLIBCStrSep() failed, korrerr=[0x%04X %s:%d]", kSource,
                          __LINE__, CONFBKP_KORRERR);
          return false;
        }
        return true;
      },
      pRuleList);
}

// The live rules of a user or group (the id named szIdName in log lines)
// replaced by its stored ones, which query reads into a list first: the
// live ones are removed by remove (named szRemove) only once the stored ones
// are read.
bool ReplaceRules(uint32_t id, const char *szIdName, const std::string &name,
                  int (*remove)(const char *), const char *szRemove,
                  const std::function<bool(KLIBCDLIST *)> &query) {
  app_privilege::RuleList rules;
  if (rules.p == nullptr) {
    confbkp_message(0, "%s:%d KLIBAppPrivDListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  if (!query(rules.p)) {
    confbkp_message(0, "%s:%d advanceRullQuery() failed, %s=[%u]", kSource, __LINE__, szIdName, id);
    return false;
  }
  if (remove(name.c_str()) < 0) {
    confbkp_message(0, "%s:%d %s() failed, name=[%s],korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    szRemove, name.c_str(), CONFBKP_KORRERR);
    return false;
  }
  if (KLIBCDListCount(rules.p) > 0 && KLIBAppPrivRuleSet(rules.p) < 0) {
    confbkp_message(0, "%s:%d KLIBAppPrivRuleSet() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  return true;
}

}  // namespace

namespace KORR::Backup {

bool AppPrivilegeV4Advanced::advanceRullQuery(uint32_t id, int type, KLIBCDLIST *pRuleList) {
  char *szSql = SQLCmdAlloc(
      "SELECT App,AllowIP,DenyIP FROM confbkp_app_advanced_privilege_tb where Type = %d and ID "
      "=%u;",
      type, id);
  ConfBkpDBResultSet result{};
  if (!app_privilege::Query(_pConfBkp, kSource, szSql, &result)) {
    return false;
  }
  bool ok = true;
  for (int row = 1; ok && row <= result.nRow; ++row) {
    ok = AppendRow(result, row, type, id, pRuleList);
  }
  ConfBkpDBResultFree(result.table);
  return ok;
}

bool AppPrivilegeV4Advanced::distinctIdQuery(int type, std::vector<uint32_t> *pIds) {
  char *szSql = SQLCmdAlloc(
      "SELECT DISTINCT ID FROM confbkp_app_advanced_privilege_tb where Type = %d;", type);
  ConfBkpDBResultSet result{};
  if (!app_privilege::Query(_pConfBkp, kSource, szSql, &result)) {
    return false;
  }
  bool ok = true;
  for (int row = 1; ok && row <= result.nRow; ++row) {
    const char *szUid = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "ID");
    uint32_t id = 0;
    if (!app_privilege::ParseId(szUid, &id)) {
      confbkp_message(0, "%s:%d Fail to strtoul() with szUid=[%s]", kSource, __LINE__,
                      szUid != nullptr ? szUid : "");
      ok = false;
    } else {
      pIds->push_back(id);
    }
  }
  ConfBkpDBResultFree(result.table);
  return ok;
}

bool AppPrivilegeV4Advanced::userImportById(uint32_t uid, int kindMask) {
  KORRUSER *pUser = nullptr;
  if (KORRUserGetByUID(uid, &pUser) != 0 || (pUser->authType & kindMask) == 0) {
    KORRUserFree(pUser);
    return true;
  }
  std::string name = pUser->szName;
  KORRUserFree(pUser);
  return ReplaceRules(
      uid, "uid", name, KLIBAppPrivUserDel, "KLIBAppPrivUserDel",
      [&](KLIBCDLIST *pRules) { return advanceRullQuery(uid, KLIB_APP_PRIV_RULE_USER, pRules); });
}

bool AppPrivilegeV4Advanced::groupImportById(uint32_t gid, int kindMask) {
  KORRGROUP *pGroup = nullptr;
  if (KORRGroupGetByGID(gid, &pGroup) != 0) {
    KORRGroupFree(pGroup);
    return true;
  }
  std::string name = pGroup->szName;
  KORRGroupFree(pGroup);
  if ((KORRGetAuthType(name.c_str()) & kindMask) == 0) {
    return true;
  }
  return ReplaceRules(
      gid, "gid", name, KLIBAppPrivGroupDel, "KLIBAppPrivGroupDel",
      [&](KLIBCDLIST *pRules) { return advanceRullQuery(gid, KLIB_APP_PRIV_RULE_GROUP, pRules); });
}

bool AppPrivilegeV4Advanced::localUserImport() {
  int *rgUid = nullptr;
  int nUser = 0;
  if (ConfBkpUserIdArrayGet(_pConfBkp, &rgUid, &nUser) != 0) {
    return false;
  }
  for (int i = 0; i < nUser; ++i) {
    userImportById(static_cast<uint32_t>(rgUid[i]), AUTH_LOCAL);
  }
  return true;
}

bool AppPrivilegeV4Advanced::localGroupImport() {
  int *rgGid = nullptr;
  int nGroup = 0;
  if (ConfBkpGroupIdArrayGet(_pConfBkp, &rgGid, &nGroup) != 0) {
    return false;
  }
  for (int i = 0; i < nGroup; ++i) {
    groupImportById(static_cast<uint32_t>(rgGid[i]), AUTH_LOCAL);
  }
  // The rules for everyone: the stored ones replace the live ones, also when
  // none are stored; a store that cannot be read leaves the live ones.
  app_privilege::RuleList stored, live;
  if (stored.p == nullptr || live.p == nullptr) {
    confbkp_message(0, "%s:%d KLIBAppPrivDListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  if (!advanceRullQuery(0, KLIB_APP_PRIV_RULE_EVERYONE, stored.p)) {
    return false;
  }
  if (KLIBAppPrivRuleDefaultGet(live.p) < 0) {
    confbkp_message(0, "%s:%d KLIBAppPrivRuleDefaultGet() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  if (KLIBAppPrivRuleDel(live.p) < 0) {
    confbkp_message(0, "%s:%d KLIBAppPrivRuleDel() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  if (KLIBAppPrivRuleSet(stored.p) < 0) {
    confbkp_message(0, "%s:%d KLIBAppPrivRuleSet() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  return true;
}

bool AppPrivilegeV4Advanced::domainLdapImport() {
  // The ids are read first: a store that cannot be read leaves the live
  // rules of the domain and directory accounts as they are.
  std::vector<uint32_t> uids, gids;
  if (!distinctIdQuery(KLIB_APP_PRIV_RULE_USER, &uids) ||
      !distinctIdQuery(KLIB_APP_PRIV_RULE_GROUP, &gids)) {
    return false;
  }
  domainLdapRemove(true, true);
  for (uint32_t uid : uids) {
    userImportById(uid, AUTH_DOMAIN | AUTH_LDAP);
  }
  for (uint32_t gid : gids) {
    groupImportById(gid, AUTH_DOMAIN | AUTH_LDAP);
  }
  return true;
}

}  // namespace KORR::Backup
