// The stored LDAP directory settings ("LDAP_" rows, with "LDAPFILTER_" and
// "LDAPMAP_" rows for a customised profile): reading them into their
// record, and whether the backup has LDAP enabled.
#include <cstdlib>
#include <cstring>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/encoding.h"
#include "platform/ldap.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ldap_query";
constexpr int kLdapQueryHashSize = 1024;
constexpr int kLdapPasswordSize = 1024;
constexpr char kStandardProfile[] = "/usr/korr/etc.defaults/nslcd.conf.template";
constexpr char kDominoProfile[] = "/usr/korr/etc/nslcd.profile/domino";

// Maps a stored profile name onto one of three names, so later code only compares against those:
// "domino" stays "domino", an empty value or "standard" becomes "standard", and anything else,
// such as "Custom", becomes "customized". It returns string literals, so the caller must copy the
// result.
const char *NormalisedProfile(const char *szValue) {
  if (strcmp(szValue, "domino") == 0) {
    return "domino";
  }
  if (szValue[0] == '\0' || strcmp(szValue, "standard") == 0) {
    return "standard";
  }
  return "customized";
}

// Stores one "LDAP_" row into the field named by its exact key. It returns false only when a
// string copy or the password decryption fails. Keys it does not know return true, so a single
// unrecognised row does not fail the whole query.
bool LdapSetField(ConfbkpLdapInfo *pInfo, const char *szKey, const char *szValue) {
  struct {
    const char *key;
    int32_t *field;
  } const flags[] = {
      {"LDAP_isEnableLDAP", &pInfo->isEnableLDAP},
      {"LDAP_isEnableCIFSsp", &pInfo->isEnableCIFSsp},
  };
  // The flags go through atoi, so text that is not a number reads as 0.
  for (const auto &flag : flags) {
    if (strcmp(flag.key, szKey) == 0) {
      *flag.field = atoi(szValue);
      return true;
    }
  }
  struct {
    const char *key;
    uint32_t *field;
  } const ranges[] = {
      {"LDAP_szUidmapMin", &pInfo->szUidmapMin},
      {"LDAP_szUidmapMax", &pInfo->szUidmapMax},
      {"LDAP_szGidmapMin", &pInfo->szGidmapMin},
      {"LDAP_szGidmapMax", &pInfo->szGidmapMax},
  };
  // The range bounds are parsed as base-10 unsigned values: text with no digits gives 0, and "-1"
  // wraps to 4294967295 after the cast.
  for (const auto &range : ranges) {
    if (strcmp(range.key, szKey) == 0) {
      *range.field = static_cast<uint32_t>(strtoul(szValue, nullptr, 10));
      return true;
    }
  }
  struct {
    const char *key;
    char **field;
  } const strings[] = {
      {"LDAP_szServerAddr", &pInfo->szServerAddr},
      {"LDAP_szEncrypt", &pInfo->szEncrypt},
      {"LDAP_szBaseDN", &pInfo->szBaseDN},
      {"LDAP_szBindDN", &pInfo->szBindDN},
  };
  // The key is the only thing that selects the field; the value is copied into heap memory that
  // the record owns and that KORRConfbkpLDAPDestory frees.
  for (const auto &string : strings) {
    if (strcmp(string.key, szKey) == 0) {
      return ConfbkpStrDup(string.field, szValue) != nullptr;
    }
  }
  if (strcmp(szKey, "LDAP_szProfile") == 0) {
    // The stored value is normalised first, so ProfileRead only ever sees "domino", "standard" or
    // "customized".
    return ConfbkpStrDup(&pInfo->szProfile, NormalisedProfile(szValue)) != nullptr;
  }
  if (strcmp(szKey, "LDAP_szPasswd") == 0) {
    char szPlain[kLdapPasswordSize] = {};
    // An empty stored password skips decryption; the zeroed buffer then yields an empty string
    // rather than leaving szPasswd null.
    bool ok = szValue[0] == '\0' || KLIBCryptSzDecrypt(szValue, szPlain, sizeof szPlain) != nullptr;
    if (!ok) {
      confbkp_message(0, "%s:%d Fail to decrpty", kSource, __LINE__);
    } else {
      ok = ConfbkpStrDup(&pInfo->szPasswd, szPlain) != nullptr;
    }
    // The plaintext is wiped on both the success and the failure path; explicit_bzero keeps the
    // compiler from removing the wipe.
    explicit_bzero(szPlain, sizeof szPlain);
    return ok;
  }
  return true;  // filter and map rows, read with the profile
}

