// The platform SDK's interface switches: the kernel's IFF_UP flag of an
// interface of the namespace, set or cleared.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/sdk_wireless_net.h"

namespace {

int SetUp(const char *name, bool up) {
  if (name == nullptr || name[0] == '\0' || strlen(name) >= IFNAMSIZ)
    return 0;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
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
