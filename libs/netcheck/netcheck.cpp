// Network reachability checks: ping and traceroute run as child processes
// with an argument vector (their standard error joined to the pipe we read),
// the routing table, and the resolver.
#include "korr/netcheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korr/dns.h"
#include "korr/network.h"
#include "korr/szlist.h"

// Runs network reachability checks and reports each one as a KORR_NETCHK code. ToolRun starts ping
// or traceroute through execvp with both output streams on one pipe, and isTargetAlive and
// getPublicIPLevel classify the printed lines first and the exit status second. The gateway checks
// read the default route from /proc/net/route and then ping that gateway. The WAN check pings a
// fixed public address and, if that fails, falls back to whether an external IP is known.
// checkDNSSetting runs only after the WAN check passes; it resolves each name in gWANFQDNList in
// its own child process and collects one-byte answers over a pipe.
const char *const SZRG_TEST_WAN_IP = "8.8.8.8";
const char *const gWANFQDNList[KORR_NETCHK_NUM_TEST_FQDN] = {"ddns.korrinth.com",
                                                             "portcheck.korrinth.com"};

namespace {

// Prefix for every syslog line written here except those from getDefaultGatewayIF.
constexpr const char *kSource = "lib/libkorrnetcheck";
// fgets reads a longer line in pieces, so a message split across a piece boundary matches none of
// the string tests.
constexpr int kLineSize = 1024;

// A tool running with its standard output and error on one pipe.
class ToolRun {
 public:
  // Starts argv[0] by name through PATH; ok() is false when it could not be.
  explicit ToolRun(const std::vector<std::string> &args) {
    // O_CLOEXEC keeps both ends out of other programs. The child's dup2 copies do not carry the
    // flag, so its stdout and stderr survive the exec.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return;
    // argv is built before fork, so the child only redirects, execs or exits. Its pointers refer
    // into args, which outlives the call.
    std::vector<char *> argv;
    for (const auto &arg : args)
      argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    // If fork fails, both ends are closed and pid_ stays negative, so ok() is false and Finish
    // waits for nothing.
    if (pid_ < 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      // stdin comes from /dev/null so the tool cannot read the caller's input. Any failed redirect
      // or exec exits with 127, which Finish returns and callers treat as an error.
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(fds[1], STDOUT_FILENO) < 0 ||
          dup2(fds[1], STDERR_FILENO) < 0)
        _exit(127);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    // The parent drops its write end so ReadLine reaches EOF once the tool and its copies are
    // gone.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    // When fdopen fails, pid_ is still positive, so the destructor still reaps the child.
    if (out_ == nullptr)
      close(fds[0]);
  }
  // Callers can return from the middle of a read loop; the destructor then closes the pipe and
  // reaps the tool.
  ~ToolRun() { Finish(); }
  ToolRun(const ToolRun &) = delete;
  ToolRun &operator=(const ToolRun &) = delete;

