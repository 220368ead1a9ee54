// Saving the LDAP client settings: the live settings read from nslcd.conf
// and the client's calls, written as "LDAP_" rows with the password
// scrambled, and the profile's filters and maps as "LDAPFILTER_" and
// "LDAPMAP_" rows.
#include <cstdlib>
#include <cstring>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/encoding.h"
#include "korr/strutil.h"
#include "korr/szlist.h"
#include "platform/ldap.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ldap_export";
// The capacity used for the filter and map hashes and for the key list built from them.
constexpr int kLdapExportHashSize = 1024;
// The buffer for one text setting read from nslcd.conf, and also for the LDAP password.
constexpr int kLdapExportTextSize = 1024;
constexpr int kNumberSize = 32;
// The output buffer for the scrambled password; if scrambling fails it is left empty.
constexpr int kScrambledSize = 1369;

// Reads one key of nslcd.conf into a stack buffer and stores a heap copy in the field. Returns
// false when the key cannot be read or the copy fails.
bool ReadText(const char *szKey, char **pszField) {
  char szValue[kLdapExportTextSize] = "";
  if (KORRLDAPInfoGetFromConf(KORR_LDAP_NSLCD_CONF, szKey, szValue, sizeof szValue) < 0) {
    return false;
  }
  return ConfbkpStrDup(pszField, szValue) != nullptr;
}

// strtoul never fails here: "70000" gives 70000 and non-numeric text such as "abc" gives 0, still
// reported as success.
bool ReadNumber(const char *szKey, uint32_t *pField) {
  char szValue[kNumberSize] = "";
  if (KORRLDAPInfoGetFromConf(KORR_LDAP_NSLCD_CONF, szKey, szValue, sizeof szValue) < 0) {
    return false;
  }
  *pField = static_cast<uint32_t>(strtoul(szValue, nullptr, 10));
  return true;
}

// The server of "uri": its first "ldap://" removed, or, without one, its
// first "ldaps://".
void SchemeRemove(char *szUri) {
  const char *scheme = strstr(szUri, "ldap://") != nullptr ? "ldap://" : "ldaps://";
  // The size passed is the string's length plus its terminator, so the deletion works inside the
  // current string only.
  KLIBCStrDelete(szUri, scheme, nullptr, static_cast<int>(strlen(szUri)) + 1);
}

// The settings kept in nslcd.conf, stopping at the first that cannot be
// read.
int ConfFileRead(ConfbkpLdapInfo *pInfo) {
  // Settings are read in order: uri, base, ssl, binddn, the four ID-map bounds, profile, then
  // filters and maps. The first failure returns -1 and leaves the earlier fields filled, and the
  // caller's Destory frees them.
  if (!ReadText("uri", &pInfo->szServerAddr)) {
    confbkp_message(0, "%s:%d Fail to get SZ_LDAP_CONF_URI", kSource, __LINE__);
    return -1;
  }
  SchemeRemove(pInfo->szServerAddr);
  if (!ReadText("base", &pInfo->szBaseDN)) {
    confbkp_message(0, "%s:%d Fail to get SZ_LDAP_CONF_BASEDN", kSource, __LINE__);
    return -1;
  }
  if (!ReadText("ssl", &pInfo->szEncrypt)) {
    confbkp_message(0, "%s:%d Fail to get SZ_LDAP_CONF_SSL", kSource, __LINE__);
    return -1;
  }
  // This failure returns -1 without a log line, unlike the other settings.
  if (!ReadText("binddn", &pInfo->szBindDN)) {
    return -1;
  }
  // Each ID-map bound is paired with its own log format, which the loop prints on failure.
  struct {
    const char *key;
    uint32_t *field;
    const char *failure;
  } const ranges[] = {
      {"uidmap_min", &pInfo->szUidmapMin, "%s:%d Fail to get SZK_UIDMAP_MIN"},
      {"uidmap_max", &pInfo->szUidmapMax, "%s:%d Fail to get SZK_UIDMAP_MAX"},
      {"gidmap_min", &pInfo->szGidmapMin, "%s:%d Fail to get SZK_GIDMAP_MIN"},
      {"gidmap_max", &pInfo->szGidmapMax, "%s:%d Fail to get SZK_GIDMAP_MAX"},
  };
  for (const auto &range : ranges) {
    if (!ReadNumber(range.key, range.field)) {
      confbkp_message(0, range.failure, kSource, __LINE__);
      return -1;
    }
  }
  if (!ReadText("profile", &pInfo->szProfile)) {
    confbkp_message(0, "%s:%d Fail to get SZ_LDAP_CONF_PROFILE", kSource, __LINE__);
    return -1;
  }
  // Fills the filter and map hashes that LdapConfRead allocated, from the profile section of
  // nslcd.conf.
  if (KORRLDAPNslcdProfileGet(KORR_LDAP_NSLCD_CONF, &pInfo->Filter, &pInfo->Map) < 0) {
    confbkp_message(0, "%s:%d Failed to get mapping of nslcd from %s [0x%04X %s:%d]", kSource,
                    __LINE__, KORR_LDAP_NSLCD_CONF, CONFBKP_KORRERR);
    return -1;
  }
  return 0;
}

