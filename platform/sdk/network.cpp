// The platform SDK's network functions: an interface record read from the
// kernel through the usual socket requests (the sandbox's /sys holds fixture
// files, not the kernel's view), and a trial DHCP request answered by the
// wireless world's "dhcp" leases.
#include "platform/sdk_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/io.h"
#include "wireless_core/world.h"

namespace {

using korr::platform::wireless::Member;
using korr::platform::wireless::RecordCall;
using korr::platform::wireless::WorldCall;

constexpr char kLeaseDir[] = "/etc/dhcpc";

// A name that can stand in a path: what the SDK accepts as an interface name.
bool IsInterfaceName(const char *name) {
  size_t length = name != nullptr ? strnlen(name, IFNAMSIZ) : 0;
  if (length == 0 || length >= IFNAMSIZ || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c <= ' ' || c == 0x7f)
      return false;
  }
  return true;
}

// The IPv4 address of one request (SIOCGIFADDR, SIOCGIFNETMASK), or "".
void ReadAddress(int fd, unsigned long request, const char *ifname, char *text, size_t size) {
  struct ifreq ifr {};
  memcpy(ifr.ifr_name, ifname, strlen(ifname));
  text[0] = '\0';
  if (ioctl(fd, request, &ifr) != 0 || ifr.ifr_addr.sa_family != AF_INET)
    return;
  struct sockaddr_in address;
  memcpy(&address, &ifr.ifr_addr, sizeof address);
  if (inet_ntop(AF_INET, &address.sin_addr, text, static_cast<socklen_t>(size)) == nullptr)
    text[0] = '\0';
}

// 1 found, 0 no such interface, -1 the kernel could not be asked.
int ReadInterface(const char *name, KORR_NET_INFO *info) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct ifreq ifr {};
  memcpy(ifr.ifr_name, name, strlen(name));
  int found = 0;
  if (ioctl(fd, SIOCGIFINDEX, &ifr) == 0 && ioctl(fd, SIOCGIFNAME, &ifr) == 0) {
    // The kernel's own name for the index: what the record carries on.
    char kernel_name[IFNAMSIZ] = {};
    memcpy(kernel_name, ifr.ifr_name, IFNAMSIZ - 1);
    memset(info->szIfName, 0, sizeof info->szIfName);
    memcpy(info->szIfName, kernel_name, strlen(kernel_name));
    info->up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0 ? 1 : 0;
    memset(info->mac, 0, sizeof info->mac);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0)
      memcpy(info->mac, ifr.ifr_hwaddr.sa_data, sizeof info->mac);
    ReadAddress(fd, SIOCGIFADDR, kernel_name, info->szIP, sizeof info->szIP);
    ReadAddress(fd, SIOCGIFNETMASK, kernel_name, info->szNetmask, sizeof info->szNetmask);
    found = 1;
  } else if (errno != ENODEV) {
    found = -1;
  }
  close(fd);
  return found;
}

// The lease as the DHCP client leaves it: KEY=value lines, written to a
// temporary beside the file and renamed over it.
bool WriteLease(const std::string &ifname, const Json::Value &lease) {
  std::string text;
  for (const auto &key : lease.getMemberNames()) {
    const Json::Value &value = lease[key];
    if (!value.isString() || key.find_first_of("=\n") != std::string::npos ||
        value.asString().find('\n') != std::string::npos) {
      continue;
    }
    text += key + "=" + value.asString() + "\n";
  }
  if (mkdir(kLeaseDir, 0755) != 0 && errno != EEXIST)
    return false;
  std::string path = std::string(kLeaseDir) + "/dhcpcd-" + ifname + ".info";
  std::string temp = path + ".XXXXXX";
  int fd = korr::io::MakeTemporaryCopy(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = korr::io::WriteAll(fd, text.data(), text.size(), EIO) && fchmod(fd, 0644) == 0 &&
            fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0)
    return true;
  unlink(temp.c_str());
  return false;
}

}  // namespace

extern "C" int KORRNetIFGetInfo(const char *szIfName, int type, KORR_NET_INFO *pInfo) {
  if (pInfo == nullptr || type != KORR_NETIF_BY_NAME || !IsInterfaceName(szIfName))
    return -1;
  Json::Value args(Json::arrayValue);
  args.append(szIfName);
  args.append(type);
  int injected = 0;
  if (RecordCall("KORRNetIFGetInfo", szIfName, args, &injected))
    return injected;
  return ReadInterface(szIfName, pInfo);
}

extern "C" int KORRIGetDHCPTestNetInfo(KORR_NET_INFO *pInfo) {
  if (pInfo == nullptr || !IsInterfaceName(pInfo->szIfName))
    return -1;
  const std::string ifname = pInfo->szIfName;
  Json::Value args(Json::arrayValue);
  args.append(ifname);
  return WorldCall("KORRIGetDHCPTestNetInfo", ifname, args, -1, [&](Json::Value &world) {
    const Json::Value &lease = Member(Member(world, "dhcp"), ifname.c_str());
    if (!lease.isObject())
      return -1;
    return WriteLease(ifname, lease) ? 0 : -1;
  });
}
