// Network interfaces: the list of usable interfaces with their addresses,
// one interface's state and IP settings, the DHCP and static tests on the
// interface settings files, the configured address and the host name.
//
// Interfaces are walked in name order from the kernel's traffic counters and
// asked for flags, hardware address, address and netmask through an IPv4
// datagram socket. VLAN interfaces are recognised through the platform's
// VLAN query.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_rewrite.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/filelock.h"
#include "korr/network.h"
#include "net_internal.h"
#include "platform/clock.h"
#include "platform/net_device.h"

using korr::services::DhcpInfoPath;
using korr::services::IfcfgPath;
using korr::services::IsSafeIfName;
using korr::services::kLockTimeoutSec;
using korr::services::ScopedLock;

namespace {

// Bounds the counters array and the local interface lists used below.
constexpr int kMaxInterfaces = 32;
// Readers take the host lock shared; only the BOOTPROTO default in BlKORRLnxIsDHCP takes it
// exclusive.
constexpr int kNetLockShared = KLIBC_LOCK_HOST | KLIBC_LOCK_SHARED;
constexpr int kNetLockExclusive = KLIBC_LOCK_HOST | KLIBC_LOCK_EXCLUSIVE;

// The counters array of the interface walk, allocated once per process.
KORR_NET_STAT *g_stats = nullptr;

using korr::io::MakeFd;
using korr::io::UniqueFd;

// Records the bad-parameters error for a null or refused name.
bool CheckIfName(const char *name) {
  if (name != nullptr && IsSafeIfName(name))
    return true;
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return false;
}

// The request is zero-filled and copies at most IFNAMSIZ-1 bytes, so the name is always
// terminated.
ifreq Request(const char *name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  return request;
}

// ifr_flags is a short. Casting through unsigned short keeps the high flag bits from
// sign-extending into a negative int.
bool QueryFlags(int fd, const char *name, int *flags) {
  ifreq request = Request(name);
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
    return false;
  *flags = static_cast<unsigned short>(request.ifr_flags);
  return true;
}

// Zeroes the whole room, then copies at most room-1 bytes, so out is always terminated; room must
// be at least 1. For example, room 16 with "eth0" gives 4 bytes and 12 zeros.
void CopyText(char *out, size_t room, const char *text) {
  std::memset(out, 0, room);
  std::memcpy(out, text, strnlen(text, room - 1));
}

// Fills an IPv4 address query's answer as dotted text; false when the query
// fails.
bool QueryAddress(int fd, const char *name, unsigned long request_code, char *out, size_t room) {
  // Setting AF_INET asks for the IPv4 address of the interface.
  ifreq request = Request(name);
  request.ifr_addr.sa_family = AF_INET;
  if (ioctl(fd, request_code, &request) != 0)
    return false;
  // On failure out is left untouched; FillInterface has already zeroed it.
  const auto *address = reinterpret_cast<const sockaddr_in *>(&request.ifr_addr);
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr)
    return false;
  CopyText(out, room, text);
  return true;
}

// On failure mac is left as it was, so callers zero it first.
void QueryMac(int fd, const char *name, unsigned char mac[6]) {
  ifreq request = Request(name);
  if (ioctl(fd, SIOCGIFHWADDR, &request) == 0)
    std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
}

// Everything is zeroed first. An interface with no IPv4 address keeps empty address and netmask
// texts, and its entry is still filled.
void FillInterface(int fd, const char *name, int flags, KLIB_NET_INTERFACE *out) {
  std::memset(out, 0, sizeof(*out));
  CopyText(out->szIfName, sizeof(out->szIfName), name);
  out->flags = flags;
  out->status = (flags & IFF_RUNNING) != 0 ? KLIB_NET_STATUS_RUNNING : 0;
  QueryMac(fd, name, out->mac);
  QueryAddress(fd, name, SIOCGIFADDR, out->szIP, sizeof(out->szIP));
  QueryAddress(fd, name, SIOCGIFNETMASK, out->szNetmask, sizeof(out->szNetmask));
}

