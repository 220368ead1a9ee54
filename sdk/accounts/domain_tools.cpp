// Domain discovery and login for the join: realm and workgroup discovery
// through the SMB suite's tools, the KDC lookup, krb5.conf and kinit, the
// DNS conflict test, the host name, and the join's state file.
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "core/file_rewrite.h"
#include "domain_internal.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/dns.h"
#include "korr/domain.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/network.h"
#include "korr/strutil.h"
#include "korr/szhash.h"
#include "korr/szlist.h"

namespace korr::accounts {

// Reads the whole file as raw bytes into *text; false when it cannot be opened or the stream ends
// in a hard error. On an open failure *text is left as it was.
bool ReadWholeFile(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::stringstream bytes;
  bytes << in.rdbuf();
  *text = bytes.str();
  return !in.bad();
}

// An existing file is replaced through FileRewrite, which needs Begin, then Write, then Commit,
// stopping at the first failure. Only a file that does not exist yet (ENOENT) is created with
// `mode`; any other open failure is reported as KLIBC_ERR_OPEN_FAILED.
bool WriteWholeFile(const std::string &path, std::string_view text, mode_t mode) {
  korr::core::FilePtr source = korr::core::OpenForReading(path.c_str());
  if (!source) {
    if (errno != ENOENT) {
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return false;
    }
    return korr::core::CreateNewFile(path.c_str(), text, mode, false, true);
  }
  korr::core::FileRewrite rewrite(path);
  return rewrite.Begin(std::move(source)) && rewrite.Write(text) && rewrite.Commit();
}

}  // namespace korr::accounts

namespace {

using korr::accounts::CopyOut;
using korr::accounts::DcHost;
using korr::accounts::kNetTool;
using korr::accounts::kPrivateDir;
using korr::accounts::ReadWholeFile;
using korr::accounts::RunTool;
using korr::accounts::Sink;
using korr::accounts::SplitList;
using korr::accounts::ToolRun;
using korr::accounts::WriteWholeFile;
using korr::io::AtBoundary;

// State shared between calls: each AdsInfo run overwrites adsinfo. Workgroup writes the workgroup
// file and ReadAdsWorkgroup reads it back. KORRWinISearchLDAP fills kdc_ip and GetKdcIp reads it.
const std::string kAdsInfo = std::string(kPrivateDir) + "/adsinfo";
const std::string kWorkgroupFile = std::string(kPrivateDir) + "/workgroup";
const std::string kKdcIpFile = std::string(kPrivateDir) + "/kdc_ip";
constexpr const char *kKrb5Conf = "/etc/krb5.conf";
// Caps what GetKdcIp joins, so its result also fits the request's szDCAddrs field.
constexpr size_t kDcAddrSize = sizeof(KORR_WIN_JOIN::szDCAddrs);

// Runs a tool with its standard output into file (truncated): its status.
int RunInto(std::vector<std::string> argv, const std::string &file) {
  ToolRun run;
  run.argv = std::move(argv);
  run.out = Sink::kFile;
  run.file = file;
  return RunTool(run);
}

// Each byte goes through unsigned char so that bytes of 0x80 and above reach tolower as valid
// values.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// The value of a "Key: value" line of a tool's output file (key without
// regard to case); false when the file or the key is missing.
bool OutputKey(const std::string &path, std::string_view key, std::string *value) {
  std::string text;
  if (!ReadWholeFile(path, &text))
    return false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    // Key and wanted key are both trimmed and lowered, and the first matching line wins. The value
    // is split at the first colon only, so "Realm: A:B" gives "A:B"; a line with a key but nothing
    // after the colon gives an empty value and true.
    if (Lower(Trim(std::string_view(line).substr(0, colon))) != Lower(key))
      continue;
    *value = std::string(Trim(std::string_view(line).substr(colon + 1)));
    return true;
  }
  return false;
}

