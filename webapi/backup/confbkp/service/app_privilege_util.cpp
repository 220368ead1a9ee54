// Lists of addresses and applications joined into one text and split back.
#include "confbkp/service/app_privilege_util.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "confbkp/util/confbkp_internal.h"
#include "platform/str_join.h"

namespace app_privilege {

// Collects the item pointers and joins them with one KLIBCStrJoin call; a null list joins zero
// items. Example: {"a", "b"} with "," gives "a,b". The joined buffer is copied into *pOut and
// released with free.
bool Join(const KLIBSZLIST *pList, const char *szSep, std::string *pOut) {
  std::vector<const char *> items;
  for (int i = 0; pList != nullptr && i < pList->count; ++i) {
    items.push_back(KLIBCSzListGet(pList, i));
  }
  char *szJoined = nullptr;
  if (KLIBCStrJoin(items.data(), static_cast<int>(items.size()), szSep, &szJoined, nullptr) < 0) {
    return false;
  }
  *pOut = szJoined;
  free(szJoined);
  return true;
}

// Null or empty text returns true without touching *ppList, so "" yields no items rather than one
// empty item.
bool Split(const char *szText, const char *szSep, KLIBSZLIST **ppList) {
  if (szText == nullptr || szText[0] == '\0') {
    return true;
  }
  return KLIBCStrSep(szText, szSep, ppList) >= 0;
}

bool ParseId(const char *szText, uint32_t *pId) {
  // Requiring a leading digit rejects inputs strtoul would accept: leading blanks, a sign such as
  // "-1" (which would wrap to a large value), and the empty text.
  if (szText == nullptr || *szText < '0' || *szText > '9') {
    return false;
  }
  char *end = nullptr;
  // errno is cleared so that an ERANGE seen afterwards comes from this call alone.
  errno = 0;
  unsigned long value = strtoul(szText, &end, 10);
  // Rejects trailing text such as "12x", and values above 32 bits, e.g. "4294967296" where
  // unsigned long is 64 bits wide.
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) {
    return false;
  }
  *pId = static_cast<uint32_t>(value);
  return true;
}

bool Query(_tag_korr_confbkp *pConfBkp, const char *szSource, char *szSql,
           ConfBkpDBResultSet *pResult) {
  // The command is freed on both paths. On failure the table is freed and nulled, so the caller
  // gets no rows back; callers pass a zeroed result set.
  if (szSql == nullptr || ConfBkpDBQuery(pConfBkp, szSql, pResult) != 0) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", szSource, __LINE__,
                    szSql != nullptr ? szSql : "");
    SQLCmdFree(szSql);
    ConfBkpDBResultFree(pResult->table);
    pResult->table = nullptr;
    return false;
  }
  SQLCmdFree(szSql);
  return true;
}

bool AppendRule(const char *szSource, int type, uint32_t id, const char *szApp,
                const std::function<bool(KLIBAPPPRIVRULE *)> &fillIps, KLIBCDLIST *pRuleList) {
  KLIBAPPPRIVRULE *rule = KLIBAppPrivRuleAlloc();
  if (rule == nullptr) {
    confbkp_message(0, "%s:%d KLIBAppPrivRuleAlloc() failed, korrerr=[0x%04X %s:%d]", szSource,
                    __LINE__, CONFBKP_KORRERR);
    return false;
  }
  rule->type = type;
  rule->id = id;
  bool ok = false;
  // snprintf returns the length the name needs. A value at or above the field size means the name
  // plus its terminator did not fit, and the rule is not appended.
  if (snprintf(rule->szApp, sizeof rule->szApp, "%s", szApp) >=
      static_cast<int>(sizeof rule->szApp)) {
    confbkp_message(0, "%s:%d Copy (%s) failed.", szSource, __LINE__, szApp);
  } else if (!fillIps(rule)) {
    ok = false;  // its line is logged
  } else if (KLIBCDListAppend(pRuleList, rule) < 0) {
    confbkp_message(0, "%s:%d KLIBCDListAppend() failed, korrerr=[0x%04X %s:%d]", szSource,
                    __LINE__, CONFBKP_KORRERR);
  } else {
    ok = true;
  }
  // The local rule is freed on every path, including after a successful append.
  KLIBAppPrivRuleFree(rule);
  return ok;
}

}  // namespace app_privilege