// The filters and maps of the stored profile.
int ProfileRead(_tag_korr_confbkp *pConfBkp, ConfbkpLdapInfo *pInfo) {
  // A record with no profile is treated as "standard".
  const char *szProfile = pInfo->szProfile != nullptr ? pInfo->szProfile : "standard";
  // For "standard" and "domino", the filters and maps come from a profile file on this device.
  // Only "customized" reads them from the backup's "LDAPFILTER_" and "LDAPMAP_" rows.
  if (strcmp(szProfile, "customized") != 0) {
    const char *szFile = strcmp(szProfile, "domino") == 0 ? kDominoProfile : kStandardProfile;
    if (KORRLDAPNslcdProfileGet(szFile, &pInfo->Filter, &pInfo->Map) < 0) {
      confbkp_message(0, "%s:%d Failed to get mapping of nslcd from %s [0x%04X %s:%d]", kSource,
                      __LINE__, szFile, CONFBKP_KORRERR);
      return -1;
    }
    return 0;
  }
  // The filters are read before the maps. Both hashes must already exist, because
  // LdapProfileHashQuery rejects a null *ppshProfile.
  if (LdapProfileHashQuery(pConfBkp, "LDAPFILTER_", &pInfo->Filter) != 0) {
    confbkp_message(0, "%s:%d Failt to query LDAP profile filter", kSource, __LINE__);
    return -1;
  }
  return LdapProfileHashQuery(pConfBkp, "LDAPMAP_", &pInfo->Map) != 0 ? -1 : 0;
}

}  // namespace

// Copies every row whose key carries szPrefix into the hash, with the prefix cut off. For example,
// with "LDAPFILTER_" (11 characters), the key "LDAPFILTER_x" is stored as "x" with the row's
// value.
int LdapProfileHashQuery(_tag_korr_confbkp *pConfBkp, const char *szPrefix,
                         KLIBSZHASH **ppshProfile) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfbkp", -1);
  CONFBKP_ARG_CHECK(ppshProfile != nullptr, "((void *)0) != ppshProfile", -1);
  CONFBKP_ARG_CHECK(*ppshProfile != nullptr, "NULL != *ppshProfile", -1);
  CONFBKP_ARG_CHECK(szPrefix != nullptr, "((void *)0) != szPrefix", -1);
  size_t cbPrefix = strlen(szPrefix);
  return ConfBkpForEachKeyRow(
      pConfBkp, kConfBkpConfigTable, szPrefix, {.szSource = kSource},
      [ppshProfile, cbPrefix](const char *szKey, const char *szValue) {
        // If a key were shorter than the prefix, szKey + cbPrefix would point past its terminator.
        // Such a row is logged and rejected instead.
        if (strlen(szKey) < cbPrefix) {
          confbkp_message(0, "%s:%d Got a bad key %s & value %s", kSource, __LINE__, szKey,
                          szValue);
          return false;
        }
        if (KLIBCSzHashSetValue(ppshProfile, szKey + cbPrefix, szValue) < 0) {
          confbkp_message(0, "%s:%d Set \"%s\" failed [0x%04X %s:%d]", kSource, __LINE__,
                          szKey + cbPrefix, CONFBKP_KORRERR);
          return false;
        }
        return true;
      });
}

