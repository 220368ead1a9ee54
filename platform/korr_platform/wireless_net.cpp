// The platform SDK's interface switches (the kernel's IFF_UP flag of an
// interface of the namespace, set or cleared) and the network-card writer.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sdk_wireless_net.h"

namespace {

// Answers 1 when the flag was changed and 0 on any failure, including a name of IFNAMSIZ bytes or
// more. ifr is zeroed, so the copied name stays terminated.
int SetUp(const char *name, bool up) {
  if (name == nullptr || name[0] == '\0' || strlen(name) >= IFNAMSIZ)
    return 0;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  struct ifreq ifr {};
  memcpy(ifr.ifr_name, name, strlen(name));
  bool done = false;
  // The flags are read, modified and written back, so flags other than IFF_UP keep their values.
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
  // The text must parse as an IPv4 dotted address before any ioctl is tried.
  return inet_pton(AF_INET, text, &address->sin_addr) == 1 && ioctl(fd, request, &ifr) == 0;
}

}  // namespace

int KORRNetSetCard1(const KORR_NET_INFO *pInfo, int /*flags*/) {
  if (pInfo == nullptr)
    return -1;
  // One extra zeroed byte keeps the name terminated even when it fills the whole field; the same
  // holds for ip and mask.
  char name[sizeof(pInfo->szIfName) + 1] = {};
  memcpy(name, pInfo->szIfName, sizeof(pInfo->szIfName));
  // Refusing slashes, "." and ".." keeps the name a single file name in the ifcfg path built
  // below.
  if (name[0] == '\0' || strlen(name) >= IFNAMSIZ || strchr(name, '/') != nullptr ||
      strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return -1;
  }
  char ip[sizeof(pInfo->szIP) + 1] = {};
  char mask[sizeof(pInfo->szNetmask) + 1] = {};
  memcpy(ip, pInfo->szIP, sizeof(pInfo->szIP));
  memcpy(mask, pInfo->szNetmask, sizeof(pInfo->szNetmask));
  // Only ipMode 1 sets addresses on the interface; any other value writes BOOTPROTO=dhcp but still
  // records the given IPADDR and NETMASK.
  bool is_static = pInfo->ipMode == 1;
  if (is_static) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
  // Rejects values containing line breaks, so a value cannot add lines to the file.
  if (strpbrk(ip, "\r\n") != nullptr || strpbrk(mask, "\r\n") != nullptr)
    return -1;
  // Results are ignored; if a folder is missing, the fopen below fails and -1 is returned.
  mkdir("/etc/sysconfig", 0755);
  mkdir("/etc/sysconfig/network-scripts", 0755);
  // The file is written under ".tmp" and renamed, so readers see either the old file or the whole
  // new one; "e" opens it close-on-exec.
  std::string tmp = path + ".tmp";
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
