// The platform SDK's routing and address queries: an interface's up flag as
// the kernel has it, the default gateway of the namespace's routing table,
// the private address ranges, and the external address that the appliance's
// connectivity service leaves in its state file.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern "C" {
int KORRNetIsIFUp(const char *szIfName);
int KORRNetDefaultGatewayGet(char *szGateway, int cbGateway);
int KORRNetIsPrivateIP(const char *szIP);
unsigned int KORRIGetExternalIP(void);
}

namespace {

// One line, the dotted IPv4 address; absent or empty when there is none.
constexpr char kExternalIPFile[] = "/var/run/korr_external_ip";

bool ParseIPv4(const char *text, in_addr_t *host_order) {
  struct in_addr address;
  if (text == nullptr || inet_pton(AF_INET, text, &address) != 1)
    return false;
  *host_order = ntohl(address.s_addr);
  return true;
}

}  // namespace

int KORRNetIsIFUp(const char *szIfName) {
  if (szIfName == nullptr || szIfName[0] == '\0' || strlen(szIfName) >= IFNAMSIZ)
    return 0;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  struct ifreq ifr {};
  memcpy(ifr.ifr_name, szIfName, strlen(szIfName));
  int up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) ? 1 : 0;
  close(fd);
  return up;
}

int KORRNetDefaultGatewayGet(char *szGateway, int cbGateway) {
  if (szGateway == nullptr || cbGateway <= 0)
    return -1;
  szGateway[0] = '\0';
  FILE *route = fopen("/proc/net/route", "re");
  if (route == nullptr)
    return -1;
  char line[512];
  int result = -1;
  if (fgets(line, sizeof line, route) != nullptr) {
    while (fgets(line, sizeof line, route) != nullptr) {
      char name[IFNAMSIZ];
      unsigned long destination, gateway, mask;
      unsigned flags;
      int refs, use, metric, mtu, window, irtt;
      if (sscanf(line, "%15s%lx%lx%X%d%d%d%lx%d%d%d", name, &destination, &gateway, &flags, &refs,
                 &use, &metric, &mask, &mtu, &window, &irtt) != 11)
        continue;
      if ((flags & 0x3) != 0x3 || destination != 0 || mask != 0)
        continue;
      struct in_addr address;
      address.s_addr = static_cast<in_addr_t>(gateway);  // kept in network order
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr)
        continue;
      snprintf(szGateway, static_cast<size_t>(cbGateway), "%s", text);
      result = 0;
      break;
    }
  }
  fclose(route);
  return result;
}

int KORRNetIsPrivateIP(const char *szIP) {
  in_addr_t ip;
  if (!ParseIPv4(szIP, &ip))
    return 0;
  struct Range {
    in_addr_t base, mask;
  };
  static const Range kPrivate[] = {
      {0x0A000000, 0xFF000000},  // 10.0.0.0/8
      {0xAC100000, 0xFFF00000},  // 172.16.0.0/12
      {0xC0A80000, 0xFFFF0000},  // 192.168.0.0/16
      {0x7F000000, 0xFF000000},  // 127.0.0.0/8 loopback
      {0xA9FE0000, 0xFFFF0000},  // 169.254.0.0/16 link-local
      {0x64400000, 0xFFC00000},  // 100.64.0.0/10 carrier-grade NAT
  };
  for (const auto &range : kPrivate) {
    if ((ip & range.mask) == range.base)
      return 1;
  }
  return 0;
}

unsigned int KORRIGetExternalIP(void) {
  FILE *file = fopen(kExternalIPFile, "re");
  if (file == nullptr)
    return 0;
  char line[64] = "";
  bool read = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!read)
    return 0;
  line[strcspn(line, " \t\r\n")] = '\0';
  in_addr_t ip;
  return ParseIPv4(line, &ip) ? ip : 0;
}
