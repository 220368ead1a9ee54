// NTP settings: reading and applying them, generating "/etc/ntp.conf" and
// editing its single lines.
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/file_rewrite.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/filelock.h"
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

int SetConfig(const KORR_NTP_CONF *given) {
  KORR_NTP_CONF conf{};
  if (given != nullptr)
    conf = *given;
  const std::string server = FieldText(conf.szServer, sizeof(conf.szServer));
  const std::string backup = FieldText(conf.szServerBackup, sizeof(conf.szServerBackup));
  if (HoldsNewline(server) || HoldsNewline(backup)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  ScopedLock lock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, kLockTimeoutSec);
  if (!lock.held())
    return -4;
  KLIBCFileSetKeyValue(KORR_INFO_FILE, "ntpdate_server", server.c_str(), "%s=\"%s\"\n");
  KLIBCFileSetKeyValue(KORR_INFO_FILE, "ntpdate_server_backup", backup.c_str(), "%s=\"%s\"\n");
  // Copy and rename: the daemon never reads a half-written file.
  if (!korr::services::ReplaceFile(kNtpConf, NtpConfText(conf), 0644)) {
    syslog(LOG_ERR, "%s:%d Failed to fopen %s, errno=%m", KLIBC_SOURCE_FILE, __LINE__, kNtpConf);
    return -1;
  }
  return 0;
}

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
  if (KLIBCFileAddLine(kNtpConf, nullptr, line, KLIBC_FILE_INSERT_AFTER) != 1) {
    syslog(LOG_ERR, "%s (%d) Failed to add line in ntp.conf (0x%x)", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet());
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int KORRNtpSetConfig(const KORR_NTP_CONF *pConf) {
  return korr::core::Guarded(-1, [&] { return SetConfig(pConf); });
}

extern "C" int KORRTimeUpdateConf(const char *szKey, const char *szLine) {
  if (szKey == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] { return UpdateLine(szKey, szLine); });
}