// Fills a fresh record from the backup. It resets the record, allocates both hashes, reads the
// "LDAP_" rows, defaults the profile to "standard", and then loads the filters and maps. On any
// failure, the record may still hold partial allocations, so callers run KORRConfbkpLDAPDestory
// whatever the result, as CheckBkpLdap does.
int KORRConfbkpLDAPQuery(_tag_korr_confbkp *pConfBkp, ConfbkpLdapInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  *pInfo = ConfbkpLdapInfo{};
  pInfo->Filter = KLIBCSzHashAlloc(kLdapQueryHashSize);
  pInfo->Map = KLIBCSzHashAlloc(kLdapQueryHashSize);
  // If only one allocation succeeded, it stays in the record for KORRConfbkpLDAPDestory to free.
  if (pInfo->Filter == nullptr || pInfo->Map == nullptr) {
    confbkp_message(0, "%s:%d Failed to allocate memory [0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  // A bad row's value may be the password: it is never logged.
  int ret = ConfBkpForEachKeyRow(pConfBkp, kConfBkpConfigTable, "LDAP_",
                                 {.szSource = kSource, .szValueMask = "***"},
                                 [pInfo](const char *szKey, const char *szValue) {
                                   return LdapSetField(pInfo, szKey, szValue);
                                 });
  // A backup with no "LDAP_szProfile" row gets "standard", so ProfileRead always finds a profile
  // name.
  if (ret == 0 && pInfo->szProfile == nullptr &&
      ConfbkpStrDup(&pInfo->szProfile, "standard") == nullptr) {
    ret = -1;
  }
  return ret == 0 ? ProfileRead(pConfBkp, pInfo) : ret;
}

// Wipes the password bytes before freeing them. It then frees all six strings and both hashes and
// sets every pointer to null.
int KORRConfbkpLDAPDestory(ConfbkpLdapInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter!", kSource, __LINE__);
    return -1;
  }
  if (pInfo->szPasswd != nullptr) {
    explicit_bzero(pInfo->szPasswd, strlen(pInfo->szPasswd));
  }
  for (char **string : {&pInfo->szServerAddr, &pInfo->szEncrypt, &pInfo->szBaseDN, &pInfo->szBindDN,
                        &pInfo->szPasswd, &pInfo->szProfile}) {
    free(*string);
    *string = nullptr;
  }
  KLIBCSzHashFree(pInfo->Filter);
  KLIBCSzHashFree(pInfo->Map);
  pInfo->Filter = nullptr;
  pInfo->Map = nullptr;
  return 0;
}

// Returns the stored isEnableLDAP value as it is, or 0 when the query fails. The record is
// destroyed on both paths, because a failed query can still leave allocations behind.
int CheckBkpLdap(_tag_korr_confbkp *pConfBkp) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != confbkp", -1);
  ConfbkpLdapInfo info{};
  int enabled = 0;
  if (KORRConfbkpLDAPQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Fail to KORRConfbkpLDAPQuery", kSource, __LINE__);
  } else {
    enabled = info.isEnableLDAP;
  }
  KORRConfbkpLDAPDestory(&info);
  return enabled;
}

// Returns 1 only when the restore includes the "workgroup_domain_ldap" service and
// CheckBkpWorkgroupOrDomain returns any nonzero value, including a negative one.
int ConfBkpIsRstDomain(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr || !ConfBkpIsRstService(pConfBkp, "workgroup_domain_ldap")) {
    return 0;
  }
  return CheckBkpWorkgroupOrDomain(pConfBkp) != 0 ? 1 : 0;
}

int ConfBkpIsRstLdap(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr || !ConfBkpIsRstService(pConfBkp, "workgroup_domain_ldap")) {
    return 0;
  }
  // Any nonzero result from CheckBkpLdap becomes 1.
  return CheckBkpLdap(pConfBkp) != 0 ? 1 : 0;
}
