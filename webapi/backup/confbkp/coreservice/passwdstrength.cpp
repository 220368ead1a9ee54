// The password strength rules in the configuration backup: whether they
// apply, their conditions and minimum length, and the forgotten-password
// reset, as the "Passwdstrength_" rows of the settings table.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/sysinfo.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "platform/home.h"

namespace {

constexpr char kSource[] = "coreservice/passwdstrength";

// Ties a key to an integer member of the record. Both the store rows and the keys of the strong
// password file use this type, so a single loop can fill or write every field.
struct Field {
  const char *key;
  int32_t ConfbkpPasswdStrengthInfo::*field;
};

// The rows in store order.
constexpr Field kRows[] = {
    {"Passwdstrength_isApplyPasswdRule", &ConfbkpPasswdStrengthInfo::isApplyPasswdRule},
    {"Passwdstrength_isExcludeUsername", &ConfbkpPasswdStrengthInfo::isExcludeUsername},
    {"Passwdstrength_isMixedCase", &ConfbkpPasswdStrengthInfo::isMixedCase},
    {"Passwdstrength_isIncludeNumericChar", &ConfbkpPasswdStrengthInfo::isIncludeNumericChar},
    {"Passwdstrength_isIncludeSpecialChar", &ConfbkpPasswdStrengthInfo::isIncludeSpecialChar},
    {"Passwdstrength_isEnableMinLength", &ConfbkpPasswdStrengthInfo::isEnableMinLength},
    {"Passwdstrength_minLength", &ConfbkpPasswdStrengthInfo::minLength},
    {"Passwdstrength_isForgetPassword", &ConfbkpPasswdStrengthInfo::isForgetPassword},
};

// The keys of strongpassword.conf.
constexpr Field kFileKeys[] = {
    {"min_length", &ConfbkpPasswdStrengthInfo::minLength},
    {"min_length_enable", &ConfbkpPasswdStrengthInfo::isEnableMinLength},
    {"included_numeric_char", &ConfbkpPasswdStrengthInfo::isIncludeNumericChar},
    {"mixed_case", &ConfbkpPasswdStrengthInfo::isMixedCase},
    {"included_special_char", &ConfbkpPasswdStrengthInfo::isIncludeSpecialChar},
    {"exclude_username", &ConfbkpPasswdStrengthInfo::isExcludeUsername},
};

// Reads the live rules into the record. If the strong password file is absent, every rule stays 0
// except minLength, which becomes 6. Otherwise it reads the apply flag, loads the file's key=value
// pairs into *ppHash and their keys into *ppList, and requires exactly six keys. The caller owns
// and frees the hash and the list.
int RulesRead(ConfbkpPasswdStrengthInfo *pInfo, KLIBSZHASH **ppHash, KLIBSZLIST **ppList) {
  char value[32] = "";
  if (KLIBCFileGetKeyValue(kConfBkpUnitInfoFile, "forget_password_enable", value, sizeof value, 0) <
      0) {
    confbkp_message(0, "%s:%d Failed to get %s. korrerr=[0x%04X].", kSource, __LINE__,
                    "forget_password_enable", KLIBCErrGet());
    return -1;
  }
  pInfo->isForgetPassword = strcmp(value, "yes") == 0 ? 1 : 0;
  if (access(KORR_STRONG_PASSWORD_CONF, F_OK) != 0) {
    pInfo->minLength = 6;
    return 0;
  }
  char apply[8] = "";
  if (KLIBCFileGetKeyValue(kConfBkpUnitInfoFile, "strong_password_enable", apply, sizeof apply, 0) <
      0) {
    confbkp_message(0, "%s:%d Fail to get strong_password_enable ", kSource, __LINE__);
    return -1;
  }
  pInfo->isApplyPasswdRule = strcmp(apply, "yes") == 0 ? 1 : 0;
  if (KLIBCFileGetKeys(KORR_STRONG_PASSWORD_CONF, 0, ppHash, "=") < 0) {
    confbkp_message(0, "%s:%d Fail to get key ", kSource, __LINE__);
    return -1;
  }
  if (KLIBCSzHashEnumKey(*ppHash, ppList) < 0 || (*ppList)->count != 6) {
    confbkp_message(0, "%s:%d Fail to Enum Key", kSource, __LINE__);
    return -1;
  }
  // Each key is matched against kFileKeys. "min_length" goes through atoi, and every other key
  // becomes 1 only for "yes". For example, "min_length=8" gives minLength 8 and "mixed_case=no"
  // gives 0. An unknown key among the six leaves its rule's field at 0.
  for (int i = 0; i < (*ppList)->count; ++i) {
    const char *key = KLIBCSzListGet(*ppList, i);
    const char *text = KLIBCSzHashGetValue(*ppHash, key);
    for (const Field &each : kFileKeys) {
      if (strcmp(key, each.key) != 0) {
        continue;
      }
      bool isLength = each.field == &ConfbkpPasswdStrengthInfo::minLength;
      pInfo->*each.field = isLength ? atoi(text) : (strcmp(text, "yes") == 0 ? 1 : 0);
    }
  }
  return 0;
}

}  // namespace

