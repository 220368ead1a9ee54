// NTP settings: reading and applying them, generating "/etc/ntp.conf" and
// editing its single lines.
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_rewrite.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "korr/timezone.h"
#include "net_internal.h"

using korr::services::FieldText;
using korr::services::HoldsNewline;
using korr::services::kLockTimeoutSec;
using korr::services::ScopedLock;

namespace {

constexpr char kNtpConf[] = "/etc/ntp.conf";
// The public NTP pool: a server name that begins with it is configured
// through the pool's own include file.
constexpr std::string_view kPoolHost = "pool.ntp.org";
constexpr char kPoolInclude[] = "/usr/share/ntp/pool.ntp.org.conf";
constexpr char kServerOptions[] = " minpoll 6 maxpoll 10 iburst prefer";
constexpr char kLocalClock[] = "127.127.1.0";

std::string NtpConfText(const KORR_NTP_CONF &conf) {
  const std::string server = FieldText(conf.szServer, sizeof(conf.szServer));
  std::string text;
  if (conf.clientEnabled == 1) {
    // This is only a prefix match, so "0.pool.ntp.org" still gets a plain server line.
    if (std::string_view(server).substr(0, kPoolHost.size()) == kPoolHost)
      text = std::string("includefile ") + kPoolInclude + "\n";
    else
      text = "server " + server + kServerOptions + "\n";
  } else {
    text = std::string("server ") + kLocalClock + kServerOptions + "\n";
  }
  text += std::string("includefile ") +
          (conf.serverEnabled == 1 ? "/usr/share/ntp/ntp-restrict-serveron.conf"
                                   : "/usr/share/ntp/ntp-restrict-serveroff.conf") +
          "\n";
  text += "includefile /usr/share/ntp/ntp-common.conf\n";
  text += "includefile /etc/ntp.conf.user\n";
  return text;
}

// A null record acts as an all-zero one: no servers are stored and the client is treated as off.
// Returns 0, -4 when the lock is not taken within kLockTimeoutSec, and -1 otherwise.
int SetConfig(const KORR_NTP_CONF *given) {
  KORR_NTP_CONF conf{};
  if (given != nullptr)
    conf = *given;
  const std::string server = FieldText(conf.szServer, sizeof(conf.szServer));
  const std::string backup = FieldText(conf.szServerBackup, sizeof(conf.szServerBackup));
  // Servers go both into quoted values of the settings file and into ntp.conf lines, where a CR or
  // LF would start a new line. Such input is refused before anything is locked.
  if (HoldsNewline(server) || HoldsNewline(backup)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  ScopedLock lock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, kLockTimeoutSec);
  if (!lock.held())
    return -4;
  // The stored servers and the daemon's file must agree: a failed store
  // leaves the file alone.
  for (auto [key, value] :
       {std::pair{"ntpdate_server", &server}, std::pair{"ntpdate_server_backup", &backup}}) {
    // The main server is stored before the backup, so a failure on the backup leaves the main
    // server already changed.
    if (KLIBCFileSetKeyValue(KORR_INFO_FILE, key, value->c_str(), "%s=\"%s\"\n") != 1) {
      syslog(LOG_ERR, "%s:%d Failed to set %s in %s [0x%04X]", KLIBC_SOURCE_FILE, __LINE__, key,
             KORR_INFO_FILE, KLIBCErrGet());
      return -1;
    }
  }
  // Copy and rename: the daemon never reads a half-written file.
  if (!korr::services::ReplaceFile(kNtpConf, NtpConfText(conf), 0644)) {
    syslog(LOG_ERR, "%s:%d Failed to fopen %s, errno=%m", KLIBC_SOURCE_FILE, __LINE__, kNtpConf);
    return -1;
  }
  return 0;
}

// The three text fields are zeroed first, so a key absent from the settings leaves an empty
// string. Returns 1 on success and -1 when the lock cannot be taken or released. The enabled flags
// are whatever the service queries report.
int GetSettings(KORR_NTP_CONF *conf) {
  ScopedLock lock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, kLockTimeoutSec);
  if (!lock.held())
    return -1;
  conf->clientEnabled = KLIBServiceIsEnabled("ntpd-client");
  conf->serverEnabled = KLIBServiceIsEnabled("ntpd-server");
  std::memset(conf->szPeriod, 0, sizeof(conf->szPeriod));
  std::memset(conf->szServer, 0, sizeof(conf->szServer));
  std::memset(conf->szServerBackup, 0, sizeof(conf->szServerBackup));
  KLIBCFileGetKeyValue(KORR_INFO_FILE, "ntpdate_period", conf->szPeriod, sizeof(conf->szPeriod), 0);
  KLIBCFileGetKeyValue(KORR_INFO_FILE, "ntpdate_server", conf->szServer, sizeof(conf->szServer), 0);
  KLIBCFileGetKeyValue(KORR_INFO_FILE, "ntpdate_server_backup", conf->szServerBackup,
                       sizeof(conf->szServerBackup), 0);
  if (!lock.Release()) {
    KLIBC_ERR(KLIBC_ERR_UNLOCK_FAILED);
    return -1;
  }
  return 1;
}

