// The web hosting settings in the configuration backup: the web hosting
// package, local users' web sites, three PHP settings, the additional HTTP
// port, HTTPS with its port, SPDY, HSTS and the virtual hosts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "confbkp/service/confbkp_service.h"
#include "confbkp/service/confbkp_webservice.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/eventlog.h"
#include "korr/firewall.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "platform/sdk_service.h"

namespace {

// Tag put in front of each log line from this file, printed with __LINE__ as "source:line".
constexpr char kSource[] = "service/webservice";
// Each virtual host row is inserted with four values in the order folder, host, protocol, port.
// The query reads them back by column name.
constexpr char kVHostTable[] = "confbkp_vhost_tb";
// Prefix shared by every key row of this service. The query uses it to pick rows, and the backup
// check uses it to count them.
constexpr char kWebServPrefix[] = "WebServ_";
// Read only for the unit's capabilities, "supportweb" and "supportHTTPS"; nothing is written to
// it.
constexpr char kDefaultInfoFile[] = "/etc.defaults/korrinfo.conf";
// Only whether this file opens matters: PHPRestore skips all PHP changes when it cannot be opened.
constexpr char kPhpIni[] = "/etc/php/php.ini";
// Line format for PHP key writes: PhpSet("display_errors", "On") writes "display_errors= On".
constexpr char kPhpFormat[] = "%s= %s\n";
// Size of the PHP value buffers, and the length limit passed to ConfBkpServiceTextValid.
constexpr int kPhpValueSize = 1024;

// Maps a stored key to an int32 member through a pointer-to-member, so the query can fill info
// from a table instead of an if-chain.
struct WebServIntField {
  const char *key;
  int32_t ConfbkpWebServInfo::*field;
};

// The query tests each row key against every entry, and keys matching none are ignored.
// KeyRowsWrite keeps its own list in a different order, so a new field must be added to both.
constexpr WebServIntField kWebServInts[] = {
    {"WebServ_HttpPort", &ConfbkpWebServInfo::HttpPort},
    {"WebServ_HttpsPort", &ConfbkpWebServInfo::HttpsPort},
    {"WebServ_isEnableSpindel", &ConfbkpWebServInfo::isEnableSpindel},
    {"WebServ_isEnableLocalWeb", &ConfbkpWebServInfo::isEnableLocalWeb},
    {"WebServ_isEnableRegGlobal", &ConfbkpWebServInfo::isEnableRegGlobal},
    {"WebServ_isEnablePHPCache", &ConfbkpWebServInfo::isEnablePHPCache},
    {"WebServ_isEnableDisplayErr", &ConfbkpWebServInfo::isEnableDisplayErr},
    {"WebServ_isEnableOpenBaseDir", &ConfbkpWebServInfo::isEnableOpenBaseDir},
    {"WebServ_isEnableAddPort", &ConfbkpWebServInfo::isEnableAddPort},
    {"WebServ_isEnableHttps", &ConfbkpWebServInfo::isEnableHttps},
    {"WebServ_isEnableSPDY", &ConfbkpWebServInfo::isEnableSPDY},
    {"WebServ_isEnableHSTS", &ConfbkpWebServInfo::isEnableHSTS},
};

// Same mapping for members that hold heap strings owned by ConfbkpWebServInfo.
struct WebServTextField {
  const char *key;
  char *ConfbkpWebServInfo::*field;
};

// These are the members KORRConfbkpWebServiceDestory frees. A text field added here is both filled
// by the query and released by the destroy.
constexpr WebServTextField kWebServTexts[] = {
    {"WebServ_isEnableSafeModeExeDir", &ConfbkpWebServInfo::isEnableSafeModeExeDir},
    {"WebServ_OpenBaseDir", &ConfbkpWebServInfo::OpenBaseDir},
};

// The value of a key ("" when missing); false when it cannot be read.
bool KeyRead(const char *file, const char *key, char *value, int size) {
  value[0] = '\0';
  return KLIBCFileGetKeyValue(file, key, value, size, 0) >= 0;
}

// Logs an event with up to two text arguments; the remaining arguments are always empty.
void WebServEvent(unsigned long event, const char *arg1 = "", const char *arg2 = "") {
  KORRLogSet1(2, 1, event, arg1, arg2, "", "");
}

// stepFailure is used as the format, so it must take a %s and then a %d (source, line). It returns
// -1 so callers can write "return Fail(...)".
int Fail(int line, const char *stepFailure) {
  confbkp_message(0, stepFailure, kSource, line);
  return -1;
}

// ---- export ---------------------------------------------------------------

int WebServLiveSettingsRead(ConfbkpWebServInfo *info) {
  // One buffer shared by the read, yes and number lambdas. Each read overwrites it, so a
  // conversion must come right after the read it belongs to.
  char value[1024];
  struct Read {
    const char *file;
    const char *key;
  };
  // Taken from the service state, not from a file; only a result of exactly 1 counts as on.
  info->isEnableSpindel = KLIBServiceIsEnabled("spindel") == 1 ? 1 : 0;
  auto read = [&](const Read &step) {
    if (!KeyRead(step.file, step.key, value, sizeof value)) {
      confbkp_message(0, "%s:%d Failed to get %s info.", kSource, __LINE__, step.key);
      return false;
    }
    return true;
  };
  // Only the exact text "yes" gives 1. For example, "Yes" or "" gives 0.
  auto yes = [&] { return strcmp(value, "yes") == 0 ? 1 : 0; };
  // Base-10 strtol: "8080" gives 8080, while "" or non-numeric text gives 0.
  auto number = [&] { return static_cast<int32_t>(strtol(value, nullptr, 10)); };
  if (!read({kConfBkpUnitInfoFile, "supportweblocaluser"})) {
    return -1;
  }
  info->isEnableLocalWeb = yes();
  if (!read({KORR_PHP_USER_SETTINGS, "apc.enabled"})) {
    return -1;
  }
  info->isEnablePHPCache = number();
  if (!read({KORR_PHP_USER_SETTINGS, "display_errors"})) {
    return -1;
  }
  // Only the exact text "On" counts as on; "on" or "1" give 0.
  info->isEnableDisplayErr = strcmp(value, "On") == 0 ? 1 : 0;
  if (!read({kConfBkpUnitInfoFile, "php_openbasedir_customize"})) {
    return -1;
  }
  info->isEnableOpenBaseDir = yes();
  // The path is read from the file PHP actually uses: the user settings when customizing is on,
  // and the defaults file otherwise.
  const char *phpFile =
      info->isEnableOpenBaseDir != 0 ? KORR_PHP_USER_SETTINGS : KORR_PHP_USER_SETTINGS_DEFAULT;
  if (!read({phpFile, "open_basedir"})) {
    return -1;
  }
  // Owned by info and freed by KORRConfbkpWebServiceDestory. On a failure the fields filled so far
  // stay set.
  info->OpenBaseDir = strdup(value);
  if (info->OpenBaseDir == nullptr) {
    return -1;
  }
  // The remaining keys are read in this order. isYes chooses between the yes() and number()
  // conversions, e.g. "runWebHTTPS"="yes" gives 1 and "httpport"="8080" gives 8080.
  const struct {
    Read read;
    int32_t ConfbkpWebServInfo::*field;
    bool isYes;
  } rest[] = {
      {{kConfBkpUnitInfoFile, "addport"}, &ConfbkpWebServInfo::isEnableAddPort, true},
      {{kConfBkpUnitInfoFile, "httpport"}, &ConfbkpWebServInfo::HttpPort, false},
      {{kConfBkpUnitInfoFile, "runWebHTTPS"}, &ConfbkpWebServInfo::isEnableHttps, true},
      {{kConfBkpUnitInfoFile, "httpsport"}, &ConfbkpWebServInfo::HttpsPort, false},
      {{kConfBkpUnitInfoFile, "runuserspdy"}, &ConfbkpWebServInfo::isEnableSPDY, true},
      {{kConfBkpUnitInfoFile, "runuserhsts"}, &ConfbkpWebServInfo::isEnableHSTS, true},
  };
  for (const auto &each : rest) {
    if (!read(each.read)) {
      return -1;
    }
    info->*each.field = each.isYes ? yes() : number();
  }
  return 0;
}

// Runs the queued inserts (when every one was queued) and frees the list;
// -1, logged, when one failed.
int InsertRows(_tag_korr_confbkp *pConfBkp, SQLCmdList *pList, bool pushed) {
  int ret = 0;
  // When a push failed, the short-circuit skips the exec, so no row at all is inserted. The list
  // is freed in every case, so callers must not touch pList afterwards.
  if (!pushed || SQLCmdListExec(pConfBkp, pList) != 0) {
    confbkp_message(0, "%s:%d WebService DB insert failed!", kSource, __LINE__);
    ret = -1;
  }
  SQLCmdListFree(pList);
  return ret;
}

// Writes one key/value row per setting into the config table, integers as decimal text. The null
// entry marks where the open_basedir text row goes.
int KeyRowsWrite(_tag_korr_confbkp *pConfBkp, const ConfbkpWebServInfo &info) {
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() Failed.", kSource, __LINE__);
    return -1;
  }
  const struct {
    const char *key;
    int32_t ConfbkpWebServInfo::*field;
  } numbers[] = {
      {"WebServ_isEnableSpindel", &ConfbkpWebServInfo::isEnableSpindel},
      {"WebServ_isEnableLocalWeb", &ConfbkpWebServInfo::isEnableLocalWeb},
      {"WebServ_isEnablePHPCache", &ConfbkpWebServInfo::isEnablePHPCache},
      {"WebServ_isEnableDisplayErr", &ConfbkpWebServInfo::isEnableDisplayErr},
      {"WebServ_isEnableOpenBaseDir", &ConfbkpWebServInfo::isEnableOpenBaseDir},
      {nullptr, nullptr},  // open_basedir's text goes here
      {"WebServ_isEnableAddPort", &ConfbkpWebServInfo::isEnableAddPort},
      {"WebServ_HttpPort", &ConfbkpWebServInfo::HttpPort},
      {"WebServ_isEnableHttps", &ConfbkpWebServInfo::isEnableHttps},
      {"WebServ_HttpsPort", &ConfbkpWebServInfo::HttpsPort},
      {"WebServ_isEnableSPDY", &ConfbkpWebServInfo::isEnableSPDY},
      {"WebServ_isEnableHSTS", &ConfbkpWebServInfo::isEnableHSTS},
  };
  // Once a push fails, the && short-circuit stops any further pushes, and InsertRows then reports
  // the failure.
  bool pushed = true;
  for (const auto &each : numbers) {
    if (each.key == nullptr) {
      pushed =
          pushed && SQLCmdListPush(pList, "insert into %q values('%q','%q')", kConfBkpConfigTable,
                                   "WebServ_OpenBaseDir", info.OpenBaseDir) != nullptr;
      continue;
    }
    pushed = pushed && SQLCmdListPush(pList, "insert into %q values('%q','%d')",
                                      kConfBkpConfigTable, each.key, info.*each.field) != nullptr;
  }
  return InsertRows(pConfBkp, pList, pushed);
}

