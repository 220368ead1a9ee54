// The network backup settings in the configuration backup: the rsync
// service with its SSH port and rsyncd mode, share-to-share sync with its
// pairing, the time-backup server, the version backup service and the
// rsync global bandwidth limit, as the "NetBKP_" rows of the settings table.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "confbkp/service/confbkp_ftp.h"
#include "confbkp/service/confbkp_service.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "korr/szhash.h"
#include "platform/bandwidth.h"
#include "platform/netbkp.h"

namespace {

// Source tag put before every log message in this file.
constexpr char kSource[] = "service/netbkp";
// Protocol id passed to KORRBandwidthGlobalConfGet to read the rsync global bandwidth limit.
// Export and import both use it, so they read and write the same entry.
constexpr int kProtocolRsync = 8;
// Largest length the import accepts for the pair ID and the pair name.
constexpr size_t kPairTextSize = 256;

// Pairs a settings-table key with an int32 member of the record. This lets the query fill every
// integer field with one loop, using the member pointer.
struct NetBkpIntKey {
  const char *key;
  int32_t ConfbkpNetBkpInfo::*field;
};

// Holds the integer keys only. PairID, PairName and szBandwidthPlan are text and are handled
// separately in the query callback.
constexpr NetBkpIntKey kNetBkpInts[] = {
    {"NetBKP_isEnableNetBkp", &ConfbkpNetBkpInfo::isEnableNetBkp},
    {"NetBKP_rsyncSshdPort", &ConfbkpNetBkpInfo::rsyncSshdPort},
    {"NetBKP_isRsync_Mode", &ConfbkpNetBkpInfo::isRsync_Mode},
    {"NetBKP_isEnableK2K", &ConfbkpNetBkpInfo::isEnableK2K},
    {"NetBKP_isEnableChronwellBkp", &ConfbkpNetBkpInfo::isEnableChronwellBkp},
    {"NetBKP_isEnableVersionBkp", &ConfbkpNetBkpInfo::isEnableVersionBkp},
    {"NetBKP_isEnableBandwidthLimit", &ConfbkpNetBkpInfo::isEnableBandwidthLimit},
};

// The live settings into the record; false after logging what failed (every
// read is tried).
bool NetBkpInfoRead(ConfbkpNetBkpInfo *pInfo) {
  // Hash table filled from the K2K info file. Its values stay valid only while hash is alive, so
  // they are copied with strdup before the function returns.
  std::unique_ptr<KLIBSZHASH, ConfBkpHashFree> hash(KLIBCSzHashAlloc(1024));
  if (!hash) {
    confbkp_message(0, "%s:%d Fail to alloc", kSource, __LINE__);
    return false;
  }
  bool ok = true;
  // Starts at "no", so a missing Chronwell config reads as disabled. It counts as a failure only
  // when the file exists but cannot be read.
  char chronwell[16] = "no";
  if (KLIBCFileExist(KORR_CHRONWELL_SERVER_CONF) &&
      KLIBCFileGetKeyValue(KORR_CHRONWELL_SERVER_CONF, "enable_server", chronwell, sizeof chronwell,
                           0) < 0) {
    confbkp_message(0, "%s:%d Fail to get szChronwellBkpEnabled error!", kSource, __LINE__);
    ok = false;
  }
  char port[16] = "";
  // A result below 1 covers a missing or empty key as well as an error. All of these fall back to
  // "22" without marking the read as failed.
  if (KLIBCFileGetKeyValue(kConfBkpUnitInfoFile, "rsync_sshd_port", port, sizeof port, 0) < 1) {
    snprintf(port, sizeof port, "22");
  }
  char rsyncMode[16] = "";
  // Only an error fails here. An empty value leaves "", which is stored as isRsync_Mode 0.
  if (KLIBCFileGetKeyValue(kConfBkpUnitInfoFile, "use_rsyncd_conf", rsyncMode, sizeof rsyncMode,
                           0) < 0) {
    confbkp_message(0, "%s:%d Fail to get szIsRsyncMode error!", kSource, __LINE__);
    ok = false;
  }
  const char *clientID = nullptr;
  const char *serverName = nullptr;
  const char *k2kEnabled = nullptr;
  if (KLIBCFileExist(KORR_K2K_INFO)) {
    // KLIBCFileGetSection is given the address of the raw pointer. Ownership is handed back to the
    // unique_ptr afterwards, so whatever pointer it leaves there is freed by ConfBkpHashFree.
    KLIBSZHASH *raw = hash.release();
    int read = KLIBCFileGetSection(KORR_K2K_INFO, "PairedClientInfo", &raw);
    hash.reset(raw);
    if (read < 0) {
      confbkp_message(0, "%s:%d Fail to get k2k info error!", kSource, __LINE__);
      ok = false;
    } else {
      // These pointers point into the hash table. A key that is absent stays nullptr and later
      // becomes "" or "disabled".
      clientID = KLIBCSzHashGetValue(hash.get(), "clientID");
      serverName = KLIBCSzHashGetValue(hash.get(), "serverName");
      k2kEnabled = KLIBCSzHashGetValue(hash.get(), "k2kEnabled");
    }
  }
  KORR_BANDWIDTH_GLOBAL_CONF bandwidth{};
  if (KORRBandwidthGlobalConfGet(kProtocolRsync, &bandwidth) < 0) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfGet failed for RSYNC", kSource, __LINE__);
    ok = false;
  }
  // All fields are filled even when an earlier read failed. That way KORRConfbkpNetBkpDestory
  // always finds valid or null pair pointers.
  pInfo->isEnableNetBkp = KLIBServiceIsEnabled("rsyncd");
  pInfo->rsyncSshdPort = static_cast<int32_t>(strtol(port, nullptr, 10));
  pInfo->isRsync_Mode = strcmp(rsyncMode, "yes") == 0 ? 1 : 0;
  pInfo->isEnableK2K = k2kEnabled != nullptr && strcmp(k2kEnabled, "yes") == 0 ? 1 : 0;
  pInfo->PairID = strdup(clientID != nullptr ? clientID : "");
  pInfo->PairName = strdup(serverName != nullptr ? serverName : "");
  pInfo->isEnableChronwellBkp = strcmp(chronwell, "yes") == 0 ? 1 : 0;
  pInfo->isEnableVersionBkp = KLIBServiceIsEnabled("img_backupd") != 0 ? 1 : 0;
  pInfo->isEnableBandwidthLimit = bandwidth.enabled;
  snprintf(pInfo->szBandwidthPlan, sizeof pInfo->szBandwidthPlan, "%s", bandwidth.plan);
  // strdup returns nullptr only when allocation fails. The record is then still released normally.
  if (pInfo->PairID == nullptr || pInfo->PairName == nullptr) {
    confbkp_message(0, "%s:%d Fail to alloc", kSource, __LINE__);
    ok = false;
  }
  return ok;
}

}  // namespace

