// Name resolution with a NetBIOS fallback for single-label names, and the
// reachability test: a non-blocking TCP connect within a time limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_rewrite.h"
#include "korr/dns.h"
#include "korr/error.h"
#include "net_internal.h"

// Passed to the spawned lookup so that it inherits this process's environment.
extern char **environ;

namespace {

constexpr char kNmbLookup[] = "/usr/bin/nmblookup";

using korr::io::MakeFd;
using korr::io::UniqueFd;

struct AddrInfoFree {
  void operator()(addrinfo *info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// A port of -1 asks for no service. Stream sockets alone are requested so each address appears
// once rather than once per socket type. A failed lookup gives null, which the loops treat as no
// answers.
AddrInfoPtr Lookup(const char *host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  std::string service = port != -1 ? std::to_string(port) : std::string();
  addrinfo *found = nullptr;
  if (getaddrinfo(host, port != -1 ? service.c_str() : nullptr, &hints, &found) != 0)
    return nullptr;
  return AddrInfoPtr(found);
}

// A name without "." or ":" is a NetBIOS name. One that begins with "-"
// would read as an option and is not asked.
bool IsNetbiosName(std::string_view host) {
  // For example, "nas" is asked, while "nas.local", "::1" and "-x" are not.
  return !host.empty() && host.find_first_of(".:") == std::string_view::npos && host[0] != '-';
}

// The IPv4 answers of the NetBIOS lookup: lines holding "<host><" whose
// first field is an IPv4 address. The name is one argument of the program,
// never part of a command line.
std::vector<std::string> NetbiosLookup(const std::string &host) {
  std::vector<std::string> answers;
  int pipe_fds[2];
  // Both pipe ends are close-on-exec; dup2 onto stdout gives the child a copy without that flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return answers;
  UniqueFd read_end = MakeFd(pipe_fds[0]);
  UniqueFd write_end = MakeFd(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, *write_end, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = kNmbLookup;
  std::string name = host;
  char *argv[] = {program.data(), name.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, kNmbLookup, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading. Otherwise read would never see end of
  // file after the child exits.
  write_end.reset();
  if (spawned != 0)
    return answers;

  std::string output;
  char block[4096];
  for (;;) {
    ssize_t n = read(*read_end, block, sizeof(block));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    output.append(block, static_cast<size_t>(n));
  }
  // Reaps the child so it does not stay a zombie; its exit status is not used.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }

  const std::string marker = host + "<";
  std::string_view rest(output);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.find(marker) == std::string_view::npos)
      continue;
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
      continue;
    size_t stop = line.find_first_of(" \t", start);
    std::string address(line.substr(start, stop == std::string_view::npos ? stop : stop - start));
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) == 1)
      answers.push_back(address);
  }
  return answers;
}

// Stores or counts one answer; false when the walk is to stop.
struct AnswerSink {
  // Entries are stored only while count is below max. With count_all set, count keeps growing past
  // max, so the caller learns the full number of answers.
  KORR_NET_ADDR *addrs;
  int max;
  bool count_all;
  int count = 0;

