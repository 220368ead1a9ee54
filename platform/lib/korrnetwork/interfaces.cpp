// The interfaces of the network namespace, from the kernel's link list.
#include "korrnetwork/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/call_log.h"

namespace SDK::Network {

int EnumInterfacesStatus(Json::Value &interfaces) {
  const std::string marker = std::string(korr::platform::kFailMarkerDir) + "/EnumInterfacesStatus";
  if (access(marker.c_str(), F_OK) == 0)
    return -1;
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0)
    return -1;
  Json::Value list(Json::arrayValue);
  // One AF_PACKET entry per link, in the kernel's order.
  for (const ifaddrs *entry = all; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    Json::Value item(Json::objectValue);
    item["id"] = entry->ifa_name;
    list.append(item);
  }
  freeifaddrs(all);
  interfaces = list;
  return 0;
}

}  // namespace SDK::Network