// Zeroes the record and sets the defaults: SSH port 22, and version backup -1, which means "no
// row". It then hands each "NetBKP_" row of the settings table to the callback and returns what
// ConfBkpForEachKeyRow returns. The callback reports false only when copying a text value fails.
int KORRConfbkpNetBkpQuery(_tag_korr_confbkp *pConfBkp, ConfbkpNetBkpInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  memset(pInfo, 0, sizeof *pInfo);
  pInfo->rsyncSshdPort = 22;
  pInfo->isEnableVersionBkp = -1;
  return ConfBkpForEachKeyRow(
      pConfBkp, kConfBkpConfigTable, "NetBKP_", {.szSource = kSource},
      [pInfo](const char *key, const char *value) {
        // The loop has no break, but the keys are distinct, so at most one entry matches. A key
        // that matches nothing is ignored.
        for (const NetBkpIntKey &each : kNetBkpInts) {
          if (strcmp(key, each.key) == 0) {
            pInfo->*each.field = static_cast<int32_t>(strtol(value, nullptr, 10));
          }
        }
        // If a pair key appears more than once, the earlier copy is freed before it is replaced,
        // so the last row wins without a leak.
        char **text = strcmp(key, "NetBKP_PairID") == 0     ? &pInfo->PairID
                      : strcmp(key, "NetBKP_PairName") == 0 ? &pInfo->PairName
                                                            : nullptr;
        if (text != nullptr) {
          free(*text);
          *text = strdup(value);
          return *text != nullptr;
        }
        if (strcmp(key, "NetBKP_szBandwidthPlan") == 0) {
          snprintf(pInfo->szBandwidthPlan, sizeof pInfo->szBandwidthPlan, "%s", value);
        }
        return true;
      });
}

