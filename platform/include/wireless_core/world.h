// The wireless world: the state behind the stand-ins of the wireless daemon
// (libkorrwireless-core), the network web-API library
// (libkorrwebapi-Network-Share) and the platform SDK's network calls. On the
// appliance these talk to the wireless daemon, the adapters and the DHCP
// client; here one JSON record, "/run/platform/wireless/world", written by a
// test (or seeded by the appliance runner), holds what they would answer:
//
//   "daemon_ready"  true when the wireless daemon answers
//   "topology"      the network topology text ("router", "bridge", ...)
//   "adapters"      [{"name", "config", "status", "capability"}, ...] in list order
//   "agents"        {interface: {"state", "scan", ...}} of the Wi-Fi client agents
//   "dhcp"          {interface: {"IPADDR", "NETMASK", ...}}: the lease a DHCP
//                   request would get; an interface without one gets none
//   "fail"          {"Call name" or "Call": result}: a call on that name (or
//                   on any name) answers the result and changes nothing
//   "calls"         appended by every call: {"call": "Call", "args": [...]}
//
// Each call reads, changes and writes the record under the folder's lock, so
// calls of several processes are recorded whole and in order.
#ifndef KORR_PLATFORM_WIRELESS_CORE_WORLD_H
#define KORR_PLATFORM_WIRELESS_CORE_WORLD_H

#include <json/json.h>

#include <functional>
#include <string>

namespace korr::platform::wireless {

inline constexpr char kWorldDir[] = "/run/platform/wireless";
inline constexpr char kWorldRecord[] = "world";

// Runs one call against the world: records {"call", "args"}, then answers the
// result "fail" holds for "call name" (or "call"), or else runs body, which
// may change the world; the world is written back. Without a readable world,
// or when it cannot be written back, the call answers `absent`.
int WorldCall(const std::string &call, const std::string &name, const Json::Value &args, int absent,
              const std::function<int(Json::Value &world)> &body);

// For calls whose answer does not come from the world: records the call when
// there is a world, and gives true with the result when "fail" holds one for
// "call name" (or "call").
bool RecordCall(const std::string &call, const std::string &name, const Json::Value &args,
                int *injected);

// The member of an object, or null for anything else (a reply of the world
// may have any shape).
const Json::Value &Member(const Json::Value &object, const char *key);

// Whole-world access for tests and the appliance runner.
bool ReadWorld(Json::Value *world);
bool WriteWorld(const Json::Value &world);

}  // namespace korr::platform::wireless

#endif  // KORR_PLATFORM_WIRELESS_CORE_WORLD_H
