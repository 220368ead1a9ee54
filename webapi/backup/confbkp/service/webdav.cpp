// The WebDAV server settings in the configuration backup: the HTTP and HTTPS
// services with their ports, the transfer log, anonymous login, depth
// infinity, CalDAV and the WebDAV global bandwidth limit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "confbkp/service/confbkp_service.h"
#include "confbkp/service/confbkp_webdav.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/eventlog.h"
#include "korr/firewall.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "platform/bandwidth.h"

namespace {

constexpr char kSource[] = "service/webdav";
// Selects the WebDAV rows for the query and for the stored-rows check in port listing and import.
constexpr char kWebDavPrefix[] = "WebDAV_";
// Both service names are read with KLIBServiceIsEnabled and set with KLIBServicecfgRunKeySet.
constexpr char kHttpService[] = "webdav-httpd-pure";
constexpr char kHttpsService[] = "webdav-httpd-ssl";
// Passed unchanged to KORRBandwidthGlobalConfGet on export and on restore.
constexpr int kWebDavProtocol = 2;

// Key and pointer to an int member; kWebDavInts drives both query and export, so a new number
// field is added there once.
struct WebDavIntField {
  const char *key;
  int32_t ConfbkpWebDavInfo::*field;
};

// The number rows in store order.
constexpr WebDavIntField kWebDavInts[] = {
    {"WebDAV_isEnableWebDAV", &ConfbkpWebDavInfo::isEnableWebDAV},
    {"WebDAV_port", &ConfbkpWebDavInfo::port},
    {"WebDAV_isEnableHttps", &ConfbkpWebDavInfo::isEnableHttps},
    {"WebDAV_httpsPort", &ConfbkpWebDavInfo::httpsPort},
    {"WebDAV_isEnableLog", &ConfbkpWebDavInfo::isEnableLog},
    {"WebDAV_isEnableAnon", &ConfbkpWebDavInfo::isEnableAnon},
    {"WebDAV_isEnableDepthInfinity", &ConfbkpWebDavInfo::isEnableDepthInfinity},
    {"WebDAV_isEnableCalDav", &ConfbkpWebDavInfo::isEnableCalDav},
    {"WebDAV_isEnableBandwidth", &ConfbkpWebDavInfo::isEnableBandwidth},
};
// The plan is the one text row and is handled apart from the numbers.
constexpr char kPlanKey[] = "WebDAV_szBandwidthPlan";

// One on/off key of the settings file and its administrator-log events, in
// restore order: log, depth infinity, anonymous login, CalDAV.
struct Switch {
  const char *key;
  int32_t ConfbkpWebDavInfo::*field;
  // Event ids given to KORRLogSet1 when a restore turns the switch on or off; they are only passed
  // on.
  unsigned long eventOn;
  unsigned long eventOff;
  const char *readFailure;
  const char *writeFailure;
  const char *stepFailure;
};

// The restore wrappers take entries by index 0 to 3 and export reads them as 0, 2, 1, 3, so the
// entries must keep this order.
constexpr Switch kSwitches[] = {
    {"webdavxferlog", &ConfbkpWebDavInfo::isEnableLog, 0x11B00870, 0x11B00871,
     "%s:%d Failed to get webdavxferlog info.",
     "%s:%d Failed to set webdavxferlog in korrinfo.conf.", "%s:%d WebDAVLogRestore() Failed!"},
    {"webdavdepthinfinity", &ConfbkpWebDavInfo::isEnableDepthInfinity, 0x11B0087A, 0x11B0087B,
     "%s:%d Failed to get webdavdepthinfinity info.",
     "%s:%d Failed to set webdavdepthinfinity in korrinfo.conf.",
     "%s:%d WebDAVDepthInfinityRestore() Failed!"},
    {"webdavanonymouslogin", &ConfbkpWebDavInfo::isEnableAnon, 0x11B00876, 0x11B00877,
     "%s:%d Failed to get webdavanonymouslogin info.",
     "%s:%d Failed to set webdavanonymouslogin in korrinfo.conf.",
     "%s:%d WebDAVAnonRestore() Failed!"},
    {"runCalDav", &ConfbkpWebDavInfo::isEnableCalDav, 0x11B00878, 0x11B00879,
     "%s:%d Failed to get runCalDav info.", "%s:%d Failed to set runCalDav in korrinfo.conf.",
     "%s:%d CalDAVRestore() Failed!"},
};

// The value of a settings key ("" when missing); false when it cannot be read.
bool InfoRead(const char *key, char *value, int size) {
  value[0] = '\0';
  // Only a negative result is a failure; clearing value first makes a missing key read as empty.
  return KLIBCFileGetKeyValue(kConfBkpUnitInfoFile, key, value, size, 0) >= 0;
}

// ---- export ---------------------------------------------------------------

int WebDavLiveSettingsRead(ConfbkpWebDavInfo *info) {
  // Service switches come from the service state, ports and on/off keys from the settings file,
  // the limit from the bandwidth configuration. A missing port key reads as empty and strtol gives
  // 0; an on/off key counts as on only when exactly yes. Any failed read returns -1 with info
  // partly filled.
  char value[128];
  info->isEnableWebDAV = KLIBServiceIsEnabled(kHttpService) == 1 ? 1 : 0;
  if (!InfoRead("WebDavPort", value, sizeof value)) {
    confbkp_message(0, "%s:%d Failed to get WebDavPort info.", kSource, __LINE__);
    return -1;
  }
  info->port = static_cast<int32_t>(strtol(value, nullptr, 10));
  info->isEnableHttps = KLIBServiceIsEnabled(kHttpsService) == 1 ? 1 : 0;
  if (!InfoRead("secure_WebDavPort", value, sizeof value)) {
    confbkp_message(0, "%s:%d Failed to get secure_WebDavPort info.", kSource, __LINE__);
    return -1;
  }
  info->httpsPort = static_cast<int32_t>(strtol(value, nullptr, 10));
  // Read in this order: log, anonymous login, depth infinity, CalDAV.
  for (size_t i : {0, 2, 1, 3}) {
    const Switch &each = kSwitches[i];
    if (!InfoRead(each.key, value, sizeof value)) {
      confbkp_message(0, each.readFailure, kSource, __LINE__);
      return -1;
    }
    info->*each.field = strcmp(value, "yes") == 0 ? 1 : 0;
  }
  KORR_BANDWIDTH_GLOBAL_CONF bandwidth{};
  if (KORRBandwidthGlobalConfGet(kWebDavProtocol, &bandwidth) != 0) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfGet fail", kSource, __LINE__);
    return -1;
  }
  info->isEnableBandwidth = bandwidth.enabled;
  // The plan is cut to fit szBandwidthPlan.
  snprintf(info->szBandwidthPlan, sizeof info->szBandwidthPlan, "%s", bandwidth.plan);
  return 0;
}

