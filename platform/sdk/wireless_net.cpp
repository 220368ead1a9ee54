// The platform SDK's interface switches (the kernel's IFF_UP flag of an
// interface of the namespace, set or cleared) and the network-card writer.
#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/sdk_wireless_net.h"

namespace {

// Returns 1 when the flag was changed and 0 on any failure, never -1. The current flags are read
// first with SIOCGIFFLAGS so that only IFF_UP changes when they are written back.
int SetUp(const char *name, bool up) {
  if (name == nullptr || name[0] == '\0' || strlen(name) >= IFNAMSIZ)
    return 0;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  // The zeroed request supplies the NUL, since the name is copied without one and is shorter than
  // IFNAMSIZ.
  struct ifreq ifr {};
  memcpy(ifr.ifr_name, name, strlen(name));
  bool done = false;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    if (up)
      ifr.ifr_flags |= IFF_UP;
    else
      ifr.ifr_flags &= ~IFF_UP;
    done = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return done ? 1 : 0;
}

}  // namespace

int KLIBNetIfUp(const char *szIfName) {
  return SetUp(szIfName, true);
}

int KLIBNetIfDown(const char *szIfName) {
  return SetUp(szIfName, false);
}

namespace {

bool SetAddress(int fd, const char *name, unsigned long request, const char *text) {
  struct ifreq ifr {};
  memcpy(ifr.ifr_name, name, strlen(name));
  auto *address = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr);
  address->sin_family = AF_INET;
  return inet_pton(AF_INET, text, &address->sin_addr) == 1 && ioctl(fd, request, &ifr) == 0;
}

}  // namespace

// Checks that the card name is one path component, applies a static (ipMode 1) address and netmask
// to the kernel at once, then writes ifcfg-<name> whole. Other modes only write the file, and
// IPADDR and NETMASK are written either way.
int KORRNetSetCard1(const KORR_NET_INFO *pInfo, int /*flags*/) {
  if (pInfo == nullptr)
    return -1;
  // One byte larger than the field and zeroed, so a field filled to its full size still ends in
  // NUL.
  char name[sizeof(pInfo->szIfName) + 1] = {};
  memcpy(name, pInfo->szIfName, sizeof(pInfo->szIfName));
  if (name[0] == '\0' || strlen(name) >= IFNAMSIZ || strchr(name, '/') != nullptr ||
      strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return -1;
  }
  char ip[sizeof(pInfo->szIP) + 1] = {};
  char mask[sizeof(pInfo->szNetmask) + 1] = {};
  memcpy(ip, pInfo->szIP, sizeof(pInfo->szIP));
  memcpy(mask, pInfo->szNetmask, sizeof(pInfo->szNetmask));
  bool is_static = pInfo->ipMode == 1;
  if (is_static) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The address is set before the netmask, so if the netmask fails the new address stays on the
    // interface and -1 is returned.
    bool done = fd >= 0 && SetAddress(fd, name, SIOCSIFADDR, ip) &&
                SetAddress(fd, name, SIOCSIFNETMASK, mask);
    if (fd >= 0)
      close(fd);
    if (!done)
      return -1;
  }
  std::string path = std::string("/etc/sysconfig/network-scripts/ifcfg-") + name;
  std::string text = std::string("DEVICE=") + name +
                     "\nBOOTPROTO=" + (is_static ? "static" : "dhcp") + "\nIPADDR=" + ip +
                     "\nNETMASK=" + mask + "\n";
  // A carriage return or newline in ip or mask would add lines to the file, so such input is
  // refused before anything is written.
  if (strpbrk(ip, "\r\n") != nullptr || strpbrk(mask, "\r\n") != nullptr)
    return -1;
  mkdir("/etc/sysconfig", 0755);
  mkdir("/etc/sysconfig/network-scripts", 0755);
  std::string tmp = path + ".tmp";
  // The "e" mode opens the file close-on-exec; the temporary beside the target is renamed over it
  // only after a successful write and close.
  FILE *file = fopen(tmp.c_str(), "we");
  if (file == nullptr)
    return -1;
  bool written = fputs(text.c_str(), file) >= 0;
  written = fclose(file) == 0 && written;
  if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

