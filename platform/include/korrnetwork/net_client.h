// The network library libkorrnetwork: the client of the network D-Bus
// service. The appliance supplies the real library; this stand-in answers
// from the state file "/run/platform/korrnetwork/gateways", a JSON object:
//
//   {"<gateway type>": [{"class": "...", "priority": N, ...}, ...],
//    "fail": {"GetGatewayListData": result}}
//
// A type without a list answers an empty list; "fail" makes the call answer
// that (negative) result instead.
#ifndef KORR_PLATFORM_KORRNETWORK_NET_CLIENT_H
#define KORR_PLATFORM_KORRNETWORK_NET_CLIENT_H

#include <json/json.h>

namespace korrnetwork::dbus {

inline constexpr char kGatewayStateFile[] = "/run/platform/korrnetwork/gateways";

class NetClient {
 public:
  NetClient();
  virtual ~NetClient();
  // The gateways of the request's "type" as a JSON array; 0, or negative on
  // failure (no readable state counts as none).
  int GetGatewayListData(const Json::Value &request, Json::Value &list);
};

}  // namespace korrnetwork::dbus

#endif  // KORR_PLATFORM_KORRNETWORK_NET_CLIENT_H
