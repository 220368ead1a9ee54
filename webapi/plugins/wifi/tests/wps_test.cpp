// WPS start by push button and by PIN.
#include <gtest/gtest.h>

#include "wifi_fixture.h"

namespace {

using wifi_testing::HostCall;
using wifi_testing::Names;
using wifi_testing::Parse;
using wifi_testing::WifiTest;

constexpr char kWps[] = "KORR.Core.Network.Wifi.WPS";
// The reply every request in the first test expects: error 4302, a parameter missing or not a
// text.
constexpr char kMissing[] = R"({"error":{"code":4302},"success":false})";

TEST_F(WifiTest, WpsPinNeedsNetifFirstThenPinAndNeverAsksTheDaemonWithoutThem) {
  for (const char *params : {R"({"pin":"12345670"})", R"({"netif":"wlan0"})", "{}",
                             R"({"netif":"wlan0","pin":12345670})", R"({"netif":7,"pin":"1"})"}) {
    SCOPED_TRACE(params);
    HostCall call(kWps, "start_pin", params);
    EXPECT_EQ(call.Text(), kMissing);
    EXPECT_EQ(CallNames(), Names{});
  }
  // A pin does not stand in for netif: start_pbc without netif also answers 4302.
  HostCall pbc(kWps, "start_pbc", R"({"pin":"1"})");
  EXPECT_EQ(pbc.Text(), kMissing);
  EXPECT_EQ(CallNames(), Names{});
}

TEST_F(WifiTest, WpsPinsGoToTheDaemonUnchanged) {
  // The empty pin and pins with spaces or letters are all accepted and passed on as given.
  for (const char *pin : {"", "12345670", "12 34", "not-a-pin-at-all"}) {
    SCOPED_TRACE(pin);
    // Clears the recorded calls so each pass sees only its own.
    ForgetCalls();
    Json::Value params(Json::objectValue);
    params["netif"] = "wlan0";
    params["pin"] = pin;
    HostCall call(kWps, "start_pin", wifi_testing::Compact(params));
    EXPECT_EQ(call.Text(), R"({"success":true})");
    EXPECT_EQ(CallNames(), Names{"EnableWPSWithPinCode"});
    // The daemon gets [netif, pin] exactly as sent.
    EXPECT_EQ(CallArgs("EnableWPSWithPinCode")[0],
              Parse(R"(["wlan0",")" + std::string(pin) + "\"]"));
  }
}

TEST_F(WifiTest, WpsPushButtonAndRefusals) {
  HostCall pbc(kWps, "start_pbc", R"({"netif":"wlan1"})");
  EXPECT_EQ(pbc.Text(), R"({"success":true})");
  EXPECT_EQ(CallNames(), Names{"EnableWPSWithPBC"});
  // adapters[1] is wlan1 in kWorld, the adapter just started.
  EXPECT_EQ(World()["adapters"][1]["wps"]["method"].asString(), "pbc");

  // An unknown adapter, a daemon that refuses: 4300, answered once.
  HostCall unknown(kWps, "start_pbc", R"({"netif":"wlan7"})");
  EXPECT_EQ(unknown.Text(), R"({"error":{"code":4300},"success":false})");
  ChangeWorld("fail", R"({"EnableWPSWithPinCode wlan0": -2})");
  HostCall refused(kWps, "start_pin", R"({"netif":"wlan0","pin":"1"})");
  EXPECT_EQ(refused.Text(), R"({"error":{"code":4300},"success":false})");
  // The refusal is answered once, not once by the module and again by the host.
  EXPECT_EQ(refused.AnswerCount(), 1);
}

}  // namespace
