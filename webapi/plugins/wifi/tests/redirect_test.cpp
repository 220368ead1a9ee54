// The client settings change and its redirect care, over a real veth of the
// sandbox's network namespace: in process (the host's callback fired by the
// test, so "after the reply" is a definite point), and end to end through
// webapi-call; and every row of the module answered through webapi-call.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "wifi_fixture.h"
#include "wifiagent_handler.h"

namespace {

using korr::testing::SyslogListener;
using wifi_testing::Compact;
using wifi_testing::HostCall;
using wifi_testing::Names;
using wifi_testing::Parse;
using wifi_testing::WifiTest;

// The client API name as it appears in the module's table.
constexpr char kClientApi[] = "KORR.Core.Network.Wifi.Client";
// The no-redirect answer, with an empty address list and port. The tests compare it as exact text.
constexpr char kNoRedirect[] =
    R"({"data":{"auth_key":"","ip_list":[],"port":"","redirect":false,"secure":false},)"
    R"("success":true})";

// Builds a "set" request for wlan5. Example: SetParams(true, "") asks for DHCP, so the new address
// must come from a lease.
std::string SetParams(bool dhcp, const std::string &ip) {
  Json::Value params = Parse(R"({"interface_name":"wlan5","netmask":"255.255.255.0",
                                 "gateway":"192.168.60.1","dns":"192.168.60.1",
                                 "is_default_gateway":true})");
  params["is_dhcp"] = dhcp;
  params["ip"] = ip;
  return Compact(params);
}

class RedirectTest : public WifiTest {
 protected:
  void SetUp() override {
    WifiTest::SetUp();
    // wlan5: the client interface, at the address the browser uses.
    AddVeth("wlan5", "wpeer5");
    Ip("addr add 192.168.50.2/24 dev wlan5");
  }
};

