// Hotspot list, get and set over wireless worlds.
#include <gtest/gtest.h>

#include "korr/testing/sandbox.h"
#include "wifi_fixture.h"

namespace {

using korr::testing::SyslogListener;
using wifi_testing::HostCall;
using wifi_testing::Names;
using wifi_testing::Parse;
using wifi_testing::WifiTest;

// The hotspot API name as it appears in the module's table.
constexpr char kHotspot[] = "KORR.Core.Network.Wifi.Hotspot";

// These general keys are absent from the test adapter, so they come out as null. The case adds
// channel, enabled and ssid, the keys that adapter does hold apart from channel.
const char kGeneralNull[] =
    R"("bandwidth":null,"bssid":null,"display_ssid":null,"driver":null,"is_pci_interface":null,)"
    R"("max_num_client":null,"mode":null,"schedule":null,"schedule_enabled":null,)"
    R"("tx_power":null,"wmm_enabled":null)";

// Each case either changes one member of the standard world or restores kWorld. It then checks the
// reply and the exact order of calls to the fake wireless layer.
TEST_F(WifiTest, HotspotRepliesOverWorlds) {
  struct Case {
    const char *what;
    const char *member;  // changed member of the standard world, or null
    const char *value;
    const char *method;
    const char *params;
    std::string reply;
    Names calls;
  } cases[] = {
      {"a topology that serves no hotspot lists nothing, without the daemon",
       "topology",
       R"("client")",
       "list",
       R"({"additional":["general"]})",
       R"({"data":[],"success":true})",
       {"GetTopologyString"}},
      {"and gets null",
       "topology",
       R"("client")",
       "get",
       R"({"netif":"wlan0"})",
       R"({"success":true})",
       {"GetTopologyString"}},
      {"without additional: status and netif only",
       nullptr,
       nullptr,
       "list",
       "{}",
       R"({"data":[{"netif":"wlan0","status":"running"},{"netif":"wlan1","status":"stopped"},)"
       R"({"netif":"wlan2","status":"running"}],"success":true})",
       {"GetTopologyString", "IsServerReady", "GetAdapterList", "GetAdapterConfig",
        "GetAdapterStatus", "GetAdapterConfig", "GetAdapterStatus", "GetAdapterConfig",
        "GetAdapterStatus"}},
      {"general and a name that is no group: the general keys, the other skipped",
       "adapters",
       R"([{"name":"wlan1","config":{"interface":"wlan1","ssid":"lab","enabled":false},
            "status":{"status":"stopped"}}])",
       "list",
       R"({"additional":["general","nonsense",7]})",
       std::string(R"({"data":[{"additional":{)") + kGeneralNull +
           R"(,"channel":null,"enabled":false,"ssid":"lab"},"netif":"wlan1","status":"stopped"}],)"
           R"("success":true})",
       {"GetTopologyString", "IsServerReady", "GetAdapterList", "GetAdapterConfig",
        "GetAdapterStatus"}},
      {"capability adds the four arrays",
       "topology",
       R"("bridge")",
       "get",
       R"({"netif":"wlan0","additional":["capability"]})",
       R"({"data":{"additional":{"cap_channel":[1,6,11],"cap_feature":["wps"],)"
       R"("cap_mode":["ap","client"],"cap_topology":["router","bridge"]},"netif":"wlan0",)"
       R"("status":"running"},"success":true})",
       {"GetTopologyString", "IsServerReady", "GetAdapterConfig", "GetAdapterStatus",
        "GetAdapterCapability"}},
      {"security keeps auth_server_Port's capital P",
       nullptr,
       nullptr,
       "get",
       R"({"netif":"wlan0","additional":["security"]})",
       R"({"data":{"additional":{"auth_server_Port":1812,"auth_server_ip":null,)"
       R"("auth_server_shared_secret":null,"encryption":null,"password":null,)"
       R"("security":"wpa2"},"netif":"wlan0","status":"running"},"success":true})",
       {"GetTopologyString", "IsServerReady", "GetAdapterConfig", "GetAdapterStatus"}},
      {"the third adapter's status failing fails the whole list",
       "fail",
       R"({"GetAdapterStatus wlan2": -1})",
       "list",
       "{}",
       R"({"error":{"code":4300},"success":false})",
       {"GetTopologyString", "IsServerReady", "GetAdapterList", "GetAdapterConfig",
        "GetAdapterStatus", "GetAdapterConfig", "GetAdapterStatus", "GetAdapterConfig",
        "GetAdapterStatus"}},
      {"a daemon that does not answer",
       "daemon_ready",
       "false",
       "get",
       R"({"netif":"wlan0"})",
       R"({"error":{"code":4300},"success":false})",
       {"GetTopologyString", "IsServerReady"}},
      {"an unknown adapter",
       nullptr,
       nullptr,
       "get",
       R"({"netif":"wlan9"})",
       R"({"error":{"code":4300},"success":false})",
       {"GetTopologyString", "IsServerReady", "GetAdapterConfig"}},
      {"a capability that cannot be read",
       "fail",
       R"({"GetAdapterCapability": -5})",
       "list",
       R"({"additional":["capability"]})",
       R"({"error":{"code":4300},"success":false})",
       {"GetTopologyString", "IsServerReady", "GetAdapterList", "GetAdapterConfig",
        "GetAdapterStatus", "GetAdapterCapability"}},
      {"no topology",
       "topology",
       "null",
       "list",
       "{}",
       R"({"error":{"code":4300},"success":false})",
       {"GetTopologyString"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.member != nullptr)
      ChangeWorld(c.member, c.value);
    else
      SetWorld(Parse(wifi_testing::kWorld));
    // Envelopes are compared parsed, so key order does not matter. The text is printed on a
    // mismatch.
    HostCall call(kHotspot, c.method, c.params);
    EXPECT_EQ(call.Envelope(), Parse(c.reply)) << call.Text();
    EXPECT_EQ(CallNames(), c.calls);
  }
}

