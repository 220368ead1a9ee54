// Stand-ins for the FTP and SFTP calls of the platform's SDK: the settings
// as key="value" lines of ftp.conf (replaced whole through the SDK's key
// writer), the chroot rules one per line in their own file (a synced copy
// renamed over it), and the ports mirrored into the system settings where
// the firewall and the port checks read them.
#include "platform/ftp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/sysinfo.h"
#include "korr/szhash.h"
#include "platform/call_log.h"
#include "platform/text_check.h"

namespace {

using korr::platform::QuotedTextValid;

// Settings are written as key="value" lines, one per key.
constexpr char kFormat[] = "%s=\"%s\"\n";
// Every value is read into a buffer of this size.
constexpr int kValueSize = 1024;

// Port 0 is rejected, as is anything above 65535.
bool PortValid(long port) {
  return port >= 1 && port <= 65535;
}

// The value of a key of ftp.conf, fallback when the file or key is missing;
// false when the file cannot be read.
bool ReadValue(const char *key, const char *fallback, std::string *value) {
  *value = fallback;
  // A missing ftp.conf gives the fallback with success; any other access failure reports false.
  if (access(KORR_FTP_CONF_FILE, F_OK) != 0) {
    return errno == ENOENT;
  }
  char buffer[kValueSize] = "";
  // A negative result is a read failure, 0 means the key is absent and the fallback stays, and a
  // positive one means the buffer holds the value.
  int found = KLIBCFileGetKeyValue(KORR_FTP_CONF_FILE, key, buffer, sizeof buffer, 0);
  if (found < 0) {
    return false;
  }
  if (found > 0) {
    *value = buffer;
  }
  return true;
}

// The fallback goes through the same text as a stored value; text that is not a number reads as 0.
bool ReadInt(const char *key, int fallback, int32_t *number) {
  std::string text;
  if (!ReadValue(key, std::to_string(fallback).c_str(), &text)) {
    return false;
  }
  *number = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
  return true;
}

// Creates /usr/korr and then /usr/korr/etc, in that order; a folder that already exists is fine.
bool MakeEtcFolder() {
  for (const char *dir : {"/usr/korr", "/usr/korr/etc"}) {
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
      KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
      return false;
    }
  }
  return true;
}

