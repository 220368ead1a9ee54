// The Apple file service in the configuration backup: the service switch,
// the Time Machine share, Bonjour advertising and the default umask, as the
// "AFP_" rows of the settings table.
#include <cstdlib>
#include <cstring>

#include "confbkp/service/confbkp_service.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "platform/afp.h"

namespace {

// Tag put before every log line of this file.
constexpr char kSource[] = "service/afp";
// Size of the buffer the Time Machine share name is read into, and the length limit applied to the
// name on import.
constexpr int kShareSize = 492;

}  // namespace

// Zeroes the record, then fills it from the settings rows whose key starts with "AFP_". Rows with
// other "AFP_" keys are ignored. The share name may be copied before a later failure, so the
// caller releases the record with KORRConfbkpAFPDestory on every path.
int KORRConfbkpAFPQuery(_tag_korr_confbkp *pConfBkp, ConfbkpAfpInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  memset(pInfo, 0, sizeof *pInfo);
  return ConfBkpForEachKeyRow(
      pConfBkp, kConfBkpConfigTable, "AFP_", {.szSource = kSource},
      [pInfo](const char *key, const char *value) {
        if (strcmp(key, "AFP_isEnableAFP") == 0) {
          // Read in base 10; text that is not a number gives 0.
          pInfo->isEnableAFP = static_cast<int32_t>(strtol(value, nullptr, 10));
        } else if (strcmp(key, "AFP_TimeMachineShare") == 0) {
          // A repeated row replaces the earlier copy, which is freed first. The callback answers
          // false when the copy cannot be made.
          free(pInfo->TimeMachineShare);
          pInfo->TimeMachineShare = strdup(value);
          return pInfo->TimeMachineShare != nullptr;
        } else if (strcmp(key, "AFP_isEnableBonjour") == 0) {
          pInfo->isEnableBonjour = static_cast<int32_t>(strtol(value, nullptr, 10));
        } else if (strcmp(key, "AFP_isEnableUmask") == 0) {
          pInfo->isEnableUmask = static_cast<int32_t>(strtol(value, nullptr, 10));
        }
        return true;
      });
}

// Frees only the share name and clears the pointer, so a second call frees null and does nothing.
int KORRConfbkpAFPDestory(ConfbkpAfpInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter!", kSource, __LINE__);
    return -1;
  }
  free(pInfo->TimeMachineShare);
  pInfo->TimeMachineShare = nullptr;
  return 0;
}

// Reads the live settings, queues four settings rows and runs them together. It answers 0 only
// when all of them are written. The command list and the record are released on every path.
int KORRConfbkpAFPExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() failed", kSource, __LINE__);
    return -1;
  }
  ConfbkpAfpInfo info{};
  int ret = -1;
  char szShareName[kShareSize] = {};
  // Room for "yes" and its terminator.
  char szUmask[4] = {};
  if (KORRAFPTimeMachineGet(szShareName, sizeof szShareName) < 0) {
    confbkp_message(0, "%s:%d Fail to get szShareName error!", kSource, __LINE__);
  } else if (KLIBCFileGetKeyValue(kConfBkpUnitInfoFile, "afp_umask", szUmask, sizeof szUmask, 0) <
             0) {
    confbkp_message(0, "%s:%d Fail to SZK_AFP_UMASK error!", kSource, __LINE__);
  } else {
    // Only an answer of exactly 1 counts as enabled; any other answer, an error included, is
    // stored as 0.
    info.isEnableAFP = KLIBServiceIsEnabled("atalk") == 1 ? 1 : 0;
    info.TimeMachineShare = strdup(szShareName);
    info.isEnableBonjour = KLIBServiceIsEnabled("bonjour") == 1 ? 1 : 0;
    // Any text other than "yes", "no" included, stores 0.
    info.isEnableUmask = strcmp(szUmask, "yes") == 0 ? 1 : 0;
    // The first failure, a failed copy or push, skips the rest, including the execution.
    if (info.TimeMachineShare == nullptr ||
        SQLCmdListPush(pList, "insert into %s values('%q','%d')", kConfBkpConfigTable,
                       "AFP_isEnableAFP", info.isEnableAFP) == nullptr ||
        SQLCmdListPush(pList, "insert into %s values('%q','%q')", kConfBkpConfigTable,
                       "AFP_TimeMachineShare", info.TimeMachineShare) == nullptr ||
        SQLCmdListPush(pList, "insert into %s values('%q','%d')", kConfBkpConfigTable,
                       "AFP_isEnableBonjour", info.isEnableBonjour) == nullptr ||
        SQLCmdListPush(pList, "insert into %s values('%q','%d')", kConfBkpConfigTable,
                       "AFP_isEnableUmask", info.isEnableUmask) == nullptr ||
        SQLCmdListExec(pConfBkp, pList) != 0) {
      confbkp_message(0, "%s:%d Fail to write into db", kSource, __LINE__);
    } else {
      ret = 0;
    }
  }
  SQLCmdListFree(pList);
  // The record starts zeroed, so this also runs when the share name was never copied.
  if (KORRConfbkpAFPDestory(&info) != 0) {
    confbkp_message(0, "%s:%d Fail to release resource", kSource, __LINE__);
  }
  return ret;
}

namespace {

// Applies the settings in order: share, service switch, umask, Bonjour. The first failure stops
// the rest, and steps already applied are left in place.
int AFPImportSteps(const ConfbkpAfpInfo &info) {
  // The share name goes into the service's quoted settings line.
  if (!ConfBkpServiceTextValid(info.TimeMachineShare, kShareSize, 1) ||
      KORRUISetAFP(info.isEnableAFP, info.TimeMachineShare, 0) < 0) {
    confbkp_message(0, "%s:%d Failed to set TimeMachineShare!", kSource, __LINE__);
    return -1;
  }
  // Run key 1 turns the service on and 2 turns it off; Bonjour below uses the same two values.
  if (KLIBServicecfgRunKeySet("atalk", info.isEnableAFP != 0 ? 1 : 2) < 0) {
    confbkp_message(0, "%s:%d Failed to set AFP!", kSource, __LINE__);
    return -1;
  }
  if (KLIBCINFOSetKeyValue("afp_umask", info.isEnableUmask != 0 ? "yes" : "no") < 0) {
    confbkp_message(0, "%s:%d Failed to set korrinfo for afp umask!", kSource, __LINE__);
    return -1;
  }
  if (KLIBServicecfgRunKeySet("bonjour", info.isEnableBonjour != 0 ? 1 : 2) < 0) {
    confbkp_message(0, "%s:%d Failed to set Enable Bonjour!", kSource, __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace

// ConfBkpServiceImport queries the record, runs the steps on it and releases it with the functions
// passed in.
int KORRConfbkpAFPImport(_tag_korr_confbkp *pConfBkp) {
  return ConfBkpServiceImport(pConfBkp, kSource, KORRConfbkpAFPQuery, "KORRConfbkpAFPQuery",
                              KORRConfbkpAFPDestory, "%s:%d release resource fail!",
                              [&](const ConfbkpAfpInfo &info) { return AFPImportSteps(info); });
}
