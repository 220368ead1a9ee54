// The wireless D-Bus client library libkorrwireless-core: the client of the
// wireless daemon that drives the Wi-Fi adapters, and the topology query.
// The appliance supplies the real library; this stand-in answers from the
// wireless world (wireless_core/world.h) and records every call there.
//
// A WifiClient is made for one operation. Operations return 0 (or a count)
// on success and a negative number on failure; IsServerReady is true when
// the daemon answers.
#ifndef KORR_PLATFORM_WIRELESS_CORE_WIFI_CLIENT_H
#define KORR_PLATFORM_WIRELESS_CORE_WIFI_CLIENT_H

#include <json/json.h>

#include <string>

namespace korrwireless {

namespace dbus {

class WifiClient {
 public:
  WifiClient();
  virtual ~WifiClient();

  bool IsServerReady();
  // An array of adapter names, in the daemon's order.
  int GetAdapterList(Json::Value &out);
  // The adapter's configuration: "interface" and its settings.
  int GetAdapterConfig(const std::string &name, Json::Value &out);
  // An object whose "status" tells the adapter's state.
  int GetAdapterStatus(const std::string &name, Json::Value &out);
  // The arrays "mode", "channel", "feature" and "net_topology".
  int GetAdapterCapability(const std::string &name, Json::Value &out);
  // Stores and applies the whole configuration of the adapter.
  int ApplyAdapter(const std::string &name, const Json::Value &config);
  // Starts WPS pairing on the adapter, by push button or with a PIN.
  int EnableWPSWithPBC(const std::string &name);
  int EnableWPSWithPinCode(const std::string &name, const std::string &pin);
};

}  // namespace dbus

namespace wifi::utils {

// The appliance's network topology ("router", "bridge", ...).
int GetTopologyString(std::string &out);

}  // namespace wifi::utils

}  // namespace korrwireless

#endif  // KORR_PLATFORM_WIRELESS_CORE_WIFI_CLIENT_H
