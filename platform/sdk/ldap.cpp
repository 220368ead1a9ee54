// Stand-ins for the LDAP client calls of the platform's SDK over nslcd.conf,
// its profile files, the bind password file and the client's state file.
#include "platform/ldap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/szlist.h"
#include "platform/call_log.h"

namespace {

// This is the format KLIBCFileSetKeys uses to write each state entry as key="value" on its own
// line.
constexpr char kStateFormat[] = "%s=\"%s\"\n";

// True when the text fits on one line of a file: no byte below 0x20 nor
// 0x7F.
bool OneLine(std::string_view text) {
  // Tab, CR and LF are all below 0x20, so any of them makes the text fail.
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

bool OneWord(std::string_view text) {
  // Tabs are already excluded by OneLine, so only the space needs its own check.
  return !text.empty() && OneLine(text) && text.find(' ') == std::string_view::npos;
}

bool MakeFolders(std::initializer_list<const char *> dirs) {
  for (const char *dir : dirs) {
    // Folders are made in the order given, parent first. An already existing name is not an error.
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
      KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
      return false;
    }
  }
  return true;
}

// The lines of a file; a missing file has none. False when it cannot be
// read.
bool ReadLines(const char *path, std::vector<std::string> *lines) {
  lines->clear();
  std::ifstream in(path);
  if (!in) {
    // Only a path that does not exist counts as an empty file. Any other open failure is reported.
    if (access(path, F_OK) != 0 && errno == ENOENT) {
      return true;
    }
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    lines->push_back(line);
  }
  return true;
}

// Replaces the file by the text through a synced copy beside it.
bool ReplaceFile(const char *path, const std::string &text, mode_t mode) {
  std::string temporary = std::string(path) + ".XXXXXX";
  // A negative descriptor means no temporary file was made.
  int fd = korr::io::MakeTemporaryCopy(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  // A short write counts as failure. The mode is set and the data synced before the rename, so the
  // new file never appears at `path` with other permissions or unwritten content.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // close always runs, even after an earlier failure, and a failed close fails the whole call.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path) != 0) {
    unlink(temporary.c_str());
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  return true;
}

bool WriteLines(const char *path, const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) {
    text += line + "\n";
  }
  // Every line, including the last, ends with a newline.
  return MakeFolders({"/usr/korr", "/usr/korr/etc"}) && ReplaceFile(path, text, 0644);
}

// The first word of a line and the rest, trimmed.
std::string_view FirstWord(std::string_view line, std::string_view *rest) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    *rest = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find_first_of(" \t");
  std::string_view word = line.substr(0, end);
  std::string_view value = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  size_t from = value.find_first_not_of(" \t");
  value = from == std::string_view::npos ? std::string_view{} : value.substr(from);
  size_t to = value.find_last_not_of(" \t\r");
  *rest = to == std::string_view::npos ? std::string_view{} : value.substr(0, to + 1);
  return word;
}

// Sets the keys of nslcd.conf: the first line of each replaced, later ones
// dropped, missing ones appended.
bool ConfSet(const std::vector<std::pair<std::string, std::string>> &pairs) {
  for (const auto &[key, value] : pairs) {
    // Keys that start with '#' or are "filter"/"map" are refused; those lines are handled by
    // KORRLDAPNslcdProfileSet. Values must have no control bytes.
    if (!OneWord(key) || key[0] == '#' || key == "filter" || key == "map" || !OneLine(value)) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return false;
    }
  }
  std::vector<std::string> lines;
  // A missing nslcd.conf starts from no lines.
  if (!ReadLines(KORR_LDAP_NSLCD_CONF, &lines)) {
    return false;
  }
  std::vector<std::string> out;
  std::vector<bool> written(pairs.size(), false);
  for (const std::string &line : lines) {
    std::string_view rest;
    std::string_view word = FirstWord(line, &rest);
    size_t i = 0;
    // Comment lines never match, because no key may start with '#'.
    while (i < pairs.size() && pairs[i].first != word) {
      ++i;
    }
    // The first line for a key is replaced in place by "key value", and later lines for it are
    // dropped. For example, "base a" and "base b" set to c give a single "base c" where "base a"
    // stood.
    if (i == pairs.size()) {
      out.push_back(line);
    } else if (!written[i]) {
      out.push_back(pairs[i].first + " " + pairs[i].second);
      written[i] = true;
    }
  }
  // Keys not yet in the file are appended in the order given.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!written[i]) {
      out.push_back(pairs[i].first + " " + pairs[i].second);
    }
  }
  return WriteLines(KORR_LDAP_NSLCD_CONF, out);
}