// The function=message pair is always recorded under its own key. winstate_func and winstate_error
// change only when the stored error is "start" or "success", when the lookup returns 1 or less, or
// when a new run starts. For example, after "Error System." a later "success" leaves
// winstate_error unchanged until the next KORRWinJoin1 "start".
int StateSet(const char *function, const char *message) {
  if (function == nullptr || message == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KLIBCFileSetKeyValue(KORR_WIN_STATE_FILE, function, message, nullptr) < 0)
    return -1;
  char current[1024] = {};
  int found =
      KLIBCFileGetKeyValue(KORR_WIN_STATE_FILE, "winstate_error", current, sizeof(current), 0);
  // The first error since the last start or success is kept; "start" of
  // the join opens a new run, so an error of an earlier run never outlives it.
  bool new_run = strcmp(function, "KORRWinJoin1") == 0 && strcmp(message, "start") == 0;
  if (!new_run && found > 1 && strcmp(current, "start") != 0 && strcmp(current, "success") != 0)
    return 0;
  if (KLIBCFileSetKeyValue(KORR_WIN_STATE_FILE, "winstate_func", function, nullptr) < 0 ||
      KLIBCFileSetKeyValue(KORR_WIN_STATE_FILE, "winstate_error", message, nullptr) < 0)
    return -1;
  return 0;
}

// Tries "net ads info <option> <host>" into adsinfo: true on success.
bool AdsInfo(const char *option, const std::string &host) {
  return RunInto({kNetTool, "ads", "info", option, host}, kAdsInfo) == 0;
}

