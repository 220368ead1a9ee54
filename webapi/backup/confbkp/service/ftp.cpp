// The FTP settings in the configuration backup: the FTP server (plain and
// explicit TLS), SFTP, the FTP global bandwidth limit and the chroot rules,
// as the "FTP_" rows of the settings table.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "confbkp/service/confbkp_ftp.h"
#include "confbkp/service/confbkp_service.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/firewall.h"
#include "korr/network.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "korr/szlist.h"
#include "platform/bandwidth.h"
#include "platform/ftp.h"
#include "platform/str_join.h"

namespace {

// Every log line of this file starts with this tag, ahead of the line number.
constexpr char kSource[] = "service/ftp";
// One value is used both to read the global bandwidth settings at export and to read and write
// them at import, so the two sides always touch the same record.
constexpr int kProtocolFtp = 4;
// This is both the read buffer for the external address and the import's limit on it: with 16
// bytes, a stored address may hold at most 15 characters, since the validator counts the NUL.
constexpr int kExtIPSize = 16;
// The limit comes from the platform field itself, so a root that passes validation is copied into
// conf.szAnonRoot without being cut.
constexpr int kAnonRootSize = sizeof(KORR_FTP_CONF::szAnonRoot);
// This sizes the path buffer when a live rule is parsed, and it is also the limit on each stored
// rule line at import.
constexpr int kRulePathSize = 4096;
// This is the limit on the comma-joined list of chroot user names, checked before it is handed to
// KORRUISetFTPChrootList.
constexpr size_t kNamesSize = 65536;

// Pairing a row key with a member pointer lets the query fill any number field from one loop,
// without a branch per key.
struct FtpIntKey {
  const char *key;
  int32_t ConfbkpFtpInfo::*field;
};

// The number rows, in export order ("FTP_isEnableSSL" included).
constexpr FtpIntKey kFtpInts[] = {
    {"FTP_isEnableFTP", &ConfbkpFtpInfo::isEnableFTP},
    {"FTP_port", &ConfbkpFtpInfo::port},
    {"FTP_lowPort", &ConfbkpFtpInfo::lowPort},
    {"FTP_highPort", &ConfbkpFtpInfo::highPort},
    {"FTP_isReportInPSAV", &ConfbkpFtpInfo::isReportInPSAV},
    {"FTP_isEnableUTF8", &ConfbkpFtpInfo::isEnableUTF8},
    {"FTP_isUseUTF8", &ConfbkpFtpInfo::isUseUTF8},
    {"FTP_isEnableLog", &ConfbkpFtpInfo::isEnableLog},
    {"FTP_isEnableSSL", &ConfbkpFtpInfo::isEnableSSL},
    {"FTP_limit_connection", &ConfbkpFtpInfo::limit_connection},
    {"FTP_upload_limit", &ConfbkpFtpInfo::upload_limit},
    {"FTP_download_limit", &ConfbkpFtpInfo::download_limit},
    {"FTP_isChroot", &ConfbkpFtpInfo::isChroot},
    {"FTP_isEnableAnon", &ConfbkpFtpInfo::isEnableAnon},
    {"FTP_isEnableFXP", &ConfbkpFtpInfo::isEnableFXP},
    {"FTP_timeout", &ConfbkpFtpInfo::timeout},
    {"FTP_isEnableFIPS", &ConfbkpFtpInfo::isEnableFIPS},
    {"FTP_isEnableBandwidthLimit", &ConfbkpFtpInfo::isEnableBandwidthLimit},
    {"FTP_isEnableSFTP", &ConfbkpFtpInfo::isEnableSFTP},
    {"FTP_sftp_port", &ConfbkpFtpInfo::sftp_port},
    {"FTP_isEnableASCII", &ConfbkpFtpInfo::isEnableASCII},
    {"FTP_isEnableUmask", &ConfbkpFtpInfo::isEnableUmask},
    {"FTP_isEnableFlowControl", &ConfbkpFtpInfo::isEnableFlowControl},
    {"FTP_isEnableAnonChroot", &ConfbkpFtpInfo::isEnableAnonChroot},
};

// The text fields are heap strings, so their table also drives what Destory frees; szBandwidthPlan
// is an array and stays out of it.
struct FtpTextKey {
  const char *key;
  char *ConfbkpFtpInfo::*field;
};

constexpr FtpTextKey kFtpTexts[] = {
    {"FTP_szExtIP", &ConfbkpFtpInfo::szExtIP},
    {"FTP_szChrootList", &ConfbkpFtpInfo::szChrootList},
    {"FTP_szChrootUidList", &ConfbkpFtpInfo::szChrootUidList},
    {"FTP_szChrootRuleList", &ConfbkpFtpInfo::szChrootRuleList},
    {"FTP_szChrootAnon", &ConfbkpFtpInfo::szChrootAnon},
};

using ListPtr = std::unique_ptr<KLIBSZLIST, ConfBkpListFree>;

// The list's items joined by the separator into a new text.
char *JoinList(const KLIBSZLIST *list, const char *separator) {
  // An empty list yields an allocated "" rather than NULL, because the callers treat NULL as an
  // allocation failure.
  if (list->count == 0) {
    return strdup("");
  }
  // The array only borrows the list's strings and is freed right after the join; the strings stay
  // owned by the list.
  const char **items = static_cast<const char **>(calloc(list->count, sizeof(char *)));
  if (items == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < list->count; ++i) {
    items[i] = KLIBCSzListGet(list, i);
  }
  char *joined = nullptr;
  int length = 0;
  // Only a result of 0 hands back the joined text, which the caller then owns.
  int ret = KLIBCStrJoin(items, list->count, separator, &joined, &length);
  free(items);
  return ret == 0 ? joined : nullptr;
}

// The chroot rules joined by line, and the ids of the users confined to
// their home folder, from the live rules.
int ChrootRulesRead(ConfbkpFtpInfo *pInfo) {
  // Both lists sit in unique_ptrs, so every early return below frees them.
  ListPtr rules(KLIBCSzListAlloc(1024));
  ListPtr uids(KLIBCSzListAlloc(1024));
  if (!rules || !uids) {
    confbkp_message(0, "%s:%d Fail to allocate memory", kSource, __LINE__);
    return -1;
  }
  // The enumerator takes the list by double pointer and so can replace it. Ownership is therefore
  // released for the call and taken back afterwards, so that the unique_ptr frees whatever pointer
  // the call leaves.
  KLIBSZLIST *raw = rules.release();
  int enumerated = KORRFTPChrootRuleEnum(&raw);
  rules.reset(raw);
  if (enumerated < 0) {
    confbkp_message(0, "%s:%d Fail to get ftp chroot rules", kSource, __LINE__);
    return -1;
  }
  // All rules go into one text row, one per line; ChrootImport later splits this text on "\n" to
  // rebuild the list.
  pInfo->szChrootRuleList = JoinList(rules.get(), "\n");
  if (pInfo->szChrootRuleList == nullptr) {
    confbkp_message(0, "%s:%d Fail to KLIBCSzStrJoin()", kSource, __LINE__);
    return -1;
  }
  // Only user rules whose path is exactly "/home" give an id. Group rules, other paths and rules
  // that fail to parse are skipped, while still being kept in the rule text above.
  for (int i = 0; i < rules->count; ++i) {
    int isUser = 0;
    unsigned long id = 0;
    char path[kRulePathSize] = "";
    if (KORRFTPChrootRuleParse(KLIBCSzListGet(rules.get(), i), &isUser, &id, path, sizeof path) <
            0 ||
        isUser == 0 || strcmp(path, "/home") != 0) {
      continue;
    }
    // Thirty-two bytes hold any unsigned long in decimal.
    char text[32];
    snprintf(text, sizeof text, "%lu", id);
    // The push can also reallocate the list, hence the same release-and-reset step as the
    // enumeration.
    raw = uids.release();
    int pushed = KLIBCSzListPush(&raw, text);
    uids.reset(raw);
    if (pushed < 0) {
      confbkp_message(0, "%s:%d Fail to allocate memory", kSource, __LINE__);
      return -1;
    }
  }
  // For example, ids 1026 and 1027 become "1026,1027". An import falls back to this form only when
  // the backup holds no rule list.
  pInfo->szChrootUidList = JoinList(uids.get(), ",");
  if (pInfo->szChrootUidList == nullptr) {
    confbkp_message(0, "%s:%d Fail to KLIBCSzStrJoin()", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Every live source is read before any number is stored, and a failing read returns -1. The chroot
// strings are allocated into pInfo before that point, so on failure the caller must still free the
// record with Destory; pSftp stays the caller's to free.
int FtpInfoFill(ConfbkpFtpInfo *pInfo, KORR_SFTP_CONF *pSftp) {
  KORR_FTP_CONF conf{};
  if (KORRFTPConfGet(&conf) < 0) {
    confbkp_message(0, "%s:%d Fail to KORRFTPConfGet", kSource, __LINE__);
    return -1;
  }
  if (KORRSFTPConfigGet(1, pSftp) < 0) {
    confbkp_message(0, "%s:%d KORRSFTPConfigGet fail", kSource, __LINE__);
    return -1;
  }
  KORR_BANDWIDTH_GLOBAL_CONF bandwidth{};
  if (KORRBandwidthGlobalConfGet(kProtocolFtp, &bandwidth) < 0) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfGet failed for FTP", kSource, __LINE__);
    return -1;
  }
  // The timeout is taken unchecked, and for ASCII, umask and UTF-8 only a result of 1 is stored as
  // on; any other value stores 0.
  int timeout = KORRFTPTimeOutGet();
  int fips = KORRFTPFIPSEnabledGet();
  if (fips == -1) {
    confbkp_message(0, "%s:%d KORRFTPFIPSEnabledGet failed.", kSource, __LINE__);
    return -1;
  }
  int ascii = KORRFTPASCIIEnabledGet();
  int umask = KORRFTPUmaskEnabledGet();
  int utf8 = KORRFTPUseUTF8Get();
  char extIP[kExtIPSize] = "";
  // The import writes this same "ftp_ext_ip" key back with KLIBCINFOSetKeyValue.
  if (KLIBCFileGetKeyValue(kConfBkpUnitInfoFile, "ftp_ext_ip", extIP, sizeof extIP, 0) == -1) {
    confbkp_message(0, "%s:%d Failed to get FTP external IP setting", kSource, __LINE__);
    return -1;
  }
  if (ChrootRulesRead(pInfo) != 0) {
    return -1;
  }
  // FTP counts as on when either daemon is enabled; which of the two are meant is carried by the
  // mode bits in isEnableSSL.
  pInfo->isEnableFTP =
      KLIBServiceIsEnabled("ftpd") != 0 || KLIBServiceIsEnabled("ftpd-ssl") != 0 ? 1 : 0;
  // The live port is text. A non-numeric port reads as 0, which both PortGet and the import
  // refuse.
  pInfo->port = static_cast<int32_t>(strtol(conf.szPort, nullptr, 10));
  pInfo->lowPort = conf.lowPort;
  pInfo->highPort = conf.highPort;
  pInfo->isReportInPSAV = conf.reportExtIP;
  pInfo->isEnableUTF8 = conf.utf8;
  pInfo->isEnableLog = conf.xferLog;
  pInfo->isEnableSSL = conf.mode;
  pInfo->limit_connection = conf.maxConnPerIP;
  pInfo->isEnableFlowControl = conf.flowControl;
  pInfo->upload_limit = conf.uploadLimit;
  pInfo->download_limit = conf.downloadLimit;
  pInfo->isChroot = conf.userChroot;
  pInfo->isEnableAnon = conf.anonymous;
  pInfo->isEnableFXP = conf.fxp;
  // With anonymous login off, the anon-chroot flag is stored as 0, which matches the fallback the
  // import applies when the row is absent.
  pInfo->isEnableAnonChroot = conf.anonymous != 0 ? conf.anonChroot : 0;
  // strndup is bounded by the field size, so the copy ends in a NUL even if the field fills up.
  pInfo->szChrootAnon = strndup(conf.szAnonRoot, sizeof conf.szAnonRoot);
  pInfo->szExtIP = strdup(extIP);
  pInfo->timeout = timeout;
  pInfo->isEnableFIPS = fips;
  pInfo->isEnableASCII = ascii == 1 ? 1 : 0;
  pInfo->isEnableUmask = umask == 1 ? 1 : 0;
  pInfo->isUseUTF8 = utf8 == 1 ? 1 : 0;
  pInfo->isEnableBandwidthLimit = bandwidth.enabled;
  // A plan longer than 255 bytes is cut to fit the record's array.
  snprintf(pInfo->szBandwidthPlan, sizeof pInfo->szBandwidthPlan, "%s", bandwidth.plan);
  pInfo->isEnableSFTP = pSftp->enabled;
  pInfo->sftp_port = pSftp->port;
  // Both allocations are checked only after every field is assigned, so a failure still leaves the
  // numbers filled and the strings for Destory.
  if (pInfo->szChrootAnon == nullptr || pInfo->szExtIP == nullptr) {
    confbkp_message(0, "%s:%d Fail to allocate memory", kSource, __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace

// The record is zeroed before the fill, and the SFTP settings are freed whether or not the fill
// worked.
int ConfbkpFTPInfoGet(ConfbkpFtpInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  memset(pInfo, 0, sizeof *pInfo);
  KORR_SFTP_CONF sftp{};
  int ret = FtpInfoFill(pInfo, &sftp);
  KORRSFTPConfigFree(&sftp);
  return ret;
}

// The two -1 markers survive only when the backup lacks their rows; the import then keeps the live
// values. Keys that match no table entry are ignored.
int KORRConfbkpFTPQuery(_tag_korr_confbkp *pConfBkp, ConfbkpFtpInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  memset(pInfo, 0, sizeof *pInfo);
  pInfo->isEnableFlowControl = -1;
  pInfo->isEnableAnonChroot = -1;
  return ConfBkpForEachKeyRow(
      pConfBkp, kConfBkpConfigTable, "FTP_", {.szSource = kSource},
      [pInfo](const char *key, const char *value) {
        // This older key maps 1 to FTPES only and any other value to both modes. It writes the
        // same field as FTP_isEnableSSL, so whichever of the two rows is handled last decides the
        // mode.
        if (strcmp(key, "FTP_isSSL_Only") == 0) {
          pInfo->isEnableSSL = strtol(value, nullptr, 10) == 1
                                   ? KORR_FTP_MODE_FTPES
                                   : KORR_FTP_MODE_PLAIN | KORR_FTP_MODE_FTPES;
          return true;
        }
        if (strcmp(key, "FTP_szBandwidthPlan") == 0) {
          snprintf(pInfo->szBandwidthPlan, sizeof pInfo->szBandwidthPlan, "%s", value);
          return true;
        }
        // The scan goes on past a match. strtol turns a non-numeric value into 0.
        for (const FtpIntKey &each : kFtpInts) {
          if (strcmp(key, each.key) == 0) {
            pInfo->*each.field = static_cast<int32_t>(strtol(value, nullptr, 10));
          }
        }
        bool ok = true;
        // The previous string is freed first, so a duplicated key does not leak. A failed strdup
        // leaves NULL and makes the callback return false.
        for (const FtpTextKey &each : kFtpTexts) {
          if (strcmp(key, each.key) == 0) {
            free(pInfo->*each.field);
            pInfo->*each.field = strdup(value);
            ok = ok && pInfo->*each.field != nullptr;
          }
        }
        return ok;
      });
}

// Freed pointers are set to NULL, so a second Destory, or one after a failed query, frees nothing
// twice. The number fields are left as they are.
int KORRConfbkpFTPDestory(ConfbkpFtpInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter!", kSource, __LINE__);
    return -1;
  }
  for (const FtpTextKey &each : kFtpTexts) {
    free(pInfo->*each.field);
    pInfo->*each.field = nullptr;
  }
  return 0;
}

// Only the FTP control port is appended, and only when the stored FTP service is on. The SFTP port
// and the passive range are not added here.
int KORRConfbkpFTPPortGet(_tag_korr_confbkp *pConfBkp, ConfbkpPort **ppPort) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfbkp", -1);
  CONFBKP_ARG_CHECK(ppPort != nullptr, "NULL != ppPort", -1);
  ConfbkpFtpInfo info{};
  int ret = 0;
  if (KORRConfbkpFTPQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Failed to KORRConfbkpFTPQuery!", kSource, __LINE__);
    ret = -1;
  } else if (info.isEnableFTP != 0 &&
             (!ConfBkpPortValid(info.port) || ConfbkpPortSet(ppPort, info.port, "ftp") != 0)) {
    // A port no socket can have is not put on the list; the import refuses it.
    confbkp_message(0, "%s:%d ConfbkpPortSet() failed", kSource, __LINE__);
    // For example, a backup without an "FTP_port" row leaves the port at 0, which fails here.
    ret = -1;
  }
  // The record is freed on every path, and a failed free is only logged without changing the
  // result.
  if (KORRConfbkpFTPDestory(&info) != 0) {
    confbkp_message(0, "%s:%d Failed to release ftp resource!", kSource, __LINE__);
  }
  return ret;
}

// One insert is queued per field, and the whole list runs only when every push succeeded, so a
// failed push writes no FTP rows at all.
int KORRConfbkpFTPExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  ConfbkpFtpInfo info{};
  int ret = -1;
  if (ConfbkpFTPInfoGet(&info) != 0) {
    confbkp_message(0, "%s:%d Fail to get FTP info!", kSource, __LINE__);
  } else {
    SQLCmdList *pList = SQLCmdListAlloc();
    if (pList == nullptr) {
      confbkp_message(0, "%s:%d SQLCmdListAlloc() failed", kSource, __LINE__);
    } else {
      auto number = [&](const char *key, int32_t value) {
        return SQLCmdListPush(pList, "insert into %q values('%q','%d')", kConfBkpConfigTable, key,
                              value) != nullptr;
      };
      // Texts go in quoted, the external address included.
      auto text = [&](const char *key, const char *value) {
        // A NULL text is stored as an empty value. An exported backup therefore always has the
        // chroot rule row, so ChrootImport takes the rule path for it.
        return SQLCmdListPush(pList, "insert into %q values('%q','%q')", kConfBkpConfigTable, key,
                              value != nullptr ? value : "") != nullptr;
      };
      // The chain stops at the first failed push. FTP_szChrootList and FTP_isSSL_Only are never
      // written, so only older backups carry them.
      bool pushed =
          number("FTP_isEnableFTP", info.isEnableFTP) && number("FTP_port", info.port) &&
          number("FTP_lowPort", info.lowPort) && number("FTP_highPort", info.highPort) &&
          number("FTP_isReportInPSAV", info.isReportInPSAV) && text("FTP_szExtIP", info.szExtIP) &&
          number("FTP_isEnableUTF8", info.isEnableUTF8) &&
          number("FTP_isUseUTF8", info.isUseUTF8) && number("FTP_isEnableLog", info.isEnableLog) &&
          number("FTP_isEnableSSL", info.isEnableSSL) &&
          number("FTP_limit_connection", info.limit_connection) &&
          number("FTP_upload_limit", info.upload_limit) &&
          number("FTP_download_limit", info.download_limit) &&
          number("FTP_isChroot", info.isChroot) && number("FTP_isEnableAnon", info.isEnableAnon) &&
          text("FTP_szChrootAnon", info.szChrootAnon) &&
          text("FTP_szChrootUidList", info.szChrootUidList) &&
          text("FTP_szChrootRuleList", info.szChrootRuleList) &&
          number("FTP_isEnableFXP", info.isEnableFXP) && number("FTP_timeout", info.timeout) &&
          number("FTP_isEnableFIPS", info.isEnableFIPS) &&
          number("FTP_isEnableBandwidthLimit", info.isEnableBandwidthLimit) &&
          number("FTP_isEnableSFTP", info.isEnableSFTP) &&
          number("FTP_sftp_port", info.sftp_port) &&
          text("FTP_szBandwidthPlan", info.szBandwidthPlan) &&
          number("FTP_isEnableASCII", info.isEnableASCII) &&
          number("FTP_isEnableUmask", info.isEnableUmask) &&
          number("FTP_isEnableFlowControl", info.isEnableFlowControl) &&
          number("FTP_isEnableAnonChroot", info.isEnableAnonChroot);
      if (!pushed || SQLCmdListExec(pConfBkp, pList) != 0) {
        confbkp_message(0, "%s:%d Fail to write into db", kSource, __LINE__);
        confbkp_message(0, "%s:%d Fail to set Cmd!", kSource, __LINE__);
      } else {
        ret = 0;
      }
      // The command list is freed whether it ran or not.
      SQLCmdListFree(pList);
    }
  }
  // This also frees the strings a partly failed ConfbkpFTPInfoGet left behind.
  if (KORRConfbkpFTPDestory(&info) != 0) {
    confbkp_message(0, "%s:%d Fail to release resource", kSource, __LINE__);
  }
  return ret;
}

namespace {

// Every line of a rule list passes the validator.
bool RuleLinesValid(const char *rules) {
  // The text is split before validation because the validator refuses the newline itself. For
  // example, "a\nb\n" is checked as "a", "b" and then "".
  const char *line = rules;
  while (true) {
    const char *end = strchr(line, '\n');
    std::string piece = end != nullptr ? std::string(line, end) : std::string(line);
    if (!ConfBkpServiceTextValid(piece.c_str(), kRulePathSize, 0)) {
      return false;
    }
    if (end == nullptr) {
      return true;
    }
    line = end + 1;
  }
}

// The stored ports and texts the import writes, checked before it writes
// anything; a refused one fails with the line of the step that writes it.
bool StoredValuesValid(const ConfbkpFtpInfo &info) {
  // A range of 0 to 0 keeps the default. If only one end is 0, for example 0 to 55536, the range
  // is refused, because 0 fails ConfBkpPortValid.
  bool defaultRange = info.lowPort == 0 && info.highPort == 0;
  if (!ConfBkpPortValid(info.port) ||
      (!defaultRange && (!ConfBkpPortValid(info.lowPort) || !ConfBkpPortValid(info.highPort))) ||
      !ConfBkpServiceTextValid(info.szChrootAnon, kAnonRootSize, 1)) {
    // Each refusal logs the message of the write step it guards, so the log reads as if that step
    // had failed.
    confbkp_message(0, "%s:%d Failed to KORRFTPConfSet!", kSource, __LINE__);
    return false;
  }
  if (!ConfBkpServiceTextValid(info.szBandwidthPlan, sizeof info.szBandwidthPlan, 1)) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfSet fail", kSource, __LINE__);
    return false;
  }
  // A NULL address is skipped, as the import then leaves the live setting alone.
  if (info.szExtIP != nullptr && !ConfBkpServiceTextValid(info.szExtIP, kExtIPSize, 1)) {
    confbkp_message(0, "%s:%d Failed to set FTP external IP", kSource, __LINE__);
    return false;
  }
  if (!ConfBkpPortValid(info.sftp_port)) {
    confbkp_message(0, "%s:%d KORRSFTPConfigSet fail", kSource, __LINE__);
    return false;
  }
  // The checks follow the same precedence as ChrootImport. A name list is checked here only when
  // no uid list exists, since names converted from uids are checked in ChrootImport.
  if (info.szChrootRuleList != nullptr) {
    if (!RuleLinesValid(info.szChrootRuleList)) {
      // The error is set so that CONFBKP_KORRERR prints the same code and place a failed rule save
      // would.
      KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, kSource, __LINE__);
      confbkp_message(0, "%s:%d KORRFTPChrootRuleSave() failed[0x%04X %s:%d]", kSource, __LINE__,
                      CONFBKP_KORRERR);
      return false;
    }
  } else if (info.szChrootUidList == nullptr && info.szChrootList != nullptr &&
             !ConfBkpServiceTextValid(info.szChrootList, kNamesSize, 1)) {
    confbkp_message(0, "%s:%d Failed to set chroot list!", kSource, __LINE__);
    return false;
  }
  return true;
}

// The confined users, in the first form the backup holds.
int ChrootImport(_tag_korr_confbkp *pConfBkp, ConfbkpFtpInfo *pInfo) {
  // The rule list is split on "\n" and saved as it stands, so no uid or name conversion happens
  // when it is present.
  if (pInfo->szChrootRuleList != nullptr) {
    ListPtr rules(KLIBCSzListAlloc(1024));
    if (!rules) {
      confbkp_message(0, "%s:%d Failed to alloc list.", kSource, __LINE__);
      return -1;
    }
    KLIBSZLIST *raw = rules.release();
    int split = KLIBCStrSep(pInfo->szChrootRuleList, "\n", &raw);
    rules.reset(raw);
    if (split < 0) {
      confbkp_message(0, "%s:%d KLIBCStrSep() failed, szChrootRuleList=[%s]", kSource, __LINE__,
                      pInfo->szChrootRuleList);
      return -1;
    }
    if (KORRFTPChrootRuleSave(rules.get()) < 0) {
      confbkp_message(0, "%s:%d KORRFTPChrootRuleSave() failed[0x%04X %s:%d]", kSource, __LINE__,
                      CONFBKP_KORRERR);
      return -1;
    }
    return 0;
  }
  // Ids are turned into user names, replacing any stored name list.
  if (pInfo->szChrootUidList != nullptr) {
    free(pInfo->szChrootList);
    pInfo->szChrootList = nullptr;
    if (ConfBkpSzUidsToSzUserNames(pInfo->szChrootUidList, ",", &pInfo->szChrootList) != 0) {
      confbkp_message(0, "%s:%d ConfBkpSzUidsToSzUserNames() failed, szChrootUidList=[%s]", kSource,
                      __LINE__, pInfo->szChrootUidList);
      return -1;
    }
  } else if (pInfo->szChrootList != nullptr) {
    // An older name list is rewritten in place through KORRConfbkpUserMapSzNames, which is given
    // the backup handle.
    if (KORRConfbkpUserMapSzNames(pConfBkp, ",", &pInfo->szChrootList) != 0) {
      confbkp_message(0, "%s:%d KORRConfbkpUserMapSzNames() failed, szChrootList=[%s]", kSource,
                      __LINE__, pInfo->szChrootList);
      return -1;
    }
  }
  // When the backup holds none of the three forms, an empty chroot list is set.
  const char *names = pInfo->szChrootList != nullptr ? pInfo->szChrootList : "";
  // The list is validated again here because converted or mapped names are new text.
  if (!ConfBkpServiceTextValid(names, kNamesSize, 1) || KORRUISetFTPChrootList(names) < 0) {
    confbkp_message(0, "%s:%d Failed to set chroot list!", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// The live settings are read first because they serve the port-conflict test, the -1 fallbacks and
// the firewall comparison. conf starts zeroed rather than as a copy of the live settings.
int FTPImportSteps(_tag_korr_confbkp *pConfBkp, ConfbkpFtpInfo *pInfo) {
  const ConfbkpFtpInfo &info = *pInfo;
  KORR_FTP_CONF live{};
  KORR_FTP_CONF conf{};
  KORR_BANDWIDTH_GLOBAL_CONF bandwidth{};
  if (KORRFTPConfGet(&live) < 0) {
    confbkp_message(0, "%s:%d Failed get ftp origin conf!", kSource, __LINE__);
    return -1;
  }
  if (KORRBandwidthGlobalConfGet(kProtocolFtp, &bandwidth) < 0) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfGet fail", kSource, __LINE__);
    return -1;
  }
  if (!StoredValuesValid(info)) {
    return -1;
  }
  // The port is probed as a one-port range, and count goes in as 1 and comes back as the number in
  // use. A port the running FTP server already holds is not a conflict; for example, with live
  // port 21 and stored 21, the import goes on.
  if (info.isEnableFTP != 0) {
    int ports[1] = {};
    int count = 1;
    if (KORRNetGetPortUsedInRange(ports, &count, info.port, info.port, 1) < 0) {
      confbkp_message(0, "%s:%d Fail to KORRNetGetPortUsedInRange!", kSource, __LINE__);
      return -1;
    }
    if (count > 0 && strtol(live.szPort, nullptr, 10) != info.port) {
      confbkp_message(0, "%s:%d Port Conflict!", kSource, __LINE__);
      return -1;
    }
  }
  // With FTP off the mode is 0, which later turns both daemon run keys to 2.
  conf.mode = info.isEnableFTP != 0 ? info.isEnableSSL : 0;
  conf.reportExtIP = info.isReportInPSAV;
  conf.uploadLimit = info.upload_limit;
  conf.downloadLimit = info.download_limit;
  conf.lowPort = info.lowPort;
  conf.highPort = info.highPort;
  conf.utf8 = info.isEnableUTF8;
  conf.xferLog = info.isEnableLog;
  conf.maxConnPerIP = info.limit_connection;
  conf.userChroot = info.isChroot;
  conf.anonymous = info.isEnableAnon;
  conf.fxp = info.isEnableFXP;
  // The -1 marker from the query means the row was absent, so the live flow-control setting is
  // kept.
  conf.flowControl = info.isEnableFlowControl != -1 ? info.isEnableFlowControl : live.flowControl;
  if (info.isEnableAnonChroot != -1) {
    conf.anonChroot = info.isEnableAnonChroot;
  } else {
    // When the row is absent, the live anon-chroot value is kept only if anonymous login is
    // exactly 1; otherwise it becomes 0, the same rule the export applies.
    conf.anonChroot = info.isEnableAnon == 1 ? live.anonChroot : 0;
  }
  snprintf(conf.szPort, sizeof conf.szPort, "%d", info.port);
  snprintf(conf.szAnonRoot, sizeof conf.szAnonRoot, "%s",
           info.szChrootAnon != nullptr ? info.szChrootAnon : "");
  // A stored 0, for example from a missing row, becomes 300.
  int timeout = info.timeout != 0 ? info.timeout : 300;
  bandwidth.enabled = info.isEnableBandwidthLimit;
  snprintf(bandwidth.plan, sizeof bandwidth.plan, "%s", info.szBandwidthPlan);

  // The steps run in a fixed order up to the run keys and stop at the first failure, and earlier
  // writes stay applied. The run keys come last, so services are switched only after their
  // settings are written.
  if (KORRFTPConfSet(conf) < 0) {
    // This error code gets its own log line, naming the disabled user home as the cause.
    if (KLIBCErrGet() == KLIBC_ERR_OPERATION_FAILED) {
      confbkp_message(0, "%s:%d Failed to set FTPUserChroot since UserHome is disabled", kSource,
                      __LINE__);
    } else {
      confbkp_message(0, "%s:%d Failed to KORRFTPConfSet!", kSource, __LINE__);
    }
    return -1;
  }
  if (KORRBandwidthGlobalConfSet(&bandwidth) < 0) {
    confbkp_message(0, "%s:%d KORRBandwidthGlobalConfSet fail", kSource, __LINE__);
    return -1;
  }
  if (KORRFTPTimeOutSet(timeout) < 0) {
    confbkp_message(0, "%s:%d KORRFTPTimeOutSet fail", kSource, __LINE__);
    return -1;
  }
  if (KORRFTPFIPSEnabledSet(info.isEnableFIPS == 1 ? 1 : 0) < 0) {
    confbkp_message(0, "%s:%d KORRFTPFIPSEnabledSet failed", kSource, __LINE__);
    return -1;
  }
  if (KORRFTPASCIIEnabledSet(info.isEnableASCII == 1 ? 1 : 0) < 0) {
    confbkp_message(0, "%s:%d KORRFTPASCIIEnabledSet failed", kSource, __LINE__);
    return -1;
  }
  if (KORRFTPUmaskEnabledSet(info.isEnableUmask == 1 ? 1 : 0) < 0) {
    confbkp_message(0, "%s:%d KORRFTPUmaskEnabledSet failed", kSource, __LINE__);
    return -1;
  }
  if (KORRFTPUseUTF8Set(info.isUseUTF8 == 1 ? 1 : 0) < 0) {
    confbkp_message(0, "%s:%d KORRFTPUseUTF8Set failed", kSource, __LINE__);
    return -1;
  }
  if (info.szExtIP != nullptr && KLIBCINFOSetKeyValue("ftp_ext_ip", info.szExtIP) < 0) {
    confbkp_message(0, "%s:%d Failed to set FTP external IP", kSource, __LINE__);
    return -1;
  }
  if (KORRSFTPConfigSet(info.isEnableSFTP, info.sftp_port) < 0) {
    confbkp_message(0, "%s:%d KORRSFTPConfigSet fail", kSource, __LINE__);
    return -1;
  }
  // The firewall is reloaded only when the port or the passive range changed, and a failed reload
  // is only logged.
  if ((strcmp(conf.szPort, live.szPort) != 0 || conf.lowPort != live.lowPort ||
       conf.highPort != live.highPort) &&
      KORRFwRuleHup() < 0) {
    confbkp_message(0, "%s:%d Failed to reload firewall rules.", kSource, __LINE__);
  }
  // Each run key is set to 1 when the service is on and 2 when it is off.
  if (KLIBServicecfgRunKeySet("sftp", info.isEnableSFTP != 0 ? 1 : 2) < 0) {
    confbkp_message(0, "%s:%d Failed to set sftp runkey.", kSource, __LINE__);
    return -1;
  }
  if (ChrootImport(pConfBkp, pInfo) != 0) {
    return -1;
  }
  // The plain bit drives ftpd and the FTPES bit drives ftpd-ssl. For example, mode 3 sets both
  // keys to 1, while mode 2 sets ftpd to 2 and ftpd-ssl to 1.
  if (KLIBServicecfgRunKeySet("ftpd", (conf.mode & KORR_FTP_MODE_PLAIN) != 0 ? 1 : 2) < 0) {
    confbkp_message(0, "%s:%d Failed to set RUN_FTP!", kSource, __LINE__);
    return -1;
  }
  if (KLIBServicecfgRunKeySet("ftpd-ssl", (conf.mode & KORR_FTP_MODE_FTPES) != 0 ? 1 : 2) < 0) {
    confbkp_message(0, "%s:%d Failed to set RUN_FTPES!", kSource, __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace

// The shared frame runs the query, then these steps, then Destory, so a failed query returns -1
// before anything is written.
int KORRConfbkpFTPImport(_tag_korr_confbkp *pConfBkp) {
  return ConfBkpServiceImport(
      pConfBkp, kSource, KORRConfbkpFTPQuery, "KORRConfbkpFTPQuery", KORRConfbkpFTPDestory,
      "%s:%d Failed to release ftp resource!",
      [&](ConfbkpFtpInfo &info) { return FTPImportSteps(pConfBkp, &info); });
}