// Copies every virtual host currently configured on the unit into the vhost table, one row each.
int ConfbkpVHostExport(_tag_korr_confbkp *pConfBkp) {
  KORR_VHOST *hosts = nullptr;
  if (KORRVHostInfoALLGet(&hosts) < 0) {
    confbkp_message(0, "%s:%d KORRVHostInfoGet() Failed!", kSource, __LINE__);
    // The list is freed here because the owner below is only created after a successful read.
    KORRVHostFree(hosts);
    return -1;
  }
  // From here on, the host list is released on every return path, including the allocation failure
  // just below.
  std::unique_ptr<KORR_VHOST, decltype(&KORRVHostFree)> owner(hosts, KORRVHostFree);
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() Failed.", kSource, __LINE__);
    return -1;
  }
  bool pushed = true;
  // Walks the linked list through next. The first failed push stops the pushes that follow.
  for (const KORR_VHOST *host = hosts; host != nullptr; host = host->next) {
    pushed = pushed &&
             SQLCmdListPush(pList, "insert into %q values('%q','%q','%d','%d')", kVHostTable,
                            host->szFolder, host->szHost, host->protocol, host->port) != nullptr;
  }
  return InsertRows(pConfBkp, pList, pushed);
}

// ---- query --------------------------------------------------------------------