// Pointers are reset to nullptr after freeing, so calling this twice, or on a zeroed record, does
// nothing harmful.
int KORRConfbkpNetBkpDestory(ConfbkpNetBkpInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter!", kSource, __LINE__);
    return -1;
  }
  free(pInfo->PairID);
  pInfo->PairID = nullptr;
  free(pInfo->PairName);
  pInfo->PairName = nullptr;
  return 0;
}

// Adds the rsync SSH port to *ppPort under "ssh", but only when network backup is enabled. When it
// is disabled, nothing is added and the function returns 0.
int KORRConfbkpNetBkpPortGet(_tag_korr_confbkp *pConfBkp, ConfbkpPort **ppPort) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfbkp", -1);
  CONFBKP_ARG_CHECK(ppPort != nullptr, "NULL != ppPort", -1);
  ConfbkpNetBkpInfo info{};
  int ret = 0;
  if (KORRConfbkpNetBkpQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Failed to KORRConfbkpNetBkpQuery!", kSource, __LINE__);
    ret = -1;
  } else if (info.isEnableNetBkp != 0 && (!ConfBkpPortValid(info.rsyncSshdPort) ||
                                          ConfbkpPortSet(ppPort, info.rsyncSshdPort, "ssh") != 0)) {
    // A port no socket can have is not put on the list; the import refuses it.
    confbkp_message(0, "%s:%d ConfbkpPortSet() failed", kSource, __LINE__);
    ret = -1;
  }
  // The record is released on every path, including a failed query, which may have copied some
  // texts already.
  if (KORRConfbkpNetBkpDestory(&info) != 0) {
    confbkp_message(0, "%s:%d Failed to release netbkp resource!", kSource, __LINE__);
  }
  return ret;
}

// Queues one insert per setting and runs them together. The && chain stops at the first failed
// push, and then nothing is executed. The keys written here are the ones KORRConfbkpNetBkpQuery
// reads back.
int KORRConfbkpNetBkpInsertDB(_tag_korr_confbkp *pConfBkp, const ConfbkpNetBkpInfo *pInfo) {
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() failed", kSource, __LINE__);
    return -1;
  }
  // Integer values are written with %d and key names quoted with %q.
  auto number = [&](const char *key, int32_t value) {
    return SQLCmdListPush(pList, "insert into %q values('%q','%d')", kConfBkpConfigTable, key,
                          value) != nullptr;
  };
  // The pairing goes in quoted like every text.
  auto text = [&](const char *key, const char *value) {
    // A null text is stored as an empty string, so a later query reads it back as "" rather than
    // nullptr.
    return SQLCmdListPush(pList, "insert into %q values('%q','%q')", kConfBkpConfigTable, key,
                          value != nullptr ? value : "") != nullptr;
  };
  bool pushed = number("NetBKP_isEnableNetBkp", pInfo->isEnableNetBkp) &&
                number("NetBKP_rsyncSshdPort", pInfo->rsyncSshdPort) &&
                number("NetBKP_isRsync_Mode", pInfo->isRsync_Mode) &&
                number("NetBKP_isEnableK2K", pInfo->isEnableK2K) &&
                text("NetBKP_PairID", pInfo->PairID) && text("NetBKP_PairName", pInfo->PairName) &&
                number("NetBKP_isEnableChronwellBkp", pInfo->isEnableChronwellBkp) &&
                number("NetBKP_isEnableVersionBkp", pInfo->isEnableVersionBkp) &&
                number("NetBKP_isEnableBandwidthLimit", pInfo->isEnableBandwidthLimit) &&
                text("NetBKP_szBandwidthPlan", pInfo->szBandwidthPlan);
  int ret = 0;
  if (!pushed || SQLCmdListExec(pConfBkp, pList) != 0) {
    confbkp_message(0, "%s:%d Fail to write into db", kSource, __LINE__);
    ret = -1;
  }
  SQLCmdListFree(pList);
  return ret;
}

