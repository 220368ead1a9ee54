// Tests of the Wi-Fi module: a wireless world written per test, requests run
// in process as the host runs them (the callback kept for the test to fire),
// or end to end through webapi-call.
#ifndef KORR_WEBAPI_WIFI_TESTS_WIFI_FIXTURE_H
#define KORR_WEBAPI_WIFI_TESTS_WIFI_FIXTURE_H

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "module.h"
#include "module_call.h"
#include "net_fixture.h"
#include "webapi/webapi.h"
#include "wireless_core/world.h"

namespace wifi_testing {

using module_testing::Compact;
using module_testing::Parse;

// One request as the host runs it against the Wi-Fi table; the callback waits
// for RunCallback() (or the end of the call).
class HostCall : public module_testing::HostCall {
 public:
  HostCall(const std::string &api, const std::string &method, const std::string &params)
      : module_testing::HostCall(gTable, api, method, params) {}
};

// A world with three access-point adapters and one client interface.
inline const char kWorld[] = R"({
  "daemon_ready": true,
  "topology": "router",
  "adapters": [
    {"name": "wlan0",
     "config": {"interface": "wlan0", "ssid": "home", "enabled": true, "channel": 6,
                "security": "wpa2", "auth_server_Port": 1812, "guest_support": false},
     "status": {"status": "running", "clients": 2},
     "capability": {"mode": ["ap", "client"], "channel": [1, 6, 11], "feature": ["wps"],
                    "net_topology": ["router", "bridge"]}},
    {"name": "wlan1", "config": {"interface": "wlan1", "ssid": "lab"},
     "status": {"status": "stopped"}, "capability": {}},
    {"name": "wlan2", "config": {"interface": "wlan2"}, "status": {"status": "running"},
     "capability": {}}
  ],
  "agents": {
    "wlan5": {"state": {"connected": false, "essid": ""},
              "scan": [{"essid": "cafe", "signal": 70}]}
  }
})";

class WifiTest : public korr::services::testing::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    unsetenv("SERVER_ADDR");
    SetWorld(Parse(kWorld));
  }
  void TearDown() override {
    unsetenv("SERVER_ADDR");
    NetTest::TearDown();
  }

  static void SetWorld(const Json::Value &world) {
    ASSERT_TRUE(korr::platform::wireless::WriteWorld(world));
  }
  // Changes one member of the standard world.
  static void ChangeWorld(const std::string &member, const std::string &value) {
    Json::Value world = Parse(kWorld);
    world[member] = Parse(value);
    SetWorld(world);
  }
  static Json::Value World() {
    Json::Value world;
    EXPECT_TRUE(korr::platform::wireless::ReadWorld(&world));
    return world;
  }
  // The names of the calls that reached the stand-ins, in order.
  static std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    const Json::Value world = World();
    for (const auto &call : world["calls"])
      names.push_back(call["call"].asString());
    return names;
  }
  // The arguments of every call of that name, in order.
  static std::vector<Json::Value> CallArgs(const std::string &name) {
    std::vector<Json::Value> args;
    const Json::Value world = World();
    for (const auto &call : world["calls"]) {
      if (call["call"].asString() == name)
        args.push_back(call["args"]);
    }
    return args;
  }
  static void ForgetCalls() {
    Json::Value world = World();
    world.removeMember("calls");
    SetWorld(world);
  }
};

using Names = std::vector<std::string>;

}  // namespace wifi_testing

#endif  // KORR_WEBAPI_WIFI_TESTS_WIFI_FIXTURE_H