int VHostRowsRead(_tag_korr_confbkp *pConfBkp, ConfbkpWebServInfo *pInfo) {
  char *szCmd = SQLCmdAlloc("SELECT * FROM '%q';", kVHostTable);
  ConfBkpDBResultSet result{};
  // Both failures share this cleanup. result is zero-initialized, so its table is null when the
  // query never ran.
  if (szCmd == nullptr || ConfBkpDBQuery(pConfBkp, szCmd, &result) != 0) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", kSource, __LINE__,
                    szCmd != nullptr ? szCmd : "");
    SQLCmdFree(szCmd);
    ConfBkpDBResultFree(result.table);
    return -1;
  }
  int ret = 0;
  // Rows are taken from 1 to nRow, and the loop stops at the first bad row. Hosts appended before
  // that row stay in pInfo->VHosts until KORRConfbkpWebServiceDestory.
  for (int row = 1; row <= result.nRow && ret == 0; ++row) {
    // Captures row by reference, so each call reads the current row.
    auto column = [&](const char *name) {
      return ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, name);
    };
    const char *folder = column("folder");
    const char *host = column("host");
    // The column is looked up under the spelling "protocal"; that name must match the table's
    // definition.
    const char *protocol = column("protocal");
    const char *port = column("port");
    // One missing column in any row fails the whole query.
    if (folder == nullptr || host == nullptr || protocol == nullptr || port == nullptr) {
      auto shown = [](const char *text) { return text != nullptr ? text : "(null)"; };
      confbkp_message(0, "%s:%d Got a bad folder [%s], host [%s], protocal[%s], port[%s] ", kSource,
                      __LINE__, shown(folder), shown(host), shown(protocol), shown(port));
      ret = -1;
      break;
    }
    KORR_VHOST *record = KORRVHostCreate();
    if (record != nullptr) {
      record->szFolder = strdup(folder);
      record->szHost = strdup(host);
      // Parsed with base-10 strtol; non-numeric text becomes 0.
      record->protocol = static_cast<int>(strtol(protocol, nullptr, 10));
      record->port = static_cast<int>(strtol(port, nullptr, 10));
    }
    // A record that was only partly filled is handed to KORRVHostFree and is not appended.
    if (record == nullptr || record->szFolder == nullptr || record->szHost == nullptr) {
      confbkp_message(0, "%s:%d Failed to malloc.", kSource, __LINE__);
      KORRVHostFree(record);
      ret = -1;
      break;
    }
    // The record is appended to the info's list, which the info then owns.
    KORRVHostAppend(&pInfo->VHosts, record);
  }
  SQLCmdFree(szCmd);
  ConfBkpDBResultFree(result.table);
  return ret;
}