// The flags whose presence leaves an interface out of a listing type; -1
// for a type that is refused.
int ExcludedFlags(int type) {
  // Type 0 is refused, and any unlisted type falls to the default. For example,
  // KLIB_NET_TYPE_NO_SLAVE leaves out loopback, point-to-point and slave interfaces.
  switch (type) {
    case 0:
      return -1;
    case KLIB_NET_TYPE_NO_MASTER:
      return IFF_LOOPBACK | IFF_POINTOPOINT | IFF_MASTER;
    case KLIB_NET_TYPE_NO_SLAVE:
      return IFF_LOOPBACK | IFF_POINTOPOINT | IFF_SLAVE;
    case KLIB_NET_TYPE_LOOPBACK_OK:
      return IFF_LOOPBACK | IFF_SLAVE;
    default:
      return IFF_LOOPBACK | IFF_POINTOPOINT;
  }
}

// The brport entry under sysfs marks a port of a bridge; such ports never appear in a listing.
bool IsBridgePort(const std::string &name) {
  return access(("/sys/class/net/" + name + "/brport").c_str(), R_OK) == 0;
}

// Reads one key of an interface settings or DHCP results file.
bool ReadKey(const std::string &path, const char *key, char *out, int room) {
  // Zeroes out first, so a missing key leaves an empty text. It returns true only when some value
  // was read.
  std::memset(out, 0, static_cast<size_t>(room));
  return KLIBCFileGetKeyValue(path.c_str(), key, out, room, 0) > 0;
}

// Returns the number of entries kept, at most max, or -1 on failure. infos may be null to count
// only.
int ListInterfaces(KLIB_NET_INTERFACE *infos, int max, int type) {
  if (max < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A negative value is an error. Only 1 turns on the VLAN query below.
  int vlan_module = KLIBCProcModuleIsLoad("8021q");
  if (vlan_module < 0)
    return -1;
  // The HA bits are dropped, so type compares equal to the listing constants below.
  type &= ~(KLIB_NET_TYPE_HA_SKIP_HB | KLIB_NET_TYPE_HA_CLUSTER);
  int excluded = ExcludedFlags(type);
  if (excluded < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The array is allocated on first use and kept for the rest of the process.
  if (g_stats == nullptr && (g_stats = KORRNetStatInit(kMaxInterfaces)) == nullptr)
    return -1;
  // An empty walk is reported as -1, not 0.
  int interfaces = KORRNetStatGetAll(g_stats, kMaxInterfaces);
  if (interfaces <= 0)
    return -1;
  UniqueFd fd = MakeFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (*fd < 0) {
    KLIBC_ERR(KLIBC_ERR_SOCKET_FAILED);
    return -1;
  }

  std::vector<std::string> taken;
  std::vector<std::string> vlan_parents;
  // The walk stops once max entries are kept; max 0 gives 0 and fills nothing.
  for (int i = 0; i < interfaces && static_cast<int>(taken.size()) < max; ++i) {
    const std::string name = g_stats[i].szName;
    if (name.find("gbr") != std::string::npos || name.find("gwlan") != std::string::npos)
      continue;
    int flags = 0;
    // Skipped when the flags query fails, the interface is down, it carries an excluded flag, or
    // it is a bridge port.
    if (!QueryFlags(*fd, name.c_str(), &flags) || (flags & IFF_UP) == 0 ||
        (flags & excluded) != 0 || IsBridgePort(name))
      continue;
    std::string parent;
    // KLIB_NET_TYPE_NO_MASTER drops the VLAN itself. KLIB_NET_TYPE_NO_SLAVE keeps it and notes its
    // parent, cut to 15 bytes so it compares with the 15-byte names.
    if (vlan_module == 1 && korr::platform::VlanRealDevice(*fd, name.c_str(), &parent)) {
      if (type == KLIB_NET_TYPE_NO_MASTER)
        continue;
      if (type == KLIB_NET_TYPE_NO_SLAVE)
        vlan_parents.push_back(parent.substr(0, 15));
    }
    // infos is indexed by taken.size(), which keeps infos and taken in step.
    if (infos != nullptr)
      FillInterface(*fd, name.c_str(), flags, &infos[taken.size()]);
    taken.push_back(name);
  }

  // A VLAN's parent is reached through its VLANs: take it out of the list.
  if (type == KLIB_NET_TYPE_NO_SLAVE && !vlan_parents.empty()) {
    // With more parents than kept entries, the error is recorded but the unchanged count is still
    // returned.
    if (vlan_parents.size() > taken.size()) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return static_cast<int>(taken.size());
    }
    // Each parent is removed by moving the last entry into its slot, so order is not kept. For
    // example, [eth0, eth0.10, eth1] with parent eth0 becomes [eth1, eth0.10]. A parent already
    // removed is simply not found.
    for (const std::string &parent : vlan_parents) {
      auto it = std::find(taken.begin(), taken.end(), parent);
      if (it == taken.end())
        continue;
      size_t slot = static_cast<size_t>(it - taken.begin());
      size_t last = taken.size() - 1;
      if (infos != nullptr && slot != last)
        infos[slot] = infos[last];
      taken[slot] = taken[last];
      taken.pop_back();
    }
  }
  return static_cast<int>(taken.size());
}

// Static interfaces read the settings file; DHCP ones read the DHCP results file. It returns 0
// with empty texts when DHCP results never appear.
int ReadIPConfig(const char *name, KORR_NET_INFO *info) {
  // The DHCP test may add a missing key under the exclusive lock, so it runs
  // before the shared hold below.
  bool dhcp = BlKORRLnxIsDHCP(name) == 1;
  // Every read below happens under the shared lock.
  ScopedLock lock(kNetLockShared, kLockTimeoutSec);
  if (!lock.held())
    return -1;
  std::memset(info->szIP, 0, sizeof(info->szIP));
  std::memset(info->szNetmask, 0, sizeof(info->szNetmask));
  std::string path;
  // ipMode is set before the read, so it holds even when the read fails.
  if (dhcp) {
    info->ipMode = 0;
    path = DhcpInfoPath(name);
    // The DHCP client may not have answered yet: look a few times.
    for (int attempt = 0; attempt < 3 && access(path.c_str(), F_OK) != 0; ++attempt)
      korr::platform::SleepFor(std::chrono::seconds(1));
    // Up to three one-second waits pass before giving up with empty address texts.
    if (access(path.c_str(), F_OK) != 0)
      return 0;
  } else {
    info->ipMode = 1;
    path = IfcfgPath(name);
  }
  char ip[20], mask[20];
  // Both keys must be present; either one missing fails with -1.
  if (!ReadKey(path, "IPADDR", ip, sizeof(ip)) || !ReadKey(path, "NETMASK", mask, sizeof(mask)))
    return -1;
  CopyText(info->szIP, sizeof(info->szIP), ip);
  CopyText(info->szNetmask, sizeof(info->szNetmask), mask);
  return 0;
}

}  // namespace

