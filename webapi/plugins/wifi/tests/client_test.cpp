// The Wi-Fi client rows other than the settings change: parameter checks,
// connection records, and the agent's answers.
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "wifi_fixture.h"

namespace {

using wifi_testing::Compact;
using wifi_testing::HostCall;
using wifi_testing::Names;
using wifi_testing::Parse;
using wifi_testing::WifiTest;

// The client API name as it appears in the module's table.
constexpr char kClient[] = "KORR.Core.Network.Wifi.Client";

// Every method with its required parameters in the order they are tested,
// and a full request.
struct Method {
  const char *name;
  std::vector<const char *> required;
};
// "list" takes no parameters and is left out. The order of each list is the order in which the
// handler checks the parameters, which the order test below relies on.
const Method kMethods[] = {
    {"get", {"interface_name"}},
    {"set", {"interface_name", "is_dhcp", "ip", "netmask", "gateway", "dns", "is_default_gateway"}},
    {"connect",
     {"interface_name", "essid", "bssid", "user", "password", "opmode", "hwmode", "security",
      "encryption"}},
    {"disconnect", {"interface_name"}},
    {"scan", {"interface_name"}},
    {"create_adhoc", {"interface_name", "essid", "password", "security"}},
};

// Holds every parameter that any client method requires, so removing one member leaves exactly one
// missing.
Json::Value FullRequest() {
  return Parse(R"({"interface_name":"wlan5","is_dhcp":false,"ip":"192.168.60.2",
                   "netmask":"255.255.255.0","gateway":"192.168.60.1","dns":"192.168.60.1",
                   "is_default_gateway":true,"essid":"cafe","bssid":"11:22:33:44:55:66",
                   "user":"guest","password":"secret pass","opmode":"Managed","hwmode":"n",
                   "security":"WPA2-PSK","encryption":"AES"})");
}

// Only a bad interface_name adds "errors" naming the parameter. Every other missing or wrong
// parameter answers a bare 4302.
TEST_F(WifiTest, ClientParametersMissingOrOfAnotherTypeAnswer4302NamingOnlyTheInterface) {
  for (const auto &method : kMethods) {
    for (size_t i = 0; i < method.required.size(); ++i) {
      const char *name = method.required[i];
      const std::string detail = std::string(name) == "interface_name"
                                     ? R"({"code":4302,"errors":"interface_name"})"
                                     : R"({"code":4302})";
      const std::string expected = R"({"error":)" + detail + R"(,"success":false})";
      // Missing; of another type ({} for a text, "x" for a boolean).
      Json::Value missing = FullRequest();
      missing.removeMember(name);
      Json::Value wrong = FullRequest();
      // A boolean such as is_dhcp becomes the text "x", and any other member becomes {}. Either
      // way the value has a type the reader rejects.
      wrong[name] = wrong[name].isBool() ? Json::Value("x") : Json::Value(Json::objectValue);
      for (const Json::Value &params : {missing, wrong}) {
        SCOPED_TRACE(std::string(method.name) + " " + Compact(params));
        // The earlier calls are forgotten, so the empty Names{} shows that this rejected request
        // reached neither the agent nor the network.
        ForgetCalls();
        HostCall call(kClient, method.name, Compact(params));
        EXPECT_EQ(call.Text(), expected);
        EXPECT_EQ(CallNames(), Names{});
      }
      // The parameters are tested in order: with a later one also missing,
      // this one is still the one answered.
      if (i + 1 < method.required.size() && i == 0) {
        missing.removeMember(method.required.back());
        HostCall call(kClient, method.name, Compact(missing));
        EXPECT_EQ(call.Text(), expected);
      }
    }
  }
}

