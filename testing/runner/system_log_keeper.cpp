// The runner's keeper of the unit's system log: one record in, one line out,
// marked with the sender's credentials from the kernel.
#include "runner/system_log_keeper.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korr::testing {

namespace {

// The longest record kept; a longer one is cut.
constexpr size_t kRecordSize = 8192;

// Drops the "<PRI>" that syslog(3) puts before a record.
std::string_view WithoutPriority(std::string_view record) {
  if (record.size() > 2 && record[0] == '<') {
    size_t end = record.find('>');
    if (end != std::string_view::npos && end < 5)
      record.remove_prefix(end + 1);
  }
  return record;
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
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  unlink(path);
  if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || chmod(path, 0666) != 0) {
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
  for (char c : record) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "#%03o", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

bool KeepOneRecord(int sock, int log) {
  char record[kRecordSize];
  union {
    char buffer[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(16 * sizeof(int))];
    struct cmsghdr align;
  } control;
  iovec iov{record, sizeof record};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.buffer;
  message.msg_controllen = sizeof control.buffer;
  ssize_t n;
  do {
    n = recvmsg(sock, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return false;
  struct ucred credentials {};
  const struct ucred *sender = nullptr;
  for (cmsghdr *item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level != SOL_SOCKET)
      continue;
    if (item->cmsg_type == SCM_CREDENTIALS && item->cmsg_len == CMSG_LEN(sizeof credentials)) {
      std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
      sender = &credentials;
    } else if (item->cmsg_type == SCM_RIGHTS) {
      // Descriptors a sender passed along are not kept.
      const size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(item) + i * sizeof fd, sizeof fd);
        close(fd);
      }
    }
  }
  const std::string line = SystemLogLine(std::string_view(record, static_cast<size_t>(n)), sender);
  ssize_t written = write(log, line.data(), line.size());
  (void)written;
  return true;
}

}  // namespace korr::testing