// Always reports HA as not running.
extern "C" int KORRHAIsRunning(void) {
  return 0;
}

// Returns the count from ListInterfaces, or -1.
extern "C" int KLIBNetGetInterfaceInfo(KLIB_NET_INTERFACE *pInfos, int max, int type) {
  return korr::core::Guarded(-1, [&] { return ListInterfaces(pInfos, max, type); });
}

// Name and record are checked before anything is read.
extern "C" int KORRNetGetIfIPConfig(const char *szIfname, KORR_NET_INFO *pInfo) {
  if (!CheckIfName(szIfname))
    return -1;
  if (pInfo == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] { return ReadIPConfig(szIfname, pInfo); });
}

// Returns 1 when the interface is up and 0 when it is down, with the records filled; it returns -1
// on failure.
extern "C" int KORRNetGetIfInfo(const char *szIfname, KLIB_NET_INTERFACE *pIf,
                                KORR_NET_INFO *pInfo) {
  if (!CheckIfName(szIfname))
    return -1;
  UniqueFd fd = MakeFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (*fd < 0) {
    KLIBC_ERR(KLIBC_ERR_SOCKET_FAILED);
    return -1;
  }
  int flags = 0;
  if (!QueryFlags(*fd, szIfname, &flags)) {
    KLIBC_ERR(KLIBC_ERR_INTERFACE_QUERY);
    return -1;
  }
  if (pIf != nullptr)
    FillInterface(*fd, szIfname, flags, pIf);
  if (pInfo != nullptr) {
    CopyText(pInfo->szIfName, sizeof(pInfo->szIfName), szIfname);
    std::memset(pInfo->mac, 0, sizeof(pInfo->mac));
    QueryMac(*fd, szIfname, pInfo->mac);
    pInfo->up = (flags & IFF_RUNNING) != 0 ? 1 : 0;
    // IP settings are read only for a running interface that is not a slave. Otherwise pInfo's
    // address texts and ipMode keep what they held.
    if ((flags & IFF_RUNNING) != 0 && (flags & IFF_SLAVE) == 0 &&
        KORRNetGetIfIPConfig(szIfname, pInfo) != 0)
      return -1;
  }
  return (flags & IFF_UP) != 0 ? 1 : 0;
}

