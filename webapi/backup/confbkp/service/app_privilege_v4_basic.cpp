// Application privileges from stores with the uid table but without rules:
// domain and directory users get rules made from their stored lists.
#include <cerrno>
#include <cstdlib>

#include "confbkp/service/app_privilege_util.h"
#include "confbkp/service/confbkp_app_privilege.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/user.h"

namespace {

// Prefix of every log line of this file, passed as the first %s.
constexpr char kSource[] = "service/app_privilege_v4_basic";

}  // namespace

namespace KORR::Backup {

// Reads every row of the uid table, one user per row, and turns its "app_name" list into rules
// through userPrivilegeAddByUid. Returns true on both paths; a row that fails is logged and the
// next row still runs.
bool AppPrivilegeV4Basic::domainLdapImport() {
  char *szSql = SQLCmdAlloc("select * from '%q'", "confbkp_app_privilege_uid_tb");
  ConfBkpDBResultSet result{};
  if (szSql == nullptr || ConfBkpDBQuery(_pConfBkp, szSql, &result) != 0) {
    SQLCmdFree(szSql);
    ConfBkpDBResultFree(result.table);
    return true;  // nothing stored that could be read: the live rules stay
  }
  SQLCmdFree(szSql);
  // The live rules of domain and directory users and groups are removed before any row is read. A
  // user whose row is then skipped (unparsable uid, no such user, failed split) is left with no
  // rules at all.
  domainLdapRemove(true, true);
  for (int row = 1; row <= result.nRow; ++row) {
    const char *szUid = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "uid");
    uint32_t uid = 0;
    if (!app_privilege::ParseId(szUid, &uid)) {
      confbkp_message(0, "%s:%d Fail to strtoul() with value=[%s]", kSource, __LINE__,
                      szUid != nullptr ? szUid : "");
      continue;
    }
    KORRUSER *pUser = nullptr;
    // Only whether the uid exists matters, so the record is freed at once; found is 0 when the
    // user exists.
    int found = KORRUserGetByUID(uid, &pUser);
    KORRUserFree(pUser);
    if (found != 0) {
      confbkp_message(0,
                      "%s:%d user uid[%u] does not exist, skip restore its application privilege",
                      kSource, __LINE__, uid);
      continue;
    }
    KLIBSZLIST *pApps = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
    const char *szApps =
        ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "app_name");
    // The stored names are split at each ':'. An allocation, split or add failure is logged for
    // this uid only.
    if (pApps == nullptr || !app_privilege::Split(szApps, ":", &pApps) ||
        !userPrivilegeAddByUid(uid, pApps)) {
      confbkp_message(0, "%s:%d userPrivilegeAddByUid() failed, uid=[%u]", kSource, __LINE__, uid);
    }
    KLIBCSzListFree(pApps);
  }
  ConfBkpDBResultFree(result.table);
  return true;
}

}  // namespace KORR::Backup
