// Interface kinds that a development machine's kernel may not be able to
// make. On the appliance the VLAN question goes to the kernel's 8021q driver
// (SIOCGIFVLAN, GET_VLAN_REALDEV_NAME_CMD).
//
// Elsewhere (the test sandbox, where no VLAN can be created) the kernel is
// asked first, and when it knows no such VLAN the stand-in answers from its
// state folder: "/run/platform/vlan/<interface>" holds the name of the real
// device (one line). An interface without such a file is no VLAN.
#ifndef KORR_PLATFORM_NET_DEVICE_H
#define KORR_PLATFORM_NET_DEVICE_H

#include <string>

namespace korr::platform {

inline constexpr char kVlanStateDir[] = "/run/platform/vlan";

// True and the real device's name when the interface is a VLAN interface.
bool VlanRealDevice(int socket_fd, const char *ifname, std::string *real_device);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_NET_DEVICE_H