  // True as soon as fork and fdopen succeed, even if the exec later fails; that failure only shows
  // in Finish's status.
  bool ok() const { return pid_ > 0 && out_ != nullptr; }
  bool ReadLine(char *line, int size) { return fgets(line, size, out_) != nullptr; }
  // Closes the pipe and waits for the tool: its exit status, or -1 when it
  // did not exit normally.
  int Finish() {
    // Closing the read end first means a tool still writing gets a pipe error instead of blocking,
    // so the wait below cannot hang.
    if (out_ != nullptr) {
      fclose(out_);
      out_ = nullptr;
    }
    if (pid_ > 0) {
      int status = 0;
      pid_t r;
      // Retries when a signal interrupts the wait. pid_ is reset so a second Finish, such as the
      // destructor's, returns -1 without waiting.
      while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      if (r > 0 && WIFEXITED(status))
        return WEXITSTATUS(status);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  FILE *out_ = nullptr;
};

// Refuses null, empty and option-like targets before any process starts, so ping never reads a
// target as an option.
bool IsSafeTarget(const char *target) {
  return target != nullptr && target[0] != '\0' && target[0] != '-';
}

// Cuts at the first newline and leaves a line without one, such as a truncated piece, unchanged.
void ChompLine(char *line) {
  line[strcspn(line, "\n")] = '\0';
}

}  // namespace

// The first line matching one of the three messages decides the result; otherwise the exit status
// does: 0 gives OK, anything else, including 127 for a missing tool, gives KORR_NETCHK_ERR.
int isTargetAlive(const char *target, int seconds) {
  if (!IsSafeTarget(target))
    return KORR_NETCHK_ERR;
  ToolRun ping({"ping", "-c", "3", "-w", std::to_string(seconds), target});
  if (!ping.ok()) {
    syslog(LOG_ERR, "%s:%d popen failed", kSource, __LINE__);
    return KORR_NETCHK_ERR;
  }
  char line[kLineSize];
  while (ping.ReadLine(line, sizeof line)) {
    // Only the unreachable message must match the whole line, so the copy is chomped and the other
    // tests search the raw line. For example, "ping: sendto: Network is unreachable now" matches
    // nothing and exit status 1 then gives KORR_NETCHK_ERR.
    char exact[kLineSize];
    snprintf(exact, sizeof exact, "%s", line);
    ChompLine(exact);
    if (strcmp(exact, "ping: sendto: Network is unreachable") == 0)
      return KORR_NETCHK_ERR_UNREACHABLE;
    if (strstr(line, "ping: bad address") != nullptr)
      return KORR_NETCHK_ERR_BAD_ADDRESS;
    if (strstr(line, "100% packet loss") != nullptr)
      return KORR_NETCHK_ERR_PACKET_LOSS;
  }
  if (ping.Finish() != 0) {
    syslog(LOG_ERR, "%s:%d Ping %s got an unknown error", kSource, __LINE__, target);
    return KORR_NETCHK_ERR;
  }
  return KORR_NETCHK_OK;
}

// Same classification as isTargetAlive, with a 10-second deadline.
int checkServerAlive(const char *name) {
  if (name == nullptr) {
    syslog(LOG_ERR, "%s:%d szServerFQDN is NULL", kSource, __LINE__);
    return KORR_NETCHK_ERR;
  }
  return isTargetAlive(name, 10);
}

// Clears buffer first, so a failure leaves it empty. Returns 0 at the first default route, written
// with truncation: size 3 turns "wan0" into "wa".
int getDefaultGatewayIF(char *buffer, int size) {
  if (buffer == nullptr || size <= 0)
    return -1;
  buffer[0] = '\0';
  FILE *route = fopen("/proc/net/route", "re");
  if (route == nullptr) {
    int err = errno;
    syslog(LOG_ERR, "%s (%d) Failed to open /proc/net/route, errno=[%s/%d]", __FILE__, __LINE__,
           strerror(err), err);
    return -1;
  }
  char line[kLineSize];
  int result = -1;
  // The first fgets drops the table's header row.
  if (fgets(line, sizeof line, route) != nullptr) {
    while (fgets(line, sizeof line, route) != nullptr) {
      char name[IFNAMSIZ];
      unsigned long destination, gateway, mask;
      unsigned flags;
      int refs, use, metric, mtu, window, irtt;
      // The name is bounded by its buffer: a longer one does not parse.
      if (sscanf(line, "%15s%lx%lx%X%d%d%d%lx%d%d%d", name, &destination, &gateway, &flags, &refs,
                 &use, &metric, &mask, &mtu, &window, &irtt) != 11)
        continue;
      // A zero destination with a zero mask is the default route; the row must also have both
      // lowest flag bits set.
      if ((flags & 0x1) && (flags & 0x2) && destination == 0 && mask == 0) {
        snprintf(buffer, static_cast<size_t>(size), "%s", name);
        result = 0;
        break;
      }
    }
  }
  fclose(route);
  return result;
}

// Fills buffer with the default-route interface, then gives NO_GW_IF when there is none and
// IF_DOWN when the interface is not up.
int checkGwIfEnable(char *buffer, int size) {
  if (buffer == nullptr) {
    syslog(LOG_ERR, "%s:%d szIF is NULL", kSource, __LINE__);
    return KORR_NETCHK_ERR;
  }
  if (getDefaultGatewayIF(buffer, size) != 0)
    return KORR_NETCHK_ERR_NO_GW_IF;
  if (!KORRNetIsIFUp(buffer))
    return KORR_NETCHK_ERR_IF_DOWN;
  return KORR_NETCHK_OK;
}

int checkDefaultGatewaySetting(char *buffer, int size) {
  if (buffer == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameter, szOutGatewayIP is NULL", kSource, __LINE__);
    return KORR_NETCHK_ERR;
  }
  char gateway[16] = "";
  char taken[16] = "";
  if (KORRNetDefaultGatewayGet(gateway, sizeof gateway) != 0)
    syslog(LOG_ERR, "%s:%d cannot get gateway router ip", kSource, __LINE__);
  // taken stays empty for an invalid gateway or 0.0.0.0. isTargetAlive then refuses the empty
  // target without running ping and returns KORR_NETCHK_ERR.
  if (BlKLIBIsIpAddr(gateway) == 1 && strcmp(gateway, "0.0.0.0") != 0)
    snprintf(taken, sizeof taken, "%s", gateway);
  else
    syslog(LOG_ERR, "%s:%d error gateway router ip: %s", kSource, __LINE__, gateway);
  syslog(LOG_INFO, "%s:%d get default gateway ip=%s\n", kSource, __LINE__, taken);
  // buffer is written only when the ping succeeds; on any other result the caller's text is left
  // as it was.
  int result = isTargetAlive(taken, 3);
  if (result == KORR_NETCHK_OK && size > 0)
    snprintf(buffer, static_cast<size_t>(size), "%s", taken);
  return result;
}

int checkHasExternalIP(void) {
  return KORRIGetExternalIP() == 0 ? KORR_NETCHK_ERR_NO_EXTERNAL_IP : KORR_NETCHK_OK;
}

// Any ping failure, not only packet loss, falls back to the external-IP check, so the result is OK
// or NO_EXTERNAL_IP.
int checkConnectToWAN(void) {
  if (isTargetAlive(SZRG_TEST_WAN_IP, 3) == KORR_NETCHK_OK)
    return KORR_NETCHK_OK;
  return checkHasExternalIP();
}

// level is written only after traceroute exits with status 0: the index of the first public hop,
// or -1 with KORR_NETCHK_ERR when there is none.
int getPublicIPLevel(int &level, int maxHops) {
  // The unsigned cast turns a negative count into a huge value, so one comparison rejects both
  // ends of the range.
  if (static_cast<unsigned>(maxHops) >= KORR_NETCHK_MAX_REQUEST_LEVEL) {
    syslog(LOG_ERR, "%s:%d nMaxRequestLevel:%d, out range of MAX_REQUEST_LEVEL=%d ", kSource,
           __LINE__, maxHops, KORR_NETCHK_MAX_REQUEST_LEVEL);
    return KORR_NETCHK_ERR;
  }
  ToolRun trace({"traceroute", "-n", "-I", "-m", std::to_string(maxHops), SZRG_TEST_WAN_IP});
  if (!trace.ok()) {
    syslog(LOG_ERR, "%s:%d popen failed", kSource, __LINE__);
    return KORR_NETCHK_ERR;
  }
  char hops[KORR_NETCHK_MAX_REQUEST_LEVEL][16] = {};
  int count = 0;
  char line[kLineSize];
  // The count cap keeps hops in bounds; stopping early leaves Finish to close the pipe on a tool
  // that is still writing.
  while (count < KORR_NETCHK_MAX_REQUEST_LEVEL && trace.ReadLine(line, sizeof line)) {
    if (strstr(line, "traceroute to") != nullptr)
      continue;
    if (strstr(line, "traceroute: sendto: Network is unreachable") != nullptr)
      return KORR_NETCHK_ERR_IF_DOWN;
    // Any line containing one of these anywhere ends the run as unreachable, a '?' included.
    static const char *const kMarks[] = {"!A", "!H", "!T", "!Q", "!U", "!N", "!P", "?"};
    for (const char *mark : kMarks) {
      if (strstr(line, mark) != nullptr) {
        ChompLine(line);
        syslog(LOG_ERR, "%s:%d KORR_NETCHK_ERR_UNREACHABLE err msg = %s", kSource, __LINE__, line);
        return KORR_NETCHK_ERR_UNREACHABLE;
      }
    }
    int hop, a, b, c, d;
    if (sscanf(line, " %d%*[^0-9]%d.%d.%d.%d", &hop, &a, &b, &c, &d) == 5) {
      snprintf(hops[count], sizeof hops[count], "%d.%d.%d.%d", a, b, c, d);
    } else {
      syslog(LOG_ERR, "%s:%d can't get ip from traceroute", kSource, __LINE__);
      // A hop without an address still takes a slot, so slot i stays hop i+1.
      hops[count][0] = '\0';
    }
    ++count;
  }
  if (trace.Finish() != 0) {
    syslog(LOG_ERR, "%s:%d traceroute %s got an unknown error", kSource, __LINE__,
           SZRG_TEST_WAN_IP);
    return KORR_NETCHK_ERR;
  }
  level = -1;
  for (int i = 0; i < count; ++i) {
    if (BlKLIBIsIpAddr(hops[i]) != 1)
      continue;
    syslog(LOG_ERR, "%s:%d Level = %d, IP = %s", kSource, __LINE__, i, hops[i]);
    if (!KORRNetIsPrivateIP(hops[i])) {
      level = i;
      break;
    }
  }
  syslog(LOG_ERR, "%s:%d Public IP level is %d", kSource, __LINE__, level);
  return level >= 0 ? KORR_NETCHK_OK : KORR_NETCHK_ERR;
}

// IPv4 only, and only the first listed address; the text is truncated to size.
int resolveFQDNToIP(char *buffer, int size, const char *name) {
  if (buffer == nullptr || name == nullptr || size <= 0)
    return -1;
  struct hostent *entry = gethostbyname(name);
  if (entry == nullptr) {
    syslog(LOG_ERR, "%s:%d fail to resolve FQDN:%s", kSource, __LINE__, name);
    return -1;
  }
  if (entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr ||
      entry->h_addr_list[0] == nullptr) {
    syslog(LOG_ERR, "%s:%d fail to resolve FQDN:%s, resolve to none IP", kSource, __LINE__, name);
    return -1;
  }
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text) == nullptr)
    return -1;
  snprintf(buffer, static_cast<size_t>(size), "%s", text);
  return 0;
}

