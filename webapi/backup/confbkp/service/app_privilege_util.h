// Small helpers the application-privilege sources share: address and
// application lists joined into one text and split back, stored ids, rule
// lists, stored rows and rules.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_APP_PRIVILEGE_UTIL_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_APP_PRIVILEGE_UTIL_H

#include <stdint.h>

#include <functional>
#include <string>

#include "confbkp/confbkp.h"
#include "korr/szlist.h"
#include "platform/app_priv.h"

namespace app_privilege {

// The items joined with the separator ("" for no list or no item); false
// when the join fails.
bool Join(const KLIBSZLIST *pList, const char *szSep, std::string *pOut);
// The items of a text split at the separator, pushed onto *ppList; nothing
// for an empty text. False on failure.
bool Split(const char *szText, const char *szSep, KLIBSZLIST **ppList);
// A whole decimal number of 32 bits (no sign, no blank, nothing after it).
bool ParseId(const char *szText, uint32_t *pId);

// Runs a query made by SQLCmdAlloc and frees it: true with the rows in
// *pResult (the caller frees them), false after the failure line under
// szSource.
bool Query(_tag_korr_confbkp *pConfBkp, const char *szSource, char *szSql,
           ConfBkpDBResultSet *pResult);

// One rule of the subject (type, id) for the application, its address
// lists filled by fillIps (false after its own failure line), appended to
// the list. False after the failure line under szSource.
bool AppendRule(const char *szSource, int type, uint32_t id, const char *szApp,
                const std::function<bool(KLIBAPPPRIVRULE *)> &fillIps, KLIBCDLIST *pRuleList);

// A rule list released at the end of the scope; p is NULL when it could not
// be made.
struct RuleList {
  KLIBCDLIST *p = KLIBAppPrivDListAlloc();
  RuleList() = default;
  RuleList(const RuleList &) = delete;
  RuleList &operator=(const RuleList &) = delete;
  ~RuleList() { KLIBCDListFree(p); }
};

}  // namespace app_privilege

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_APP_PRIVILEGE_UTIL_H