// The address is either another one or unset. Either way the browser does not reach the device
// through wlan5, so no redirect is needed and the settings are applied within the handler.
TEST_F(RedirectTest, AnotherAddressThanTheBrowsersAnswersNoRedirectAndAppliesAtOnce) {
  for (const char *server_addr : {"10.9.9.9", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(server_addr != nullptr ? server_addr : "SERVER_ADDR unset");
    ForgetCalls();
    if (server_addr != nullptr)
      setenv("SERVER_ADDR", server_addr, 1);
    else
      unsetenv("SERVER_ADDR");
    HostCall call(kClientApi, "set", SetParams(false, "192.168.60.2"));
    EXPECT_EQ(call.Text(), kNoRedirect);
    // Applied before the handler returned: no callback was left.
    EXPECT_EQ(CallNames(), (Names{"KORRNetIFGetInfo", "WifiAgent::Set"}));
    EXPECT_EQ(CallArgs("WifiAgent::Set")[0][1], Parse(SetParams(false, "192.168.60.2")));
    // Running the callback adds no second Set, because nothing was deferred.
    call.RunCallback();
    EXPECT_EQ(CallArgs("WifiAgent::Set").size(), 1u);
  }
  // No such interface: nothing to cut off either.
  setenv("SERVER_ADDR", "192.168.50.2", 1);
  ForgetCalls();
  Json::Value params = Parse(SetParams(false, "192.168.60.2"));
  params["interface_name"] = "wlan-none";
  HostCall none(kClientApi, "set", Compact(params));
  EXPECT_EQ(none.Text(), kNoRedirect);
  EXPECT_EQ(CallNames(), (Names{"KORRNetIFGetInfo", "WifiAgent::Set"}));
}

// SERVER_ADDR is wlan5's own address. Changing it would cut the browser off, so the reply carries
// the coming address and port, and the change waits for the callback.
TEST_F(RedirectTest, TheBrowsersInterfaceWithAStaticAddressIsRedirectedAndChangedAfterTheReply) {
  setenv("SERVER_ADDR", "192.168.50.2", 1);
  setenv("SERVER_PORT", "5000", 1);
  HostCall call(kClientApi, "set", SetParams(false, "192.168.60.2"));
  EXPECT_EQ(call.Text(),
            R"({"data":{"auth_key":"","ip_list":["192.168.60.2"],"port":"5000","redirect":true,)"
            R"("secure":false},"success":true})");
  // Before the reply only the redirect support is called; WifiAgent::Set has not run yet.
  EXPECT_EQ(CallNames(),
            (Names{"KORRNetIFGetInfo", "NetworkHandler::SetAPIRequest",
                   "NetworkHandler::SetRedirectIP", "NetworkHandler::GetRedirectInfo"}));
  // The redirect support gets the coming address with its netmask, taken from the request.
  EXPECT_EQ(CallArgs("NetworkHandler::SetRedirectIP")[0],
            Parse(R"(["192.168.60.2","255.255.255.0"])"));
  // The reply has gone; now the host runs the callback.
  call.RunCallback();
  EXPECT_EQ(CallNames().back(), "WifiAgent::Set");
  EXPECT_EQ(CallArgs("WifiAgent::Set")[0][1], Parse(SetParams(false, "192.168.60.2")));
  EXPECT_EQ(World()["agents"]["wlan5"]["ip"], Parse(SetParams(false, "192.168.60.2")));
  // Later requests expect an empty port, so SERVER_PORT must not stay set.
  unsetenv("SERVER_PORT");

  // The same address again: the redirect support answers no redirect, and the
  // settings are applied at once.
  ForgetCalls();
  // The new address equals the browser's current one, so no redirect is needed.
  HostCall same(kClientApi, "set", SetParams(false, "192.168.50.2"));
  EXPECT_EQ(same.Text(), kNoRedirect);
  EXPECT_EQ(CallNames().back(), "WifiAgent::Set");
}

// With DHCP the coming address is read from the lease. The lease file written for wlan5 holds the
// IPADDR and NETMASK lines.
TEST_F(RedirectTest, DhcpLeasesGiveTheComingAddressAndABadLeaseAnswersNothing) {
  SyslogListener syslog;
  setenv("SERVER_ADDR", "192.168.50.2", 1);
  ChangeWorld("dhcp", R"({"wlan5": {"IPADDR": "192.168.70.9", "NETMASK": "255.255.0.0"}})");
  HostCall leased(kClientApi, "set", SetParams(true, ""));
  EXPECT_EQ(Parse(leased.Text())["data"]["ip_list"], Parse(R"(["192.168.70.9"])"));
  EXPECT_EQ(CallArgs("NetworkHandler::SetRedirectIP")[0],
            Parse(R"(["192.168.70.9","255.255.0.0"])"));
  EXPECT_EQ(korr::testing::ReadFile("/etc/dhcpc/dhcpcd-wlan5.info"),
            "IPADDR=192.168.70.9\nNETMASK=255.255.0.0\n");

  struct Case {
    const char *dhcp;
    const char *log;
  } cases[] = {
      {R"({"wlan5": {"IPADDR": "192.168.70.9"}})", "Failed to get dhcp mask[wlan5]"},
      {R"({"wlan5": {"NETMASK": "255.255.0.0"}})", "Failed to get dhcp ip[wlan5]"},
      {"{}", "Failed to get dhcp info [wlan5]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dhcp);
    ChangeWorld("dhcp", c.dhcp);
    // Each case starts without the lease file from the earlier call.
    unlink("/etc/dhcpc/dhcpcd-wlan5.info");
    HostCall call(kClientApi, "set", SetParams(true, ""));
    // The handler answers nothing; this host then answers its own 100.
    EXPECT_EQ(call.Text(), R"({"error":{"code":100},"success":false})");
    EXPECT_TRUE(syslog.Contains(c.log));
    EXPECT_TRUE(syslog.Contains("Failed to get redirect data"));
    // The deferred change is dropped: a lease missing a key stops the work before redirect info is
    // asked for, and the callback sets nothing.
    call.RunCallback();
    EXPECT_EQ(CallArgs("WifiAgent::Set").size(), 0u);
    EXPECT_EQ(CallArgs("NetworkHandler::GetRedirectInfo").size(), 0u);
  }
}

// Each argument is rejected with its own log line, in order: null, an empty object, then an object
// without interface_name. None of them reaches WifiAgent::Set.
TEST_F(RedirectTest, CallbackArgumentsThatCannotBeApplied) {
  SyslogListener syslog;
  WifiAgentHandler::APICallback(nullptr);
  EXPECT_TRUE(syslog.Contains("Input args for APICallback should not be null"));
  WifiAgentHandler::APICallback(new Json::Value(Json::objectValue));
  EXPECT_TRUE(syslog.Contains("Input info for APICallback is empty"));
  WifiAgentHandler::APICallback(new Json::Value(Parse(R"({"ip":"1.2.3.4"})")));
  EXPECT_TRUE(syslog.Contains("Input [interface_name] for APICallback is not a member of input"));
  EXPECT_EQ(CallArgs("WifiAgent::Set").size(), 0u);
}

// Keeps the raw output, so tests can check the trailing newline and error replies exactly.
struct CallResult {
  int status = -1;
  std::string out;
};

// webapi-call on the module, with SERVER_ADDR as the web server would set it.
CallResult CallHost(const std::string &api, const std::string &method, const std::string &params,
                    const char *server_addr) {
  // An environment entry is added only when an address is given.
  std::vector<std::pair<std::string, std::string>> env;
  if (server_addr != nullptr)
    env.emplace_back("SERVER_ADDR", server_addr);
  CallResult result;
  // The webapi-call command line: the module file, the API, version "1", the method and the JSON
  // parameters.
  result.out = korr::testing::RunOutput(
      {KORR_WEBAPI_CALL, KORR_WIFI_MODULE, api, "1", method, params}, &result.status, env);
  return result;
}

// In a separate process, the host sends the reply and then runs the callback. The deferred
// WifiAgent::Set therefore shows up last in the call list, after the redirect calls.
TEST_F(RedirectTest, ThroughTheHost) {
  CallResult other = CallHost(kClientApi, "set", SetParams(false, "192.168.60.2"), "10.9.9.9");
  // webapi-call prints the envelope followed by a newline.
  EXPECT_EQ(other.out, std::string(kNoRedirect) + "\n");
  EXPECT_EQ(CallNames(), (Names{"KORRNetIFGetInfo", "WifiAgent::Set"}));

  ForgetCalls();
  CallResult moved = CallHost(kClientApi, "set", SetParams(false, "192.168.60.2"), "192.168.50.2");
  EXPECT_EQ(moved.status, 0);
  EXPECT_EQ(Parse(moved.out)["data"]["ip_list"], Parse(R"(["192.168.60.2"])"));
  EXPECT_EQ(CallNames(), (Names{"KORRNetIFGetInfo", "NetworkHandler::SetAPIRequest",
                                "NetworkHandler::SetRedirectIP", "NetworkHandler::GetRedirectInfo",
                                "WifiAgent::Set"}));
  // The redirect support is told which API and method made the request.
  EXPECT_EQ(CallArgs("NetworkHandler::SetAPIRequest")[0],
            Parse(R"(["KORR.Core.Network.Wifi.Client","set"])"));

  ForgetCalls();
  ChangeWorld("dhcp", R"({"wlan5": {"IPADDR": "192.168.70.9"}})");
  // The lease has no netmask, so webapi-call prints 100 and the settings are never applied.
  CallResult bad = CallHost(kClientApi, "set", SetParams(true, ""), "192.168.50.2");
  EXPECT_EQ(bad.out, "{\"error\":{\"code\":100},\"success\":false}\n");
  EXPECT_EQ(CallArgs("WifiAgent::Set").size(), 0u);
}

TEST_F(RedirectTest, EveryRowAnswersThroughTheHost) {
  struct Row {
    const char *api, *method, *params;
  } rows[] = {
      {"KORR.Core.Network.Wifi.Hotspot", "list", R"({"additional":["general"]})"},
      {"KORR.Core.Network.Wifi.Hotspot", "get", R"({"netif":"wlan0"})"},
      {"KORR.Core.Network.Wifi.Hotspot", "set", R"({"netif":"wlan0","config":{"ssid":"x"}})"},
      {"KORR.Core.Network.Wifi.WPS", "start_pbc", R"({"netif":"wlan0"})"},
      {"KORR.Core.Network.Wifi.WPS", "start_pin", R"({"netif":"wlan0","pin":"12345670"})"},
      {kClientApi, "get", R"({"interface_name":"wlan5"})"},
      {kClientApi, "set", nullptr},
      {kClientApi, "list", "{}"},
      {kClientApi, "connect", nullptr},
      {kClientApi, "disconnect", R"({"interface_name":"wlan5"})"},
      {kClientApi, "scan", R"({"interface_name":"wlan5"})"},
      {kClientApi, "create_adhoc", nullptr},
  };
  // The set parameters plus every connect field, set to "x", serve set, connect and create_adhoc
  // alike.
  Json::Value full = Parse(SetParams(false, "192.168.60.2"));
  for (const char *name :
       {"essid", "bssid", "user", "password", "opmode", "hwmode", "security", "encryption"}) {
    full[name] = "x";
  }
  // Every row of the table must load, dispatch and succeed through webapi-call, with no
  // SERVER_ADDR given.
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.api) + " " + row.method);
    CallResult result =
        CallHost(row.api, row.method, row.params != nullptr ? row.params : Compact(full), nullptr);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(Parse(result.out)["success"].asBool()) << result.out;
  }
}

}  // namespace