// Reads the live settings and writes them into the backup database. If any read failed, nothing is
// written, and -1 is returned.
int KORRConfbkpNetBkpExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  ConfbkpNetBkpInfo info{};
  int ret = -1;
  if (!NetBkpInfoRead(&info)) {
    confbkp_message(0, "%s:%d Fail to get info", kSource, __LINE__);
  } else if (KORRConfbkpNetBkpInsertDB(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Fail to KORRConfbkpNetBkpInsertDB", kSource, __LINE__);
  } else {
    ret = 0;
  }
  if (KORRConfbkpNetBkpDestory(&info) != 0) {
    confbkp_message(0, "%s:%d Fail to release resource", kSource, __LINE__);
  }
  return ret;
}

// Makes sure the network backup service has a volume. If none is set, it picks one and registers
// it. It then sets the rsyncd run key. Each failure logs and returns -1 before later steps run.
int StartNetBkpService(void) {
  KORR_SERVICE_SETTING setting{};
  if (KORRServiceSettingGet(KORR_SERVICE_NETBKP, &setting) < 0) {
    confbkp_message(0, "%s:%d Failed to get service settings", kSource, __LINE__);
    return -1;
  }
  if (setting.blVolumeSet == 0) {
    // A result below 1 means no volume could be chosen, so the service is not registered or
    // started.
    if (KORRServiceNewVolumeDecide(&setting, setting.szVolPath, sizeof setting.szVolPath) < 1) {
      confbkp_message(0, "%s:%d Fail to get new volume", kSource, __LINE__);
      return -1;
    }
    if (KORRServiceSet(KORR_SERVICE_NETBKP, setting.szVolPath) < 0) {
      confbkp_message(0, "%s:%d Failed to Create web service info", kSource, __LINE__);
      return -1;
    }
  }
  if (KLIBServicecfgRunKeySet("rsyncd", 3) < 0) {
    confbkp_message(0, "%s:%d Fail to set RUN_NETBKP", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Writes the run-key value that differs from the one StartNetBkpService writes.
int StopNetBkpService(void) {
  if (KLIBServicecfgRunKeySet("rsyncd", 2) < 0) {
    confbkp_message(0, "%s:%d Fail to set RUN_NETBKP", kSource, __LINE__);
    return -1;
  }
  return 0;
}

namespace {

// The steps apply in order and stop at the first failure. Settings written before that point stay
// applied.
int NetBkpImportSteps(const ConfbkpNetBkpInfo &info) {
  // The SSH port reaches the settings and the firewall, the pairing a
  // key=value line of the sync file and the plan a quoted value: all are
  // checked before any write.
  if (!ConfBkpPortValid(info.rsyncSshdPort)) {
    return -1;
  }
  if (!ConfBkpServiceTextValid(info.PairID, kPairTextSize, 0) ||
      !ConfBkpServiceTextValid(info.PairName, kPairTextSize, 0)) {
    confbkp_message(0, "%s:%d Failed to set k2k!", kSource, __LINE__);
    return -1;
  }
  if (!ConfBkpServiceTextValid(info.szBandwidthPlan, sizeof info.szBandwidthPlan, 1)) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfSet fail", kSource, __LINE__);
    return -1;
  }
  char port[16];
  // 16 bytes hold any int32 in decimal, sign included.
  snprintf(port, sizeof port, "%d", info.rsyncSshdPort);
  if (KLIBCINFOSetKeyValue("rsync_sshd_port", port) < 0) {
    return -1;
  }
  if (KLIBCINFOSetKeyValue("use_rsyncd_conf", info.isRsync_Mode != 0 ? "yes" : "no") < 0) {
    confbkp_message(0, "%s:%d Failed to set SZK_USE_RSYNCD_CONF!", kSource, __LINE__);
    return -1;
  }
  // The service is started or stopped only when the stored state differs from the live one. For
  // example, if both are enabled, nothing is called.
  if ((info.isEnableNetBkp != 0) != (KORRNetBkpIsEnabled() != 0)) {
    if (info.isEnableNetBkp != 0) {
      if (StartNetBkpService() != 0) {
        confbkp_message(0, "%s:%d Failed to StartNetBkpService!", kSource, __LINE__);
        return -1;
      }
    } else if (StopNetBkpService() != 0) {
      confbkp_message(0, "%s:%d Failed to set StopNetBkpService!", kSource, __LINE__);
      return -1;
    }
  }
  // The Chronwell directory is created first when the config file is absent, so the key write
  // below has somewhere to create it.
  if (!KLIBCFileExist(KORR_CHRONWELL_SERVER_CONF)) {
    mkdir(KORR_CHRONWELL_DIR, 0755);
  }
  // Chronwell and K2K follow the network backup switch. For example, isEnableNetBkp 0 with
  // isEnableChronwellBkp 1 still writes "no".
  bool on = info.isEnableNetBkp != 0;
  if (KLIBCFileSetKeyValue(KORR_CHRONWELL_SERVER_CONF, "enable_server",
                           on && info.isEnableChronwellBkp != 0 ? "yes" : "no", nullptr) < 0) {
    confbkp_message(0, "%s:%d Failed to set StopNetBkpService!", kSource, __LINE__);
    return -1;
  }
  if (KORRUISetK2K(on ? info.isEnableK2K : 0, info.PairID, info.PairName) != 0) {
    confbkp_message(0, "%s:%d Failed to set k2k!", kSource, __LINE__);
    return -1;
  }
  // A value of -1 (the row is absent from the backup) matches neither check, so version backup is
  // left as it is.
  if (info.isEnableVersionBkp == 1 && KLIBServicecfgRunKeySet("img_backupd", 1) < 0) {
    confbkp_message(0, "%s:%d Failed to set version backup: start!", kSource, __LINE__);
    return -1;
  }
  if (info.isEnableVersionBkp == 0 && KLIBServicecfgRunKeySet("img_backupd", 2) < 0) {
    confbkp_message(0, "%s:%d Failed to set version backup: stop!", kSource, __LINE__);
    return -1;
  }
  // The current global configuration is read first, so only enabled and plan change and every
  // other field keeps its live value.
  KORR_BANDWIDTH_GLOBAL_CONF bandwidth{};
  if (KORRBandwidthGlobalConfGet(kProtocolRsync, &bandwidth) < 0) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfGet fail", kSource, __LINE__);
    return -1;
  }
  bandwidth.enabled = info.isEnableBandwidthLimit;
  snprintf(bandwidth.plan, sizeof bandwidth.plan, "%s", info.szBandwidthPlan);
  if (KORRBandwidthGlobalConfSet(&bandwidth) < 0) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfSet fail", kSource, __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace

// Delegates the import to ConfBkpServiceImport with this module's query, its release function and
// NetBkpImportSteps, which applies one queried record.
int KORRConfbkpNetBkpImport(_tag_korr_confbkp *pConfBkp) {
  return ConfBkpServiceImport(
      pConfBkp, kSource, KORRConfbkpNetBkpQuery, "KORRConfbkpNetBkpQuery", KORRConfbkpNetBkpDestory,
      "%s:%d Failed to release netbkp resource",
      [&](const ConfbkpNetBkpInfo &info) { return NetBkpImportSteps(info); });
}
