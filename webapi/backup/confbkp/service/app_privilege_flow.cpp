// Application privileges: the export of the live rules and old-form lists,
// and the choice of the importer on restore.
#include <strings.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "confbkp/service/app_privilege_util.h"
#include "confbkp/service/confbkp_app_privilege.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/user.h"
#include "platform/account.h"

namespace {

constexpr char kSource[] = "service/app_privilege_flow";
// Live rules, one row per rule: type, id, application, and the comma-joined allow and deny lists.
constexpr char kAdvancedTable[] = "confbkp_app_advanced_privilege_tb";
// Old-form lists of local users: one (user name, application) row per application.
constexpr char kOldTable[] = "confbkp_app_privilege_tb";
// Old-form lists of non-local users that own user rules: user name, uid, and the applications
// joined with colons.
constexpr char kUidTable[] = "confbkp_app_privilege_uid_tb";
// Initial capacity of the user name list that KORRUserEnum fills.
constexpr int kNameListSize = 1024;

using app_privilege::Join;

// Every live rule into the store; the ids of the user rules into uids.
int advanced_app_privilege_export(_tag_korr_confbkp *pConfBkp, std::set<uint32_t> *pUids) {
  // Copies the live rules into the advanced table through AdvancedRuleInsert, then records the ids
  // of the user rules. Returns 0 only when the listing and KLIBCDListForEach both succeed. The
  // rule list is freed on every path.
  KLIBCDLIST *pRules = KLIBAppPrivDListAlloc();
  if (pRules == nullptr) {
    confbkp_message(0, "%s:%d KLIBAppPrivDListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return -1;
  }
  int ret = -1;
  if (KLIBAppPrivRuleList(pRules) < 0) {
    confbkp_message(0, "%s:%d KLIBAppPrivRuleList() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
  } else if (KLIBCDListForEach(pRules, AdvancedRuleInsert, pConfBkp) < 0) {
    confbkp_message(0, "%s:%d KLIBCDListForEach() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
  } else {
    // The ids are gathered only after the rows are stored, so a failed export leaves *pUids
    // untouched.
    for (int i = 0; i < KLIBCDListCount(pRules); ++i) {
      const auto *rule = static_cast<const KLIBAPPPRIVRULE *>(KLIBCDListGet(pRules, i));
      if (rule->type == KLIB_APP_PRIV_RULE_USER) {
        pUids->insert(rule->id);
      }
    }
    ret = 0;
  }
  KLIBCDListFree(pRules);
  return ret;
}

// Runs one insert and frees the command either way, so callers pass SQLCmdAlloc's result straight
// in. A null command, from a failed allocation, counts as a failure. Returns 0 or -1.
int InsertRow(_tag_korr_confbkp *pConfBkp, char *szCmd) {
  char *szErr = nullptr;
  int ret = 0;
  if (szCmd == nullptr || SQLCmdExec(pConfBkp, szCmd, &szErr) != 0) {
    confbkp_message(0, "%s:%d Cann't insert data: %s %s", kSource, __LINE__,
                    szCmd != nullptr ? szCmd : "", szErr != nullptr ? szErr : "");
    ret = -1;
  }
  sqlite3_free(szErr);
  SQLCmdFree(szCmd);
  return ret;
}

// The old-form list of one local user into the store.
int OldListExport(_tag_korr_confbkp *pConfBkp, const char *szName) {
  // A user with a stored privilege gets its list. Any other user gets the one-item list
  // {"default"}, which becomes the single row (name, 'default').
  KLIBSZLIST *pApps = nullptr;
  if (KLIBUserPrivilegeExist(szName) == 1) {
    pApps = KLIBUserPrivilegeGet(szName);
  } else {
    pApps = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
    if (pApps == nullptr || KLIBCSzListPush(&pApps, "default") < 0) {
      confbkp_message(0, "%s:%d Out of memory.", kSource, __LINE__);
      KLIBCSzListFree(pApps);
      return -1;
    }
  }
  int ret = 0;
  if (pApps == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    ret = -1;
  }
  // Testing ret first keeps a null list from being read, and the first failed insert ends the
  // loop.
  for (int i = 0; ret == 0 && i < pApps->count; ++i) {
    ret = InsertRow(pConfBkp, SQLCmdAlloc("insert into %s values('%q','%q')", kOldTable, szName,
                                          KLIBCSzListGet(pApps, i)));
  }
  KLIBCSzListFree(pApps);
  if (ret != 0) {
    confbkp_message(0, "%s:%d Fail to insert app privilege to db!", kSource, __LINE__);
  }
  return ret;
}

// The old-form list of one domain or directory user that owns user rules.
void UidListExport(_tag_korr_confbkp *pConfBkp, uint32_t uid) {
  // Nothing is written for an unknown uid, a local user, or a user with no stored privilege.
  // Otherwise the applications are joined, e.g. {A, B} becomes "A:B", and stored with the name and
  // uid. A failure is only logged, so the export goes on.
  KORRUSER *pUser = nullptr;
  if (KORRUserGetByUID(uid, &pUser) != 0 || pUser->authType == AUTH_LOCAL ||
      KLIBUserPrivilegeExist(pUser->szName) != 1) {
    KORRUserFree(pUser);
    return;
  }
  KLIBSZLIST *pApps = KLIBUserPrivilegeGet(pUser->szName);
  std::string joined;
  if (pApps != nullptr && Join(pApps, ":", &joined) &&
      InsertRow(pConfBkp, SQLCmdAlloc("insert into %s values('%q',%u,'%q')", kUidTable,
                                      pUser->szName, uid, joined.c_str())) == 0) {
    KLIBCSzListFree(pApps);
    KORRUserFree(pUser);
    return;
  }
  confbkp_message(0, "%s:%d insert db failed", kSource, __LINE__);
  KLIBCSzListFree(pApps);
  KORRUserFree(pUser);
}

// Runs the user, group and domain/directory imports in that order, each only when that service is
// being restored. The first failure returns -1 and skips the imports after it.
template <typename Importer>
int StoreImport(_tag_korr_confbkp *pConfBkp) {
  Importer importer(pConfBkp);
  if (ConfBkpIsRstService(pConfBkp, "user") && !importer.localUserImport()) {
    confbkp_message(0, "%s:%d localUserImport() failed!", kSource, __LINE__);
    return -1;
  }
  if (ConfBkpIsRstService(pConfBkp, "group") && !importer.localGroupImport()) {
    confbkp_message(0, "%s:%d localGroupImport() failed!", kSource, __LINE__);
    return -1;
  }
  if (ConfBkpIsRstService(pConfBkp, "workgroup_domain_ldap") && !importer.domainLdapImport()) {
    confbkp_message(0, "%s:%d domainLdapImport() failed!", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Only the local user import runs here, with no check of which services are being restored.
template <typename Importer>
int UserOnlyImport(_tag_korr_confbkp *pConfBkp) {
  Importer importer(pConfBkp);
  if (!importer.localUserImport()) {
    confbkp_message(0, "%s:%d localUserImport() failed!", kSource, __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace

// Callback for KLIBCDListForEach. Stores one rule as (type, id, application, allow, deny), with
// each address list joined by commas: allow {x, y} becomes "x,y", and an empty list becomes "".
// Returns -1 when a join or the insert fails.
int AdvancedRuleInsert(void *pRule, void *pConfBkp) {
  const auto *rule = static_cast<const KLIBAPPPRIVRULE *>(pRule);
  std::string allow, deny;
  if (!Join(rule->pAllowIP, ",", &allow) || !Join(rule->pDenyIP, ",", &deny)) {
    confbkp_message(0, "%s:%d KLIBCStrJoin() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  return InsertRow(static_cast<_tag_korr_confbkp *>(pConfBkp),
                   SQLCmdAlloc("insert into %s values(%d,%u,'%q','%q','%q')", kAdvancedTable,
                               rule->type, rule->id, rule->szApp, allow.c_str(), deny.c_str()));
}

namespace KORR::Backup {

// Exports the live rules first, because they supply the uids used in the last step. It then writes
// the old-form list of each enumerated user except admin and guest, stopping at the first failure.
// Only if all of that succeeds does it write the lists of the non-local users owning user rules;
// failures there are logged but leave the result at 0.
int KORRConfbkpAppPrivilegeExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  KLIBSZLIST *pNames = KLIBCSzListAlloc(kNameListSize);
  if (pNames == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
    return -1;
  }
  std::set<uint32_t> uids;
  int ret = -1;
  if (advanced_app_privilege_export(pConfBkp, &uids) != 0) {
    confbkp_message(0, "%s:%d advanced_app_privilege_export() failed", kSource, __LINE__);
  } else if (KORRUserEnum(&pNames, 1) < 0) {
    confbkp_message(0, "%s:%d Fail to enumerate users!", kSource, __LINE__);
  } else {
    ret = 0;
    for (int i = 0; ret == 0 && i < pNames->count; ++i) {
      const char *szName = KLIBCSzListGet(pNames, i);
      // strcasecmp skips these accounts in any letter case, e.g. "Admin" as well.
      if (strcasecmp(szName, "admin") == 0 || strcasecmp(szName, "guest") == 0) {
        continue;
      }
      ret = OldListExport(pConfBkp, szName);
    }
    if (ret == 0) {
      for (uint32_t uid : uids) {
        UidListExport(pConfBkp, uid);
      }
    }
  }
  // The name list is freed on every path after its allocation.
  KLIBCSzListFree(pNames);
  return ret;
}

// The export above writes all three tables, so the advanced table is tested first. A store with
// the uid table but not the advanced one gets V4Basic. One with neither gets V3, which reads the
// old-form table.
int KORRConfbkpAppPrivilegeImport(_tag_korr_confbkp *pConfBkp) {
  if (ConfBkpDBHasTable(pConfBkp, kAdvancedTable)) {
    return StoreImport<AppPrivilegeV4Advanced>(pConfBkp);
  }
  if (ConfBkpDBHasTable(pConfBkp, kUidTable)) {
    return StoreImport<AppPrivilegeV4Basic>(pConfBkp);
  }
  return StoreImport<AppPrivilegeV3>(pConfBkp);
}

// A backup that has a database goes to the V2 importer, which reads user_app_privilege_tb. One
// without goes to V1, which reads old privilege words.
int KORRConfbkpAppPrivilegeImportV1V2(_tag_korr_confbkp *pConfBkp) {
  if (ConfBkpHasDb(pConfBkp)) {
    return UserOnlyImport<AppPrivilegeV2>(pConfBkp);
  }
  return UserOnlyImport<AppPrivilegeV1>(pConfBkp);
}

}  // namespace KORR::Backup