// ---- import steps -----------------------------------------------------------

int RunKeyRestore(const char *service, int32_t stored, const char *stepFailure) {
  // Nothing is written when stored and live state agree, except for a live service where
  // ConfBkpRunKeyHalfSet is true. Example: stored on, live on, runtime layer with a pause key
  // writes nothing; stored off, live on sets 2; stored on, live on without pause sets 1 again.
  bool live = KLIBServiceIsEnabled(service) == 1;
  if ((stored != 0) == live && !(live && ConfBkpRunKeyHalfSet(service))) {
    return 0;
  }
  // On failure both the run key line and the step's own line are logged.
  if (KLIBServicecfgRunKeySet(service, stored != 0 ? 1 : 2) < 0) {
    confbkp_message(0, "%s:%d Failed to set WebDAV Runkey.", kSource, __LINE__);
    confbkp_message(0, stepFailure, kSource, __LINE__);
    return -1;
  }
  return 0;
}

struct PortStep {
  const char *key;
  const char *readFailure;
  const char *writeFailure;
  const char *stepFailure;
};

constexpr PortStep kHttpPortStep = {"WebDavPort", "%s:%d Failed to get WebDavPort info.",
                                    "%s:%d Failed to set WebDavPort in korrinfo.conf.",
                                    "%s:%d WebDAVPortRestore() Failed!"};