// Probes in a fixed order and stops at the first success. First each host of szDCList is tried
// with -w, -S, then -I. Next comes the NetBIOS name with -w and -S, and last each host of
// szDCAddrs. Every attempt truncates adsinfo, so the realm is read from the successful run's
// output.
int GetRealm(KORR_WIN_JOIN *request) {
  if (request == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  auto hosts_of = [](const char *list) {
    std::vector<std::string> hosts;
    for (const std::string &entry : SplitList(list)) {
      std::string host = DcHost(entry);
      if (!host.empty())
        hosts.push_back(host);
    }
    return hosts;
  };
  bool found = false;
  for (const std::string &host : hosts_of(request->szDCList)) {
    // || short-circuits, so the later options run only after the earlier ones fail for that host.
    if ((found = AdsInfo("-w", host) || AdsInfo("-S", host) || AdsInfo("-I", host)))
      break;
  }
  if (!found && request->szNetbiosName[0] != '\0')
    found = AdsInfo("-w", request->szNetbiosName) || AdsInfo("-S", request->szNetbiosName);
  if (!found) {
    for (const std::string &host : hosts_of(request->szDCAddrs)) {
      if ((found = AdsInfo("-w", host) || AdsInfo("-S", host) || AdsInfo("-I", host)))
        break;
    }
  }
  if (!found) {
    syslog(LOG_ERR, "%s(%d) can't get ads realm", __func__, __LINE__);
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  std::string realm;
  if (access(kAdsInfo.c_str(), R_OK) != 0) {
    syslog(LOG_ERR, "%s(%d) can't open file adsinfo, error is [%d]", __func__, __LINE__, errno);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (!OutputKey(kAdsInfo, "Realm", &realm) || realm.empty()) {
    syslog(LOG_ERR, "%s:%d get empty realm", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  // The size test keeps room for the terminator in szRealm.
  if (!korr::accounts::IsPlainText(realm) || realm.size() >= sizeof(request->szRealm)) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  // A realm that differs only in case keeps the caller's spelling; the log line then shows that
  // spelling.
  if (strcasecmp(realm.c_str(), request->szRealm) != 0)
    CopyOut(realm, request->szRealm, sizeof(request->szRealm));
  syslog(LOG_INFO, "write realm = %s", request->szRealm);
  return 0;
}

// Uses only the -S form, and its run overwrites adsinfo just as GetRealm's runs do.
int WorkgroupFromAdsInfo(const char *host, char *out, int size) {
  if (host == nullptr || out == nullptr || size <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string workgroup;
  if (!AdsInfo("-S", host) || !OutputKey(kAdsInfo, "workgroup", &workgroup) || workgroup.empty())
    return -1;
  CopyOut(workgroup, out, size);
  return 0;
}

// The error state is recorded only for a negative status from RunTool. Any other status still has
// its captured output parsed.
int WorkgroupFromNmblookup(const char *host, char *out, int size) {
  if (host == nullptr || out == nullptr || size <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  ToolRun run;
  run.argv = {korr::accounts::kNmblookupTool, "-A", host};
  run.out = Sink::kCapture;
  if (RunTool(run) < 0) {
    KORRWinState1Set("GetWorkgroupFromNmblookup", "Error System.");
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // Only lines with the group marker are used; the name runs from the line's second character up
    // to the first blank or tab.
    if (line.find("#1c$ - #GROUP$") == std::string::npos || line.size() < 2)
      continue;
    std::string_view rest = std::string_view(line).substr(1);
    std::string_view name = rest.substr(0, rest.find_first_of(" \t"));
    // An empty name or the INet~Services entry is skipped so that a later marked line can supply
    // the group name.
    if (name.empty() || name == "INet~Services")
      continue;
    CopyOut(name, out, size);
    return 0;
  }
  return -1;
}

// Each target host is tried first through ads info, then through nmblookup. The first host that
// yields a name decides the result. A name that is not plain text, or a failed write, ends the
// call with -1 and tries no further hosts; `out` still holds the name then.
int Workgroup(char *out, int size, const char *targets) {
  if (out == nullptr || size <= 0 || targets == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  for (const std::string &entry : SplitList(targets)) {
    std::string host = DcHost(entry);
    if (host.empty())
      continue;
    if (KORRWinWorkgroupFromAdsInfo(host.c_str(), out, size) != 0 &&
        GetWorkgroupFromNmblookup(host.c_str(), out, size) != 0) {
      syslog(LOG_ERR, "didn't find workgroup name!! check target=%s", host.c_str());
      continue;
    }
    syslog(LOG_INFO, "get domain workgroup:%s", out);
    if (!korr::accounts::IsPlainText(out) ||
        !WriteWholeFile(kWorkgroupFile, "Workgroup: " + std::string(out) + "\n", 0644)) {
      syslog(LOG_ERR, "%s(%d) failed to write %s", __func__, __LINE__, kWorkgroupFile.c_str());
      KORRWinState1Set("WINIWorkgroup", "Error System.");
      return -1;
    }
    return 0;
  }
  KORRWinState1Set("WINIWorkgroup", "Can't get domain workgroup.");
  KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
  return -1;
}

int ReadAdsWorkgroup(char *out, int size) {
  if (out == nullptr || size <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string text;
  if (!ReadWholeFile(kWorkgroupFile, &text)) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Only the first line of the file is searched, and text before "Workgroup:" on it is ignored.
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  size_t at = line.find("Workgroup:");
  if (at == std::string_view::npos) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  // The whole rest of the line: a workgroup name may hold blanks, and the
  // discovery writes it as it came.
  std::string_view name = Trim(line.substr(at + strlen("Workgroup:")));
  if (name.empty()) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  CopyOut(name, out, size);
  return 0;
}

// Returns 1 on success, not 0, and -1 on failure. DNS KDC lookup is turned off only on a retry
// that lists the DCs. For example, with_dc_list=1 and first_try=1 gives dns_lookup_kdc = true plus
// one kdc line per host. The retry with first_try=0 writes the same kdc lines with dns_lookup_kdc
// = false.
int CreateKrb5Conf(const KORR_WIN_JOIN *request, int with_dc_list, int first_try) {
  if (request == nullptr || request->szRealm[0] == '\0') {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  bool use_list = with_dc_list != 0 && request->szDCList[0] != '\0';
  std::string text = "[libdefaults]\n";
  text += "\tdefault_realm = " + std::string(request->szRealm) + "\n";
  text += "\tdns_lookup_realm = true\n";
  text +=
      std::string("\tdns_lookup_kdc = ") + (use_list && first_try == 0 ? "false" : "true") + "\n\n";
  text += "[realms]\n";
  text += "\t" + std::string(request->szRealm) + " = {\n";
  if (use_list) {
    for (const std::string &entry : SplitList(request->szDCList)) {
      std::string host = DcHost(entry);
      if (!host.empty())
        text += "\t\tkdc = " + host + "\n";
    }
  }
  text += "\t}\n";
  return WriteWholeFile(kKrb5Conf, text, 0644) ? 1 : -1;
}

// One kinit: 0 success, 1 refused (first line in *line), -1 not started.
int Kinit(const KORR_WIN_JOIN *request, std::string *line) {
  ToolRun run;
  run.argv = {korr::accounts::kKinitTool,
              std::string(request->szUser) + "@" + std::string(request->szRealm)};
  // The password reaches kinit only through its standard input.
  run.input = std::string(request->szPassword) + "\n";
  run.out = Sink::kNull;
  run.err = Sink::kCapture;
  int status = RunTool(run);
  *line = run.output.substr(0, run.output.find('\n'));
  // A negative status with no output is treated as kinit not having started.
  if (status < 0 && run.output.empty())
    return -1;
  // Success needs both: no complaint and exit status 0.
  if (status == 0 && run.output.empty())
    return 0;
  if (line->empty())
    *line = "kinit exit status " + std::to_string(status);
  return 1;
}

// The loop runs at most twice. The second pass happens only when a DC list is in use and the first
// kinit was refused, and it rewrites krb5.conf with DNS KDC lookup off. Each pass rewrites
// krb5.conf and runs the time sync before kinit; the sync's status is not checked.
int DoKrb5Login(KORR_WIN_JOIN *request, int with_dc_list) {
  if (request == nullptr || request->szUser == nullptr || request->szPassword == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  for (int first_try = 1;; first_try = 0) {
    if (KORRWinCreateKrb5Conf(request, with_dc_list, first_try) != 1) {
      syslog(LOG_ERR, "%s:%d can't create krb5 conf", KLIBC_SOURCE_FILE, __LINE__);
      KORRWinState1Set("WINIDoKrb5Login", "Error System.");
      return -1;
    }
    ToolRun sync;
    sync.argv = {korr::accounts::kSyncDcTimeTool, request->szRealm};
    RunTool(sync);
    std::string line;
    int result = Kinit(request, &line);
    if (result < 0) {
      syslog(LOG_ERR, "%s:%d %s fail", KLIBC_SOURCE_FILE, __LINE__, korr::accounts::kKinitTool);
      KORRWinState1Set("WINIDoKrb5Login", "Error System.");
      return -1;
    }
    if (result == 0) {
      syslog(LOG_INFO, "%s:%d kinit success", KLIBC_SOURCE_FILE, __LINE__);
      return 0;
    }
    // Without a DC list the first refusal is final.
    if (first_try == 1 && with_dc_list != 0)
      continue;
    syslog(LOG_ERR, "%s:%d kinit failed %s", KLIBC_SOURCE_FILE, __LINE__, line.c_str());
    KORRWinState1Set("WINIDoKrb5Login", line.c_str());
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
}

// The NetBIOS name from the global section of the SMB configuration wins over the system host
// name. Up to 64 bytes are copied, so `host` must hold 64 bytes.
int GetHostName(char *host) {
  if (host == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char name[128] = {};
  if (KLIBCFileGetSectionValue(korr::accounts::kSmbConf, "global", "netbios name", name,
                               sizeof(name)) == 0 &&
      name[0] != '\0') {
    CopyOut(name, host, 64);
    return 0;
  }
  // KORRLnxGetHostname reports success as 1; it is mapped to 0 here.
  return KORRLnxGetHostname(host) == 1 ? 0 : -1;
}

// Returns 0 when host.realm does not resolve or resolves to an address on a local interface, 1
// when it resolves only to foreign addresses, and -1 on error. For example, host "nas1" and realm
// "R.LAN" are looked up as "nas1.R.LAN".
int DnsHostConflict(const char *realm) {
  if (realm == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char host[64] = {};
  if (KORRWinGetHostName(host) != 0) {
    syslog(LOG_ERR, "%s:%d can't get HostName", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  std::string fqdn = std::string(host) + "." + realm;
  KORR_NET_ADDR addresses[20];
  int resolved_count = KORRNetResolveHost(fqdn.c_str(), addresses, 20, 0);
  if (resolved_count <= 0)
    return 0;
  std::vector<std::string> resolved;
  for (int i = 0; i < resolved_count && i < 20; ++i)
    resolved.emplace_back(addresses[i].szAddr);
  KLIB_NET_INTERFACE interfaces[32];
  int count = KLIBNetGetInterfaceInfo(interfaces, 32, KLIB_NET_TYPE_NO_SLAVE);
  if (count <= 0) {
    syslog(LOG_ERR, "%s:%d No net interface found.\n", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // An interface whose address cannot be read aborts the whole test with -1, even if a later
  // interface would match.
  for (int i = 0; i < count && i < 32; ++i) {
    char ip[64] = {};
    if (KORRILnxGetIP(interfaces[i].szIfName, ip, sizeof(ip)) < 0) {
      syslog(LOG_ERR, "%s:%d %s(%d) KORRILnxGetIP failed.(%X)", KLIBC_SOURCE_FILE, __LINE__,
             interfaces[i].szIfName, i, KLIBCErrGet());
      return -1;
    }
    for (const std::string &address : resolved) {
      if (address == ip)
        return 0;
    }
  }
  return 1;
}

// Returns 1 on success and -1 when the file cannot be read or has no non-blank line; `out` is
// emptied first in every case that reaches the read.
int GetKdcIp(char *out, int size) {
  if (out == nullptr || size <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  out[0] = '\0';
  std::string text;
  if (!ReadWholeFile(kKdcIpFile, &text)) {
    syslog(LOG_ERR, "%s(%d) open %s failed", __func__, __LINE__, kKdcIpFile.c_str());
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Whole addresses only: one that would not fit the field is left out
  // rather than cut.
  size_t limit = std::min(static_cast<size_t>(size), kDcAddrSize) - 1;
  std::string joined;
  bool read_any = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string_view address = Trim(line);
    if (address.empty())
      continue;
    read_any = true;
    size_t needed = joined.size() + (joined.empty() ? 0 : 1) + address.size();
    if (needed > limit)
      break;
    if (!joined.empty())
      joined += ',';
    joined += address;
  }
  CopyOut(joined, out, size);
  if (!read_any) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  return 1;
}

// Returns the number of keys removed, those starting with ';' or '#'. Removal walks the enumerated
// key list rather than the hash itself.
int TrimMarks(KLIBSZHASH *hash) {
  if (hash == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KLIBSZLIST *raw = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (raw == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  korr::accounts::ListPtr keys(raw);
  if (korr::accounts::Refill(keys,
                             [&](KLIBSZLIST **list) { return KLIBCSzHashEnumKey(hash, list); }) < 0)
    return -1;
  int removed = 0;
  for (int i = 0; i < keys->count; ++i) {
    const char *key = KLIBCSzListGet(keys.get(), i);
    if (key[0] == ';' || key[0] == '#') {
      KLIBCSzHashRemoveKey(hash, key);
      ++removed;
    }
  }
  return removed;
}

}  // namespace

extern "C" {

int KORRWinState1Set(const char *szFunc, const char *szMessage) {
  return AtBoundary(-1, [&] { return StateSet(szFunc, szMessage); });
}

int WINIGetRealm(KORR_WIN_JOIN *pReq) {
  return AtBoundary(-1, [&] { return GetRealm(pReq); });
}

int WINIWorkgroup(char *szOut, int cbOut, const char *szTargets) {
  return AtBoundary(-1, [&] { return Workgroup(szOut, cbOut, szTargets); });
}

int GetWorkgroupFromNmblookup(const char *szHost, char *szOut, int cbOut) {
  return AtBoundary(-1, [&] { return WorkgroupFromNmblookup(szHost, szOut, cbOut); });
}

int KORRWinWorkgroupFromAdsInfo(const char *szHost, char *szOut, int cbOut) {
  return AtBoundary(-1, [&] { return WorkgroupFromAdsInfo(szHost, szOut, cbOut); });
}

int WINIReadADSWorkgroup(char *szOut, int cbOut) {
  return AtBoundary(-1, [&] { return ReadAdsWorkgroup(szOut, cbOut); });
}

int WINIDoKrb5Login(KORR_WIN_JOIN *pReq, int blWithDCList) {
  return AtBoundary(-1, [&] { return DoKrb5Login(pReq, blWithDCList); });
}

int KORRWinCreateKrb5Conf(KORR_WIN_JOIN *pReq, int blWithDCList, int blFirstTry) {
  return AtBoundary(-1, [&] { return CreateKrb5Conf(pReq, blWithDCList, blFirstTry); });
}

int CheckDNSHostConflict(const char *szRealm) {
  return AtBoundary(-1, [&] { return DnsHostConflict(szRealm); });
}

// Returns 1 only when the host name equals the DC's NetBIOS name, ignoring case. A missing name or
// a failed host lookup gives 0, the same as no clash.
int KORRWinDCNameIsHostName(const char *szNetbiosName) {
  return AtBoundary(0, [&] {
    char host[64] = {};
    if (szNetbiosName == nullptr || KORRWinGetHostName(host) != 0)
      return 0;
    if (strcasecmp(host, szNetbiosName) != 0)
      return 0;
    syslog(LOG_ERR, "%s:%d BV HostName [%s] is the same as DC netbios name [%s]", KLIBC_SOURCE_FILE,
           __LINE__, host, szNetbiosName);
    return 1;
  });
}

int KORRWinGetHostName(char *szHost) {
  return AtBoundary(-1, [&] { return GetHostName(szHost); });
}

// A successful lookup leaves its output in kdc_ip for KORRWinIGetKDCIP. The result is 1 or 0,
// never negative.
int KORRWinISearchLDAP(const char *szRealm) {
  return AtBoundary(0, [&] {
    if (szRealm == nullptr)
      return 0;
    if (RunInto({kNetTool, "lookup", "ldap", szRealm}, kKdcIpFile) == 0) {
      syslog(LOG_INFO, "%s(%d) net lookup ldap success.", __func__, __LINE__);
      return 1;
    }
    syslog(LOG_ERR, "%s:%d lookup ldap fail,name=%s", KLIBC_SOURCE_FILE, __LINE__, szRealm);
    return 0;
  });
}

int KORRWinIGetKDCIP(char *szOut, int cbOut) {
  return AtBoundary(-1, [&] { return GetKdcIp(szOut, cbOut); });
}

int KORRWinSetWbinfoAuthUser(const char *szDomain, const char *szUser, const char *szPassword) {
  (void)szDomain;
  // These checks run before AtBoundary, so a null user or password gives -1 without starting net.
  if (szUser == nullptr || szPassword == nullptr) {
    syslog(LOG_ERR, "set auth user parameter fail");
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    // net takes the password from PASSWD in its own environment: it is in
    // no argument vector (every local user can read those) and no log. A
    // '%' in the user name would make net split a password off it.
    if (std::strchr(szUser, '%') != nullptr) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    ToolRun run;
    run.argv = {kNetTool, "setauthuser", "-U", szUser};
    run.env = {std::string("PASSWD=") + szPassword};
    // Only exit status 0 from net counts as success.
    return RunTool(run) == 0 ? 0 : -1;
  });
}

int KORRWinTrimMarkElements(KLIBSZHASH *pHash) {
  return AtBoundary(-1, [&] { return TrimMarks(pHash); });
}

}  // extern "C"
