// Application privileges from backups that keep only the older per-user
// lists: the user database of version-2 backups ("user_app_privilege_tb"),
// whose lists the restored users get again under their new names.
#include <cstring>

#include "confbkp/service/app_privilege_util.h"
#include "confbkp/service/confbkp_app_privilege.h"
#include "confbkp/util/confbkp_internal.h"

namespace {

constexpr char kSource[] = "service/app_privilege_v2";

}  // namespace

namespace KORR::Backup {

// Reads the application column of every row whose key column equals the user name into a new list.
// Returns null on a bad argument, a failed query, a missing value or a failed list allocation.
KLIBSZLIST *AppPrivilegeV2::userQueryByTableByName(const char *szUserName, const char *szTable,
                                                   const char *szKeyName, const char *szKeyApp) {
  CONFBKP_ARG_CHECK(szUserName != nullptr, "__null != szUserName", nullptr);
  CONFBKP_ARG_CHECK(szTable != nullptr, "__null != szTable", nullptr);
  CONFBKP_ARG_CHECK(szKeyName != nullptr, "__null != szKeyName", nullptr);
  CONFBKP_ARG_CHECK(szKeyApp != nullptr, "NULL != szKeyApp", nullptr);

  // The table and column names are the importer's own constants.
  char *szIndex =
      SQLCmdAlloc("create index if not exists app_privilege_index on %s(%s);", szTable, szKeyName);
  // A null command counts as a failure. The failure is only logged, and the query below still
  // runs.
  int err = szIndex != nullptr ? SQLCmdExec(_pConfBkp, szIndex, nullptr) : -1;
  if (err != 0) {
    confbkp_message(0, "%s:%d create app privilege fail, err = %d", kSource, __LINE__, err);
  }
  SQLCmdFree(szIndex);

  char *szSql = SQLCmdAlloc("SELECT * FROM '%q' where %q ='%q';", szTable, szKeyName, szUserName);
  ConfBkpDBResultSet result{};
  if (!app_privilege::Query(_pConfBkp, kSource, szSql, &result)) {
    return nullptr;
  }
  KLIBSZLIST *pApps = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  // Rows are read from 1 up to nRow.
  for (int row = 1; pApps != nullptr && row <= result.nRow; ++row) {
    const char *szApp = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, szKeyApp);
    if (szApp == nullptr) {
      confbkp_message(0, "%s:%d DB get value failed!", kSource, __LINE__);
      KLIBCSzListFree(pApps);
      pApps = nullptr;
      break;
    }
    // A "default" row replaces everything gathered so far with the live default list and ends the
    // loop. Example: rows A, default, B give the default list, and B is never read.
    if (strcmp(szApp, "default") == 0) {
      KLIBCSzListFree(pApps);
      pApps = KLIBUserPrivilegeGetDefault();
      break;
    }
    if (KLIBCSzListPush(&pApps, szApp) < 0) {
      confbkp_message(0, "%s:%d Push app privilege %s into list failed.", kSource, __LINE__, szApp);
      break;
    }
  }
  ConfBkpDBResultFree(result.table);
  return pApps;
}

// Looks the user up under its backup name and sets the list under its live name. A user with no
// rows gets an empty list, which still replaces the user's rules, leaving deny rules for every
// default application.
void AppPrivilegeV2::userImportByName(const char *szBackupName, const char *szLiveName) {
  KLIBSZLIST *pApps = userQueryByName(szBackupName);
  if (pApps != nullptr) {
    userPrivilegeSetByName(szLiveName, pApps);
  }
  KLIBCSzListFree(pApps);
}

// Imports each user name kept in the backup under its restored name. Per-user failures are only
// logged further down, so this returns true.
bool AppPrivilegeV2::localUserImport() {
  KLIBSZLIST *pNames = ConfBkpUserNameListGet(_pConfBkp);
  for (int i = 0; pNames != nullptr && i < pNames->count; ++i) {
    const char *szName = KLIBCSzListGet(pNames, i);
    userImportByName(szName, ConfBkpRestoreUserRenameGet(_pConfBkp, szName));
  }
  return true;
}

// Version-2 layout: table user_app_privilege_tb, keyed by username, with applications in appname.
KLIBSZLIST *AppPrivilegeV2::userQueryByName(const char *szName) {
  return userQueryByTableByName(szName, "user_app_privilege_tb", "username", "appname");
}

}  // namespace KORR::Backup
