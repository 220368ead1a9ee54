// The wireless daemon's client, answered from the wireless world: adapters
// are the world's "adapters" entries, found by "name".
#include "wireless_core/wifi_client.h"

#include "wireless_core/world.h"

namespace korrwireless {

namespace {

using korr::platform::wireless::Member;
using korr::platform::wireless::WorldCall;

// The arguments are logged as a JSON array in call order.
Json::Value Args(std::initializer_list<Json::Value> values) {
  Json::Value args(Json::arrayValue);
  for (const auto &value : values)
    args.append(value);
  return args;
}

// Only a JSON true counts; a string "true" or the number 1 does not.
bool DaemonReady(const Json::Value &world) {
  const Json::Value &ready = Member(world, "daemon_ready");
  return ready.isBool() && ready.asBool();
}

// Returns a pointer into world, so it is valid only while that value lives. With duplicate names,
// the first entry wins.
Json::Value *FindAdapter(Json::Value &world, const std::string &name) {
  if (!Member(world, "adapters").isArray())
    return nullptr;
  for (auto &adapter : world["adapters"]) {
    const Json::Value &adapter_name = Member(adapter, "name");
    if (adapter_name.isString() && adapter_name.asString() == name)
      return &adapter;
  }
  return nullptr;
}

// A read of one member of an adapter: -1 when the daemon does not answer,
// the adapter is unknown or the member is missing.
int ReadAdapter(const char *call, const std::string &name, const char *member, Json::Value &out) {
  // With no world the result is -1. name is also the name used to look up an injected "fail"
  // result.
  return WorldCall(call, name, Args({name}), -1, [&](Json::Value &world) {
    Json::Value *adapter = FindAdapter(world, name);
    // A member holding JSON null counts as missing.
    if (!DaemonReady(world) || adapter == nullptr || Member(*adapter, member).isNull()) {
      return -1;
    }
    out = (*adapter)[member];
    return 0;
  });
}

}  // namespace

namespace dbus {

WifiClient::WifiClient() = default;
WifiClient::~WifiClient() = default;

// The absent result is 0, so no world means not ready. An injected result counts as ready only
// when it is positive.
bool WifiClient::IsServerReady() {
  return WorldCall("IsServerReady", "", Args({}), 0,
                   [](Json::Value &world) { return DaemonReady(world) ? 1 : 0; }) > 0;
}

// Names are copied as they are; an adapter without "name" adds a null entry.
int WifiClient::GetAdapterList(Json::Value &out) {
  return WorldCall("GetAdapterList", "", Args({}), -1, [&](Json::Value &world) {
    const Json::Value &adapters = Member(world, "adapters");
    if (!DaemonReady(world) || !adapters.isArray())
      return -1;
    out = Json::Value(Json::arrayValue);
    for (const auto &adapter : adapters)
      out.append(Member(adapter, "name"));
    return 0;
  });
}

int WifiClient::GetAdapterConfig(const std::string &name, Json::Value &out) {
  return ReadAdapter("GetAdapterConfig", name, "config", out);
}

int WifiClient::GetAdapterStatus(const std::string &name, Json::Value &out) {
  return ReadAdapter("GetAdapterStatus", name, "status", out);
}

int WifiClient::GetAdapterCapability(const std::string &name, Json::Value &out) {
  return ReadAdapter("GetAdapterCapability", name, "capability", out);
}

// The whole config is replaced, not merged; a config that is not an object is refused with -1.
int WifiClient::ApplyAdapter(const std::string &name, const Json::Value &config) {
  return WorldCall("ApplyAdapter", name, Args({name, config}), -1, [&](Json::Value &world) {
    Json::Value *adapter = FindAdapter(world, name);
    if (!DaemonReady(world) || adapter == nullptr || !config.isObject())
      return -1;
    (*adapter)["config"] = config;
    return 0;
  });
}

int WifiClient::EnableWPSWithPBC(const std::string &name) {
  return WorldCall("EnableWPSWithPBC", name, Args({name}), -1, [&](Json::Value &world) {
    Json::Value *adapter = FindAdapter(world, name);
    if (!DaemonReady(world) || adapter == nullptr)
      return -1;
    (*adapter)["wps"] = Json::Value(Json::objectValue);
    (*adapter)["wps"]["method"] = "pbc";
    return 0;
  });
}

// The PIN appears only in the logged arguments, not in the adapter.
int WifiClient::EnableWPSWithPinCode(const std::string &name, const std::string &pin) {
  return WorldCall("EnableWPSWithPinCode", name, Args({name, pin}), -1, [&](Json::Value &world) {
    Json::Value *adapter = FindAdapter(world, name);
    if (!DaemonReady(world) || adapter == nullptr)
      return -1;
    (*adapter)["wps"] = Json::Value(Json::objectValue);
    (*adapter)["wps"]["method"] = "pin";
    return 0;
  });
}

}  // namespace dbus

namespace wifi::utils {

// Unlike the adapter calls, this one does not check daemon_ready.
int GetTopologyString(std::string &out) {
  return WorldCall("GetTopologyString", "", Json::Value(Json::arrayValue), -1,
                   [&](Json::Value &world) {
                     const Json::Value &topology = Member(world, "topology");
                     if (!topology.isString())
                       return -1;
                     out = topology.asString();
                     return 0;
                   });
}

}  // namespace wifi::utils

}  // namespace korrwireless
