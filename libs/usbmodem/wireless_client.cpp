// The Wi-Fi client: adapters and mode through the Wireless Extensions,
// scans from the adapter's iwlist, connections through wpa_supplicant, and
// the connection's status.
#include <fcntl.h>
#include <glob.h>
#include <search.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "platform/clock.h"
#include "platform/sdk_wireless_net.h"
#include "platform/wext_device.h"
#include "wireless_core/wireless_core.h"
#include "wireless_internal.h"

namespace korr::wireless {

// Forks and runs `argv[0]` as a path, with no PATH search. stdin comes from /dev/null. stdout and
// stderr go to a pipe when `output` is given, and to /dev/null otherwise. Returns the exit status.
// 127 also means `execv` failed, and -1 means a pipe, fork or wait failure or death by signal. The
// pipe and null descriptors are close-on-exec, while `dup2` clears that flag on the copies at 0–2,
// so only those copies reach the program.
int RunProgram(const std::vector<std::string> &argv, std::string *output) {
  int fds[2] = {-1, -1};
  if (output != nullptr && pipe2(fds, O_CLOEXEC) != 0)
    return -1;
  pid_t pid = fork();
  if (pid < 0) {
    if (output != nullptr) {
      close(fds[0]);
      close(fds[1]);
    }
    return -1;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(output != nullptr ? fds[1] : null, STDOUT_FILENO);
    dup2(output != nullptr ? fds[1] : null, STDERR_FILENO);
    std::vector<char *> args;
    for (const auto &arg : argv)
      args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // All output is read before waiting, so a child writing more than the pipe holds is not left
  // blocked.
  if (output != nullptr) {
    // The parent's write end must be closed, or `read` would never see end-of-file.
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    // Retries on EINTR. The loop ends at end-of-file or on any other read error.
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0)
        output->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns true only if this call created the file. O_EXCL fails when the path exists, and
// O_NOFOLLOW refuses a symlink there.
bool CreateMarker(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

}  // namespace korr::wireless

namespace {

using namespace korr::wireless;
using korr::platform::WextIoctl;

// Closes the descriptor at scope exit. A negative value means there is nothing to close.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0)
      close(fd);
  }
};

// Zeroes the request and copies in the interface name. `snprintf` cuts the name to fit and always
// terminates it.
void Request(struct iwreq *wrq, const char *ifname) {
  std::memset(wrq, 0, sizeof(*wrq));
  std::snprintf(wrq->ifr_name, sizeof(wrq->ifr_name), "%s", ifname);
}

}  // namespace

// Counts directories matching "wlan*" under /sys/class/net. No match gives 0. GLOB_NOSPACE and
// GLOB_ABORTED give -1. `found` is zero-initialised so `globfree` can run after any result.
extern "C" int KORRWirelessAdapterNum(void) {
  glob_t found{};
  int rc = glob("/sys/class/net/wlan*", GLOB_ONLYDIR, nullptr, &found);
  int count = rc == 0 ? static_cast<int>(found.gl_pathc) : 0;
  globfree(&found);
  if (rc == GLOB_NOSPACE) {
    syslog(LOG_ERR, "%s:%d Failed to allocate memory to hold the result", kWirelessSource,
           __LINE__);
    return -1;
  }
  if (rc == GLOB_ABORTED) {
    syslog(LOG_ERR, "%s:%d There was an error opening a directory", kWirelessSource, __LINE__);
    return -1;
  }
  return count;
}

extern "C" const char *KORRWirelessInterfaceGet_core(void) {
  return "wlan0";
}

extern "C" int KORRWirelessIsSupported_core(void) {
  return KLIBCFileCheckKeyValue("/etc.defaults/korrinfo.conf", "support_wireless", "yes", 0);
}

// Returns UNKNOWN when there is no adapter, the socket or ioctl fails, or the mode is 8 or more.
// Any other mode number, e.g. 2, is returned unchanged as the opmode.
extern "C" int KORRWirelessOpmodeGet(void) {
  if (KORRWirelessAdapterNum() <= 0)
    return KORR_WIRELESS_OPMODE_UNKNOWN;
  Fd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    syslog(LOG_ERR, "%s:%d Cannot get socket.", kWirelessSource, __LINE__);
    return KORR_WIRELESS_OPMODE_UNKNOWN;
  }
  const char *ifname = KORRWirelessInterfaceGet();
  struct iwreq wrq;
  Request(&wrq, ifname);
  if (WextIoctl(sock.fd, SIOCGIWMODE, &wrq) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get information from ioctl with ifname[%s].", kWirelessSource,
           __LINE__, ifname);
    return KORR_WIRELESS_OPMODE_UNKNOWN;
  }
  return wrq.u.mode >= 8 ? KORR_WIRELESS_OPMODE_UNKNOWN : static_cast<int>(wrq.u.mode);
}

