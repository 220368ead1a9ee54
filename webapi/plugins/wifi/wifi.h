// The hotspot side of the Wi-Fi module: an access-point adapter of the
// wireless daemon (WifiHotspot) and the readers that shape an adapter's
// configuration and capability into the reply.
//
// An adapter object of a reply holds "status" (the status record's
// "status"), "netif" (the configuration's "interface") and, when groups were
// asked for, "additional": the keys of each asked group, and with
// "capability" the arrays "cap_mode", "cap_channel", "cap_feature" and
// "cap_topology".
#ifndef KORR_WEBAPI_WIFI_WIFI_H
#define KORR_WEBAPI_WIFI_WIFI_H

#include <json/json.h>

#include <string>

// Copies one group of keys of the configuration into out["additional"] (a
// key the configuration lacks becomes null). 0 for "general", "security",
// "guest" and "capability" (which copies nothing), 4302 for another name.
int GetEachConfig(Json::Value &out, const Json::Value &config, const std::string &group);
// out["netif"] = the configuration's "interface", then GetEachConfig for each
// name of additional, in order; the result of the last (0 for none).
int GetConfig(const Json::Value &config, const Json::Value &additional, Json::Value &out);
// The four capability arrays of out["additional"].
void GetCapability(Json::Value &out, const Json::Value &capability);
// True when an element of the array equals the text.
bool Find(const Json::Value &array, const std::string &text);

class WifiHotspot {
 public:
  explicit WifiHotspot(std::string adapter);
  virtual ~WifiHotspot();

  // Every adapter's object; an empty array when the topology is neither
  // "bridge" nor "router". 0 or -1.
  static int List(const Json::Value &additional, Json::Value &out);
  // This adapter's object; out untouched when the topology is neither
  // "bridge" nor "router". 0 or -1.
  int Get(const Json::Value &additional, Json::Value &out);
  // Changes the named settings of this adapter and applies the whole
  // configuration; out is left untouched. 0 or -1.
  int Set(const Json::Value &settings, Json::Value &out);

 private:
  std::string adapter_;
};

#endif  // KORR_WEBAPI_WIFI_WIFI_H