// ---- import steps -----------------------------------------------------------

// The stored ports reach the web server's files and the firewall: the HTTP
// port when the additional port is on, the HTTPS port unless it is 0 (none).
bool WebServStoredPortsValid(const ConfbkpWebServInfo &info) {
  // For example, an additional port that is off passes even with HttpPort 99999, because that port
  // is never used. An HTTPS port of 0 also skips the range check.
  bool valid = (info.isEnableAddPort == 0 || ConfBkpPortValid(info.HttpPort)) &&
               (info.HttpsPort == 0 || ConfBkpPortValid(info.HttpsPort));
  if (!valid) {
    confbkp_message(0, "%s:%d Failed to set additional port for web server.", kSource, __LINE__);
    confbkp_message(0, "%s:%d HttpAddPortRestore() Failed!", kSource, __LINE__);
  }
  return valid;
}

// Stored local user web sites need the home service already on in the unit. Otherwise the import
// is refused, with a system event logged, before any setting is changed.
int LocalWebPrecondition(const ConfbkpWebServInfo &info) {
  if (info.isEnableLocalWeb == 0) {
    return 0;
  }
  char value[64];
  if (!KeyRead(kConfBkpUnitInfoFile, "userHomeEnable", value, sizeof value)) {
    confbkp_message(0, "%s:%d KLIBCFileGetKeyValue [%s] failed.", kSource, __LINE__,
                    "userHomeEnable");
    return -1;
  }
  if (strcmp(value, "yes") != 0) {
    confbkp_message(0, "%s:%d Enable local web needs to enable home service first.", kSource,
                    __LINE__);
    KORRLogSet1(5, 3, 0x12100122, "", "", "", "");
    return -1;
  }
  return 0;
}

// 1 when the unit supports web hosting, 0 when not, -1 when unreadable.
int SupportWeb() {
  char value[64];
  if (!KeyRead(kDefaultInfoFile, "supportweb", value, sizeof value)) {
    confbkp_message(0, "%s:%d Failed to get supportweb info.", kSource, __LINE__);
    return -1;
  }
  return strcmp(value, "yes") == 0 ? 1 : 0;
}

