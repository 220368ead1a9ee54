// The redirect support of the network web-API library
// libkorrwebapi-Network-Share: when a change of a network interface moves the
// address the browser reached the appliance by, it tells the browser where to
// go next. The appliance supplies the real library; this stand-in keeps the
// request and the new address per process and records its calls in the
// wireless world (wireless_core/world.h).
#ifndef KORR_PLATFORM_NETWORK_SHARE_NETWORK_HANDLER_H
#define KORR_PLATFORM_NETWORK_SHARE_NETWORK_HANDLER_H

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

namespace korr::network {

class NetworkHandler {
 public:
  // The request whose browser may have to move.
  static void SetAPIRequest(KORR::APIRequest *request);
  // The address and netmask the interface will have.
  static void SetRedirectIP(const std::string &ip, const std::string &netmask);
  // The redirect reply: {"redirect", "secure", "port", "auth_key", "ip_list"}.
  // No redirect ("redirect" false, the other members empty) when the new
  // address is the one the request came by (SERVER_ADDR); otherwise a
  // redirect to the new address, on the request's port (SERVER_PORT) and
  // scheme (HTTPS "on"). -1 before a request and an address were set.
  static int GetRedirectInfo(Json::Value &out);
};

}  // namespace korr::network

#endif  // KORR_PLATFORM_NETWORK_SHARE_NETWORK_HANDLER_H
