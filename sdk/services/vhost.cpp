// The web server's virtual-host files of user web sites: their "Listen"
// ports and their <VirtualHost> blocks.
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/io.h"
#include "core/file_rewrite.h"
#include "internal/boundary.h"
#include "korr/service_port.h"
#include "port_internal.h"
#include "service_internal.h"

using korr::io::AtBoundary;
using korr::services::Trim;

namespace {

// The text after a line's keyword, trimmed.
std::string_view AfterKeyword(std::string_view line, std::string_view keyword) {
  // The caller has already matched the keyword at the start of the line. "DocumentRoot /var/www"
  // gives "/var/www".
  return Trim(line.substr(keyword.size()));
}

// The copy comes from malloc so that KORRVHostInfoFree can free() it. On no memory it throws
// std::bad_alloc instead of returning null.
char *Duplicate(std::string_view text) {
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  if (copy == nullptr)
    throw std::bad_alloc();
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Parse state of the current <VirtualHost> block. It is reset at each opening tag.
struct Block {
  bool open = false;
  bool dropped = false;  // a "*" server name: the rest of the block is ignored
  int port = 0;
  std::string name;
  std::string root;
  bool hasName = false;
  bool hasRoot = false;
};

// Fed one line at a time, it builds a singly linked list of records in file order. The list
// belongs to the reader until Release, so a parse that stops partway frees its records in the
// destructor.
class VHostReader {
 public:
  VHostReader(const char *path, int kind) : path_(path), kind_(kind) {}
  ~VHostReader() { KORRVHostInfoFree(head_); }

  // Returns false on a format error, which makes the caller stop reading.
  bool Line(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line.starts_with("Listen") ||
        line.starts_with("NameVirtualHost"))
      return true;
    if (line.starts_with("<VirtualHost")) {
      // An opening tag inside an open block is a format error.
      if (block_.open)
        return WrongFormat();
      block_ = Block{};
      block_.open = true;
      // "<VirtualHost *:8080>" gives "8080>" after the last ':', which is cut at '>' to 8080.
      // Without a colon, npos + 1 wraps to 0, the whole line is parsed, and atoi gives 0.
      std::string_view rest = line.substr(line.rfind(':') + 1);
      block_.port = atoi(std::string(rest.substr(0, rest.find('>'))).c_str());
      return true;
    }
    if (line.starts_with("</VirtualHost>")) {
      if (!block_.open)
        return WrongFormat();
      // A block is kept only if it is not dropped and has both a name and a root. An incomplete
      // block closes without error and without a record.
      bool keep = !block_.dropped && block_.hasName && block_.hasRoot;
      block_.open = false;
      return !keep || Keep();
    }
    bool name = line.starts_with("ServerName");
    bool root = line.starts_with("DocumentRoot");
    if (!name && !root)
      return true;
    // ServerName or DocumentRoot outside a block is an error.
    if (!block_.open) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      SERVICE_LOG(LOG_ERR, "VHost wrong format: section not start with \"<VirtualHost\"");
      return false;
    }
    if (block_.dropped)
      return true;
    if (name) {
      std::string_view value = AfterKeyword(line, "ServerName");
      // A trailing ":port" is removed, so "blog:443" gives "blog". Without a colon, rfind gives
      // npos and the whole value stays.
      value = value.substr(0, value.rfind(':'));
      if (!value.empty() && value[0] == '*') {
        block_.dropped = true;
        return true;
      }
      block_.name = value;
      block_.hasName = true;
      return true;
    }
    std::string_view value = AfterKeyword(line, "DocumentRoot");
    size_t slash = value.find('/');
    if (slash == std::string_view::npos) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      std::string shown(line);
      SERVICE_LOG(LOG_ERR, "The format of virtual host configure file[%s] is wrong!! szBuf=%s",
                  path_, shown.c_str());
      return false;
    }
    // Only the text after the first '/' is stored, so "/var/services/web/blog" gives
    // "var/services/web/blog".
    block_.root = value.substr(slash + 1);
    block_.hasRoot = true;
    return true;
  }

  int count() const { return count_; }
  // Hands the list to the caller. head_ is cleared so that the destructor frees nothing.
  KORR_VHOST_INFO *Release() {
    KORR_VHOST_INFO *head = head_;
    head_ = nullptr;
    return head;
  }

 private:
  bool WrongFormat() {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    SERVICE_LOG(LOG_ERR, "VHost wrong format![0x%04X %s:%d]", SERVICE_ERR_ARGS);
    return false;
  }
  // Appends at tail_, copying kind, port and both strings into the new record.
  bool Keep() {
    auto *record = static_cast<KORR_VHOST_INFO *>(calloc(1, sizeof(KORR_VHOST_INFO)));
    if (record == nullptr)
      throw std::bad_alloc();
    *tail_ = record;
    tail_ = &record->next;
    record->kind = kind_;
    record->port = block_.port;
    record->serverName = Duplicate(block_.name);
    record->docRoot = Duplicate(block_.root);
    ++count_;
    return true;
  }

  const char *path_;
  int kind_;
  Block block_;
  KORR_VHOST_INFO *head_ = nullptr;
  // Points at head_ at first, so the first record kept becomes the head.
  KORR_VHOST_INFO **tail_ = &head_;
  int count_ = 0;
};

}  // namespace

