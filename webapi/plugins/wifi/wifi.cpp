// Hotspot adapters through the wireless daemon, and the configuration
// readers. Each operation makes its own daemon client.
#include "wifi.h"

#include <syslog.h>

#include <utility>
#include <vector>

#include "module.h"
#include "params.h"
#include "wireless_core/wifi_client.h"

namespace {

using korrwireless::dbus::WifiClient;

// A group name a request may ask for in additional, and the configuration keys that group copies.
struct ConfigGroup {
  const char *name;
  std::vector<const char *> keys;
};

// "auth_server_Port" keeps its capital P: the daemon and the browser both
// spell it so.
const ConfigGroup kGroups[] = {
    {"general",
     {"bssid", "driver", "enabled", "ssid", "display_ssid", "mode", "bandwidth", "channel",
      "tx_power", "max_num_client", "wmm_enabled", "schedule_enabled", "schedule",
      "is_pci_interface"}},
    {"security",
     {"security", "encryption", "password", "auth_server_ip", "auth_server_Port",
      "auth_server_shared_secret"}},
    {"guest",
     {"guest_support", "guest_enabled", "guest_ssid", "guest_display_ssid", "guest_bssid",
      "guest_max_num_client", "guest_security", "guest_encryption", "guest_password",
      "guest_allow_access_guest", "guest_allow_access_lan", "guest_allow_access_http_https_only",
      "guest_schedule_enabled", "guest_schedule"}},
    {"capability", {}},
};

// Capability arrays: reply name and the capability record's name.
const std::pair<const char *, const char *> kCapabilities[] = {
    {"cap_mode", "mode"},
    {"cap_channel", "channel"},
    {"cap_feature", "feature"},
    {"cap_topology", "net_topology"},
};

// 1 when the topology serves hotspots ("bridge" or "router"), 0 when it does
// not, -1 when it cannot be read.
int HotspotTopology() {
  std::string topology;
  // A negative result is the only failure; any readable topology string gives 0 or 1.
  if (korrwireless::wifi::utils::GetTopologyString(topology) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get Topology String", __FILE__, __LINE__);
    return -1;
  }
  // For example "bridge" gives 1, and "client" or an empty string gives 0.
  return topology == "bridge" || topology == "router" ? 1 : 0;
}

// One adapter's reply object: status, interface, the asked groups and, when
// asked, the capability arrays. 0 or -1 (logged).
int AdapterObject(WifiClient &client, const std::string &name, const Json::Value &additional,
                  Json::Value *object) {
  Json::Value config;
  // Configuration, then status: a failure in either returns before *object is written.
  if (client.GetAdapterConfig(name, config) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get adapter[%s] config", __FILE__, __LINE__, name.c_str());
    return -1;
  }
  Json::Value status;
  if (client.GetAdapterStatus(name, status) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get adapter[%s] status", __FILE__, __LINE__, name.c_str());
    return -1;
  }
  Json::Value built(Json::objectValue);
  // Only the status record's "status" member goes into the reply, not the whole record.
  built["status"] = JsonMember(status, "status");
  // A name in additional that is no group answers 4302 here and is skipped:
  // only a negative result fails.
  if (GetConfig(config, additional, built) < 0)
    return -1;
  // "capability" also matches the empty group in GetConfig, which copies no keys; the arrays come
  // only from here.
  if (Find(additional, "capability")) {
    Json::Value capability;
    if (client.GetAdapterCapability(name, capability) < 0) {
      syslog(LOG_ERR, "%s:%d Failed to get adapter[%s] capability", __FILE__, __LINE__,
             name.c_str());
      return -1;
    }
    GetCapability(built, capability);
  }
  *object = std::move(built);
  return 0;
}

}  // namespace

int GetEachConfig(Json::Value &out, const Json::Value &config, const std::string &group) {
  // Linear search by name; for example "security" copies six keys.
  for (const auto &known : kGroups) {
    if (group != known.name)
      continue;
    for (const char *key : known.keys)
      out["additional"][key] = JsonMember(config, key);
    return 0;
  }
  // A positive code (4302 per wifi.h), so callers that fail only on a negative result go on.
  return kWifiErrParam;
}

int GetConfig(const Json::Value &config, const Json::Value &additional, Json::Value &out) {
  // netif is set even when additional is no array.
  out["netif"] = JsonMember(config, "interface");
  int result = 0;
  if (!additional.isArray())
    return result;
  for (const auto &group : additional)
    result = GetEachConfig(out, config, JsonTextOf(group));
  return result;
}

void GetCapability(Json::Value &out, const Json::Value &capability) {
  for (const auto &[reply_name, record_name] : kCapabilities) {
    // Each of the four arrays is written, empty when the record's member is no array.
    Json::Value list(Json::arrayValue);
    const Json::Value &source = JsonMember(capability, record_name);
    if (source.isArray()) {
      for (const auto &element : source)
        list.append(element);
    }
    out["additional"][reply_name] = std::move(list);
  }
}

bool Find(const Json::Value &array, const std::string &text) {
  if (!array.isArray())
    return false;
  for (const auto &element : array) {
    // Elements that are not strings never match.
    if (element.isString() && element.asString() == text)
      return true;
  }
  return false;
}

WifiHotspot::WifiHotspot(std::string adapter) : adapter_(std::move(adapter)) {}

WifiHotspot::~WifiHotspot() = default;

int WifiHotspot::List(const Json::Value &additional, Json::Value &out) {
  // Reset first, so every early return leaves an empty array.
  out = Json::Value(Json::arrayValue);
  int topology = HotspotTopology();
  // A non-hotspot topology returns 0 with the empty array; an unreadable one returns -1.
  if (topology <= 0)
    return topology;
  WifiClient client;
  Json::Value names;
  // Readiness is checked first; the list is not asked for when the daemon is not ready.
  if (!client.IsServerReady() || client.GetAdapterList(names) < 0)
    return -1;
  Json::Value adapters(Json::arrayValue);
  // A names value that is no array gives an empty list and 0.
  if (names.isArray()) {
    for (const auto &name : names) {
      Json::Value object;
      // One adapter's failure fails the whole list; out still holds the empty array, since
      // adapters is moved in only at the end.
      if (AdapterObject(client, JsonTextOf(name), additional, &object) < 0)
        return -1;
      adapters.append(std::move(object));
    }
  }
  out = std::move(adapters);
  return 0;
}

int WifiHotspot::Get(const Json::Value &additional, Json::Value &out) {
  int topology = HotspotTopology();
  if (topology <= 0)
    return topology;
  WifiClient client;
  if (!client.IsServerReady())
    return -1;
  // out is written only when the adapter object is built.
  return AdapterObject(client, adapter_, additional, &out);
}

// Unlike Get and List, Set does not check the topology.
int WifiHotspot::Set(const Json::Value &settings, Json::Value & /*out*/) {
  WifiClient client;
  if (!client.IsServerReady())
    return -1;
  Json::Value config;
  if (client.GetAdapterConfig(adapter_, config) < 0)
    return -1;
  if (!config.isObject() || !settings.isObject())
    return -1;
  // A shallow merge: each top-level member of settings replaces the configuration's, and the
  // others are kept; {"ssid":"x"} changes only ssid, and the whole configuration is applied back.
  for (const auto &name : settings.getMemberNames())
    config[name] = settings[name];
  return client.ApplyAdapter(adapter_, config) < 0 ? -1 : 0;
}
