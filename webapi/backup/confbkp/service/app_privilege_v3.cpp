// Application privileges from stores that keep only the older per-user
// lists ("confbkp_app_privilege_tb"): local users by name, and the domain
// and directory users whose lists are not the default one.
#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/service/app_privilege_util.h"
#include "confbkp/service/confbkp_app_privilege.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/user.h"

namespace {

constexpr char kSource[] = "service/app_privilege_v3";

}  // namespace

// Appends to the caller's list the distinct names of domain users (AUTH_DOMAIN) or directory users
// (AUTH_LDAP) that have at least one stored application other than "default". Returns 0, or -1 on
// a bad argument, a failed query, or the first row that cannot be read or pushed.
int app_privilege_not_default_enum(_tag_korr_confbkp *pConfBkp, int authType, KLIBSZLIST **ppList) {
  CONFBKP_ARG_CHECK(authType == AUTH_DOMAIN || authType == AUTH_LDAP,
                    "auth_type == AUTH_DOMAIN || auth_type == AUTH_LDAP", -1);
  CONFBKP_ARG_CHECK(pConfBkp != nullptr && ppList != nullptr && *ppList != nullptr,
                    "NULL != pConfBkp && NULL != ppList", -1);
  // Domain names hold a backslash, directory names an "@"; LIKE knows no
  // escape character here, so "%\%" matches any name with a backslash.
  char *szSql = SQLCmdAlloc(
      "select distinct user_name from '%q' where app_name != '%q' and user_name like '%q'",
      "confbkp_app_privilege_tb", "default", authType == AUTH_DOMAIN ? "%\\%" : "%@%");
  ConfBkpDBResultSet result{};
  if (!app_privilege::Query(pConfBkp, kSource, szSql, &result)) {
    return -1;
  }
  int ret = 0;
  // The loop ends at the first failing row; names pushed before it stay in the list.
  for (int row = 1; ret == 0 && row <= result.nRow; ++row) {
    const char *szName =
        ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "user_name");
    if (szName == nullptr) {
      confbkp_message(0, "%s:%d Failed to get user name in row = %d.", kSource, __LINE__, row);
      ret = -1;
    } else if (KLIBCSzListPush(ppList, szName) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush error. korrerr=0x%04X", kSource, __LINE__,
                      KLIBCErrGet());
      ret = -1;
    }
  }
  ConfBkpDBResultFree(result.table);
  return ret;
}

namespace KORR::Backup {

// Old-form layout: table confbkp_app_privilege_tb, keyed by user_name, with applications in
// app_name.
KLIBSZLIST *AppPrivilegeV3::userQueryByName(const char *szName) {
  return userQueryByTableByName(szName, "confbkp_app_privilege_tb", "user_name", "app_name");
}

// Removes the rules of every non-local user and group first. Then, for the domain and the
// directory in turn, and only when that one is being restored, it lists the stored users with a
// non-default list and imports each by name. Users whose stored list is only "default" are not
// listed, so after the removal they get no rules here. A failed listing stops with false; per-user
// failures do not change the result.
bool AppPrivilegeV3::domainLdapImport() {
  KLIBSZLIST *pNames = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (pNames == nullptr) {
    confbkp_message(0, "%s:%d Out of memory.", kSource, __LINE__);
    return false;
  }
  domainLdapRemove(true, true);
  bool ok = true;
  for (int kind : {AUTH_DOMAIN, AUTH_LDAP}) {
    bool restored =
        kind == AUTH_DOMAIN ? ConfBkpIsRstDomain(_pConfBkp) : ConfBkpIsRstLdap(_pConfBkp);
    if (!restored) {
      continue;
    }
    // The list is reused across both passes; without clearing it, the domain names would be
    // imported again in the directory pass.
    KLIBCSzListRemoveAll(pNames);
    if (app_privilege_not_default_enum(_pConfBkp, kind, &pNames) != 0) {
      confbkp_message(0, "%s:%d Failed to app_privilege_not_default_enum!", kSource, __LINE__);
      ok = false;
      break;
    }
    for (int i = 0; i < pNames->count; ++i) {
      userImportByName(KLIBCSzListGet(pNames, i));
    }
  }
  KLIBCSzListFree(pNames);
  return ok;
}

}  // namespace KORR::Backup