// The "<kind> <key> <value>" lines of a hash's entries, sorted by key; false
// for an entry that would not read back as itself.
bool ProfileLines(const char *kind, KLIBSZHASH *hash, int keyWords,
                  std::vector<std::string> *lines) {
  // A null hash adds no lines.
  if (hash == nullptr) {
    return true;
  }
  KLIBSZLIST *keys = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (keys == nullptr || KLIBCSzHashEnumKey(hash, &keys) < 0) {
    KLIBCSzListFree(keys);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  // Keys are sorted so that the written order does not depend on the hash.
  KLIBCSzListSortItems(keys, 0);
  bool ok = true;
  // The loop stops at the first bad entry. Lines already added stay in `lines`, but the caller
  // then fails.
  for (int i = 0; ok && i < keys->count; ++i) {
    std::string key = KLIBCSzListGet(keys, i);
    const char *value = KLIBCSzHashGetValue(hash, key.c_str());
    std::istringstream words(key);
    std::string word;
    int count = 0;
    while (words >> word) {
      ++count;
    }
    // Filter keys need 1 word and map keys 2, separated by single spaces with none at either end.
    // This way, KORRLDAPNslcdProfileGet splits each line back into the same key.
    ok = value != nullptr && OneLine(key) && OneLine(value) && count == keyWords &&
         key.find("  ") == std::string::npos && key.front() != ' ' && key.back() != ' ';
    if (ok) {
      lines->push_back(std::string(kind) + " " + key + " " + value);
    }
  }
  KLIBCSzListFree(keys);
  if (!ok) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  }
  return ok;
}

bool StateGet(const char *key, std::string *value) {
  value->clear();
  // A missing state file gives an empty value and success, while any other access error fails.
  if (access(KORR_LDAP_CLIENT_STATE, F_OK) != 0) {
    return errno == ENOENT;
  }
  char buffer[32] = "";
  // Only a negative result counts as failure.
  int found = KLIBCFileGetKeyValue(KORR_LDAP_CLIENT_STATE, key, buffer, sizeof buffer, 0);
  if (found < 0) {
    return false;
  }
  *value = buffer;
  return true;
}

bool StateSet(const std::vector<std::pair<const char *, const char *>> &pairs) {
  if (!MakeFolders({"/usr/korr", "/usr/korr/etc"})) {
    return false;
  }
  KLIBSZHASH *values = KLIBCSzHashAlloc(16);
  bool ok = values != nullptr;
  for (const auto &[key, value] : pairs) {
    ok = ok && KLIBCSzHashSetValue(&values, key, value) >= 0;
  }
  // All pairs go through one hash and a single KLIBCFileSetKeys call. A failed insert skips the
  // write, and the hash is freed either way.
  ok = ok && KLIBCFileSetKeys(KORR_LDAP_CLIENT_STATE, values, nullptr, kStateFormat) >= 0;
  KLIBCSzHashFree(values);
  return ok;
}

int SMBSupportSet(const char *function, const char *mode) {
  if (korr::platform::StandInCall(function, {})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // The mode is stored under smb_support, where KORRLDAPIsSMBSupportEnable reads it.
  return StateSet({{"smb_support", mode}}) ? 0 : -1;
}

int SSLType(const char *szEncrypt) {
  // The index is the type: "no"=0, "ssl"=1, "tls"=2. The match is case-sensitive, and null or any
  // other text gives -1.
  static const char *const kTypes[] = {"no", "ssl", "tls"};
  for (int type = 0; szEncrypt != nullptr && type < 3; ++type) {
    if (strcmp(szEncrypt, kTypes[type]) == 0) {
      return type;
    }
  }
  return -1;
}

}  // namespace