// Only ad-hoc and managed are accepted. Everything else is refused before any adapter or socket
// work.
extern "C" int KORRWirelessOpmodeSet(int mode) {
  if (mode != KORR_WIRELESS_OPMODE_ADHOC && mode != KORR_WIRELESS_OPMODE_MANAGED) {
    syslog(LOG_ERR, "%s:%d Opmode(%s) isn't supported", kWirelessSource, __LINE__,
           KORRWirelessOpmodeStringGet(mode));
    return -1;
  }
  if (KORRWirelessAdapterNum() <= 0) {
    syslog(LOG_ERR, "%s:%d There is no wireless USB adapter plugged", kWirelessSource, __LINE__);
    return -1;
  }
  Fd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    syslog(LOG_ERR, "%s:%d Cannot get socket.", kWirelessSource, __LINE__);
    return -1;
  }
  const char *ifname = KORRWirelessInterfaceGet();
  struct iwreq wrq;
  Request(&wrq, ifname);
  wrq.u.mode = static_cast<__u32>(mode);
  if (WextIoctl(sock.fd, SIOCSIWMODE, &wrq) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to set opmode[%s] of %s.", kWirelessSource, __LINE__,
           KORRWirelessOpmodeStringGet(mode), ifname);
    return -1;
  }
  return 0;
}

// Mode 0 maps to "ap" and 1 maps to "client". Unlike most calls here, this returns 1 on success
// and 0 on any failure, including an unknown mode.
extern "C" int KORRWirelessModeChange(int mode) {
  const char *which = mode == 0 ? "ap" : mode == 1 ? "client" : nullptr;
  if (which == nullptr) {
    syslog(LOG_ERR, "%s:%d Wrong Wireless Mode.", kWirelessSource, __LINE__);
    return 0;
  }
  if (RunProgram({"/usr/korr/hotplug/usb.wireless.function", "change-mode", which}, nullptr) == 0)
    return 1;
  if (mode == 0)
    syslog(LOG_ERR, "%s:%d Failed to change to wireless AP mode.", kWirelessSource, __LINE__);
  else
    syslog(LOG_ERR, "%s:%d Failed to change to wireless client mode.", kWirelessSource, __LINE__);
  return 0;
}

namespace {

// The checks run in order: adapter present, interface up, then opmode. A managed or auto link
// counts as associated only when SIOCGIWAP returns an access-point address with a nonzero byte
// among its first 6. An all-zero address, or a socket or ioctl failure, means not associated.
int ConnectionStatus(const char *ifname) {
  if (KORRWirelessAdapterNum() <= 0)
    return KORR_WIRELESS_STATUS_NO_ADAPTER;
  if (!KORRNetIsIFUp(ifname))
    return KORR_WIRELESS_STATUS_DOWN;
  switch (KORRWirelessOpmodeGet()) {
    case KORR_WIRELESS_OPMODE_AUTO:
    case KORR_WIRELESS_OPMODE_MANAGED: {
      Fd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
      struct iwreq wrq;
      Request(&wrq, ifname);
      if (sock.fd < 0 || WextIoctl(sock.fd, SIOCGIWAP, &wrq) != 0)
        return KORR_WIRELESS_STATUS_NOT_ASSOCIATED;
      for (int i = 0; i < 6; ++i) {
        if (wrq.u.ap_addr.sa_data[i] != 0)
          return KORR_WIRELESS_STATUS_ASSOCIATED;
      }
      return KORR_WIRELESS_STATUS_NOT_ASSOCIATED;
    }
    case KORR_WIRELESS_OPMODE_ADHOC:
      return KORR_WIRELESS_STATUS_ADHOC;
    case KORR_WIRELESS_OPMODE_MASTER:
    case KORR_WIRELESS_OPMODE_MONITOR:
      return KORR_WIRELESS_STATUS_MASTER;
    default:
      return KORR_WIRELESS_STATUS_OTHER_MODE;
  }
}

}  // namespace