constexpr PortStep kHttpsPortStep = {"secure_WebDavPort",
                                     "%s:%d Failed to get secure_WebDavPort info.",
                                     "%s:%d Failed to set secure_WebDavPort in korrinfo.conf.",
                                     "%s:%d WebDAVHttpsPortRestore() Failed!"};

// A stored 0 keeps the live port.
int PortRestore(const PortStep &step, int32_t port) {
  if (port == 0) {
    return 0;
  }
  char live[64];
  if (!InfoRead(step.key, live, sizeof live)) {
    confbkp_message(0, step.readFailure, kSource, __LINE__);
    confbkp_message(0, step.stepFailure, kSource, __LINE__);
    return -1;
  }
  // The stored port is compared as decimal text with the live value: stored 5005 against live 5005
  // writes nothing, against live 5006 sets the key and reloads the firewall rules.
  std::string text = std::to_string(port);
  if (text == live) {
    return 0;
  }
  if (KLIBCINFOSetKeyValue(step.key, text.c_str()) < 0) {
    confbkp_message(0, step.writeFailure, kSource, __LINE__);
    confbkp_message(0, step.stepFailure, kSource, __LINE__);
    return -1;
  }
  // The rules are reloaded only after the key changed; a failed reload fails the step with the new
  // port already set.
  if (KORRFwRuleHup() != 0) {
    confbkp_message(0, "%s:%d Failed to reload firewall rules.", kSource, __LINE__);
    confbkp_message(0, step.stepFailure, kSource, __LINE__);
    return -1;
  }
  return 0;
}

int SwitchRestore(const Switch &each, int32_t stored, const char *user) {
  // The live value counts as on only when it is exactly yes.
  char live[64];
  if (!InfoRead(each.key, live, sizeof live)) {
    confbkp_message(0, each.readFailure, kSource, __LINE__);
    confbkp_message(0, each.stepFailure, kSource, __LINE__);
    return -1;
  }
  if ((stored != 0) == (strcmp(live, "yes") == 0)) {
    return 0;
  }
  if (KLIBCINFOSetKeyValue(each.key, stored != 0 ? "yes" : "no") < 0) {
    confbkp_message(0, each.writeFailure, kSource, __LINE__);
    confbkp_message(0, each.stepFailure, kSource, __LINE__);
    return -1;
  }
  // The event is logged only after a changed value was set, with the operating user; the result of
  // the log call is not checked.
  KORRLogSet1(2, 1, stored != 0 ? each.eventOn : each.eventOff, user, "", "", "");
  return 0;
}