extern "C" {

int KORRLDAPNslcdProfileGet(const char *szProfile, KLIBSZHASH **ppFilter, KLIBSZHASH **ppMap) {
  if (korr::platform::StandInCall("KORRLDAPNslcdProfileGet",
                                  {szProfile != nullptr ? szProfile : ""})) {
    KLIBCErrSetEx(KLIBC_ERR_READ_FAILED, __FILE__, __LINE__);
    return -1;
  }
  // Both hashes must already be allocated, because entries are added to them.
  if (szProfile == nullptr || ppFilter == nullptr || *ppFilter == nullptr || ppMap == nullptr ||
      *ppMap == nullptr) {
    KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::ifstream in(szProfile);
  if (!in) {
    KLIBCErrSetEx(KLIBC_ERR_OPEN_FAILED, __FILE__, __LINE__);
    return -1;
  }
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, map, attribute;
    // "filter passwd (x)" gives key "passwd". "map passwd uid cn" gives key "passwd uid" and value
    // "cn". Other lines, or map lines with fewer words, are skipped.
    words >> kind >> map;
    bool isMap = kind == "map";
    if ((kind != "filter" && !isMap) || map.empty() || (isMap && !(words >> attribute))) {
      continue;
    }
    std::string value;
    // The value is the rest of the line after skipping whitespace, and it may be empty.
    std::getline(words >> std::ws, value);
    std::string key = isMap ? map + " " + attribute : map;
    // The first failed insert stops the read, and earlier entries stay in the hashes.
    if (KLIBCSzHashSetValue(isMap ? ppMap : ppFilter, key.c_str(), value.c_str()) < 0) {
      return -1;
    }
  }
  return 0;
}

int KORRLDAPIsBinded(int unused) {
  if (korr::platform::StandInCall("KORRLDAPIsBinded", {std::to_string(unused)})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  std::string bound;
  // Without a state file, the client counts as not bound, giving 0.
  if (!StateGet("bound", &bound)) {
    return -1;
  }
  return bound == "yes" ? 1 : 0;
}

int KORRLDAPIsSMBSupportEnable(void) {
  if (korr::platform::StandInCall("KORRLDAPIsSMBSupportEnable", {})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  std::string mode;
  if (!StateGet("smb_support", &mode)) {
    return -1;
  }
  // "off", a missing key or a missing file gives 0.
  return mode == "ldapsam" || mode == "pam" ? 1 : 0;
}

int KORRLDAPInfoGetFromConf(const char *szFile, const char *szKey, char *szBuf, int cbBuf) {
  if (korr::platform::StandInCall("KORRLDAPInfoGetFromConf", {szFile != nullptr ? szFile : "",
                                                              szKey != nullptr ? szKey : ""})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (szFile == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::ifstream in(szFile);
  if (!in) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  std::string value;
  // The first line whose first word equals the key wins. A missing key yields an empty string and
  // success.
  for (std::string line; std::getline(in, line);) {
    std::string_view rest;
    if (FirstWord(line, &rest) == szKey) {
      value = rest;
      break;
    }
  }
  // The terminator needs room: a 10-character value needs cbBuf of at least 11.
  if (value.size() >= static_cast<size_t>(cbBuf)) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  memcpy(szBuf, value.c_str(), value.size() + 1);
  return 0;
}

int KORRLDAPSecretGet(char *szBuf, int cbBuf) {
  if (korr::platform::StandInCall("KORRLDAPSecretGet", {})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (szBuf == nullptr || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::ifstream in(KORR_LDAP_SECRET_FILE);
  if (!in) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  std::string secret;
  // Only the first line is read, so an empty file gives an empty secret.
  std::getline(in, secret);
  bool fits = secret.size() < static_cast<size_t>(cbBuf);
  if (fits) {
    memcpy(szBuf, secret.c_str(), secret.size() + 1);
  }
  // The local copy is wiped whether or not it fit.
  explicit_bzero(secret.data(), secret.size());
  if (!fits) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  return 0;
}

int KORRLDAPSSLToType(const char *szEncrypt) {
  if (korr::platform::StandInCall("KORRLDAPSSLToType", {szEncrypt != nullptr ? szEncrypt : ""})) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int type = SSLType(szEncrypt);
  if (type < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  }
  return type;
}

int KORRLDAPClientCheckBindInfo(KORR_LDAP_BIND_INFO *pInfo) {
  if (korr::platform::StandInCall(
          "KORRLDAPClientCheckBindInfo",
          {pInfo != nullptr ? pInfo->szServerAddr : "", pInfo != nullptr ? pInfo->szBaseDN : "",
           pInfo != nullptr ? pInfo->szBindDN : ""})) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A bind DN is optional, but when given it needs a password. sslType must be 0 to 2, as SSLType
  // returns.
  bool complete = pInfo != nullptr && pInfo->szServerAddr[0] != '\0' &&
                  pInfo->szBaseDN[0] != '\0' && pInfo->sslType >= 0 && pInfo->sslType <= 2 &&
                  (pInfo->szBindDN[0] == '\0' || pInfo->szPasswd[0] != '\0');
  if (!complete) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return 0;
}

int KORRLDAPBrowserCheckServerType(KORR_LDAP_BIND_INFO *pInfo) {
  if (korr::platform::StandInCall("KORRLDAPBrowserCheckServerType",
                                  {pInfo != nullptr ? pInfo->szServerAddr : ""})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (pInfo == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::vector<std::string> lines;
  if (!ReadLines(KORR_LDAP_SERVER_TYPE_FILE, &lines)) {
    return -1;
  }
  // atoi reads the first line. A missing or empty file gives type 0, and so does text that is not
  // a number.
  pInfo->serverType = lines.empty() ? 0 : atoi(lines[0].c_str());
  return 0;
}

int KORRLDAPNslcdConfSetOne(const char *szKey, const char *szValue, int flags) {
  if (korr::platform::StandInCall("KORRLDAPNslcdConfSetOne",
                                  {szKey != nullptr ? szKey : "", szValue != nullptr ? szValue : "",
                                   std::to_string(flags)})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (szKey == nullptr || szValue == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return ConfSet({{szKey, szValue}}) ? 0 : -1;
}

int KORRLDAPNslcdProfileSet(const char *szFile, KLIBSZHASH *pFilter, KLIBSZHASH *pMap) {
  if (korr::platform::StandInCall("KORRLDAPNslcdProfileSet", {szFile != nullptr ? szFile : ""})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (szFile == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::vector<std::string> added;
  // Every entry is checked before the file is read, so a bad hash leaves the file untouched.
  if (!ProfileLines("filter", pFilter, 1, &added) || !ProfileLines("map", pMap, 2, &added)) {
    return -1;
  }
  std::vector<std::string> lines;
  if (!ReadLines(szFile, &lines)) {
    return -1;
  }
  std::vector<std::string> out;
  // All filter and map lines are dropped and other lines keep their order. The new lines follow at
  // the end, filters before maps, so a null hash clears that kind.
  for (const std::string &line : lines) {
    std::string_view rest;
    std::string_view word = FirstWord(line, &rest);
    if (word != "filter" && word != "map") {
      out.push_back(line);
    }
  }
  out.insert(out.end(), added.begin(), added.end());
  std::string text;
  for (const std::string &line : out) {
    text += line + "\n";
  }
  return ReplaceFile(szFile, text, 0644) ? 0 : -1;
}

int KORRLDAPBind(const char *szEncrypt, const char *szServerAddr, const char *szBaseDN,
                 const char *szBindDN, const char *szPasswd) {
  if (korr::platform::StandInCall(
          "KORRLDAPBind",
          {szEncrypt != nullptr ? szEncrypt : "", szServerAddr != nullptr ? szServerAddr : "",
           szBaseDN != nullptr ? szBaseDN : "", szBindDN != nullptr ? szBindDN : ""})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  int type = SSLType(szEncrypt);
  if (type < 0 || szServerAddr == nullptr || !OneWord(szServerAddr) || szBaseDN == nullptr ||
      szBaseDN[0] == '\0' || szBindDN == nullptr || szPasswd == nullptr || !OneLine(szPasswd)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string uri = std::string(type == 1 ? "ldaps://" : "ldap://") + szServerAddr;
  // The password is written with mode 0600 before the config changes.
  if (!MakeFolders({"/usr/korr", "/usr/korr/etc"}) ||
      !ReplaceFile(KORR_LDAP_SECRET_FILE, std::string(szPasswd) + "\n", 0600)) {
    return -1;
  }
  // If nslcd.conf or the state write fails, the secret file is removed again.
  if (!ConfSet({{"uri", uri}, {"base", szBaseDN}, {"binddn", szBindDN}, {"ssl", szEncrypt}}) ||
      !StateSet({{"bound", "yes"}})) {
    unlink(KORR_LDAP_SECRET_FILE);
    return -1;
  }
  return 0;
}

int KORRLDAPUnBind(void) {
  if (korr::platform::StandInCall("KORRLDAPUnBind", {})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // A secret file that is already gone is not an error.
  if (unlink(KORR_LDAP_SECRET_FILE) != 0 && errno != ENOENT) {
    KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
    return -1;
  }
  // Unbinding also sets smb_support to "off".
  return StateSet({{"bound", "no"}, {"smb_support", "off"}}) ? 0 : -1;
}

int KORRLDAPSetSMBSupportDisable(void) {
  return SMBSupportSet("KORRLDAPSetSMBSupportDisable", "off");
}

int KORRLDAPSetSMBSupportLdapsam(void) {
  return SMBSupportSet("KORRLDAPSetSMBSupportLdapsam", "ldapsam");
}

int KORRLDAPSetSMBSupportPAM(void) {
  return SMBSupportSet("KORRLDAPSetSMBSupportPAM", "pam");
}

}  // extern "C"