// Each "Passwdstrength" row whose key is in kRows is parsed with atoi. Other rows are ignored, and
// fields without a row keep their previous values.
int KORRConfbkpPasswdStrengthQuery(_tag_korr_confbkp *pConfBkp, ConfbkpPasswdStrengthInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  return ConfBkpForEachKeyRow(pConfBkp, kConfBkpConfigTable, "Passwdstrength",
                              {.szSource = kSource}, [pInfo](const char *key, const char *value) {
                                for (const Field &each : kRows) {
                                  if (strcmp(key, each.key) == 0) {
                                    pInfo->*each.field = atoi(value);
                                  }
                                }
                                return true;
                              });
}

// Reads the live rules and writes all eight kRows entries, in table order, as rows of the settings
// table.
int KORRConfbkpPasswdStrengthExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
  KLIBSZLIST *list = KLIBCSzListAlloc(1024);
  if (hash == nullptr || list == nullptr) {
    confbkp_message(0, "%s:%d Fail to allocate memory", kSource, __LINE__);
    KLIBCSzHashFree(hash);
    KLIBCSzListFree(list);
    return -1;
  }
  ConfbkpPasswdStrengthInfo info{};
  // The hash and list are freed before the result is checked, because the record already holds the
  // values and the two must be freed on both paths.
  int read = RulesRead(&info, &hash, &list);
  KLIBCSzHashFree(hash);
  KLIBCSzListFree(list);
  if (read != 0) {
    confbkp_message(0, "%s:%d Fail to KORRConfbkpPassWdStrengthGetInfo", kSource, __LINE__);
    return -1;
  }
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() Failed.", kSource, __LINE__);
    confbkp_message(0, "%s:%d Fail to KORRConfbkpPassWdStrengthInsertDb", kSource, __LINE__);
    return -1;
  }
  int ret = 0;
  // Pushing continues after a failure, but the failure then keeps the list from being executed,
  // because ret is checked first.
  for (const Field &each : kRows) {
    if (SQLCmdListPush(pList, "insert into %q values('%q','%d')", kConfBkpConfigTable, each.key,
                       info.*each.field) == nullptr) {
      ret = -1;
    }
  }
  if (ret != 0 || SQLCmdListExec(pConfBkp, pList) != 0) {
    confbkp_message(0, "%s:%d Fail to write into db", kSource, __LINE__);
    confbkp_message(0, "%s:%d Fail to KORRConfbkpPassWdStrengthInsertDb", kSource, __LINE__);
    ret = -1;
  }
  SQLCmdListFree(pList);
  return ret;
}

// Does not check pConfBkp itself, because the query rejects null. The forget-password setting is
// applied first, and if it fails, the rules are left untouched.
int KORRConfbkpPasswdStrengthImport(_tag_korr_confbkp *pConfBkp) {
  ConfbkpPasswdStrengthInfo info{};
  if (KORRConfbkpPasswdStrengthQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Fail to KORRConfbkpPasswdStrengthQuery", kSource, __LINE__);
    return -1;
  }
  if (KLIBCINFOSetKeyValue("forget_password_enable", info.isForgetPassword != 0 ? "yes" : "no") <
      0) {
    confbkp_message(0, "%s:%d Failed to set %s. korrerr=[0x%04X].", kSource, __LINE__,
                    "forget_password_enable", KLIBCErrGet());
    return -1;
  }
  // Each rule goes to its own parameter of the call, in the call's order.
  if (KLIBUserPasswordRuleSet(info.isApplyPasswdRule, info.isExcludeUsername,
                              info.isEnableMinLength, info.isIncludeNumericChar, info.isMixedCase,
                              info.isIncludeSpecialChar, info.minLength) < 0) {
    confbkp_message(0, "%s:%d Fail to set Passwd Rule", kSource, __LINE__);
    return -1;
  }
  return 0;
}