TEST_F(WifiTest, ConnectAndCreateAdhocRecords) {
  // before and after bracket both calls in whole seconds, which bounds the access_time stamped
  // into each record.
  const int64_t before = time(nullptr);
  HostCall connect(kClient, "connect", Compact(FullRequest()));
  EXPECT_EQ(connect.Text(), R"({"data":{"connected":false,"essid":""},"success":true})");
  HostCall adhoc(kClient, "create_adhoc", Compact(FullRequest()));
  EXPECT_EQ(adhoc.Text(), R"({"data":{"connected":false,"essid":""},"success":true})");
  const int64_t after = time(nullptr);

  // create_adhoc also reaches WifiAgent::Connect, so both calls leave a record, in call order.
  std::vector<Json::Value> sent = CallArgs("WifiAgent::Connect");
  ASSERT_EQ(sent.size(), 2u);
  for (auto &args : sent) {
    EXPECT_EQ(args[0].asString(), "wlan5");
    ASSERT_TRUE(args[1]["access_time"].isInt());
    EXPECT_GE(args[1]["access_time"].asInt64(), before);
    EXPECT_LE(args[1]["access_time"].asInt64(), after);
    // access_time is removed once it has been range-checked, so the remaining record can be
    // compared exactly.
    args[1].removeMember("access_time");
  }
  EXPECT_EQ(sent[0][1], Parse(R"({"essid":"cafe","bssid":"11:22:33:44:55:66","user":"guest",
                                  "password":"secret pass","opmode":"Managed","hwmode":"n",
                                  "security":"WPA2-PSK","encryption":"AES"})"));
  // Ad-hoc: the fixed values whatever the request holds, and no user.
  EXPECT_EQ(sent[1][1], Parse(R"({"essid":"cafe","bssid":"00:00:00:00:00:00",
                                  "password":"secret pass","opmode":"Ad-Hoc","hwmode":"bgn",
                                  "security":"WPA2-PSK","encryption":"NONE"})"));
}

// Each case sets the world's "fail" map, whose keys are an agent call name, optionally followed by
// the interface, and whose values are the code that call returns.
TEST_F(WifiTest, ClientAnswersOfTheAgent) {
  struct Case {
    const char *what;
    const char *fail;  // the world's "fail", or null
    const char *method;
    const char *params;
    const char *reply;
  } cases[] = {
      {"get", nullptr, "get", R"({"interface_name":"wlan5"})",
       R"({"data":{"connected":false,"essid":""},"success":true})"},
      {"get of an unknown interface", nullptr, "get", R"({"interface_name":"wlan9"})",
       R"({"error":{"code":4300},"success":false})"},
      {"list", nullptr, "list", "{}",
       R"({"data":[{"connected":false,"essid":"","interface_name":"wlan5"}],"success":true})"},
      {"list failing", R"({"WifiAgent::List": -1})", "list", "{}",
       R"({"error":{"code":4300},"success":false})"},
      {"disconnect", nullptr, "disconnect", R"({"interface_name":"wlan5"})",
       R"({"data":{"connected":false,"essid":""},"success":true})"},
      {"disconnect failing", R"({"WifiAgent::Disconnect wlan5": -3})", "disconnect",
       R"({"interface_name":"wlan5"})", R"({"error":{"code":4300},"success":false})"},
      {"scan", nullptr, "scan", R"({"interface_name":"wlan5"})",
       R"({"data":[{"essid":"cafe","signal":70}],"success":true})"},
      {"scan: the agent's code unchanged", R"({"WifiAgent::Scan wlan5": 4311})", "scan",
       R"({"interface_name":"wlan5"})", R"({"error":{"code":4311},"success":false})"},
      {"connect: the agent's code unchanged", R"({"WifiAgent::Connect": 4305})", "connect", nullptr,
       R"({"error":{"code":4305},"success":false})"},
      {"create_adhoc: the agent's code unchanged", R"({"WifiAgent::Connect": 4307})",
       "create_adhoc", nullptr, R"({"error":{"code":4307},"success":false})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // "{}" clears any failure left by the previous case, so each case fails only where its own
    // entry says.
    ChangeWorld("fail", c.fail != nullptr ? c.fail : "{}");
    // A null params entry sends the full request, which connect and create_adhoc need.
    HostCall call(kClient, c.method, c.params != nullptr ? c.params : Compact(FullRequest()));
    EXPECT_EQ(call.Text(), c.reply);
    // Even a failed request is answered exactly once.
    EXPECT_EQ(call.AnswerCount(), 1);
  }
}

}  // namespace
