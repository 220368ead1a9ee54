// The stored Windows domain settings ("Ad_" rows): reading them into their
// record, and whether the backup holds a domain.
#include <cstdlib>
#include <cstring>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/encoding.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ad_query";
constexpr int kAdPasswordSize = 1024;

// The record's number field of a key, or null.
int32_t *NumberField(ConfbkpAdInfo *pInfo, const char *szKey) {
  // Each numeric row key is matched with an exact, case-sensitive strcmp over this table. A key
  // with no entry gives null, so the caller tries the string table next.
  struct {
    const char *key;
    int32_t *field;
  } const numbers[] = {
      {"Ad_isDomain", &pInfo->isDomain},
      {"Ad_isSyncNTP", &pInfo->isSyncNTP},
      {"Ad_Manage_Mode", &pInfo->Manage_Mode},
      {"Ad_Server_Signing", &pInfo->AdvConf.blServerSigning},
      {"Ad_RPC_Enum", &pInfo->AdvConf.blNT4Enum},
      {"Ad_Adv_Option", &pInfo->AdvConf.blAdvancedDomainOption},
      {"Ad_Nested_Groups", &pInfo->AdvConf.winbindExpandGroups},
      {"Ad_Disable_Domain_Admins", &pInfo->AdvConf.blDisableDomainAdmins},
  };
  for (const auto &number : numbers) {
    if (strcmp(number.key, szKey) == 0) {
      return number.field;
    }
  }
  return nullptr;
}

// The string fields filled here are heap copies owned by the record and freed by
// KORRConfbkpADDestory.
char **StringField(ConfbkpAdInfo *pInfo, const char *szKey) {
  struct {
    const char *key;
    char **field;
  } const strings[] = {
      {"Ad_Name", &pInfo->Name},         {"Ad_DNS", &pInfo->DNS},   {"Ad_DC_IP", &pInfo->DC_IP},
      {"Ad_NetBIOS", &pInfo->NetBIOS},   {"Ad_FQDN", &pInfo->FQDN}, {"Ad_user", &pInfo->user},
      {"Ad_Schedule", &pInfo->Schedule},
  };
  for (const auto &string : strings) {
    if (strcmp(string.key, szKey) == 0) {
      return string.field;
    }
  }
  return nullptr;
}

// One stored row into the record; false for a password that cannot be
// turned back or out of memory.
bool AdSetField(ConfbkpAdInfo *pInfo, const char *szKey, const char *szValue) {
  // atoi does not fail: "abc" stores 0 and "1x" stores 1.
  if (int32_t *number = NumberField(pInfo, szKey)) {
    *number = atoi(szValue);
    return true;
  }
  if (char **string = StringField(pInfo, szKey)) {
    return ConfbkpStrDup(string, szValue) != nullptr;
  }
  if (strcmp(szKey, "Ad_Register_Nic") == 0) {
    // szRegisterNic is a fixed array, so a longer value is cut to fit and always ends with a
    // terminator.
    snprintf(pInfo->AdvConf.szRegisterNic, sizeof pInfo->AdvConf.szRegisterNic, "%s", szValue);
    return true;
  }
  // The stored password is scrambled. It is turned back into a stack buffer, copied into the
  // record, and the stack copy is wiped whether or not the decryption worked.
  if (strcmp(szKey, "Ad_passwd") == 0) {
    char szPlain[kAdPasswordSize] = {};
    bool ok = KLIBCryptSzDecrypt(szValue, szPlain, sizeof szPlain) != nullptr;
    if (!ok) {
      confbkp_message(0, "%s:%d Fail to decrpty", kSource, __LINE__);
    } else {
      ok = ConfbkpStrDup(&pInfo->passwd, szPlain) != nullptr;
    }
    explicit_bzero(szPlain, sizeof szPlain);
    return ok;
  }
  // A row with any other "Ad" key is ignored and not counted as bad.
  return true;
}

}  // namespace

// The caller must pass a record that owns nothing, because the reset drops any pointers it held.
// The reset also makes a missing row leave its field zero or null, so a backup with no rows reads
// as a workgroup.
int KORRConfbkpADQuery(_tag_korr_confbkp *pConfBkp, ConfbkpAdInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  *pInfo = ConfbkpAdInfo{};
  // A bad row's value may be the password: it is never logged.
  return ConfBkpForEachKeyRow(pConfBkp, "confbkp_config_tb", "Ad",
                              {.szSource = kSource, .szValueMask = "***"},
                              [pInfo](const char *szKey, const char *szValue) {
                                // Returning false marks the row as bad, and its value shows only
                                // as the mask in any log.
                                return AdSetField(pInfo, szKey, szValue);
                              });
}

// The password bytes are wiped before freeing. Every string is then freed and nulled, so a second
// call or a later query on the same record works. A null record gives -1.
int KORRConfbkpADDestory(ConfbkpAdInfo *pInfo) {
  if (pInfo == nullptr) {
    return -1;
  }
  if (pInfo->passwd != nullptr) {
    explicit_bzero(pInfo->passwd, strlen(pInfo->passwd));
  }
  for (char **string : {&pInfo->Name, &pInfo->DNS, &pInfo->DC_IP, &pInfo->NetBIOS, &pInfo->FQDN,
                        &pInfo->user, &pInfo->passwd, &pInfo->Schedule}) {
    free(*string);
    *string = nullptr;
  }
  return 0;
}

// A null handle or a failed query gives 0. Otherwise the stored number passes through unchanged,
// so a stored "2" returns 2. The record is destroyed either way, because a failed query may have
// filled part of it.
int CheckBkpWorkgroupOrDomain(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter.", kSource, __LINE__);
    return 0;
  }
  ConfbkpAdInfo info{};
  int isDomain = 0;
  if (KORRConfbkpADQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Fail to KORRConfbkpADQuery", kSource, __LINE__);
  } else {
    isDomain = info.isDomain;
  }
  if (KORRConfbkpADDestory(&info) != 0) {
    confbkp_message(0, "%s:%d Fail to release resource", kSource, __LINE__);
  }
  return isDomain;
}