// Brings one service to the record's wish: restart when it is on already,
// start when not, stop when it is to be off. False when the call failed
// (logged).
bool ApplyService(const char *service, bool wanted) {
  const char *action;
  int result;
  if (!wanted) {
    action = "stop";
    result = KLIBServiceStop(service, 0);
  } else if (KLIBServiceIsEnabled(service) == 1) {
    action = "restart";
    result = KLIBServiceRestart(service);
  } else {
    action = "start";
    result = KLIBServiceStart(service, 0);
  }
  // For these service calls, only -1 counts as failure.
  if (result != -1)
    return true;
  syslog(LOG_ERR, "%s:%d Failed to %s [%s]. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__, action,
         service, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
  return false;
}

// A null line removes the key's line. Otherwise the key's line is replaced when present, or the
// line is added when not. Returns 0 or -1.
int UpdateLine(const char *key, const char *line) {
  if (line == nullptr) {
    if (KLIBCFileSetLine(kNtpConf, key, nullptr, 0) < 0) {
      syslog(LOG_ERR, "%s (%d) Failed to remove line in ntp.conf (0x%x)", KLIBC_SOURCE_FILE,
             __LINE__, KLIBCErrGet());
      return -1;
    }
    return 0;
  }
  if (HoldsNewline(line)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char current[128];
  // The buffer only shows whether the key's line exists. A longer line gives a buffer-too-small
  // error, which still counts as found and leads to a replace.
  int found = KLIBCFileGetLine(kNtpConf, key, current, sizeof(current), 0);
  if (found < 0 && KLIBCErrGet() != KLIBC_ERR_BUFFER_TOO_SMALL) {
    syslog(LOG_ERR, "%s (%d) Failed to get line in ntp.conf (0x%x)", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet());
    return -1;
  }
  if (found != 0) {
    if (KLIBCFileSetLine(kNtpConf, key, line, 0) != 1) {
      syslog(LOG_ERR, "%s (%d) Failed to set line in ntp.conf (0x%x)", KLIBC_SOURCE_FILE, __LINE__,
             KLIBCErrGet());
      return -1;
    }
    return 0;
  }
  // Reached only when the key has no line, so this path never adds a second line for the same key.
  if (KLIBCFileAddLine(kNtpConf, nullptr, line, KLIBC_FILE_INSERT_AFTER) != 1) {
    syslog(LOG_ERR, "%s (%d) Failed to add line in ntp.conf (0x%x)", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet());
    return -1;
  }
  return 0;
}

}  // namespace

// Returns 1 with the record filled, or -1 for a null pointer or a failed read.
extern "C" int KORRNtpGet(KORR_NTP_CONF *pConf) {
  if (pConf == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] { return GetSettings(pConf); });
}

// Writes the settings through the public KORRNtpSetConfig, then starts, restarts or stops both
// services. Returns 1 only when all steps succeed, while KORRNtpSetConfig returns 0 on success.
// Any negative result from it, -4 included, becomes -1 here.
extern "C" int KORRNtpSet(const KORR_NTP_CONF *pConf) {
  if (pConf == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] {
    if (KORRNtpSetConfig(pConf) < 0)
      return -1;
    // Both services are brought in line even when the first call fails.
    bool client = ApplyService("ntpd-client", pConf->clientEnabled == 1);
    bool server = ApplyService("ntpd-server", pConf->serverEnabled == 1);
    return client && server ? 1 : -1;
  });
}

// Unlike the other two entry points, this one passes a null record on, and it is written as
// all-zero settings.
extern "C" int KORRNtpSetConfig(const KORR_NTP_CONF *pConf) {
  return korr::core::Guarded(-1, [&] { return SetConfig(pConf); });
}

// szLine may be null to remove the key's line; only szKey is required.
extern "C" int KORRTimeUpdateConf(const char *szKey, const char *szLine) {
  if (szKey == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] { return UpdateLine(szKey, szLine); });
}