// Lists the interfaces of that type and looks for an exact name. A null name, type 0 or a failed
// listing all give 0.
extern "C" int KORRNetIsDevTypeMatch(const char *szIfname, int type) {
  if (szIfname != nullptr) {
    KLIB_NET_INTERFACE interfaces[kMaxInterfaces];
    int count = KLIBNetGetInterfaceInfo(interfaces, kMaxInterfaces, type);
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(interfaces[i].szIfName, szIfname) == 0)
        return 1;
    }
  }
  KLIBC_ERR(KLIBC_ERR_DEVICE_TYPE);
  return 0;
}

// Returns 1 only for BOOTPROTO "dhcp". The shared hold is scoped in braces, so it is released
// before the exclusive one can be taken.
extern "C" int BlKORRLnxIsDHCP(const char *szIfname) {
  if (!CheckIfName(szIfname))
    return 0;
  return korr::core::Guarded(0, [&] {
    const std::string path = IfcfgPath(szIfname);
    char proto[16];
    int read = 0;
    {
      ScopedLock lock(kNetLockShared, kLockTimeoutSec);
      if (!lock.held()) {
        syslog(LOG_ERR, "%s(%d) KLIBCFileLock failed.", "BlKORRLnxIsDHCP", __LINE__);
        return 0;
      }
      std::memset(proto, 0, sizeof(proto));
      read = KLIBCFileGetKeyValue(path.c_str(), "BOOTPROTO", proto, sizeof(proto), 0);
    }
    // A read of 0 means the file was read but has no key; a negative read is an error.
    if (read > 0)
      return std::strcmp(proto, "dhcp") == 0 ? 1 : 0;
    syslog(LOG_ERR, "%s(%d) Get BOOTPROTO failed.(%X)", "BlKORRLnxIsDHCP", __LINE__, KLIBCErrGet());
    // Only an existing settings file without the key gets the default, and
    // only under the exclusive lock, so no reader sees a half-written file.
    if (read != 0 || KLIBCFileExist(path.c_str()) != 1)
      return 0;
    // Under the exclusive lock the key is read again. If another writer added it meanwhile, it is
    // left alone.
    ScopedLock lock(kNetLockExclusive, kLockTimeoutSec);
    if (!lock.held()) {
      syslog(LOG_ERR, "%s(%d) KLIBCFileLock failed.", "BlKORRLnxIsDHCP", __LINE__);
      return 0;
    }
    if (KLIBCFileGetKeyValue(path.c_str(), "BOOTPROTO", proto, sizeof(proto), 0) != 0)
      return 0;
    if (KLIBCFileSetKeyValue(path.c_str(), "BOOTPROTO", "static", nullptr) != 1)
      syslog(LOG_ERR, "%s(%d) KLIBCFileSetKeyValue(%s, BOOTPROTO, static) failed.(%X)",
             "BlKORRLnxIsDHCP", __LINE__, path.c_str(), KLIBCErrGet());
    // After writing the "static" default, the answer is still 0, because the interface is not
    // DHCP.
    return 0;
  });
}

// Returns 1 only for BOOTPROTO exactly "static". A missing key gives 0 and, unlike the DHCP test,
// writes nothing.
extern "C" int KORRNetIfIsStaticIP(const char *szIfname) {
  if (!CheckIfName(szIfname))
    return 0;
  return korr::core::Guarded(0, [&] {
    ScopedLock lock(kNetLockShared, kLockTimeoutSec);
    if (!lock.held()) {
      syslog(LOG_ERR, "%s:%d KLIBCFileLock() failed.(%X)", KLIBC_SOURCE_FILE, __LINE__,
             KLIBCErrGet());
      return 0;
    }
    char proto[16];
    if (!ReadKey(IfcfgPath(szIfname), "BOOTPROTO", proto, sizeof(proto))) {
      syslog(LOG_ERR, "%s:%d Get BOOTPROTO key failed.(%X)", KLIBC_SOURCE_FILE, __LINE__,
             KLIBCErrGet());
      return 0;
    }
    return std::strcmp(proto, "static") == 0 ? 1 : 0;
  });
}