// The log names the failing adapter or the missing topology. Each request is answered once even
// though the handler both logs and answers.
TEST_F(WifiTest, HotspotFailuresAreLoggedWithTheAdapter) {
  SyslogListener syslog;
  ChangeWorld("fail", R"({"GetAdapterStatus wlan2": -1})");
  HostCall list(kHotspot, "list", "{}");
  EXPECT_TRUE(syslog.Contains("Failed to get adapter[wlan2] status"));
  ChangeWorld("topology", "null");
  HostCall get(kHotspot, "get", R"({"netif":"wlan0"})");
  EXPECT_TRUE(syslog.Contains("Failed to get Topology String"));
  EXPECT_EQ(list.AnswerCount(), 1);
  EXPECT_EQ(get.AnswerCount(), 1);
}

// Set reads the adapter's current config and applies it whole, with only the given keys changed.
// Example: ssid becomes "attic" while every other key of adapter 0 stays as in kWorld.
TEST_F(WifiTest, HotspotSetHandsTheWholeConfigurationWithTheChangedKeys) {
  HostCall call(kHotspot, "set", R"({"netif":"wlan0","config":{"ssid":"attic"}})");
  EXPECT_EQ(call.Text(), R"({"success":true})");
  EXPECT_EQ(CallNames(), (Names{"IsServerReady", "GetAdapterConfig", "ApplyAdapter"}));
  Json::Value expected = Parse(wifi_testing::kWorld)["adapters"][0]["config"];
  expected["ssid"] = "attic";
  std::vector<Json::Value> applied = CallArgs("ApplyAdapter");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0][0].asString(), "wlan0");
  EXPECT_EQ(applied[0][1], expected);
  // The fake daemon keeps what was applied, so the world's adapter shows the merged config.
  EXPECT_EQ(World()["adapters"][0]["config"], expected);

  // Set makes no topology check; a refused apply answers 4300 once.
  ChangeWorld("fail", R"({"ApplyAdapter": -1})");
  // A failed ApplyAdapter is answered with 4300, exactly once.
  HostCall refused(kHotspot, "set", R"({"netif":"wlan0","config":{"channel":11}})");
  EXPECT_EQ(refused.Text(), R"({"error":{"code":4300},"success":false})");
  EXPECT_EQ(refused.AnswerCount(), 1);
}

// Each case lacks a required parameter or gives one of the wrong type. The empty call list shows
// the check happens before any wireless call.
TEST_F(WifiTest, HotspotParametersMissingOrOfAnotherTypeAnswer4302WithoutTheDaemon) {
  struct Case {
    const char *method;
    const char *params;
  } cases[] = {
      {"get", "{}"},
      {"get", R"({"netif":{}})"},
      {"get", R"({"netif":"wlan0","additional":"general"})"},
      {"list", R"({"additional":{"general":true}})"},
      {"set", R"({"config":{"ssid":"x"}})"},
      {"set", R"({"netif":"wlan0"})"},
      {"set", R"({"netif":"wlan0","config":[]})"},
      {"set", R"({"netif":["wlan0"],"config":{}})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    // Calls from the previous case are cleared, so Names{} refers to this request only.
    ForgetCalls();
    HostCall call(kHotspot, c.method, c.params);
    EXPECT_EQ(call.Text(), R"({"error":{"code":4302},"success":false})");
    EXPECT_EQ(CallNames(), Names{});
  }
}

}  // namespace