extern "C" {

// Returns how many "Listen" ports it stored. A file that cannot be opened is logged and gives 0. A
// line without a blank or with an unparsable port is logged and skipped. A read failure gives -1
// with KLIBC_ERR_READ_FAILED.
int KORRVHostPortGet(const char *szPath, int *pPorts, int maxPorts) {
  if (szPath == nullptr || pPorts == nullptr || maxPorts < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    korr::core::FilePtr file = korr::core::OpenForReading(szPath);
    if (!file) {
      int error = errno;
      SERVICE_LOG(LOG_ERR, "Fail to open [%s] file. errno=%d/%m", szPath, error);
      return 0;
    }
    korr::core::LineReader reader(file.get());
    std::string_view line;
    int count = 0;
    while (reader.Next(&line)) {
      line = Trim(line);
      if (!line.starts_with("Listen"))
        continue;
      std::string shown(line);
      size_t blank = line.find_first_of(" \t");
      if (blank == std::string_view::npos) {
        SERVICE_LOG(LOG_ERR, "The line format is wrong!! szLine=%s.", shown.c_str());
        SERVICE_LOG(LOG_ERR, "Failed to parse value in the virtual host file [%s], szBuf=[%s]",
                    szPath, shown.c_str());
        continue;
      }
      // "Listen 8080" gives "8080". The result is checked, and an empty one means the line is
      // skipped.
      std::optional<int> port = korr::services::PortNumber(Trim(line.substr(blank + 1)));
      if (!port) {
        SERVICE_LOG(LOG_ERR, "Failed to parse value in the virtual host file [%s], szBuf=[%s]",
                    szPath, shown.c_str());
        continue;
      }
      // The count is checked before storing, so at most maxPorts entries are written. One valid
      // port more gives -1 with KLIBC_ERR_BUFFER_TOO_SMALL, and with maxPorts 0 the first valid
      // port does.
      if (count == maxPorts) {
        KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
        SERVICE_LOG(LOG_ERR, "The number of virtual host port is greater than %d!!", maxPorts);
        return -1;
      }
      pPorts[count++] = *port;
    }
    if (reader.Failed()) {
      KLIBC_ERR(KLIBC_ERR_READ_FAILED);
      return -1;
    }
    return count;
  });
}

// kind must be 0 or 1 and is copied into each record. A missing file counts as no hosts and gives
// 0, while other open failures give -1. On success it returns how many records this file added.
int KORRVHostInfoGet(const char *szPath, int kind, KORR_VHOST_INFO **ppList) {
  if (szPath == nullptr || ppList == nullptr || (kind != 0 && kind != 1)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    korr::core::FilePtr file = korr::core::OpenForReading(szPath);
    if (!file)
      return errno == ENOENT ? 0 : -1;
    VHostReader parser(szPath, kind);
    korr::core::LineReader reader(file.get());
    std::string_view line;
    while (reader.Next(&line)) {
      // On a format error the parser's destructor frees the partial list, and *ppList stays
      // untouched.
      if (!parser.Line(line))
        return -1;
    }
    if (reader.Failed()) {
      KLIBC_ERR(KLIBC_ERR_READ_FAILED);
      return -1;
    }
    // Walks to the end so that the caller's earlier entries are kept.
    KORR_VHOST_INFO **tail = ppList;
    while (*tail != nullptr)
      tail = &(*tail)->next;
    *tail = parser.Release();
    return parser.count();
  });
}

// Reads the plain file as kind 0 and then the SSL file as kind 1 into a local list. The SSL file
// is read only if the plain file succeeded. On any failure the local list is freed and *ppList is
// left as it was.
int KORRVHostInfoListGet(KORR_VHOST_INFO **ppList) {
  if (ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORR_VHOST_INFO *list = nullptr;
  int plain = KORRVHostInfoGet(KORR_VHOST_FILE, 0, &list);
  int secure = plain < 0 ? -1 : KORRVHostInfoGet(KORR_VHOST_SSL_FILE, 1, &list);
  if (secure < 0) {
    KORRVHostInfoFree(list);
    return -1;
  }
  KORR_VHOST_INFO **tail = ppList;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = list;
  // For example, 2 plain and 1 secure host give 3, appended in that order.
  return plain + secure;
}

// A null list is accepted. next is saved before each node is freed, and each node's strings are
// freed before the node itself.
void KORRVHostInfoFree(KORR_VHOST_INFO *pList) {
  while (pList != nullptr) {
    KORR_VHOST_INFO *next = pList->next;
    free(pList->serverName);
    free(pList->docRoot);
    free(pList);
    pList = next;
  }
}

}  // extern "C"
