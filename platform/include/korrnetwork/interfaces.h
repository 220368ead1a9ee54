// The network library's interface status list. The appliance supplies the
// real library; this stand-in lists the interfaces of the kernel's network
// namespace (the sandbox's own in tests), loopback left out, and fails
// while the marker "/run/platform/fail/EnumInterfacesStatus" exists.
#ifndef KORR_PLATFORM_KORRNETWORK_INTERFACES_H
#define KORR_PLATFORM_KORRNETWORK_INTERFACES_H

#include <json/json.h>

namespace SDK::Network {

// Replaces `interfaces` by an array of {"id": interface name} in the
// kernel's order; 0, or -1 when the interfaces cannot be listed.
int EnumInterfacesStatus(Json::Value &interfaces);

}  // namespace SDK::Network

#endif  // KORR_PLATFORM_KORRNETWORK_INTERFACES_H
