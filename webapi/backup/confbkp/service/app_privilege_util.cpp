// Lists of addresses and applications joined into one text and split back.
#include "confbkp/service/app_privilege_util.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/str_join.h"

namespace app_privilege {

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

bool Split(const char *szText, const char *szSep, KLIBSZLIST **ppList) {
  if (szText == nullptr || szText[0] == '\0') {
    return true;
  }
  return KLIBCStrSep(szText, szSep, ppList) >= 0;
}

bool ParseId(const char *szText, uint32_t *pId) {
  if (szText == nullptr || *szText < '0' || *szText > '9') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long value = strtoul(szText, &end, 10);
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) {
    return false;
  }
  *pId = static_cast<uint32_t>(value);
  return true;
}

}  // namespace app_privilege