  // With max 2 and count_all false, the first answer returns true and the second returns false,
  // which stops the walk. With max 0, the first answer returns false and count stays 0.
  bool Take(const char *text, int family) {
    if (count < max) {
      char *field = addrs[count].szAddr;
      const size_t length = strnlen(text, sizeof(addrs[count].szAddr) - 1);
      std::memcpy(field, text, length);
      field[length] = '\0';
      addrs[count].family = family;
    } else if (!count_all) {
      return false;
    }
    ++count;
    return count < max || count_all;
  }
};

int Resolve(const char *host, int port, KORR_NET_ADDR *addrs, int max, bool count_all) {
  // With no array or a negative max, nothing is stored and only counting is possible.
  if (addrs == nullptr || max < 0)
    max = 0;
  if (max > 0)
    std::memset(addrs, 0, sizeof(KORR_NET_ADDR) * static_cast<size_t>(max));
  AnswerSink sink{addrs, max, count_all};
  bool answered = false;
  AddrInfoPtr found = Lookup(host, port);
  for (addrinfo *info = found.get(); info != nullptr; info = info->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void *address = nullptr;
    if (info->ai_family == AF_INET)
      address = &reinterpret_cast<sockaddr_in *>(info->ai_addr)->sin_addr;
    else if (info->ai_family == AF_INET6)
      address = &reinterpret_cast<sockaddr_in6 *>(info->ai_addr)->sin6_addr;
    if (address == nullptr || inet_ntop(info->ai_family, address, text, sizeof(text)) == nullptr)
      continue;
    answered = true;
    if (!sink.Take(text, info->ai_family == AF_INET ? 2 : 10))
      break;
  }
  // NetBIOS is asked only when DNS gave no usable address and the name is a single label.
  if (answered || !IsNetbiosName(host))
    return sink.count;
  for (const std::string &answer : NetbiosLookup(host)) {
    if (!sink.Take(answer.c_str(), 2))
      break;
  }
  return sink.count;
}

// One non-blocking connect, waiting up to timeout_sec seconds.
bool ConnectOnce(const sockaddr *address, socklen_t length, int timeout_sec) {
  // Each attempt gets a fresh socket, which is closed when fd goes out of scope.
  UniqueFd fd = MakeFd(socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (*fd < 0)
    return false;
  if (connect(*fd, address, length) == 0)
    return true;
  if (errno != EINPROGRESS)
    return false;
  pollfd waiting{*fd, POLLIN | POLLOUT, 0};
  // A negative limit must not become poll's endless wait.
  const int limit_ms = std::clamp(timeout_sec, 0, INT_MAX / 1000) * 1000;
  int ready;
  do {
    ready = poll(&waiting, 1, limit_ms);
  } while (ready < 0 && errno == EINTR);
  // A timeout (0) and a poll error both count as unreachable.
  if (ready <= 0)
    return false;
  int error = 0;
  socklen_t size = sizeof(error);
  if (getsockopt(*fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
    return false;
  const char zero = 0;
  // After the connect succeeds, one zero byte must also be sent. MSG_NOSIGNAL turns a broken
  // connection into an error instead of SIGPIPE.
  return send(*fd, &zero, 1, MSG_NOSIGNAL) == 1;
}

// Tries each resolved address in order and returns 1 on the first connect. Unlike Resolve, the
// NetBIOS fallback runs whenever every DNS address failed, even when DNS did answer.
int IsConnected(const char *host, int port, int timeout_sec) {
  AddrInfoPtr found = Lookup(host, port);
  for (addrinfo *info = found.get(); info != nullptr; info = info->ai_next) {
    if (ConnectOnce(info->ai_addr, info->ai_addrlen, timeout_sec))
      return 1;
  }
  if (!IsNetbiosName(host))
    return 0;
  for (const std::string &answer : NetbiosLookup(host)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, answer.c_str(), &address.sin_addr);
    if (ConnectOnce(reinterpret_cast<sockaddr *>(&address), sizeof(address), timeout_sec))
      return 1;
  }
  return 0;
}

}  // namespace

extern "C" int KORRNetAddrFamilyGet(const char *szAddr) {
  unsigned char bytes[16];
  // Returns ParseAddress's result; IsAddress treats 0 as not an address.
  return korr::services::ParseAddress(szAddr, bytes);
}

extern "C" int KORRNetResolveHostEx(const char *szHost, int port, KORR_NET_ADDR *pAddrs, int max,
                                    int countAll) {
  if (szHost == nullptr)
    return 0;
  // A null host gives 0 answers; a nonzero countAll turns on counting past max.
  return korr::core::Guarded(0, [&] { return Resolve(szHost, port, pAddrs, max, countAll != 0); });
}

extern "C" int KORRNetResolveHost(const char *szHost, KORR_NET_ADDR *pAddrs, int max,
                                  int countAll) {
  // Port -1 resolves addresses without a service.
  return KORRNetResolveHostEx(szHost, -1, pAddrs, max, countAll);
}

extern "C" int KORRNetIsConnected(const char *szHost, int port, int timeoutSec) {
  // A null host is logged and reported as not connected.
  if (szHost == nullptr) {
    syslog(LOG_ERR, "%s:%d bad parameter, szHost is NULL", KLIBC_SOURCE_FILE, __LINE__);
    return 0;
  }
  return korr::core::Guarded(0, [&] { return IsConnected(szHost, port, timeoutSec); });
}
