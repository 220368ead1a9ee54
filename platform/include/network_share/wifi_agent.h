// The Wi-Fi client agent of the network web-API library
// libkorrwebapi-Network-Share: one agent per wireless client interface, which
// reads and changes its IP settings, scans, joins and leaves networks. The
// appliance supplies the real library; this stand-in answers from the
// wireless world's "agents" (wireless_core/world.h) and records every call.
//
// Get, Disconnect and List return a negative number on failure; Connect and
// Scan return 0 or a web-API error code; Set's result tells whether the
// settings were taken.
#ifndef KORR_PLATFORM_NETWORK_SHARE_WIFI_AGENT_H
#define KORR_PLATFORM_NETWORK_SHARE_WIFI_AGENT_H

#include <json/json.h>

#include <string>

class WifiAgent {
 public:
  explicit WifiAgent(const std::string &interface_name);
  virtual ~WifiAgent();

  // The interface's state as the agent sees it.
  int Get(Json::Value &out);
  // Applies an IP settings object ("interface_name", "is_dhcp", "ip", ...).
  int Set(const Json::Value &settings);
  // Joins the network a connection record describes; out is the new state.
  int Connect(const Json::Value &record, Json::Value &out);
  int Disconnect(Json::Value &out);
  // The networks in reach.
  int Scan(Json::Value &out);
  // The state of every client interface.
  static int List(Json::Value &out);

 private:
  std::string interface_name_;
};

#endif  // KORR_PLATFORM_NETWORK_SHARE_WIFI_AGENT_H