// On a unit without web hosting support, this does nothing and returns success.
int SpindelRestore(const ConfbkpWebServInfo &info) {
  int support = SupportWeb();
  if (support < 0) {
    return Fail(__LINE__, "%s:%d SpindelRestore() Failed!");
  }
  if (support == 0) {
    return 0;
  }
  // Cases: stored on and live off starts the service. Stored on and live on starts it again only
  // when the run key was left half set (checked only when live). Stored off and live on stops it.
  // Otherwise nothing happens.
  bool live = KLIBServiceIsEnabled("spindel") == 1;
  // A start cut off within its run key is made again.
  if (info.isEnableSpindel != 0 && (!live || ConfBkpRunKeyHalfSet("spindel")) &&
      KORRSpindelStart(nullptr) < 0) {
    confbkp_message(0, "%s:%d Failed to enable web service.[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return Fail(__LINE__, "%s:%d SpindelRestore() Failed!");
  }
  if (info.isEnableSpindel == 0 && live && KORRSpindelStop() < 0) {
    confbkp_message(0, "%s:%d Failed to disable web service.[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return Fail(__LINE__, "%s:%d SpindelRestore() Failed!");
  }
  return 0;
}

// A folder relative to the web share, below it.
bool VHostFolderValid(const char *folder) {
  // Rejects null, text failing the shared check, and absolute paths.
  if (folder == nullptr || !ConfBkpServiceTextValid(folder, kPhpValueSize, 1) || folder[0] == '/') {
    return false;
  }
  std::string_view rest(folder);
  // Splits on '/' and rejects any component that is exactly "..". For example, "site/../etc"
  // fails, while "site/..x" and "a//b" pass.
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return false;
    }
    // With no slash left, substr(0, npos) was the whole remainder, so the walk ends here.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

// Only logged: the import goes on after a failure here.
void WebVHostRestore(const ConfbkpWebServInfo &info) {
  // Virtual hosts are only written when web hosting is stored as on.
  if (info.isEnableSpindel == 0) {
    return;
  }
  int count = 0;
  bool valid = true;
  for (const KORR_VHOST *host = info.VHosts; host != nullptr; host = host->next, ++count) {
    // One invalid host skips the whole list: KORRVHostInfoAllSet is then never called, not even
    // for the valid hosts. count still counts every host.
    valid = valid && ConfBkpServiceTextValid(host->szHost, kPhpValueSize, 1) &&
            VHostFolderValid(host->szFolder);
  }
  if (!valid || KORRVHostInfoAllSet(info.VHosts, count) != 0) {
    confbkp_message(0, "%s:%d KORRVHostInfoAllSet() Failed!", kSource, __LINE__);
    confbkp_message(0, "%s:%d WebVHostRestore() Failed!", kSource, __LINE__);
  }
}

int LocalWebRestore(const ConfbkpWebServInfo &info) {
  int support = SupportWeb();
  if (support < 0) {
    return Fail(__LINE__, "%s:%d LocalWebRestore() Failed!");
  }
  if (support == 0) {
    return 0;
  }
  char value[64];
  if (!KeyRead(kConfBkpUnitInfoFile, "supportweblocaluser", value, sizeof value)) {
    confbkp_message(0, "%s:%d Failed to get supportweblocaluser info.", kSource, __LINE__);
    return Fail(__LINE__, "%s:%d LocalWebRestore() Failed!");
  }
  bool on = info.isEnableLocalWeb != 0;
  // When the stored and live states already match, nothing is written and no event is logged.
  if (on == (strcmp(value, "yes") == 0)) {
    return 0;
  }
  if (KLIBCINFOSetKeyValue("supportweblocaluser", on ? "yes" : "no") < 0) {
    confbkp_message(0, "%s:%d Failed to set local user website in korrinfo.conf.", kSource,
                    __LINE__);
    return Fail(__LINE__, "%s:%d LocalWebRestore() Failed!");
  }
  // The event differs for turning the feature on and off.
  WebServEvent(on ? 0x11B00306 : 0x11B00307);
  return 0;
}

// Always writes to the user settings file with kPhpFormat, and logs the key on failure.
bool PhpSet(const char *key, const char *value) {
  if (KLIBCFileSetKeyValue(KORR_PHP_USER_SETTINGS, key, value, kPhpFormat) < 0) {
    confbkp_message(0, "%s:%d Failed to set php configuration: [%s]", kSource, __LINE__, key);
    return false;
  }
  return true;
}

// liveOn is the unit's current customize flag. Stored on writes the stored path, with null taken
// as "". Stored off with live on writes the defaults file's open_basedir back and sets the flag to
// "no". Both off changes nothing.
int OpenBaseDirRestore(const ConfbkpWebServInfo &info, bool liveOn) {
  bool storedOn = info.isEnableOpenBaseDir != 0;
  if (!storedOn && !liveOn) {
    return 0;
  }
  char defaults[kPhpValueSize];
  const char *path = info.OpenBaseDir != nullptr ? info.OpenBaseDir : "";
  if (!storedOn) {
    if (!KeyRead(KORR_PHP_USER_SETTINGS_DEFAULT, "open_basedir", defaults, sizeof defaults)) {
      confbkp_message(0, "%s:%d Failed to get open_basedir info.", kSource, __LINE__);
      return -1;
    }
    path = defaults;
  }
  // PHP's reader takes quotes and backslashes in a value as its own syntax.
  if (!ConfBkpServiceTextValid(path, kPhpValueSize, 1)) {
    // The path is checked before anything is written, so a rejected path leaves the PHP file
    // untouched.
    confbkp_message(0, "%s:%d Failed to set php configuration: [%s]", kSource, __LINE__,
                    "open_basedir");
    return -1;
  }
  if (!PhpSet("open_basedir", path)) {
    return -1;
  }
  // The path is already written at this point, so a failure here leaves the new path with the old
  // flag.
  if (KLIBCINFOSetKeyValue("php_openbasedir_customize", storedOn ? "yes" : "no") < 0) {
    confbkp_message(0, "%s:%d Failed to set %s in korrinfo.conf", kSource, __LINE__,
                    "php_openbasedir_customize");
    return -1;
  }
  WebServEvent(0x11B00311, storedOn ? "enable" : "disable");
  return 0;
}

// All three live values are read first, so a read failure returns -1 before any PHP key is
// written.
int PHPSteps(const ConfbkpWebServInfo &info) {
  char cache[kPhpValueSize];
  char display[kPhpValueSize];
  char custom[kPhpValueSize];
  if (!KeyRead(KORR_PHP_USER_SETTINGS, "apc.enabled", cache, sizeof cache)) {
    confbkp_message(0, "%s:%d Failed to get apc.enabled info.", kSource, __LINE__);
    return -1;
  }
  if (!KeyRead(KORR_PHP_USER_SETTINGS, "display_errors", display, sizeof display)) {
    confbkp_message(0, "%s:%d Failed to get display_errors info.", kSource, __LINE__);
    return -1;
  }
  if (!KeyRead(kConfBkpUnitInfoFile, "php_openbasedir_customize", custom, sizeof custom)) {
    confbkp_message(0, "%s:%d Failed to get php_openbasedir_customize info.", kSource, __LINE__);
    return -1;
  }
  // The cache is three keys, each written apart: each is compared on its
  // own, so a run cut off between them is finished by the next.
  bool cacheChanged = false;
  for (const char *key : {"apc.enabled", "opcache.enable", "opcache.enable_cli"}) {
    char live[kPhpValueSize];
    if (strcmp(key, "apc.enabled") == 0) {
      // apc.enabled was already read above, so its value is reused.
      snprintf(live, sizeof live, "%s", cache);
    } else if (!KeyRead(KORR_PHP_USER_SETTINGS, key, live, sizeof live)) {
      confbkp_message(0, "%s:%d Failed to get %s info.", kSource, __LINE__, key);
      return -1;
    }
    // Stored 1 with live "1","0","0" rewrites only the two opcache keys, to "1", and logs one
    // event.
    if (info.isEnablePHPCache == static_cast<int32_t>(strtol(live, nullptr, 10))) {
      continue;
    }
    if (!PhpSet(key, info.isEnablePHPCache != 0 ? "1" : "0")) {
      return -1;
    }
    cacheChanged = true;
  }
  if (cacheChanged) {
    WebServEvent(0x11B00310, info.isEnablePHPCache != 0 ? "enable" : "disable");
  }
  bool displayOn = info.isEnableDisplayErr != 0;
  // Only the exact text "On" counts as live on. A live "on" with stored on is rewritten as "On".
  if (displayOn != (strcmp(display, "On") == 0)) {
    if (!PhpSet("display_errors", displayOn ? "On" : "Off")) {
      return -1;
    }
    WebServEvent(0x11B00312, displayOn ? "enabled" : "disabled");
  }
  // Runs last, after the cache and display steps have already been applied.
  return OpenBaseDirRestore(info, strcmp(custom, "yes") == 0);
}

int PHPRestore(const ConfbkpWebServInfo &info) {
  // PHP settings are applied only when web hosting is stored as on.
  if (info.isEnableSpindel == 0) {
    return 0;
  }
  // The file is opened only to test that it exists; a missing php.ini counts as success with no
  // PHP change.
  FILE *ini = fopen(kPhpIni, "re");
  if (ini == nullptr) {
    return 0;
  }
  fclose(ini);
  int support = SupportWeb();
  // A support value of 0 succeeds without any steps, and -1 fails.
  if (support < 0 || (support == 1 && PHPSteps(info) != 0)) {
    return Fail(__LINE__, "%s:%d PHPRestore() Failed!");
  }
  return 0;
}

// Applies the additional port flag, the HTTP port and the HTTPS port, in that order. The firewall
// is reloaded once at the end, only when the flag or the HTTPS port changed; an HTTP port change
// alone does not reload it.
int HttpPortSteps(const ConfbkpWebServInfo &info) {
  char live[64];
  if (!KeyRead(kConfBkpUnitInfoFile, "addport", live, sizeof live)) {
    confbkp_message(0, "%s:%d Failed to get addport info.", kSource, __LINE__);
    return -1;
  }
  // With the additional port off, the wanted port is "80" whatever HttpPort holds. For example,
  // stored on with 8080 gives "8080".
  std::string wanted = info.isEnableAddPort != 0 ? std::to_string(info.HttpPort) : "80";
  bool reload = false;
  if ((info.isEnableAddPort != 0) != (strcmp(live, "yes") == 0)) {
    if (KORRHttpConfigSet(info.isEnableAddPort != 0 ? 1 : 0) < 0) {
      confbkp_message(0, "%s:%d Failed to set additional port for web server.", kSource, __LINE__);
      return -1;
    }
    reload = true;
  }
  // The live buffer is reused for each key, so the event below reports the old HTTP port that was
  // read here.
  if (!KeyRead(kConfBkpUnitInfoFile, "httpport", live, sizeof live)) {
    confbkp_message(0, "%s:%d Failed to get httpport info.", kSource, __LINE__);
    return -1;
  }
  if (wanted != live) {
    if (KORRHttpPortSet(wanted.c_str()) < 0) {
      confbkp_message(0, "%s:%d Failed to set additional port for web server.", kSource, __LINE__);
      return -1;
    }
    // The virtual hosts are written again over the new port.
    KORR_VHOST *hosts = nullptr;
    // The owner is created before the count check, so the list is freed on the failure path as
    // well.
    int count = KORRVHostInfoALLGet(&hosts);
    std::unique_ptr<KORR_VHOST, decltype(&KORRVHostFree)> owner(hosts, KORRVHostFree);
    if (count < 0) {
      confbkp_message(0, "%s:%d KORRVHostInfoGet() Failed!", kSource, __LINE__);
      return -1;
    }
    // With no virtual hosts, there is nothing to write again.
    if (count > 0 && KORRVHostInfoAllSet(hosts, count) != 0) {
      confbkp_message(0, "%s:%d KORRVHostInfoAllSet() Failed!", kSource, __LINE__);
      return -1;
    }
    WebServEvent(0x11B000A2, live, wanted.c_str());
  }
  // A stored 0 is no HTTPS port: nothing is set.
  if (info.HttpsPort != 0) {
    if (!KeyRead(kConfBkpUnitInfoFile, "httpsport", live, sizeof live)) {
      confbkp_message(0, "%s:%d Failed to get httpsport info.", kSource, __LINE__);
      return -1;
    }
    // The comparison is on text: 5443 becomes "5443", so a live "05443" counts as different and is
    // set again.
    std::string port = std::to_string(info.HttpsPort);
    if (port != live) {
      if (KORRHttpsPortSet(port.c_str()) < 0) {
        confbkp_message(0, "%s:%d Failed to set additional port for web server.", kSource,
                        __LINE__);
        return -1;
      }
      WebServEvent(0x11B000A9, live, port.c_str());
      reload = true;
    }
  }
  if (reload && KORRFwRuleHup() != 0) {
    confbkp_message(0, "%s:%d Failed to reload firewall rules.", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Adds this step's failure line to whatever HttpPortSteps logged.
int HttpAddPortRestore(const ConfbkpWebServInfo &info) {
  return HttpPortSteps(info) == 0 ? 0 : Fail(__LINE__, "%s:%d HttpAddPortRestore() Failed!");
}

// Does nothing on units whose defaults lack HTTPS support. HTTPS is switched, with an event, only
// when the stored and live states differ.
int HttpsRestore(const ConfbkpWebServInfo &info) {
  char value[64];
  if (!KeyRead(kDefaultInfoFile, "supportHTTPS", value, sizeof value)) {
    confbkp_message(0, "%s:%d Failed to get supportHTTPS info.", kSource, __LINE__);
    return Fail(__LINE__, "%s:%d HttpsRestore() Failed!");
  }
  if (strcmp(value, "yes") != 0) {
    return 0;
  }
  if (!KeyRead(kConfBkpUnitInfoFile, "runWebHTTPS", value, sizeof value)) {
    confbkp_message(0, "%s:%d Failed to get runWebHTTPS info.", kSource, __LINE__);
    return Fail(__LINE__, "%s:%d HttpsRestore() Failed!");
  }
  bool live = strcmp(value, "yes") == 0;
  if (info.isEnableHttps != 0 && !live) {
    if (KORRHTTPSWebSet(1) < 0) {
      confbkp_message(0, "%s:%d Failed to enable https.", kSource, __LINE__);
      return Fail(__LINE__, "%s:%d HttpsRestore() Failed!");
    }
    WebServEvent(0x11B000A3);
  } else if (info.isEnableHttps == 0 && live) {
    if (KORRHTTPSWebSet(0) < 0) {
      confbkp_message(0, "%s:%d Failed to disable https.", kSource, __LINE__);
      return Fail(__LINE__, "%s:%d HttpsRestore() Failed!");
    }
    WebServEvent(0x11B000A7);
  }
  return 0;
}

// Both keys are written as "yes" or "no" without comparing to the live value and with no event
// logged, even on units without HTTPS.
int SPDY_HSTS_Restore(const ConfbkpWebServInfo &info) {
  if (KLIBCFileSetKeyValue(kConfBkpUnitInfoFile, "runuserspdy",
                           info.isEnableSPDY != 0 ? "yes" : "no", nullptr) < 0) {
    confbkp_message(0, "%s:%d Failed to set SZK_RUN_USER_SPDY info.", kSource, __LINE__);
    return Fail(__LINE__, "%s:%d SPDY_HSTS_Restore() Failed!");
  }
  if (KLIBCFileSetKeyValue(kConfBkpUnitInfoFile, "runuserhsts",
                           info.isEnableHSTS != 0 ? "yes" : "no", nullptr) < 0) {
    confbkp_message(0, "%s:%d Failed to set SZK_RUN_USER_HSTS info.", kSource, __LINE__);
    return Fail(__LINE__, "%s:%d SPDY_HSTS_Restore() Failed!");
  }
  return 0;
}

// The checks that change nothing run first, then the service, the virtual hosts (failures only
// logged), local web, PHP, ports, HTTPS and SPDY/HSTS. The first failure stops the steps after it,
// and the steps already done stay applied.
int WebServImportSteps(const ConfbkpWebServInfo &info) {
  if (LocalWebPrecondition(info) != 0 || !WebServStoredPortsValid(info) ||
      SpindelRestore(info) != 0) {
    return -1;
  }
  WebVHostRestore(info);
  if (LocalWebRestore(info) != 0 || PHPRestore(info) != 0 || HttpAddPortRestore(info) != 0 ||
      HttpsRestore(info) != 0 || SPDY_HSTS_Restore(info) != 0) {
    return -1;
  }
  return 0;
}

}  // namespace

// Zeroes pInfo, then fills it from the key rows and the vhost table. On failure, pInfo may still
// hold allocations, so callers run KORRConfbkpWebServiceDestory either way.
int KORRConfbkpWebServiceQuery(_tag_korr_confbkp *pConfBkp, ConfbkpWebServInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // Anything pInfo owned before the call is overwritten here without being freed.
  memset(pInfo, 0, sizeof *pInfo);
  int ret = ConfBkpForEachKeyRow(
      pConfBkp, kConfBkpConfigTable, kWebServPrefix, {.szSource = kSource, .bracketed = true},
      [pInfo](const char *key, const char *value) {
        for (const WebServIntField &each : kWebServInts) {
          if (strcmp(key, each.key) == 0) {
            // Base-10 strtol. If a key appears twice, the later row's value is kept.
            pInfo->*each.field = static_cast<int32_t>(strtol(value, nullptr, 10));
          }
        }
        bool ok = true;
        for (const WebServTextField &each : kWebServTexts) {
          if (strcmp(key, each.key) == 0 &&
              ConfbkpStrDup(&(pInfo->*each.field), value) == nullptr) {
            confbkp_message(0, "%s:%d Failed to malloc.", kSource, __LINE__);
            ok = false;
          }
        }
        return ok;
      });
  // Virtual hosts are read only after every key row succeeded.
  return ret == 0 ? VHostRowsRead(pConfBkp, pInfo) : ret;
}

int KORRConfbkpWebServiceDestory(ConfbkpWebServInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter!", kSource, __LINE__);
    return -1;
  }
  // The text members are nulled after freeing, so they do not dangle. Integer members are left as
  // they are.
  for (const WebServTextField &each : kWebServTexts) {
    free(pInfo->*each.field);
    pInfo->*each.field = nullptr;
  }
  KORRVHostFree(pInfo->VHosts);
  pInfo->VHosts = nullptr;
  return 0;
}

int KORRConfbkpWebServiceExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  ConfbkpWebServInfo info{};
  // The key rows are written only after the live read succeeded. The destroy below releases
  // OpenBaseDir even when the read failed partway.
  int ret = WebServLiveSettingsRead(&info) == 0 && KeyRowsWrite(pConfBkp, info) == 0 ? 0 : -1;
  if (ret == 0 && ConfbkpVHostExport(pConfBkp) != 0) {
    confbkp_message(0, "%s:%d ConfbkpVHostExport() failed!", kSource, __LINE__);
    ret = -1;
  }
  KORRConfbkpWebServiceDestory(&info);
  return ret;
}

// Adds the stored extra ports to the caller's list. Returns 0 with the list untouched when no web
// service rows are stored, or when counting them fails.
int KORRConfbkpWebServicePortGet(_tag_korr_confbkp *pConfBkp, ConfbkpPort **ppPortHead) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfbkp", -1);
  CONFBKP_ARG_CHECK(ppPortHead != nullptr, "NULL != ppPort", -1);
  if (KORRConfbkpServIsBkpCheck(pConfBkp, kConfBkpConfigTable, kWebServPrefix) <= 0) {
    return 0;
  }
  ConfbkpWebServInfo info{};
  int ret = 0;
  if (KORRConfbkpWebServiceQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Failed to KORRConfbkpWebServiceQuery!", kSource, __LINE__);
    ret = -1;
  } else {
    // Listed whether or not HTTPS is on; a port outside the range is never
    // put on the list.
    bool added =
        (info.isEnableAddPort == 0 ||
         (ConfBkpPortValid(info.HttpPort) &&
          ConfbkpPortSet(ppPortHead, info.HttpPort, "http_extra") == 0)) &&
        (info.HttpsPort == 0 || (ConfBkpPortValid(info.HttpsPort) &&
                                 ConfbkpPortSet(ppPortHead, info.HttpsPort, "https_extra") == 0));
    // A failed HTTP entry short-circuits, so the HTTPS port is then not added either.
    if (!added) {
      confbkp_message(0, "%s:%d ConfbkpPortSet() failed", kSource, __LINE__);
      ret = -1;
    }
  }
  KORRConfbkpWebServiceDestory(&info);
  return ret;
}

int KORRConfbkpWebServiceImport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // A failed count goes on: the query then decides.
  if (KORRConfbkpServIsBkpCheck(pConfBkp, kConfBkpConfigTable, kWebServPrefix) == 0) {
    return 0;
  }
  // Passes in the query, the destroy and the import steps, each with its failure message. The
  // steps run on the stored settings.
  return ConfBkpServiceImport(
      pConfBkp, kSource, KORRConfbkpWebServiceQuery, "KORRConfbkpWebServiceQuery",
      KORRConfbkpWebServiceDestory, "%s:%d Failed to KORRConfbkpWebServiceDestory().",
      [](const ConfbkpWebServInfo &info) { return WebServImportSteps(info); });
}
