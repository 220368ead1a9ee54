// Stand-ins for the web server calls of the platform's SDK: switches and
// ports as keys of the settings file, virtual hosts in the two files the
// SDK's virtual-host reader reads.
#include "platform/web_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "base/io.h"
#include "korr/error.h"
#include "korr/service_port.h"
#include "korr/sysinfo.h"
#include "platform/call_log.h"

namespace {

// The web share as the reader gives it: without its leading "/".
constexpr std::string_view kShareRoot = std::string_view(KORR_WEB_SHARE_ROOT).substr(1);

// Returns a malloc'ed copy that the caller frees, reading null as ""; strdup can still return
// null, which KORRVHostInfoALLGet treats as out of memory.
char *Copy(const char *text) {
  return strdup(text != nullptr ? text : "");
}

// Accepts only a non-empty run of ASCII letters, digits, '-' and '.', so the name stays one word
// of a ServerName line.
bool HostValid(const char *host) {
  if (host == nullptr || *host == '\0') {
    return false;
  }
  for (const char *at = host; *at != '\0'; ++at) {
    char c = *at;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// A folder below the web share that stays one word of its line.
bool FolderValid(const char *folder) {
  // Spaces and control bytes fail the <= 0x20 test. An empty folder passes and maps to the share
  // root itself.
  if (folder == nullptr || folder[0] == '/') {
    return false;
  }
  std::string_view rest(folder);
  for (char c : rest) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '\\') {
      return false;
    }
  }
  // Walks the folder one '/'-separated segment at a time, and only a segment that is exactly ".."
  // fails, so "a/../b" is refused while "a..b" passes.
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return false;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

bool ValidRecord(const KORR_VHOST *host) {
  return (host->protocol == KORR_VHOST_PROTOCOL_HTTP ||
          host->protocol == KORR_VHOST_PROTOCOL_HTTPS) &&
         host->port >= 1 && host->port <= 65535 && HostValid(host->szHost) &&
         FolderValid(host->szFolder);
}

// Walks exactly count nodes from head and skips the other protocol. std::set lists each port once
// in ascending order: HTTP hosts on 8080, 80 and 80 give Listen and NameVirtualHost lines for 80,
// then 8080, followed by three VirtualHost blocks in list order.
std::string HostsText(const KORR_VHOST *head, int count, int protocol) {
  std::set<int> ports;
  std::string blocks;
  const KORR_VHOST *host = head;
  for (int i = 0; i < count; ++i, host = host->next) {
    if (host->protocol != protocol) {
      continue;
    }
    ports.insert(host->port);
    std::string port = std::to_string(host->port);
    blocks += "<VirtualHost *:" + port + ">\n";
    blocks += "    ServerName " + std::string(host->szHost) + "\n";
    // The share root macro is pasted in as a literal, so an empty folder gives a DocumentRoot
    // ending in "/".
    blocks += "    DocumentRoot " KORR_WEB_SHARE_ROOT "/" + std::string(host->szFolder) + "\n";
    if (protocol == KORR_VHOST_PROTOCOL_HTTPS) {
      blocks += "    SSLEngine on\n";
    }
    blocks += "</VirtualHost>\n";
  }
  std::string text;
  for (int port : ports) {
    text += "Listen " + std::to_string(port) + "\n";
    text += "NameVirtualHost *:" + std::to_string(port) + "\n";
  }
  return text + blocks;
}

// Temporary copy beside the file, synced, renamed over it.
bool WriteWhole(const char *path, const std::string &text) {
  std::string temporary = std::string(path) + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  // fsync runs before rename so the new content is on disk before it replaces the old file; on any
  // failure the temporary is removed and the old file stays.
  bool written = korr::io::WriteAll(fd, text) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), path) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

int SetKey(const char *function, const std::string &arg, const char *key, const char *value) {
  if (korr::platform::StandInCall(function, {arg})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return KLIBCINFOSetKeyValue(key, value) < 0 ? -1 : 0;
}

// True for the decimal text of a port 1-65535, else false with 0x0D00.
bool PortText(const char *text) {
  // The first character must be 1-9, which refuses "0", signs and leading zeros such as "080"; at
  // most five digits are allowed, and atoi then refuses "65536".
  if (text == nullptr || *text < '1' || *text > '9' || strlen(text) > 5 ||
      strspn(text, "0123456789") != strlen(text) || atoi(text) > 65535) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

KORR_VHOST *KORRVHostCreate(void) {
  korr::platform::StandInCall("KORRVHostCreate", {});
  return static_cast<KORR_VHOST *>(calloc(1, sizeof(KORR_VHOST)));
}

void KORRVHostAppend(KORR_VHOST **ppHead, KORR_VHOST *pVHost) {
  if (ppHead == nullptr || pVHost == nullptr) {
    return;
  }
  // pVHost may head a chain of its own, and the whole chain is hung after the last node.
  while (*ppHead != nullptr) {
    ppHead = &(*ppHead)->next;
  }
  *ppHead = pVHost;
}

void KORRVHostFree(KORR_VHOST *pHead) {
  while (pHead != nullptr) {
    KORR_VHOST *next = pHead->next;
    free(pHead->szHost);
    free(pHead->szFolder);
    free(pHead);
    pHead = next;
  }
}

// Converts each record of KORRVHostInfoListGet into a KORR_VHOST appended after whatever *ppHead
// already holds, and returns the reader's count. On allocation failure everything built here is
// freed and *ppHead is left as it was.
int KORRVHostInfoALLGet(KORR_VHOST **ppHead) {
  if (korr::platform::StandInCall("KORRVHostInfoALLGet", {})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (ppHead == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORR_VHOST_INFO *infos = nullptr;
  int count = KORRVHostInfoListGet(&infos);
  if (count < 0) {
    return -1;
  }
  KORR_VHOST *list = nullptr;
  for (KORR_VHOST_INFO *info = infos; info != nullptr; info = info->next) {
    std::string_view root(info->docRoot != nullptr ? info->docRoot : "");
    // Roots at or below the web share become relative: kShareRoot itself gives "" and kShareRoot
    // followed by "/blog" gives "blog"; any other root is kept whole.
    if (root == kShareRoot) {
      root = "";
    } else if (root.starts_with(kShareRoot) && root.substr(kShareRoot.size()).starts_with('/')) {
      root.remove_prefix(kShareRoot.size() + 1);
    }
    auto *host = static_cast<KORR_VHOST *>(calloc(1, sizeof(KORR_VHOST)));
    if (host != nullptr) {
      host->protocol = info->kind;
      host->port = info->port;
      host->szHost = Copy(info->serverName);
      host->szFolder = strndup(root.data(), root.size());
    }
    // KORRVHostFree accepts a null host and also frees whichever of its two strings was allocated.
    if (host == nullptr || host->szHost == nullptr || host->szFolder == nullptr) {
      KORRVHostFree(host);
      KORRVHostFree(list);
      KORRVHostInfoFree(infos);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    KORRVHostAppend(&list, host);
  }
  KORRVHostInfoFree(infos);
  KORRVHostAppend(ppHead, list);
  return count;
}

int KORRVHostInfoAllSet(KORR_VHOST *pHead, int count) {
  if (korr::platform::StandInCall("KORRVHostInfoAllSet", {std::to_string(count)})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  const KORR_VHOST *host = pHead;
  // Each of the count nodes is checked before either file is touched, so one bad record writes
  // nothing; a negative count skips this loop and fails below with BAD_PARAMETERS.
  for (int i = 0; i < count; ++i, host = host->next) {
    if (host == nullptr || !ValidRecord(host)) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
  }
  // The HTTP file is replaced before the HTTPS file is written, so if the second write fails the
  // first already holds the new hosts.
  if (count < 0 ||
      !WriteWhole(KORR_VHOST_FILE, HostsText(pHead, count, KORR_VHOST_PROTOCOL_HTTP)) ||
      !WriteWhole(KORR_VHOST_SSL_FILE, HostsText(pHead, count, KORR_VHOST_PROTOCOL_HTTPS))) {
    KLIBC_ERR(count < 0 ? KLIBC_ERR_BAD_PARAMETERS : KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

int KORRHttpConfigSet(int enable) {
  return SetKey("KORRHttpConfigSet", std::to_string(enable), "addport", enable ? "yes" : "no");
}

int KORRHttpPortSet(const char *szPort) {
  const char *port = szPort != nullptr ? szPort : "(null)";
  if (korr::platform::StandInCall("KORRHttpPortSet", {port})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return PortText(szPort) && KLIBCINFOSetKeyValue("httpport", szPort) >= 0 ? 0 : -1;
}

int KORRHttpsPortSet(const char *szPort) {
  const char *port = szPort != nullptr ? szPort : "(null)";
  if (korr::platform::StandInCall("KORRHttpsPortSet", {port})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return PortText(szPort) && KLIBCINFOSetKeyValue("httpsport", szPort) >= 0 ? 0 : -1;
}

int KORRHTTPSWebSet(int enable) {
  return SetKey("KORRHTTPSWebSet", std::to_string(enable), "runWebHTTPS", enable ? "yes" : "no");
}

}  // extern "C"
