// Restoring the LDAP client settings: a backup with LDAP off unbinds the
// appliance; one with LDAP on checks the bind request, writes the ID maps,
// profile, filters and maps into nslcd.conf, binds, and sets the SMB
// support mode. Every stored text passes the line check before it reaches
// nslcd.conf or the password file.
#include <cstdio>
#include <cstring>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/service/confbkp_service.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/error.h"
#include "korr/eventlog.h"
#include "korr/szlist.h"
#include "platform/ldap.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ldap_import";
constexpr int kLdapImportTextSize = 1024;
constexpr unsigned long kBindFailedEvent = 0x12100123;

// Copies a stored text into a request field when it fits on one line of
// the field's size.
bool LdapFieldSet(char *field, size_t cbField, const char *value) {
  if (!ConfBkpServiceTextValid(ConfBkpText(value), cbField, 0)) {
    return false;
  }
  snprintf(field, cbField, "%s", ConfBkpText(value));
  return true;
}

// Every key and value of a filter or map hash fits on one line.
bool ProfileValid(const KLIBSZHASH *hash) {
  if (hash == nullptr) {
    return true;
  }
  KLIBSZLIST *keys = KLIBCSzListAlloc(kLdapImportTextSize);
  bool valid = keys != nullptr && KLIBCSzHashEnumKey(hash, &keys) >= 0;
  for (int i = 0; valid && i < keys->count; ++i) {
    const char *key = KLIBCSzListGet(keys, i);
    valid = ConfBkpServiceTextValid(key, kLdapImportTextSize, 0) &&
            ConfBkpServiceTextValid(KLIBCSzHashGetValue(hash, key), kLdapImportTextSize, 0);
  }
  KLIBCSzListFree(keys);
  return valid;
}

// The bind request of the stored settings, checked and with the server's
// type.
int BindInfoCheck(const ConfbkpLdapInfo &info, KORR_LDAP_BIND_INFO *pRequest) {
  memset(pRequest, 0, sizeof *pRequest);
  bool valid =
      LdapFieldSet(pRequest->szServerAddr, sizeof pRequest->szServerAddr, info.szServerAddr) &&
      LdapFieldSet(pRequest->szBaseDN, sizeof pRequest->szBaseDN, info.szBaseDN) &&
      LdapFieldSet(pRequest->szBindDN, sizeof pRequest->szBindDN, info.szBindDN) &&
      LdapFieldSet(pRequest->szPasswd, sizeof pRequest->szPasswd, info.szPasswd) &&
      ConfBkpServiceTextValid(ConfBkpText(info.szEncrypt), kLdapImportTextSize, 0);
  if (valid) {
    pRequest->sslType = KORRLDAPSSLToType(ConfBkpText(info.szEncrypt));
  }
  if (!valid || KORRLDAPClientCheckBindInfo(pRequest) < 0) {
    confbkp_message(0, "%s:%d Fail to KORRLDAPClientCheckBindInfo", kSource, __LINE__);
    return -1;
  }
  return KORRLDAPBrowserCheckServerType(pRequest) < 0 ? -1 : 0;
}