// Collects the pairs into one hash and hands them to KLIBCFileSetKeys in a single call, so all the
// keys of one request go out in the same write.
bool WriteValues(const std::vector<std::pair<std::string, std::string>> &pairs) {
  if (!MakeEtcFolder()) {
    return false;
  }
  KLIBSZHASH *values = KLIBCSzHashAlloc(32);
  bool ok = values != nullptr;
  for (const auto &[key, value] : pairs) {
    // Once a set fails, ok stays false and later pairs are not added.
    ok = ok && KLIBCSzHashSetValue(&values, key.c_str(), value.c_str()) >= 0;
  }
  if (!ok) {
    KLIBCSzHashFree(values);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  ok = KLIBCFileSetKeys(KORR_FTP_CONF_FILE, values, nullptr, kFormat) >= 0;
  // The hash is freed on both the failure and the success path.
  KLIBCSzHashFree(values);
  return ok;
}

// Returns 1 only when the stored value is exactly 1; a missing file or key, or a value such as 2,
// gives 0.
int SwitchGet(const char *function, const char *key) {
  if (korr::platform::StandInCall(function, {})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  int32_t value = 0;
  if (!ReadInt(key, 0, &value)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  return value == 1 ? 1 : 0;
}

// Only 0 and 1 are accepted, and they are stored as "0" or "1".
int SwitchSet(const char *function, const char *key, int enabled) {
  if (korr::platform::StandInCall(function, {std::to_string(enabled)})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (enabled != 0 && enabled != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return WriteValues({{key, std::to_string(enabled)}}) ? 0 : -1;
}

// The record's integer fields under their keys, in record order.
constexpr std::pair<const char *, int32_t KORR_FTP_CONF::*> kConfInts[] = {
    {"report_ext_ip", &KORR_FTP_CONF::reportExtIP},
    {"flow_control", &KORR_FTP_CONF::flowControl},
    {"upload_limit", &KORR_FTP_CONF::uploadLimit},
    {"download_limit", &KORR_FTP_CONF::downloadLimit},
    {"anonymous", &KORR_FTP_CONF::anonymous},
    {"anon_chroot", &KORR_FTP_CONF::anonChroot},
    {"low_port", &KORR_FTP_CONF::lowPort},
    {"high_port", &KORR_FTP_CONF::highPort},
    {"mode", &KORR_FTP_CONF::mode},
    {"utf8", &KORR_FTP_CONF::utf8},
    {"max_conn_per_ip", &KORR_FTP_CONF::maxConnPerIP},
    {"xferlog", &KORR_FTP_CONF::xferLog},
    {"fxp", &KORR_FTP_CONF::fxp},
    {"user_chroot", &KORR_FTP_CONF::userChroot},
};

// 0 and 0 together mean no range; otherwise both ends must be valid ports with low not above high.
// 50000 and 50100 pass; 0 and 50100 fail, and so do 60000 and 50000.
bool RangeValid(int32_t low, int32_t high) {
  return (low == 0 && high == 0) || (PortValid(low) && PortValid(high) && low <= high);
}

// A rule "u:<id>:<path>" or "g:<id>:<path>".
bool ParseRule(const char *rule, int *isUser, unsigned long *id, std::string *path) {
  // The first byte must be 'u' or 'g', then ':' and a digit. The digit check keeps strtoul from
  // accepting a sign or blanks, and a short string such as "u" stops at its terminator.
  if ((rule[0] != 'u' && rule[0] != 'g') || rule[1] != ':' || rule[2] < '0' || rule[2] > '9') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  // errno is cleared so that an id out of range (ERANGE) is caught. "u:1001:/share/home" gives a
  // user rule with id 1001 and path "/share/home".
  unsigned long number = strtoul(rule + 2, &end, 10);
  if (errno != 0 || *end != ':' || end[1] != '/' || !QuotedTextValid(end + 1)) {
    return false;
  }
  *isUser = rule[0] == 'u' ? 1 : 0;
  *id = number;
  *path = end + 1;
  return true;
}

// Replaces the rules file by the lines through a synced copy.
bool WriteRules(const std::vector<std::string> &rules) {
  if (!MakeEtcFolder()) {
    return false;
  }
  // The temporary file sits beside the rules file so the rename stays on one file system.
  std::string temporary = std::string(KORR_FTP_CHROOT_RULES) + ".XXXXXX";
  int fd = korr::io::MakeTemporaryCopy(temporary.data(), 0);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  std::string text;
  for (const std::string &rule : rules) {
    text += rule + "\n";
  }
  // A short write counts as failure, as does a failed fchmod or fsync; the result of close is
  // checked too.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // On any failure the temporary file is removed and the old rules stay in place.
  if (!ok || rename(temporary.c_str(), KORR_FTP_CHROOT_RULES) != 0) {
    unlink(temporary.c_str());
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int KORRFTPConfGet(KORR_FTP_CONF *pConf) {
  if (korr::platform::StandInCall("KORRFTPConfGet", {})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (pConf == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The record is zeroed first, so fields with no key read as 0; on a read failure the record may
  // be partly filled.
  memset(pConf, 0, sizeof *pConf);
  std::string port, root;
  // The port defaults to "21" and anon_root to empty; after the first failure the && chain reads
  // nothing more.
  bool ok = ReadValue("port", "21", &port) && ReadValue("anon_root", "", &root);
  for (const auto &[key, field] : kConfInts) {
    ok = ok && ReadInt(key, 0, &(pConf->*field));
  }
  if (!ok) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // snprintf cuts each text to its field and always terminates it.
  snprintf(pConf->szPort, sizeof pConf->szPort, "%s", port.c_str());
  snprintf(pConf->szAnonRoot, sizeof pConf->szAnonRoot, "%s", root.c_str());
  return 0;
}

int KORRFTPConfSet(KORR_FTP_CONF conf) {
  // strnlen bounds each fixed field, so an unterminated one is read only up to its size; the root
  // length check below then rejects it.
  std::string port(conf.szPort, strnlen(conf.szPort, sizeof conf.szPort));
  std::string root(conf.szAnonRoot, strnlen(conf.szAnonRoot, sizeof conf.szAnonRoot));
  // The integer fields, in record order, as one argument.
  std::string fields;
  for (const auto &[key, field] : kConfInts) {
    // The integers are joined with commas, as in "0,1,0,...", to make one logged argument.
    fields += (fields.empty() ? "" : ",") + std::to_string(conf.*field);
  }
  if (korr::platform::StandInCall("KORRFTPConfSet", {port, root, fields})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  char *end = nullptr;
  // The port text must be digits only and in range: "" and "21a" fail, and so does "70000".
  long number = strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || !PortValid(number) ||
      !RangeValid(conf.lowPort, conf.highPort) || root.size() >= sizeof conf.szAnonRoot ||
      !QuotedTextValid(root.c_str())) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Chroot for users is refused unless userHomeEnable is "yes" in the system settings.
  if (conf.userChroot != 0 &&
      KLIBCFileCheckKeyValue(KORR_INFO_FILE, "userHomeEnable", "yes", 0) != 1) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // port and anon_root come first, then each integer field in table order.
  std::vector<std::pair<std::string, std::string>> pairs{{"port", port}, {"anon_root", root}};
  for (const auto &[key, field] : kConfInts) {
    pairs.emplace_back(key, std::to_string(conf.*field));
  }
  // The ports are copied into the system settings only after ftp.conf is written, so a failure
  // here leaves ftp.conf already changed.
  if (!WriteValues(pairs) || KLIBCINFOSetKeyValue("ftpport", port.c_str()) < 0 ||
      KLIBCINFOSetKeyValue("ftplowport", std::to_string(conf.lowPort).c_str()) < 0 ||
      KLIBCINFOSetKeyValue("ftphighport", std::to_string(conf.highPort).c_str()) < 0) {
    return -1;
  }
  return 0;
}

int KORRSFTPConfigGet(int what, KORR_SFTP_CONF *pConf) {
  if (korr::platform::StandInCall("KORRSFTPConfigGet", {std::to_string(what)})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // Only what == 1 is accepted.
  if (pConf == nullptr || what != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  memset(pConf, 0, sizeof *pConf);
  // SFTP defaults to disabled on port 22 when the keys are missing; szListen stays null if this
  // read fails.
  if (!ReadInt("sftp_enabled", 0, &pConf->enabled) || !ReadInt("sftp_port", 22, &pConf->port)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // szListen is a heap copy that the caller must release through KORRSFTPConfigFree.
  pConf->szListen = strdup("0.0.0.0");
  if (pConf->szListen == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  return 0;
}

int KORRSFTPConfigSet(int enabled, int port) {
  if (korr::platform::StandInCall("KORRSFTPConfigSet",
                                  {std::to_string(enabled), std::to_string(port)})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // Only the port is checked; any non-zero enabled value is stored as "1".
  if (!PortValid(port)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (!WriteValues(
          {{"sftp_enabled", enabled != 0 ? "1" : "0"}, {"sftp_port", std::to_string(port)}}) ||
      KLIBCINFOSetKeyValue("sftpPort", std::to_string(port).c_str()) < 0) {
    return -1;
  }
  return 0;
}

void KORRSFTPConfigFree(KORR_SFTP_CONF *pConf) {
  korr::platform::StandInCall("KORRSFTPConfigFree", {});
  if (pConf != nullptr) {
    // The pointer is cleared after freeing, so a second call frees null.
    free(pConf->szListen);
    pConf->szListen = nullptr;
  }
}

int KORRFTPTimeOutGet(void) {
  if (korr::platform::StandInCall("KORRFTPTimeOutGet", {})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  int32_t seconds = 0;
  // Defaults to 300 seconds; a stored value is returned as read, and -1 means an error.
  if (!ReadInt("timeout", 300, &seconds)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  return seconds;
}

int KORRFTPTimeOutSet(int seconds) {
  if (korr::platform::StandInCall("KORRFTPTimeOutSet", {std::to_string(seconds)})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // Zero and negative timeouts are rejected.
  if (seconds < 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return WriteValues({{"timeout", std::to_string(seconds)}}) ? 0 : -1;
}

// Each switch below reads or writes its own key in ftp.conf through SwitchGet or SwitchSet.
int KORRFTPFIPSEnabledGet(void) {
  return SwitchGet("KORRFTPFIPSEnabledGet", "fips");
}
int KORRFTPASCIIEnabledGet(void) {
  return SwitchGet("KORRFTPASCIIEnabledGet", "ascii");
}
int KORRFTPUmaskEnabledGet(void) {
  return SwitchGet("KORRFTPUmaskEnabledGet", "umask");
}
int KORRFTPUseUTF8Get(void) {
  return SwitchGet("KORRFTPUseUTF8Get", "utf8_forced");
}
int KORRFTPFIPSEnabledSet(int enabled) {
  return SwitchSet("KORRFTPFIPSEnabledSet", "fips", enabled);
}
int KORRFTPASCIIEnabledSet(int enabled) {
  return SwitchSet("KORRFTPASCIIEnabledSet", "ascii", enabled);
}
int KORRFTPUmaskEnabledSet(int enabled) {
  return SwitchSet("KORRFTPUmaskEnabledSet", "umask", enabled);
}
int KORRFTPUseUTF8Set(int enabled) {
  return SwitchSet("KORRFTPUseUTF8Set", "utf8_forced", enabled);
}

int KORRFTPChrootRuleEnum(KLIBSZLIST **ppList) {
  if (korr::platform::StandInCall("KORRFTPChrootRuleEnum", {})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (ppList == nullptr || *ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::ifstream in(KORR_FTP_CHROOT_RULES);
  if (!in) {
    // A missing rules file lists nothing and returns 0; other open failures set the error and
    // return -1 through the comma expression.
    return errno == ENOENT ? 0 : (KLIBC_ERR(KLIBC_ERR_READ_FAILED), -1);
  }
  // Empty lines are skipped; on success the result is 0, not the number of rules pushed.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && KLIBCSzListPush(ppList, line.c_str()) < 0) {
      return -1;
    }
  }
  return 0;
}

int KORRFTPChrootRuleParse(const char *szRule, int *pIsUser, unsigned long *pId, char *szPath,
                           int cbPath) {
  if (korr::platform::StandInCall("KORRFTPChrootRuleParse",
                                  {szRule != nullptr ? szRule : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string path;
  int isUser = 0;
  unsigned long id = 0;
  if (szRule == nullptr || pIsUser == nullptr || pId == nullptr || szPath == nullptr ||
      !ParseRule(szRule, &isUser, &id, &path) || path.size() >= static_cast<size_t>(cbPath)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *pIsUser = isUser;
  *pId = id;
  snprintf(szPath, static_cast<size_t>(cbPath), "%s", path.c_str());
  return 0;
}

int KORRFTPChrootRuleSave(const KLIBSZLIST *pList) {
  std::vector<std::string> rules;
  std::string joined;
  // The tab-joined text for the log is built before the null check and keeps empty entries, which
  // are left out of the rules.
  for (int i = 0; pList != nullptr && i < pList->count; ++i) {
    const char *rule = KLIBCSzListGet(pList, i);
    joined += (i > 0 ? "\t" : "") + std::string(rule);
    if (rule[0] != '\0') {
      rules.emplace_back(rule);
    }
  }
  if (korr::platform::StandInCall("KORRFTPChrootRuleSave",
                                  {pList != nullptr ? joined : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (pList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Every non-empty rule is checked before anything is written, so one bad rule leaves the file
  // unchanged.
  for (const std::string &rule : rules) {
    int isUser = 0;
    unsigned long id = 0;
    std::string path;
    if (!ParseRule(rule.c_str(), &isUser, &id, &path)) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
  }
  // A list with no non-empty rules replaces the file with an empty one.
  return WriteRules(rules) ? 0 : -1;
}

int KORRUISetFTPChrootList(const char *szNames) {
  if (korr::platform::StandInCall("KORRUISetFTPChrootList",
                                  {szNames != nullptr ? szNames : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // The names must pass QuotedTextValid before they are stored as a quoted value.
  if (szNames == nullptr || !QuotedTextValid(szNames)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return WriteValues({{"chroot_users", szNames}}) ? 0 : -1;
}

}  // extern "C"
