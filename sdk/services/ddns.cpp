// Dynamic DNS settings: a provider's settings with the daemon's live status,
// the list of providers, deleting a provider, and the daemon's actions.
#include "korr/ddns.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/file_rewrite.h"
#include "korr/conffile.h"
#include "korr/encoding.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/sysinfo.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "net_internal.h"

namespace {

// Key=value files keyed by name: detected addresses under "IPv4" and "IPv6", and each provider's
// last status and last update time under the provider's section name. Deleting a provider removes
// its keys from the last two.
constexpr char kInfoFile[] = "/tmp/ddns.info";
constexpr char kStatusFile[] = "/tmp/ddns.status";
constexpr char kLastUpdatedFile[] = "/tmp/ddns.lastupdated";
constexpr char kScript[] = "/usr/korr/etc/rc.d/S09DDNS.sh";
constexpr char kDaemon[] = "/usr/korr/sbin/ddnsd";
constexpr char kDaemonPidFile[] = "/var/run/ddnsd.pid";
constexpr char kHeartbeatPidFile[] = "/var/run/heartbeatd.pid";

// Copies text into a fixed field of `size` bytes, cut to fit; the rest of
// the field is zeroed.
void CopyField(char *field, size_t size, const char *text) {
  // The field is zeroed first and at most size - 1 bytes are copied, so the result always ends in
  // NUL. For example, size 4 and "hello" give "hel" and a NUL.
  std::memset(field, 0, size);
  std::memcpy(field, text, strnlen(text, size - 1));
}

// A key's value in a key="value" file cut to room - 1 bytes, or fallback
// when absent or empty.
std::string ReadValue(const char *path, const char *key, int room, const char *fallback) {
  std::vector<char> buffer(4096, '\0');
  // A result of 1 or less counts as no value, so the fallback is returned. Values longer than the
  // 4096-byte buffer are already cut by the read.
  if (KLIBCFileGetKeyValue(path, key, buffer.data(), static_cast<int>(buffer.size()), 0) <= 1)
    return fallback;
  // For example, room 8 keeps at most 7 characters, which fits an 8-byte field with its NUL.
  return std::string(buffer.data()).substr(0, static_cast<size_t>(room - 1));
}

// Fills conf from one provider's section. It returns 1 when filled, 0 when the file or section
// does not exist or the section is empty, and -1 on error. The temporary provider name reads the
// temporary file instead of the main settings file.
int GetConfig(const char *name, KORR_DDNS_CONF *conf) {
  const bool temporary = std::strcmp(name, KORR_DDNS_TEMP_PROVIDER) == 0;
  const char *file = temporary ? KORR_DDNS_TEMP_FILE : KORR_DDNS_CONF_FILE;
  korr::services::HashPtr holder(KLIBCSzHashAlloc(1024));
  if (!holder) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  // The section call takes the hash by address and gets back a pointer in its place. Ownership is
  // handed over for the call and then taken back with whatever pointer it leaves, so the hash is
  // freed on every return.
  KLIBSZHASH *section = holder.release();
  int pairs = KLIBCFileGetSection(file, name, &section);
  holder.reset(section);
  if (pairs < 0) {
    // A settings file that does not exist holds no such section.
    if (access(file, F_OK) != 0 && errno == ENOENT)
      return 0;
    syslog(LOG_ERR, "%s(%s:%d): Failed to get section %s from %s\n", "KORRDDNSConfigGet",
           KLIBC_SOURCE_FILE, __LINE__, name, file);
    return -1;
  }
  if (pairs == 0)
    return 0;
  // An empty value counts the same as a missing key.
  auto value = [&](const char *key) -> const char * {
    const char *found = KLIBCSzHashGetValue(section, key);
    return found != nullptr && *found != '\0' ? found : nullptr;
  };
  // An entry without a required key is left as it is; the caller sees -1.
  auto missing = [&](const char *key) {
    syslog(LOG_ERR, "%s(%s:%d): Get %s[%s] = NULL\n", "KORRDDNSConfigGet", KLIBC_SOURCE_FILE,
           __LINE__, name, key);
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  };

  // Fields that an early return does not reach stay zeroed.
  std::memset(conf, 0, sizeof(*conf));
  if (const char *service = value("service")) {
    CopyField(conf->szEnable, sizeof(conf->szEnable), service);
  } else {
    // Older settings: one enabled provider named in the info file.
    bool enabled = ReadValue(KORR_INFO_FILE, "ddns_update", 8, "") == "yes" &&
                   ReadValue(KORR_INFO_FILE, "ddns_select", 256, "") == name;
    CopyField(conf->szEnable, sizeof(conf->szEnable), enabled ? "true" : "false");
  }
  const char *provider = value("provider");
  // With no provider key, the section name is used as the provider.
  CopyField(conf->szProvider, sizeof(conf->szProvider), provider != nullptr ? provider : name);
  // All three keys are checked before any of them is copied.
  for (const char *key : {"hostname", "username", "passwd"}) {
    if (value(key) == nullptr)
      return missing(key);
  }
  CopyField(conf->szHostname, sizeof(conf->szHostname), value("hostname"));
  CopyField(conf->szUsername, sizeof(conf->szUsername), value("username"));
  // The stored password is encrypted and is decrypted straight into the field. When decryption
  // fails, the field is wiped so no partial text is left behind.
  if (KLIBCryptSzDecrypt(value("passwd"), conf->szPassword, sizeof(conf->szPassword)) == nullptr) {
    int error = KLIBCErrGet();
    syslog(LOG_ERR, "%s(%s:%d): Failed to decrypt %s[%s], error: %d!!\n", "KORRDDNSConfigGet",
           KLIBC_SOURCE_FILE, __LINE__, name, "passwd", error);
    std::memset(conf->szPassword, 0, sizeof(conf->szPassword));
    return -1;
  }

  const char *net = value("net");
  CopyField(conf->szNet, sizeof(conf->szNet), net != nullptr ? net : "DEFAULT");
  // 16 bytes hold the longest dotted IPv4 text (15 characters) and its NUL. 40 bytes hold eight
  // groups of four hex digits with seven colons and a NUL.
  char detected4[16], detected6[40];
  KORRDDNSIpGet("IPv4", detected4, sizeof(detected4));
  KORRDDNSIpGet("IPv6", detected6, sizeof(detected6));
  const char *manual4 = value("ip") != nullptr ? value("ip") : "0.0.0.0";
  const char *manual6 = value("ipv6") != nullptr ? value("ipv6") : "0:0:0:0:0:0:0:0";
  // "MANUAL" uses both stored addresses. "MANUAL_V4" uses the stored IPv4 address with the
  // detected IPv6 address, and "MANUAL_V6" does the reverse. Any other mode, such as "DEFAULT",
  // uses both detected addresses.
  const std::string mode = conf->szNet;
  const bool manual_v4 = mode == "MANUAL_V4" || mode == "MANUAL";
  const bool manual_v6 = mode == "MANUAL_V6" || mode == "MANUAL";
  CopyField(conf->szIP, sizeof(conf->szIP), manual_v4 ? manual4 : detected4);
  CopyField(conf->szIPv6, sizeof(conf->szIPv6), manual_v6 ? manual6 : detected6);

  const char *heartbeat = value("enable_heartbeat");
  if (heartbeat == nullptr) {
    // The password has already been decrypted by this point, so it is wiped before the -1 return.
    std::memset(conf->szPassword, 0, sizeof(conf->szPassword));
    return missing("enable_heartbeat");
  }
  CopyField(conf->szEnableHeartbeat, sizeof(conf->szEnableHeartbeat), heartbeat);
  // The status files are keyed by provider name. "-" stands in when the daemon has recorded
  // nothing for this provider.
  CopyField(conf->szLastUpdated, sizeof(conf->szLastUpdated),
            ReadValue(kLastUpdatedFile, name, 20, "-").c_str());
  CopyField(conf->szStatus, sizeof(conf->szStatus),
            ReadValue(kStatusFile, name, 1024, "-").c_str());
  return 1;
}

// Runs the daemon's rc script with one argument; its exit status or -1.
int RunScript(const char *argument) {
  return KLIBCExec(kScript, argument, nullptr, nullptr, nullptr);
}

// Returns 1 on success, 0 when a stop or hangup finds the daemon not running, and -1 when the
// script or signal fails. An action number not listed here returns 1 and does nothing.
int DaemonAction(int action) {
  int result = 0;
  switch (action) {
    case KORR_DDNS_ACTION_STOP:
      if (KLIBCProcIsRunningByName(kDaemon) != 1)
        return 0;
      result = RunScript("stop");
      break;
    case KORR_DDNS_ACTION_RESTART:
    // A reload is carried out as a full restart.
    case KORR_DDNS_ACTION_RELOAD:
      result = RunScript("restart");
      break;
    case KORR_DDNS_ACTION_HUP:
      if (KLIBCProcIsRunningByName(kDaemon) != 1)
        return 0;
      // A failed heartbeat hangup is only logged; the result comes from signalling the DDNS
      // daemon.
      if (KLIBCProcSignalByPidFile(kHeartbeatPidFile, SIGHUP) != 0)
        syslog(LOG_ERR, "%s:%d failed to hup %s", KLIBC_SOURCE_FILE, __LINE__, kHeartbeatPidFile);
      result = KLIBCProcSignalByPidFile(kDaemonPidFile, SIGHUP);
      break;
    default:
      return 1;
  }
  if (result != 0) {
    syslog(LOG_ERR, "%s(%d) : Failed to do action %d on DDNS daemon, return value=%d",
           KLIBC_SOURCE_FILE, __LINE__, action, result);
    return -1;
  }
  return 1;
}

// A status file that does not exist has no key to remove, so it counts as success.
int RemoveStatusKey(const char *path, const char *name) {
  if (access(path, F_OK) != 0)
    return 0;
  if (KLIBCFileRemoveKey(path, name) < 0) {
    int error = errno;
    syslog(LOG_ERR, "%s:%d Failed to remove key [%s] from [%s], errno = %d (KLIB ErrCode [%X])",
           KLIBC_SOURCE_FILE, __LINE__, name, path, error, KLIBCErrGet());
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int KORRDDNSConfigGet(const char *szName, KORR_DDNS_CONF *pConf) {
  // Null arguments get -1 with the bad-parameter error. Otherwise the result is GetConfig's: 1, 0
  // or -1.
  if (szName == nullptr || pConf == nullptr) {
    KLIBCErrSet(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] { return GetConfig(szName, pConf); });
}

extern "C" int KORRDDNSEnumSection(const char *szFile, KORR_DDNS_SECTION **ppList) {
  if (szFile == nullptr || ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The list handed to the enumeration uses the same release-and-reset hand-off as the section
  // hash in GetConfig.
  korr::services::ListPtr holder(KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE));
  if (!holder) {
    int error = errno;
    syslog(LOG_ERR, "%s(%s:%d): cannot allocate space for %s, korr_error=[%X], errno=%s/%d\n",
           "KORRDDNSEnumSection", KLIBC_SOURCE_FILE, __LINE__, "section list", KLIBCErrGet(),
           strerror(error), error);
    return -1;
  }
  KLIBSZLIST *names = holder.release();
  int count = KLIBCFileEnumSection(szFile, &names);
  holder.reset(names);
  if (count < 0) {
    int error = errno;
    syslog(LOG_ERR, "%s(%s:%d): Failed to enum %s, ret=%d, korr_error=[%X], errno=%s/%d\n",
           "KORRDDNSEnumSection", KLIBC_SOURCE_FILE, __LINE__, szFile, count, KLIBCErrGet(),
           strerror(error), error);
    return -1;
  }
  int listed = 0;
  // Names that cannot be fetched are logged and skipped, so the count returned can be lower than
  // the number of sections.
  for (int i = 0; i < count; ++i) {
    const char *name = KLIBCSzListGet(names, i);
    if (name == nullptr) {
      syslog(LOG_ERR, "%s(%s:%d): cannot get DDNSname from list, korr_error=[%X]\n",
             "KORRDDNSEnumSection", KLIBC_SOURCE_FILE, __LINE__, KLIBCErrGet());
      continue;
    }
    auto *node = static_cast<KORR_DDNS_SECTION *>(calloc(1, sizeof(KORR_DDNS_SECTION)));
    if (node == nullptr) {
      int error = errno;
      syslog(LOG_ERR, "%s(%s:%d): cannot allocate space for %s, korr_error=[%X], errno=%s/%d\n",
             "KORRDDNSEnumSection", KLIBC_SOURCE_FILE, __LINE__, name, KLIBCErrGet(),
             strerror(error), error);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    // The node comes from calloc and at most size - 1 bytes are copied, so the name always ends in
    // NUL.
    std::strncpy(node->szName, name, sizeof(node->szName) - 1);
    // Each node is put at the head, so sections come out in reverse file order, ahead of any nodes
    // *ppList already held. Nodes added before an allocation failure stay on the list, and the
    // caller still has to free them.
    node->next = *ppList;
    *ppList = node;
    ++listed;
  }
  return listed;
}

extern "C" void KORRDDNSSectionListFree(KORR_DDNS_SECTION *pList) {
  // Walks the next links and frees each node; a null list does nothing.
  while (pList != nullptr) {
    KORR_DDNS_SECTION *next = pList->next;
    free(pList);
    pList = next;
  }
}

extern "C" int KORRDDNSIpGet(const char *szKey, char *szBuf, int cbBuf) {
  if (szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
  if (KLIBCFileGetKeyValue(kInfoFile, szKey, szBuf, cbBuf, 0) > 1)
    return 1;
  CopyField(szBuf, static_cast<size_t>(cbBuf), "0.0.0.0");
  syslog(LOG_ERR, "%s(%s:%d): Get [%s] IP failed\n", "KORRDDNSIpGet", KLIBC_SOURCE_FILE, __LINE__,
         szKey);
  return 0;
}

extern "C" int KORRDDNSConfigDel(const char *szName) {
  if (szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] {
    // Both status keys are removed before the section. If either removal fails, the settings
    // section is kept and -1 is returned.
    if (RemoveStatusKey(kStatusFile, szName) != 0 || RemoveStatusKey(kLastUpdatedFile, szName) != 0)
      return -1;
    return KLIBCFileRemoveSection(KORR_DDNS_CONF_FILE, szName);
  });
}

extern "C" int KLIBServiceDDNSDaemonAction(int action) {
  return korr::core::Guarded(-1, [&] { return DaemonAction(action); });
}