// A password that cannot be read is fatal only when LDAP is enabled; with LDAP off it is stored
// empty. The stack copy is wiped on every path.
int PasswordRead(ConfbkpLdapInfo *pInfo) {
  char szPasswd[kLdapExportTextSize] = "";
  int ret = 0;
  if (KORRLDAPSecretGet(szPasswd, sizeof szPasswd) < 0) {
    szPasswd[0] = '\0';
    if (pInfo->isEnableLDAP != 0) {
      confbkp_message(0, "%s:%d Fail to get passwd", kSource, __LINE__);
      ret = -1;
    }
  }
  if (ret == 0 && ConfbkpStrDup(&pInfo->szPasswd, szPasswd) == nullptr) {
    ret = -1;
  }
  explicit_bzero(szPasswd, sizeof szPasswd);
  return ret;
}

}  // namespace

// The hashes are allocated first so that Destory can free them after any later failure. The caller
// must call Destory even when this returns -1.
int LdapConfRead(ConfbkpLdapInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter", kSource, __LINE__);
    return -1;
  }
  pInfo->Filter = KLIBCSzHashAlloc(kLdapExportHashSize);
  pInfo->Map = KLIBCSzHashAlloc(kLdapExportHashSize);
  if (pInfo->Filter == nullptr || pInfo->Map == nullptr) {
    confbkp_message(0, "%s:%d Failed to allocate memory [0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  // A state that cannot be read is not saved as "off" (nor as "on").
  int bound = KORRLDAPIsBinded(0);
  int smbSupport = KORRLDAPIsSMBSupportEnable();
  if (bound < 0 || smbSupport < 0) {
    return -1;
  }
  // Only a bound state of exactly 1 counts as enabled. For SMB support, any nonzero value counts
  // as on.
  pInfo->isEnableLDAP = bound == 1 ? 1 : 0;
  pInfo->isEnableCIFSsp = smbSupport != 0 ? 1 : 0;
  // Without nslcd.conf, the strings are set to "" and the encryption to "no". The ID-map bounds
  // keep their prior values, which are zero for a record built with {}, and no password is read.
  if (!KLIBCFileExist(KORR_LDAP_NSLCD_CONF)) {
    for (char **field : {&pInfo->szServerAddr, &pInfo->szBaseDN, &pInfo->szBindDN, &pInfo->szPasswd,
                         &pInfo->szProfile}) {
      if (ConfbkpStrDup(field, "") == nullptr) {
        return -1;
      }
    }
    return ConfbkpStrDup(&pInfo->szEncrypt, "no") != nullptr ? 0 : -1;
  }
  if (ConfFileRead(pInfo) != 0) {
    return -1;
  }
  // The password is read last because PasswordRead needs isEnableLDAP, which is set above.
  return PasswordRead(pInfo);
}

// A null hash returns 0 before the other arguments are checked. Each key becomes a row named
// prefix plus key: prefix "LDAPFILTER_" and key "passwd" give "LDAPFILTER_passwd". Rows run one at
// a time, so on a failure the rows already written stay in the table.
int LdapProfileHashInsert(_tag_korr_confbkp *pConfBkp, const char *szPrefix,
                          const KLIBSZHASH *pshProfile) {
  if (pshProfile == nullptr) {
    return 0;
  }
  if (pConfBkp == nullptr || szPrefix == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  KLIBSZLIST *keys = KLIBCSzListAlloc(kLdapExportHashSize);
  if (keys == nullptr) {
    confbkp_message(0, "%s:%d Failed to allocate hash/list [0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  if (KLIBCSzHashEnumKey(pshProfile, &keys) < 0) {
    confbkp_message(0, "%s:%d Failed to enum keys in profile [0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    KLIBCSzListFree(keys);
    return -1;
  }
  int ret = 0;
  // The loop stops after the first failed insert, and the break below stops it on a key without a
  // value.
  for (int i = 0; ret == 0 && i < keys->count; ++i) {
    const char *szKey = KLIBCSzListGet(keys, i);
    const char *szValue = szKey != nullptr ? KLIBCSzHashGetValue(pshProfile, szKey) : nullptr;
    if (szValue == nullptr) {
      confbkp_message(0, "%s:%d Failed to get key-value pair [0x%04X %s:%d]", kSource, __LINE__,
                      CONFBKP_KORRERR);
      ret = -1;
      break;
    }
    char *szSql = SQLCmdAlloc("insert into %q values('%q%q','%q')", kConfBkpConfigTable, szPrefix,
                              szKey, szValue);
    if (szSql == nullptr || SQLCmdExec(pConfBkp, szSql, nullptr) != 0) {
      confbkp_message(0, "%s:%d Cann't exec cmd: %s", kSource, __LINE__,
                      ConfBkpSqlLogText(szSql).c_str());
      ret = -1;
    }
    SQLCmdFree(szSql);
  }
  KLIBCSzListFree(keys);
  return ret;
}

// The password is scrambled first. The twelve "LDAP_" rows are then queued in one list and
// executed together, and only after that succeeds are the filter rows written, then the map rows.
int KORRConfbkpLDAPInsertDb(_tag_korr_confbkp *pConfBkp, const ConfbkpLdapInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // The password goes in only scrambled; one that cannot be scrambled is
  // saved empty rather than in clear.
  char szScrambled[kScrambledSize] = "";
  const char *szPasswd = pInfo->szPasswd != nullptr ? pInfo->szPasswd : "";
  // An empty password is not scrambled and is stored as "".
  if (szPasswd[0] != '\0' &&
      KLIBCryptSzEncrypt(szPasswd, szScrambled, sizeof szScrambled) == nullptr) {
    confbkp_message(0, "%s:%d Fail to encrypt passwd", kSource, __LINE__);
    szScrambled[0] = '\0';
  }
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() failed", kSource, __LINE__);
    return -1;
  }
  constexpr char kNumber[] = "insert into %q values('%q','%d')";
  constexpr char kText[] = "insert into %q values('%q','%q')";
  constexpr char kRange[] = "insert into %q values('%q','%u')";
  // A null string is written as "" instead of being passed to the format.
  auto text = [](const char *value) { return value != nullptr ? value : ""; };
  // The && chain stops at the first push that fails; the remaining rows are not queued and the
  // list is not executed.
  bool pushed =
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "LDAP_isEnableLDAP",
                     pInfo->isEnableLDAP) &&
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "LDAP_isEnableCIFSsp",
                     pInfo->isEnableCIFSsp) &&
      SQLCmdListPush(pList, kText, kConfBkpConfigTable, "LDAP_szServerAddr",
                     text(pInfo->szServerAddr)) &&
      SQLCmdListPush(pList, kText, kConfBkpConfigTable, "LDAP_szEncrypt", text(pInfo->szEncrypt)) &&
      SQLCmdListPush(pList, kText, kConfBkpConfigTable, "LDAP_szBaseDN", text(pInfo->szBaseDN)) &&
      SQLCmdListPush(pList, kText, kConfBkpConfigTable, "LDAP_szBindDN", text(pInfo->szBindDN)) &&
      SQLCmdListPush(pList, kText, kConfBkpConfigTable, "LDAP_szPasswd", szScrambled) &&
      SQLCmdListPush(pList, kText, kConfBkpConfigTable, "LDAP_szProfile", text(pInfo->szProfile)) &&
      SQLCmdListPush(pList, kRange, kConfBkpConfigTable, "LDAP_szUidmapMin", pInfo->szUidmapMin) &&
      SQLCmdListPush(pList, kRange, kConfBkpConfigTable, "LDAP_szUidmapMax", pInfo->szUidmapMax) &&
      SQLCmdListPush(pList, kRange, kConfBkpConfigTable, "LDAP_szGidmapMin", pInfo->szGidmapMin) &&
      SQLCmdListPush(pList, kRange, kConfBkpConfigTable, "LDAP_szGidmapMax", pInfo->szGidmapMax);
  // The scrambled copy is wiped on every path, before the list is executed.
  explicit_bzero(szScrambled, sizeof szScrambled);
  int ret = 0;
  if (!pushed || SQLCmdListExec(pConfBkp, pList) != 0) {
    confbkp_message(0, "%s:%d Fail to write into db", kSource, __LINE__);
    ret = -1;
  } else if (LdapProfileHashInsert(pConfBkp, "LDAPFILTER_", pInfo->Filter) != 0) {
    confbkp_message(0, "%s:%d Fail to insert LDAP profile filter", kSource, __LINE__);
    ret = -1;
  } else if (LdapProfileHashInsert(pConfBkp, "LDAPMAP_", pInfo->Map) != 0) {
    confbkp_message(0, "%s:%d Fail to insert LDAP profile map", kSource, __LINE__);
    ret = -1;
  }
  SQLCmdListFree(pList);
  return ret;
}

// Reads the live settings, then writes them. The record is destroyed on every path, because
// LdapConfRead may have allocated hashes and strings before failing. A failed Destory is only
// logged and does not change the result.
int KORRConfbkpLDAPExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  ConfbkpLdapInfo info{};
  int ret = 0;
  if (LdapConfRead(&info) != 0) {
    confbkp_message(0, "%s:%d Fail to get info!", kSource, __LINE__);
    ret = -1;
  } else if (KORRConfbkpLDAPInsertDb(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Fail to KORRConfbkpLDAPInsertDb!", kSource, __LINE__);
    ret = -1;
  }
  if (KORRConfbkpLDAPDestory(&info) != 0) {
    confbkp_message(0, "%s:%d Fail to release resource", kSource, __LINE__);
  }
  return ret;
}