// Returns 1 with the configured address, 0 with an empty buffer when the interface is not listed
// as a non-slave one, and -1 on failure.
extern "C" int KORRILnxGetIP(const char *szIfname, char *szIP, int cbIP) {
  if (!CheckIfName(szIfname) || szIP == nullptr || cbIP <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] {
    std::memset(szIP, 0, static_cast<size_t>(cbIP));
    if (KORRNetIsDevTypeMatch(szIfname, KLIB_NET_TYPE_NO_SLAVE) != 1)
      return 0;
    // The DHCP test runs before the shared hold because it may take the exclusive lock.
    std::string path =
        BlKORRLnxIsDHCP(szIfname) == 1 ? DhcpInfoPath(szIfname) : IfcfgPath(szIfname);
    ScopedLock lock(kNetLockShared, kLockTimeoutSec);
    if (!lock.held())
      return -1;
    if (KLIBCFileGetKeyValue(path.c_str(), "IPADDR", szIP, cbIP, 0) <= 0) {
      syslog(LOG_ERR, "%s:%d Failed to KLIBCFileGetKeyValue(IPADDR) korrerr=[0x%04X]",
             KLIBC_SOURCE_FILE, __LINE__, KLIBCErrGet());
      std::memset(szIP, 0, static_cast<size_t>(cbIP));
      return -1;
    }
    return 1;
  });
}

// A non-null szIP selects by configured address and ignores index; otherwise index selects. It
// returns 1 when found, 0 when not, and -1 on failure.
extern "C" int KORRNetGetCard1(int index, const char *szIP, KORR_NET_INFO *pInfo) {
  if (pInfo == nullptr || (szIP == nullptr && (index < 0 || index >= kMaxInterfaces))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] {
    KLIB_NET_INTERFACE interfaces[kMaxInterfaces];
    int count;
    {
      // The list is taken under the lock; the settings readers below take it
      // themselves.
      ScopedLock lock(kNetLockShared, kLockTimeoutSec);
      if (!lock.held())
        return -1;
      count = KLIBNetGetInterfaceInfo(interfaces, kMaxInterfaces, KLIB_NET_TYPE_NO_SLAVE);
    }
    // A count of 0 or -1 is passed back as it stands.
    if (count <= 0) {
      syslog(LOG_ERR, "%s(%d): %s", "KORRNetGetCard1", __LINE__,
             count == 0 ? "No interface." : "Get interface info fail.");
      return count;
    }
    int found = -1;
    if (szIP != nullptr) {
      // The first interface whose configured address equals szIP wins.
      for (int i = 0; i < count && found < 0; ++i) {
        char configured[20];
        if (KORRILnxGetIP(interfaces[i].szIfName, configured, sizeof(configured)) == 1 &&
            std::strcmp(configured, szIP) == 0)
          found = i;
      }
    } else if (index < count) {
      found = index;
    }
    if (found < 0)
      return 0;
    const KLIB_NET_INTERFACE &match = interfaces[found];
    CopyText(pInfo->szIfName, sizeof(pInfo->szIfName), match.szIfName);
    std::memcpy(pInfo->mac, match.mac, sizeof(pInfo->mac));
    // up follows the running status captured in the listing.
    pInfo->up = match.status == KLIB_NET_STATUS_RUNNING ? 1 : 0;
    if (KORRNetGetIfIPConfig(match.szIfName, pInfo) != 0)
      return -1;
    return 1;
  });
}

// Returns 1 with the short host name, 0 when it is empty, and -1 on failure. For example,
// "host.example.org" becomes "host".
extern "C" int KORRLnxGetHostname(char *szHost) {
  if (szHost == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  ScopedLock lock(kNetLockShared, kLockTimeoutSec);
  if (!lock.held())
    return -1;
  char name[64] = {};
  if (gethostname(name, sizeof(name)) != 0) {
    KLIBC_ERR(KLIBC_ERR_SYSCALL_FAILED);
    return -1;
  }
  // gethostname may leave a truncated name unterminated, so the last byte is forced to NUL.
  name[sizeof(name) - 1] = '\0';
  if (char *dot = std::strchr(name, '.'))
    *dot = '\0';
  // All 64 bytes are copied, so szHost must have room for 64.
  std::memcpy(szHost, name, sizeof(name));
  return name[0] == '\0' ? 0 : 1;
}
