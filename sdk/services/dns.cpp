// Name servers: reading "/etc/resolv.conf", the administrator's static list,
// the mode, and rebuilding the resolver file from the chosen source.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/file_rewrite.h"
#include "korr/conffile.h"
#include "korr/ddns.h"
#include "korr/dns.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "net_internal.h"

using korr::services::kLockTimeoutSec;
using korr::services::ScopedLock;

namespace {

// Rebuilt from either the administrator's static list or the automatic parts, depending on the
// stored mode.
constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr char kStaticList[] = "/etc/resolv.conf.static";
// Read in this order into one text when the mode is not static; parts that do not exist are
// skipped.
constexpr const char *kAutoParts[] = {"/etc/iproute2/config/resolv4.conf",
                                      "/etc/iproute2/config/resolv6.conf",
                                      "/etc/iproute2/config/search.conf"};

bool Exists(const char *path) {
  return access(path, F_OK) == 0;
}

// Pushes each nameserver address onto *list while holding the shared host lock. A resolver file
// that cannot be opened is logged and returns 0 with the list unchanged. A push failure returns
// -1, and entries already pushed stay on the list.
int ReadServers(KLIBSZLIST **list) {
  ScopedLock lock(KLIBC_LOCK_HOST | KLIBC_LOCK_SHARED, kLockTimeoutSec);
  if (!lock.held())
    return -1;
  korr::core::FilePtr file = korr::core::OpenForReading(kResolvConf);
  if (!file) {
    int error = errno;
    syslog(LOG_ERR, "%s:%d Failed to open %s. (%s)", KLIBC_SOURCE_FILE, __LINE__, kResolvConf,
           strerror(error));
    return 0;
  }
  char line[512];
  constexpr std::string_view kKeyword = "nameserver";
  constexpr std::string_view kSeparators = " \t\n";
  while (fgets(line, sizeof(line), file.get()) != nullptr) {
    std::string_view text(line);
    if (!text.starts_with(kKeyword))
      continue;
    // The field after the keyword; separators in a row are one gap, so no
    // empty server is ever listed.
    size_t keyword_end = text.find_first_of(kSeparators);
    if (keyword_end == std::string_view::npos)
      continue;
    size_t start = text.find_first_not_of(kSeparators, keyword_end);
    if (start == std::string_view::npos)
      continue;
    size_t end = text.find_first_of(kSeparators, start);
    // A last line with no separator after the address takes the rest of the line.
    std::string server(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (KLIBCSzListPush(list, server.c_str()) < 0)
      return -1;
  }
  return 0;
}

bool IsAddress(const char *text) {
  // Null, empty and unparsable text are refused; a family of 0 means the text is not an address.
  return text != nullptr && *text != '\0' && KORRNetAddrFamilyGet(text) != 0;
}

int WriteStaticList(KLIBSZLIST *list) {
  if (list == nullptr || list->count < 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string text;
  // Every entry is checked before anything is written, so one bad address leaves the static list
  // untouched.
  for (int i = 0; i < list->count; ++i) {
    const char *server = KLIBCSzListGet(list, i);
    if (!IsAddress(server)) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    text += "nameserver\t";
    text += server;
    text += "\n";
  }
  if (!korr::services::ReplaceFile(kStaticList, text, 0644))
    return -1;
  // Switching the mode to static also rebuilds the resolver file from the list just written.
  return KORRNetDNSModeSet("static");
}

// The resolver file's new text for the current mode; false when the mode's
// source does not exist (nothing to change).
bool ResolverText(std::string *text, bool *failed) {
  char mode[16] = {};
  // Any mode other than "static", including a missing key, uses the automatic parts.
  bool is_static = KLIBCFileGetKeyValue(KORR_INFO_FILE, "dns_mode", mode, sizeof(mode), 0) > 0 &&
                   std::strcmp(mode, "static") == 0;
  bool any = false;
  if (is_static) {
    if (!Exists(kStaticList))
      return false;
    any = true;
    *failed = !korr::services::ReadWholeFile(kStaticList, text);
    return true;
  }
  for (const char *part : kAutoParts) {
    if (!Exists(part))
      continue;
    any = true;
    if (!korr::services::ReadWholeFile(part, text)) {
      *failed = true;
      return true;
    }
  }
  // When no automatic part exists, false is returned and the resolver file is left as it is.
  return any;
}

int Rebuild() {
  // The exclusive lock keeps ReadServers, which takes the shared lock, from reading while the file
  // is replaced.
  ScopedLock lock(KLIBC_LOCK_HOST | KLIBC_LOCK_EXCLUSIVE, kLockTimeoutSec);
  if (!lock.held()) {
    syslog(LOG_ERR, "%s:%d KLIBCFileLock failed.[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  std::string text;
  bool failed = false;
  // Returns 0 without writing when the mode's source is absent.
  if (!ResolverText(&text, &failed))
    return 0;
  if (failed)
    return -1;
  // Copy and rename: a reader sees the old list or the new one, never none.
  if (!korr::services::ReplaceFile(kResolvConf, text, 0644)) {
    if (KLIBCErrGet() == KLIBC_ERR_OPERATION_FAILED) {
      syslog(LOG_ERR, "%s:%d chmod %s failed: %m", KLIBC_SOURCE_FILE, __LINE__, kResolvConf);
    }
    return -1;
  }
  // Sends a hangup to the DDNS daemon and heartbeat so they see the new servers; the result is
  // ignored. The relay daemon is reloaded only when it is running.
  KLIBServiceDDNSDaemonAction(KORR_DDNS_ACTION_HUP);
  if (KLIBServiceIsRunning("korrrelayd") == 1)
    KLIBServiceReload("korrrelayd");
  return 0;
}

}  // namespace

extern "C" int KORRNetDNSListGet(KLIBSZLIST **ppList) {
  // The list must already be allocated; servers are pushed onto it.
  if (ppList == nullptr || *ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] { return ReadServers(ppList); });
}

extern "C" int KORRNetDNSGet(char *szBuf, int cbBuf) {
  if (szBuf == nullptr || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The buffer is cleared first, so with no servers the caller gets an empty string. The first
  // server is cut to cbBuf - 1 characters.
  std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (list == nullptr)
    return -1;
  int result = KORRNetDNSListGet(&list);
  if (result == 0 && list->count > 0)
    std::strncpy(szBuf, KLIBCSzListGet(list, 0), static_cast<size_t>(cbBuf - 1));
  KLIBCSzListFree(list);
  return result;
}

// Replaces the static list with this one server and switches the mode to static.
extern "C" int KORRNetDNSSet(const char *szServer) {
  if (!IsAddress(szServer)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (list == nullptr)
    return -1;
  int result = KLIBCSzListPush(&list, szServer) < 0 ? -1 : KORRNetDNSListSet(list);
  KLIBCSzListFree(list);
  return result;
}

extern "C" int KORRNetDNSListSet(KLIBSZLIST *pList) {
  return korr::core::Guarded(-1, [&] { return WriteStaticList(pList); });
}

extern "C" int KORRNetDNSModeSet(const char *szMode) {
  if (szMode == nullptr) {
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", KLIBC_SOURCE_FILE, __LINE__,
           "NULL != szMode", 0);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Only "static" and "auto" are accepted. The mode is stored and the resolver file is rebuilt at
  // once.
  if (std::strcmp(szMode, "static") != 0 && std::strcmp(szMode, "auto") != 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KLIBCINFOSetKeyValue("dns_mode", szMode) != 0)
    return -1;
  return KORRNetDNSUpdate();
}

extern "C" int KORRNetDNSUpdate(void) {
  return korr::core::Guarded(-1, [] { return Rebuild(); });
}
