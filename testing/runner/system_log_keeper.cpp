// The runner's keeper of the unit's system log: one record in, one line out,
// marked with the credentials the kernel gives for the sender's connection.
#include "runner/system_log_keeper.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace korr::testing {

namespace {

// Connections served at once; more wait until one has ended.
constexpr size_t kMaxConnections = 64;
// Reads of one connection in one pass, so that a flood from one sender
// does not keep the others waiting.
constexpr int kReadsPerPass = 16;

// Drops the "<PRI>" that syslog(3) puts before a record.
std::string_view WithoutPriority(std::string_view record) {
  if (record.size() > 2 && record[0] == '<') {
    size_t end = record.find('>');
    if (end != std::string_view::npos && end < 5)
      record.remove_prefix(end + 1);
  }
  return record;
}

// The length of the valid UTF-8 sequence that starts `text` (shortest form,
// no surrogate, at most U+10FFFF), or 0 when none does.
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0U;
  };
  const auto tail = [&](size_t at) { return (byte(at) & 0xc0) == 0x80; };
  const unsigned first = byte(0);
  if (first < 0x80)
    return text.empty() ? 0 : 1;
  if (first >= 0xc2 && first <= 0xdf)
    return tail(1) ? 2 : 0;
  if (first >= 0xe0 && first <= 0xef) {
    const unsigned low = first == 0xe0 ? 0xa0 : 0x80;
    const unsigned high = first == 0xed ? 0x9f : 0xbf;
    return byte(1) >= low && byte(1) <= high && tail(2) ? 3 : 0;
  }
  if (first >= 0xf0 && first <= 0xf4) {
    const unsigned low = first == 0xf0 ? 0x90 : 0x80;
    const unsigned high = first == 0xf4 ? 0x8f : 0xbf;
    return byte(1) >= low && byte(1) <= high && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// How many bytes at the start of `text` form one character and whether it
// is escaped: the C0 controls but the tab, DEL, the C1 controls
// (U+0080..U+009F), the line and paragraph separators (U+2028, U+2029), and
// a byte 0x80..0x9F that is no part of valid UTF-8 (a reader taking the line
// as Latin-1 sees a C1 control there). Some readers end a line at each.
size_t NextCharacter(std::string_view text, bool *escaped) {
  const size_t length = Utf8SequenceLength(text);
  const auto first = static_cast<unsigned char>(text[0]);
  if (length == 0) {
    *escaped = first >= 0x80 && first <= 0x9f;
    return 1;
  }
  const auto second = length > 1 ? static_cast<unsigned char>(text[1]) : 0U;
  *escaped = (length == 1 && ((first < 0x20 && first != '\t') || first == 0x7f)) ||
             (length == 2 && first == 0xc2 && second <= 0x9f) ||
             (length == 3 && first == 0xe2 && second == 0x80 &&
              (static_cast<unsigned char>(text[2]) & 0xfe) == 0xa8);
  return length;
}

}  // namespace

int BindSystemLogSocket(const char *path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  unlink(path);
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      chmod(path, 0666) != 0 || listen(sock, SOMAXCONN) != 0) {
    const int saved = errno;
    if (sock >= 0)
      close(sock);
    errno = saved;
    return -1;
  }
  return sock;
}

std::string SystemLogLine(std::string_view record, const struct ucred *sender) {
  while (!record.empty() && (record.back() == '\n' || record.back() == '\0'))
    record.remove_suffix(1);
  record = WithoutPriority(record);
  std::string line;
  if (sender != nullptr) {
    line = "[pid=" + std::to_string(sender->pid) + " uid=" + std::to_string(sender->uid) + "] ";
  } else {
    line = "[pid=? uid=?] ";
  }
  for (size_t at = 0; at < record.size();) {
    bool escaped = false;
    const size_t end = at + NextCharacter(record.substr(at), &escaped);
    if (!escaped) {
      line.append(record.substr(at, end - at));
      at = end;
      continue;
    }
    for (; at < end; ++at) {
      char text[8];
      std::snprintf(text, sizeof text, "#%03o", static_cast<unsigned char>(record[at]));
      line += text;
    }
  }
  line += '\n';
  return line;
}

SystemLogKeeper::~SystemLogKeeper() {
  for (const Connection &connection : connections_)
    close(connection.fd);
}

bool SystemLogKeeper::KeepPending(bool wait) {
  if (wait) {
    std::vector<pollfd> polled;
    if (connections_.size() < kMaxConnections)
      polled.push_back({sock_, POLLIN, 0});
    for (const Connection &connection : connections_)
      polled.push_back({connection.fd, POLLIN, 0});
    int ready;
    do {
      ready = poll(polled.data(), polled.size(), -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0 || (polled[0].fd == sock_ && (polled[0].revents & (POLLERR | POLLNVAL)) != 0))
      return false;
  }
  Accept();
  for (size_t i = 0; i < connections_.size();) {
    if (Read(connections_[i])) {
      ++i;
      continue;
    }
    close(connections_[i].fd);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return true;
}

void SystemLogKeeper::Accept() {
  while (connections_.size() < kMaxConnections) {
    const int fd = accept4(sock_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    Connection connection{fd, false, {}, {}};
    socklen_t size = sizeof connection.sender;
    connection.has_sender =
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &connection.sender, &size) == 0 &&
        size == sizeof connection.sender;
    connections_.push_back(std::move(connection));
  }
}

bool SystemLogKeeper::Read(Connection &connection) {
  char data[4096];
  for (int reads = 0; reads < kReadsPerPass; ++reads) {
    const ssize_t n = read(connection.fd, data, sizeof data);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return true;
    if (n <= 0) {
      Keep(connection, connection.pending);
      return false;
    }
    std::string &pending = connection.pending;
    pending.append(data, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\0', start)) != std::string::npos; start = end + 1)
      Keep(connection, std::string_view(pending).substr(start, end - start));
    for (; pending.size() - start >= kRecordSize; start += kRecordSize)
      Keep(connection, std::string_view(pending).substr(start, kRecordSize));
    pending.erase(0, start);
  }
  return true;
}

void SystemLogKeeper::Keep(const Connection &connection, std::string_view record) {
  // Records padded with NUL bytes (the event log's are) leave empty ones.
  if (record.empty())
    return;
  const std::string line =
      SystemLogLine(record, connection.has_sender ? &connection.sender : nullptr);
  ssize_t written = write(log_, line.data(), line.size());
  (void)written;
}

}  // namespace korr::testing