// Requests: 0 ESSID, 1 protocol, 2 ad-hoc encryption, 3 opmode, 4 connection status. Request 0
// needs a buffer of at least 36 bytes, and the others need an int. An unknown request still has
// its int cleared before -1 is returned.
extern "C" int KORRWirelessCurInfoGet(int request, void *out) {
  if (out == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  // The ESSID's buffer is cleared whole (36 bytes); the other requests
  // answer one int, and clearing more would run past it.
  std::memset(out, 0, request == 0 ? 36 : sizeof(int));
  const char *ifname = KORRWirelessInterfaceGet();
  int *value = static_cast<int *>(out);
  switch (request) {
    case 0: {
      Fd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
      struct iwreq wrq;
      Request(&wrq, ifname);
      wrq.u.essid.pointer = out;
      // Allows up to 33 bytes. Byte 32 is forced to NUL afterwards, so a 32-byte ESSID is still
      // terminated.
      wrq.u.essid.length = 33;
      wrq.u.essid.flags = 0;
      if (sock.fd < 0 || WextIoctl(sock.fd, SIOCGIWESSID, &wrq) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to request essid.", kWirelessSource, __LINE__);
        return -1;
      }
      static_cast<char *>(out)[32] = '\0';
      return 0;
    }
    case 1: {
      Fd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
      struct iwreq wrq;
      Request(&wrq, ifname);
      if (sock.fd < 0 || WextIoctl(sock.fd, SIOCGIWNAME, &wrq) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to request protocol.", kWirelessSource, __LINE__);
        return -1;
      }
      // `u.name` is IFNAMSIZ bytes and may lack a terminator, so it is copied into a zeroed buffer
      // one byte longer. For "IEEE 802.11bgn", the text "bgn" is parsed. Without the match, the
      // value stays 0.
      char name[IFNAMSIZ + 1] = {};
      std::memcpy(name, wrq.u.name, IFNAMSIZ);
      if (std::strstr(name, "IEEE 802.11") != nullptr && std::strlen(name) >= 11)
        *value = KORRWirelessProtocolParse(name + 11);
      return 0;
    }
    case 2: {
      // Outside ad-hoc mode, this succeeds and leaves the value 0.
      if (KORRWirelessOpmodeGet() != KORR_WIRELESS_OPMODE_ADHOC)
        return 0;
      Fd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
      char key[64] = {};
      struct iwreq wrq;
      Request(&wrq, ifname);
      wrq.u.encoding.pointer = key;
      wrq.u.encoding.length = sizeof(key);
      if (sock.fd < 0 || WextIoctl(sock.fd, SIOCGIWENCODE, &wrq) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to request auth.", kWirelessSource, __LINE__);
        return -1;
      }
      *value = (wrq.u.encoding.flags & IW_ENCODE_DISABLED) == 0 && wrq.u.encoding.length != 0
                   ? KORR_WIRELESS_ENCRYPT_WEP
                   : KORR_WIRELESS_ENCRYPT_NONE;
      return 0;
    }
    case 3:
      *value = KORRWirelessOpmodeGet();
      return 0;
    case 4:
      *value = ConnectionStatus(ifname);
      return 0;
    default:
      syslog(LOG_ERR, "%s:%d This request is not supported.", kWirelessSource, __LINE__);
      return -1;
  }
}

// Request 4 writes one int, and only `status[0]` is read. If the call fails, the zeroed array
// gives 0.
extern "C" int KORRWirelessConnStatusGet(void) {
  int status[9] = {};
  KORRWirelessCurInfoGet(4, status);
  return status[0];
}