namespace {

bool SafeName(const char *name) {
  return name != nullptr && name[0] != '\0' && strlen(name) < IFNAMSIZ &&
         strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// KEY=value lines, quotes around a value dropped.
std::map<std::string, std::string> ReadKeys(const std::string &path) {
  std::map<std::string, std::string> keys;
  FILE *file = fopen(path.c_str(), "re");
  if (file == nullptr)
    return keys;
  char line[1024];
  while (fgets(line, sizeof(line), file) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    size_t eq = text.find('=');
    if (eq == std::string::npos)
      continue;
    std::string value = text.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    keys[text.substr(0, eq)] = value;
  }
  fclose(file);
  return keys;
}

void Copy(char *field, size_t size, const std::string &value) {
  snprintf(field, size, "%s", value.c_str());
}

}  // namespace

// Requires ifcfg-<szBridge> to exist and say TYPE=bridge, and only then zeroes and fills both
// records, so on -1 they are untouched. Missing keys read as "" through operator[], giving up 0,
// ipMode 0 and a master bridge.
int KORRNetGetBridgeConfig(const char *szBridge, KORR_NET_INFO *pCard,
                           KORR_NET_BRIDGE_CONF *pBridge) {
  if (!SafeName(szBridge) || pCard == nullptr || pBridge == nullptr)
    return -1;
  std::string path = std::string("/etc/sysconfig/network-scripts/ifcfg-") + szBridge;
  if (access(path.c_str(), F_OK) != 0)
    return -1;
  auto keys = ReadKeys(path);
  if (keys["TYPE"] != "bridge")
    return -1;
  memset(pCard, 0, sizeof(*pCard));
  memset(pBridge, 0, sizeof(*pBridge));
  Copy(pCard->szIfName, sizeof(pCard->szIfName), szBridge);
  pCard->up = keys["ONBOOT"] == "yes" ? 1 : 0;
  pCard->ipMode = keys["BOOTPROTO"] == "static" ? 1 : 0;
  Copy(pCard->szIP, sizeof(pCard->szIP), keys["IPADDR"]);
  Copy(pCard->szNetmask, sizeof(pCard->szNetmask), keys["NETMASK"]);
  pBridge->type = keys["LOCAL_LAN"] == "yes" ? KORR_NET_BRIDGE_LOCAL_LAN : KORR_NET_BRIDGE_MASTER;
  Copy(pBridge->szIfName, sizeof(pBridge->szIfName), szBridge);
  Copy(pBridge->szPartner, sizeof(pBridge->szPartner), keys["PRIMARY"]);
  return 0;
}

// Returns 1 only when a dhcp-range line for szTag is found; bad arguments, a missing file or no
// range give 0.
int KORRNetGetDhcpServerConf(const char *szIfName, const char *szTag,
                             KORR_DHCP_SERVER_CONF *pConf) {
  if (!SafeName(szIfName) || szTag == nullptr || strchr(szTag, '/') != nullptr ||
      pConf == nullptr) {
    return 0;
  }
  std::string base = std::string("/etc/dhcpd/dhcpd-") + szIfName + "-" + szTag;
  FILE *file = fopen((base + ".conf").c_str(), "re");
  if (file == nullptr)
    return 0;
  // pConf is zeroed only once the file opens, so a missing file leaves it as the caller passed it.
  memset(pConf, 0, sizeof(*pConf));
  bool found = false;
  char line[1024];
  std::string prefix = std::string("set:") + szTag + ",";
  while (fgets(line, sizeof(line), file) != nullptr) {
    char start[20], end[20], mask[20], addr[64];
    int lease = 0;
    std::string format = "dhcp-range=" + prefix + "%19[^,],%19[^,],%19[^,],%d";
    if (sscanf(line, format.c_str(), start, end, mask, &lease) == 4) {
      Copy(pConf->szRangeStart, sizeof(pConf->szRangeStart), start);
      Copy(pConf->szRangeEnd, sizeof(pConf->szRangeEnd), end);
      Copy(pConf->szNetmask, sizeof(pConf->szNetmask), mask);
      pConf->leaseTime = lease;
      found = true;
    }
    std::string router = std::string("dhcp-option=tag:") + szTag + ",option:router,%19[^\n]";
    if (sscanf(line, router.c_str(), addr) == 1)
      Copy(pConf->szRouter, sizeof(pConf->szRouter), addr);
    // Only the first DNS server before a comma is taken, while the router takes the rest of its
    // line, both cut at 19 characters.
    std::string dns = std::string("dhcp-option=tag:") + szTag + ",option:dns-server,%19[^,\n]";
    if (sscanf(line, dns.c_str(), addr) == 1)
      Copy(pConf->szDNS1, sizeof(pConf->szDNS1), addr);
  }
  fclose(file);
  if (!found)
    return 0;
  Copy(pConf->szIfName, sizeof(pConf->szIfName), szIfName);
  Copy(pConf->szTag, sizeof(pConf->szTag), szTag);
  // The enable switch lives in a sibling .info file, and enable=yes sets reserved0 to 1.
  pConf->reserved0 = ReadKeys(base + ".info")["enable"] == "yes" ? 1 : 0;
  return 1;
}

// *ppList must already hold a list. The bridge's members are the entries of its brif folder, dot
// entries skipped, pushed in sorted order; the count is returned, or -1 if a push fails after
// earlier names were added.
int KLIBNetBridgeSlaveEnum(const char *szBridge, KLIBSZLIST **ppList) {
  if (!SafeName(szBridge) || ppList == nullptr || *ppList == nullptr)
    return -1;
  std::string folder = std::string("/sys/class/net/") + szBridge + "/brif";
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr)
    return -1;
  std::vector<std::string> names;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.')
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto &name : names) {
    if (KLIBCSzListPush(ppList, name.c_str()) < 0)
      return -1;
  }
  return static_cast<int>(names.size());
}
