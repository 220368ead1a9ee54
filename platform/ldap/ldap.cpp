// Stand-ins for the LDAP client calls of the platform's SDK over nslcd.conf
// and its profile files.
#include "platform/ldap.h"

#include <fstream>
#include <sstream>
#include <string>

#include "korr/error.h"
#include "platform/call_log.h"

extern "C" {

int KORRLDAPNslcdProfileGet(const char *szProfile, KLIBSZHASH **ppFilter, KLIBSZHASH **ppMap) {
  // When StandInCall answers true, the call fails as a read failure before its arguments are
  // checked.
  if (korr::platform::StandInCall("KORRLDAPNslcdProfileGet",
                                  {szProfile != nullptr ? szProfile : ""})) {
    KLIBCErrSetEx(KLIBC_ERR_READ_FAILED, __FILE__, __LINE__);
    return -1;
  }
  // Both hashes must already exist; entries are added to them.
  if (szProfile == nullptr || ppFilter == nullptr || *ppFilter == nullptr || ppMap == nullptr ||
      *ppMap == nullptr) {
    KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::ifstream in(szProfile);
  if (!in) {
    KLIBCErrSetEx(KLIBC_ERR_OPEN_FAILED, __FILE__, __LINE__);
    return -1;
  }
  // "filter MAP VALUE" stores VALUE under MAP; "map MAP ATTR VALUE" stores it in the map hash
  // under "MAP ATTR". For example, "map passwd uid cn" gives key "passwd uid", value "cn". Other
  // lines are skipped.
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, map, attribute;
    words >> kind >> map;
    bool isMap = kind == "map";
    if ((kind != "filter" && !isMap) || map.empty() || (isMap && !(words >> attribute))) {
      continue;
    }
    std::string value;
    // The value is the rest of the line after leading blanks and may be empty.
    std::getline(words >> std::ws, value);
    std::string key = isMap ? map + " " + attribute : map;
    // A failed insert stops the scan at once; entries added earlier remain in the hash.
    if (KLIBCSzHashSetValue(isMap ? ppMap : ppFilter, key.c_str(), value.c_str()) < 0) {
      return -1;
    }
  }
  return 0;
}

}  // extern "C"