int NslcdConfSet(const ConfbkpLdapInfo &info) {
  struct {
    const char *key;
    uint32_t value;
  } const ranges[] = {
      {"uidmap_min", info.szUidmapMin},
      {"uidmap_max", info.szUidmapMax},
      {"gidmap_min", info.szGidmapMin},
      {"gidmap_max", info.szGidmapMax},
  };
  for (const auto &range : ranges) {
    char szValue[16] = "";
    snprintf(szValue, sizeof szValue, "%u", range.value);
    if (KORRLDAPNslcdConfSetOne(range.key, szValue, 0) < 0) {
      confbkp_message(0, "%s:%d Fail to KORRLDAPNslcdConfSetOne", kSource, __LINE__);
      return -1;
    }
  }
  if (KORRLDAPNslcdConfSetOne("profile", ConfBkpText(info.szProfile), 0) < 0) {
    confbkp_message(0, "%s:%d Fail to KORRLDAPNslcdConfSetOne", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// The same pairs in both hashes (a missing hash holds none).
bool SamePairs(const KLIBSZHASH *a, const KLIBSZHASH *b) {
  const int count = a != nullptr ? KLIBCSzHashPairNum(a) : 0;
  if (count != (b != nullptr ? KLIBCSzHashPairNum(b) : 0)) {
    return false;
  }
  if (count == 0) {
    return true;
  }
  KLIBSZLIST *keys = KLIBCSzListAlloc(kLdapImportTextSize);
  bool same = keys != nullptr && KLIBCSzHashEnumKey(a, &keys) >= 0;
  for (int i = 0; same && i < keys->count; ++i) {
    const char *theirs = KLIBCSzHashGetValue(b, KLIBCSzListGet(keys, i));
    same =
        theirs != nullptr && strcmp(theirs, KLIBCSzHashGetValue(a, KLIBCSzListGet(keys, i))) == 0;
  }
  KLIBCSzListFree(keys);
  return same;
}

// True when nslcd.conf holds exactly the stored filters and maps already:
// rewriting them would move their lines, so a restore run again would
// change the file.
bool ProfileInPlace(const ConfbkpLdapInfo &info) {
  KLIBSZHASH *filter = KLIBCSzHashAlloc(kLdapImportTextSize);
  KLIBSZHASH *map = KLIBCSzHashAlloc(kLdapImportTextSize);
  const bool same = filter != nullptr && map != nullptr &&
                    KORRLDAPNslcdProfileGet(KORR_LDAP_NSLCD_CONF, &filter, &map) == 0 &&
                    SamePairs(filter, info.Filter) && SamePairs(map, info.Map);
  KLIBCSzHashFree(filter);
  KLIBCSzHashFree(map);
  return same;
}

int ProfileSet(const ConfbkpLdapInfo &info) {
  if (!ProfileValid(info.Filter) || !ProfileValid(info.Map)) {
    KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, kSource, __LINE__);
  } else if (ProfileInPlace(info) ||
             KORRLDAPNslcdProfileSet(KORR_LDAP_NSLCD_CONF, info.Filter, info.Map) >= 0) {
    return 0;
  }
  confbkp_message(0, "%s:%d Failed to set profile [0x%04X %s:%d]", kSource, __LINE__,
                  CONFBKP_KORRERR);
  return -1;
}

int SMBSupportSet(const ConfbkpLdapInfo &info, int serverType) {
  if (info.isEnableCIFSsp == 0) {
    if (KORRLDAPSetSMBSupportDisable() < 0) {
      confbkp_message(0, "%s:%d Fail to KORRLDAPSetSMBSupportDisable", kSource, __LINE__);
      return -1;
    }
    return 0;
  }
  if (serverType == KORR_LDAP_SERVER_TYPE_SAMBA) {
    if (KORRLDAPSetSMBSupportLdapsam() < 0) {
      confbkp_message(0, "%s:%d Fail to KORRLDAPSetSMBSupportLdapsam", kSource, __LINE__);
      return -1;
    }
    return 0;
  }
  if (KORRLDAPSetSMBSupportPAM() < 0) {
    confbkp_message(0, "%s:%d Fail to KORRLDAPSetSMBSupportPAM", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int LDAPSetBind(const ConfbkpLdapInfo &info) {
  KORR_LDAP_BIND_INFO request;
  int ret = -1;
  if (BindInfoCheck(info, &request) == 0 && NslcdConfSet(info) == 0 && ProfileSet(info) == 0) {
    if (KORRLDAPBind(ConfBkpText(info.szEncrypt), request.szServerAddr, request.szBaseDN,
                     request.szBindDN, request.szPasswd) < 0) {
      confbkp_message(0, "%s:%d Fail to KORRLDAPBind", kSource, __LINE__);
      KORRLogSet1(5, 3, kBindFailedEvent, "", "", "", "");
    } else {
      ret = SMBSupportSet(info, request.serverType);
    }
  }
  explicit_bzero(request.szPasswd, sizeof request.szPasswd);
  return ret;
}

}  // namespace

int KORRConfbkpLDAPImport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter", kSource, __LINE__);
    return -1;
  }
  ConfbkpLdapInfo info{};
  int ret = 0;
  if (KORRConfbkpLDAPQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Fail to KORRConfbkpLDAPQuery", kSource, __LINE__);
    ret = -1;
  } else if (info.isEnableLDAP == 0) {
    if (KORRLDAPUnBind() < 0) {
      confbkp_message(0, "%s:%d Fail to KORRLDAPUnBind", kSource, __LINE__);
      ret = -1;
    }
  } else if (LDAPSetBind(info) != 0) {
    confbkp_message(0, "%s:%d Fail to LDAPSetBind", kSource, __LINE__);
    ret = -1;
  }
  if (KORRConfbkpLDAPDestory(&info) != 0) {
    confbkp_message(0, "%s:%d Fail to KORRConfbkpLDAPDestroy", kSource, __LINE__);
  }
  return ret;
}