// Always written: the limit is set whether or not it changed.
int BandwidthRestore(const ConfbkpWebDavInfo &info) {
  // The current configuration is read first so fields other than enabled and plan keep their live
  // values.
  KORR_BANDWIDTH_GLOBAL_CONF bandwidth{};
  if (KORRBandwidthGlobalConfGet(kWebDavProtocol, &bandwidth) != 0) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfGet fail", kSource, __LINE__);
    confbkp_message(0, "%s:%d BandwidthRestore() Failed!", kSource, __LINE__);
    return -1;
  }
  bandwidth.enabled = info.isEnableBandwidth;
  snprintf(bandwidth.plan, sizeof bandwidth.plan, "%s", info.szBandwidthPlan);
  // The plan is checked as quoted text: a quote, backslash, control character or DEL refuses it
  // before anything is set.
  if (!ConfBkpServiceTextValid(bandwidth.plan, sizeof bandwidth.plan, 1) ||
      KORRBandwidthGlobalConfSet(&bandwidth) != 0) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfSet fail", kSource, __LINE__);
    confbkp_message(0, "%s:%d BandwidthRestore() Failed!", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int WebDAVRestore(const ConfbkpWebDavInfo &info) {
  return RunKeyRestore(kHttpService, info.isEnableWebDAV, "%s:%d WebDAVRestore() Failed!");
}

int WebDAVPortRestore(const ConfbkpWebDavInfo &info) {
  return PortRestore(kHttpPortStep, info.port);
}

int WebDAVHttpsRestore(const ConfbkpWebDavInfo &info) {
  return RunKeyRestore(kHttpsService, info.isEnableHttps, "%s:%d WebDAVHttpsRestore() Failed!");
}

int WebDAVHttpsPortRestore(const ConfbkpWebDavInfo &info) {
  return PortRestore(kHttpsPortStep, info.httpsPort);
}

// Each of these four wrappers names its kSwitches entry by index and must match that array's
// order.
int WebDAVLogRestore(const ConfbkpWebDavInfo &info, const char *user) {
  return SwitchRestore(kSwitches[0], info.isEnableLog, user);
}

int WebDAVDepthInfinityRestore(const ConfbkpWebDavInfo &info, const char *user) {
  return SwitchRestore(kSwitches[1], info.isEnableDepthInfinity, user);
}

int WebDAVAnonRestore(const ConfbkpWebDavInfo &info, const char *user) {
  return SwitchRestore(kSwitches[2], info.isEnableAnon, user);
}

int CalDAVRestore(const ConfbkpWebDavInfo &info, const char *user) {
  return SwitchRestore(kSwitches[3], info.isEnableCalDav, user);
}

// Ports reach the settings file and the firewall: a port outside the range
// fails its step before anything is written.
bool WebDavStoredPortsValid(const ConfbkpWebDavInfo &info) {
  // A stored 0 is exempt, since it keeps the live port; the first bad port logs its step's lines
  // and stops the check.
  for (const auto &[port, step] :
       {std::pair{info.port, &kHttpPortStep}, std::pair{info.httpsPort, &kHttpsPortStep}}) {
    if (port != 0 && !ConfBkpPortValid(port)) {
      confbkp_message(0, step->writeFailure, kSource, __LINE__);
      confbkp_message(0, step->stepFailure, kSource, __LINE__);
      return false;
    }
  }
  return true;
}

int WebDavImportSteps(const ConfbkpWebDavInfo &info, const char *user) {
  // Validation runs before any write; then the HTTP service and port, the HTTPS service and port,
  // the four switches in kSwitches order and the bandwidth limit. The first failing step stops the
  // rest, and earlier steps stay applied.
  if (!WebDavStoredPortsValid(info) || WebDAVRestore(info) != 0 || WebDAVPortRestore(info) != 0 ||
      WebDAVHttpsRestore(info) != 0 || WebDAVHttpsPortRestore(info) != 0 ||
      WebDAVLogRestore(info, user) != 0 || WebDAVDepthInfinityRestore(info, user) != 0 ||
      WebDAVAnonRestore(info, user) != 0 || CalDAVRestore(info, user) != 0) {
    return -1;
  }
  return BandwidthRestore(info);
}

}  // namespace

// True unless the service's runtime layer object exists and holds a pause key; the object is
// released either way, and json_object_put on null does nothing.
bool ConfBkpRunKeyHalfSet(const char *szService) {
  json_object *runtime = KLIBServicecfgTypeObjectGet(szService, KLIB_SERVICECFG_LAYER_RUNTIME);
  const bool whole = runtime != nullptr && json_object_object_get_ex(runtime, "pause", nullptr);
  json_object_put(runtime);
  return !whole;
}

int KORRConfbkpWebDAVQuery(_tag_korr_confbkp *pConfBkp, ConfbkpWebDavInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // Fields with no stored row stay 0 after this clear, so a missing port row means the live port
  // is kept on import.
  memset(pInfo, 0, sizeof *pInfo);
  return ConfBkpForEachKeyRow(
      pConfBkp, kConfBkpConfigTable, kWebDavPrefix, {.szSource = kSource},
      [pInfo](const char *key, const char *value) {
        if (strcmp(key, kPlanKey) == 0) {
          snprintf(pInfo->szBandwidthPlan, sizeof pInfo->szBandwidthPlan, "%s", value);
          return true;
        }
        // Unknown keys are ignored and every row is accepted; numbers go through strtol, so a
        // non-number gives 0.
        for (const WebDavIntField &each : kWebDavInts) {
          if (strcmp(key, each.key) == 0) {
            pInfo->*each.field = static_cast<int32_t>(strtol(value, nullptr, 10));
          }
        }
        return true;
      });
}

int KORRConfbkpWebDAVExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  ConfbkpWebDavInfo info{};
  // Live settings are read before the list is allocated, so a read failure needs no cleanup.
  if (WebDavLiveSettingsRead(&info) != 0) {
    return -1;
  }
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() Failed.", kSource, __LINE__);
    return -1;
  }
  bool pushed = true;
  // After the first failed push no more are tried; the nine number rows and then the plan run in
  // one SQLCmdListExec.
  for (const WebDavIntField &each : kWebDavInts) {
    pushed = pushed && SQLCmdListPush(pList, "insert into %q values('%q','%d')",
                                      kConfBkpConfigTable, each.key, info.*each.field) != nullptr;
  }
  pushed = pushed && SQLCmdListPush(pList, "insert into %q values('%q','%q')", kConfBkpConfigTable,
                                    kPlanKey, info.szBandwidthPlan) != nullptr;
  int ret = 0;
  if (!pushed || SQLCmdListExec(pConfBkp, pList) != 0) {
    confbkp_message(0, "%s:%d WebDAV DB insert failed!", kSource, __LINE__);
    ret = -1;
  }
  SQLCmdListFree(pList);
  return ret;
}

int KORRConfbkpWebDAVPortGet(_tag_korr_confbkp *pConfBkp, ConfbkpPort **ppPortHead) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfbkp", -1);
  CONFBKP_ARG_CHECK(ppPortHead != nullptr, "NULL != ppPort", -1);
  // Fewer than one stored WebDAV row, a negative count included, returns 0 with nothing added to
  // the list.
  if (KORRConfbkpServIsBkpCheck(pConfBkp, kConfBkpConfigTable, kWebDavPrefix) < 1) {
    return 0;
  }
  ConfbkpWebDavInfo info{};
  if (KORRConfbkpWebDAVQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Failed to KORRConfbkpWebDAVQuery!", kSource, __LINE__);
    return -1;
  }
  // A stored 0 keeps the live port, which opens nothing new; a port outside
  // the range is never put on the list.
  struct Entry {
    int32_t on;
    int32_t port;
    const char *service;
  };
  // Example: HTTP on at 5005 and HTTPS off at 5006 adds only 5005 as webdav_http.
  const Entry entries[] = {{info.isEnableWebDAV, info.port, "webdav_http"},
                           {info.isEnableHttps, info.httpsPort, "webdavs_https"}};
  for (const Entry &entry : entries) {
    if (entry.on == 0 || entry.port == 0) {
      continue;
    }
    // A port outside the range fails the call like a failed add; entries added before it stay on
    // the list.
    if (!ConfBkpPortValid(entry.port) ||
        ConfbkpPortSet(ppPortHead, entry.port, entry.service) != 0) {
      confbkp_message(0, "%s:%d ConfbkpPortSet() failed", kSource, __LINE__);
      return -1;
    }
  }
  return 0;
}

int KORRConfbkpWebDAVImport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // A failed count goes on: the query then decides.
  if (KORRConfbkpServIsBkpCheck(pConfBkp, kConfBkpConfigTable, kWebDavPrefix) == 0) {
    // Nothing stored means nothing is changed, and the import counts as done.
    return 0;
  }
  // A null user is replaced by an empty string before it reaches the administrator log.
  const char *user = ConfBkpOpUserGet(pConfBkp);
  ConfbkpWebDavInfo info{};
  if (KORRConfbkpWebDAVQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Failed to KORRConfbkpWebDAVQuery!", kSource, __LINE__);
    return -1;
  }
  return WebDavImportSteps(info, user != nullptr ? user : "");
}