int checkDNSSetting(void) {
  if (checkConnectToWAN() != KORR_NETCHK_OK)
    return KORR_NETCHK_ERR_NO_WAN;
  // A check that cannot be set up answers 1: it says nothing about the names.
  KLIBSZLIST *servers = KLIBCSzListAlloc(1024);
  if (servers == nullptr) {
    syslog(LOG_ERR, "%s:%d Fail to alloc list", kSource, __LINE__);
    return KORR_NETCHK_ERR;
  }
  // The list only shows that the DNS servers could be fetched; it is freed unread, and only a
  // negative result fails the check.
  int dns = KORRNetDNSListGet(&servers);
  KLIBCSzListFree(servers);
  if (dns < 0) {
    syslog(LOG_ERR, "%s:%d get dns failed ", kSource, __LINE__);
    return KORR_NETCHK_ERR;
  }
  // Created before any fork so every child inherits the write end.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    syslog(LOG_ERR, "%s:%d pipe() error", kSource, __LINE__);
    return KORR_NETCHK_ERR;
  }
  // Slots that were never forked keep -1 and are skipped by the wait loop.
  pid_t children[KORR_NETCHK_NUM_TEST_FQDN] = {-1, -1};
  bool forked = true;
  for (int i = 0; i < KORR_NETCHK_NUM_TEST_FQDN; ++i) {
    children[i] = fork();
    // On a fork failure, children forked earlier are still reaped and the pipe drained, but the
    // check returns KORR_NETCHK_ERR.
    if (children[i] < 0) {
      syslog(LOG_ERR, "%s:%d fork error", kSource, __LINE__);
      forked = false;
      break;
    }
    if (children[i] == 0) {
      close(fds[0]);
      // Each child answers with one byte, 'T' or 'F', and leaves with _exit so the parent's atexit
      // handlers and stdio buffers are not run in the child.
      char ip[1024];
      const char *answer = "F";
      if (resolveFQDNToIP(ip, sizeof ip, gWANFQDNList[i]) == 0) {
        syslog(LOG_INFO, "%s:%d resolveFQDNToIP() success FQDN:%s, IP:%s", kSource, __LINE__,
               gWANFQDNList[i], ip);
        answer = "T";
      } else {
        syslog(LOG_ERR, "%s:%d resolveFQDNToIP() failed FQDN:%s", kSource, __LINE__,
               gWANFQDNList[i]);
      }
      ssize_t written = write(fds[1], answer, 1);
      (void)written;
      close(fds[1]);
      _exit(0);
    }
  }
  // With the parent's write end closed, the read loop sees EOF once every child has exited.
  close(fds[1]);
  // Only our own children are waited for: the caller's stay waitable.
  for (pid_t child : children) {
    if (child <= 0)
      continue;
    pid_t r;
    while ((r = waitpid(child, nullptr, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0 && errno != ECHILD)
      syslog(LOG_ERR, "%s:%d some other unexpected errors occur", kSource, __LINE__);
  }
  // The pipe is read only after all children are reaped; that works because the few one-byte
  // answers fit in the pipe's buffer.
  char answers[KORR_NETCHK_NUM_TEST_FQDN] = {};
  ssize_t got = 0;
  if (forked) {
    ssize_t n;
    while (got < KORR_NETCHK_NUM_TEST_FQDN &&
           ((n = read(fds[0], answers + got, sizeof answers - static_cast<size_t>(got))) > 0 ||
            (n < 0 && errno == EINTR)))
      got += n > 0 ? n : 0;
  }
  close(fds[0]);
  if (!forked)
    return KORR_NETCHK_ERR;
  if (got <= 0) {
    syslog(LOG_ERR, "%s:%d nRead=%d NUM_TEST_FQDN=%d", kSource, __LINE__, static_cast<int>(got),
           KORR_NETCHK_NUM_TEST_FQDN);
    return KORR_NETCHK_ERR;
  }
  // A single 'T' is enough: 'F','T' gives KORR_NETCHK_OK, and 'F','F' gives KORR_NETCHK_ERR_DNS.
  return memchr(answers, 'T', static_cast<size_t>(got)) != nullptr ? KORR_NETCHK_OK
                                                                   : KORR_NETCHK_ERR_DNS;
}
