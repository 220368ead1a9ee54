// Wi-Fi client agents answered from the wireless world: "agents" maps an
// interface name to {"state": ..., "scan": [...]}; a join keeps its
// connection record under "connection", a settings change under "ip".
#include "network_share/wifi_agent.h"

#include "wireless_core/world.h"

namespace {

using korr::platform::wireless::Member;
using korr::platform::wireless::WorldCall;

// Connect and Scan return this when the agent is missing or the input is unusable; the other calls
// use -1.
constexpr int kErrFailed = 4300;

// The check goes through Member first, so the non-const operator[] below, which would add missing
// members, only reaches an agent that already exists as an object. The pointer aims into world, so
// edits made through it change the world itself.
Json::Value *FindAgent(Json::Value &world, const std::string &name) {
  if (!Member(Member(world, "agents"), name.c_str()).isObject())
    return nullptr;
  return &world["agents"][name];
}

Json::Value Args(std::initializer_list<Json::Value> values) {
  Json::Value args(Json::arrayValue);
  for (const auto &value : values)
    args.append(value);
  return args;
}

}  // namespace

WifiAgent::WifiAgent(const std::string &interface_name) : interface_name_(interface_name) {}

WifiAgent::~WifiAgent() = default;

int WifiAgent::Get(Json::Value &out) {
  // The lambda receives the world and gives the call's result: -1 for an unknown interface,
  // otherwise 0 with out set to whatever Member yields for "state".
  return WorldCall("WifiAgent::Get", interface_name_, Args({interface_name_}), -1,
                   [&](Json::Value &world) {
                     Json::Value *agent = FindAgent(world, interface_name_);
                     if (agent == nullptr)
                       return -1;
                     out = Member(*agent, "state");
                     return 0;
                   });
}

int WifiAgent::Set(const Json::Value &settings) {
  return WorldCall("WifiAgent::Set", interface_name_, Args({interface_name_, settings}), -1,
                   [&](Json::Value &world) {
                     Json::Value *agent = FindAgent(world, interface_name_);
                     // Non-object settings are refused. The whole "ip" member is replaced, not
                     // merged, so keys left out of settings are dropped.
                     if (agent == nullptr || !settings.isObject())
                       return -1;
                     (*agent)["ip"] = settings;
                     return 0;
                   });
}

// The record is kept whole under "connection" and replaces any earlier join. out is the agent's
// "state", which the join itself does not touch.
int WifiAgent::Connect(const Json::Value &record, Json::Value &out) {
  return WorldCall("WifiAgent::Connect", interface_name_, Args({interface_name_, record}),
                   kErrFailed, [&](Json::Value &world) {
                     Json::Value *agent = FindAgent(world, interface_name_);
                     if (agent == nullptr || !record.isObject())
                       return kErrFailed;
                     (*agent)["connection"] = record;
                     out = Member(*agent, "state");
                     return 0;
                   });
}

int WifiAgent::Disconnect(Json::Value &out) {
  return WorldCall("WifiAgent::Disconnect", interface_name_, Args({interface_name_}), -1,
                   [&](Json::Value &world) {
                     Json::Value *agent = FindAgent(world, interface_name_);
                     if (agent == nullptr)
                       return -1;
                     // Removing an absent member does nothing, so disconnecting an agent that
                     // never joined still returns 0.
                     agent->removeMember("connection");
                     out = Member(*agent, "state");
                     return 0;
                   });
}

int WifiAgent::Scan(Json::Value &out) {
  return WorldCall("WifiAgent::Scan", interface_name_, Args({interface_name_}), kErrFailed,
                   [&](Json::Value &world) {
                     Json::Value *agent = FindAgent(world, interface_name_);
                     if (agent == nullptr)
                       return kErrFailed;
                     const Json::Value &scan = Member(*agent, "scan");
                     // A missing or non-array "scan" member becomes an empty array, so a
                     // successful call always hands back an array.
                     out = scan.isArray() ? scan : Json::Value(Json::arrayValue);
                     return 0;
                   });
}

int WifiAgent::List(Json::Value &out) {
  // Builds one entry per member of "agents", in getMemberNames order. Each entry is that agent's
  // state, or an empty object when the state is not an object, with "interface_name" set last so
  // it overrides a same-named key in the state. For example, {"wlan0":{"state":{"up":true}}} gives
  // [{"up":true,"interface_name":"wlan0"}].
  return WorldCall("WifiAgent::List", "", Args({}), -1, [&](Json::Value &world) {
    const Json::Value &agents = Member(world, "agents");
    if (!agents.isObject())
      return -1;
    out = Json::Value(Json::arrayValue);
    for (const auto &name : agents.getMemberNames()) {
      Json::Value entry = Member(agents[name], "state");
      if (!entry.isObject())
        entry = Json::Value(Json::objectValue);
      entry["interface_name"] = name;
      out.append(entry);
    }
    return 0;
  });
}
