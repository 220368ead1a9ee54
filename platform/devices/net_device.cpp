// VLAN query: the kernel's 8021q driver, and outside the appliance the
// stand-in's state folder for VLANs the machine cannot make.
#include "platform/net_device.h"

#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstring>
#include <fstream>

namespace korr::platform {

bool VlanRealDevice(int socket_fd, const char *ifname, std::string *real_device) {
  vlan_ioctl_args request{};
  request.cmd = GET_VLAN_REALDEV_NAME_CMD;
  std::strncpy(request.device1, ifname, sizeof(request.device1) - 1);
  if (ioctl(socket_fd, SIOCGIFVLAN, &request) == 0) {
    request.u.device2[sizeof(request.u.device2) - 1] = '\0';
    *real_device = request.u.device2;
    return true;
  }
#ifdef KORR_APPLIANCE
  return false;
#else
  if (std::strchr(ifname, '/') != nullptr)
    return false;
  std::ifstream state(std::string(kVlanStateDir) + "/" + ifname);
  std::string name;
  if (!state || !std::getline(state, name) || name.empty())
    return false;
  *real_device = name;
  return true;
#endif
}

}  // namespace korr::platform
