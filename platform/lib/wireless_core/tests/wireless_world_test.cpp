// The wireless world's stand-ins: calls recorded in order, injected results,
// no world at all, and the platform SDK's interface record and DHCP lease.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>

#include "korr/testing/sandbox.h"
#include "net_fixture.h"
#include "platform/sdk_network.h"
#include "wireless_core/wifi_client.h"
#include "wireless_core/world.h"

namespace {

using korr::platform::wireless::ReadWorld;
using korr::platform::wireless::WriteWorld;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korrwireless::dbus::WifiClient;

// A text that fails to parse is reported as a test failure showing the text.
Json::Value Parse(const std::string &text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value)) << text;
  return value;
}

class WirelessWorldTest : public korr::services::testing::NetTest {};

// "fail" is keyed by call and name ("ApplyAdapter wlan1") or by call alone ("EnableWPSWithPBC").
TEST_F(WirelessWorldTest, CallsAreRecordedInOrderAndInjectedResultsChangeNothing) {
  ASSERT_TRUE(WriteWorld(Parse(R"({"daemon_ready": true, "topology": "bridge",
      "adapters": [{"name": "wlan0", "config": {"ssid": "a"}}],
      "fail": {"ApplyAdapter wlan1": -7, "EnableWPSWithPBC": -2}})")));
  WifiClient client;
  std::string topology;
  EXPECT_EQ(korrwireless::wifi::utils::GetTopologyString(topology), 0);
  EXPECT_EQ(topology, "bridge");
  // wlan0 has no injected result, so the body runs and replaces the config.
  EXPECT_EQ(client.ApplyAdapter("wlan0", Parse(R"({"ssid": "b"})")), 0);
  // The injected -7 is returned even though the world has no wlan1 adapter.
  EXPECT_EQ(client.ApplyAdapter("wlan1", Parse(R"({"ssid": "c"})")), -7);
  // The injected result skips the body, so no "wps" member is written, as checked below.
  EXPECT_EQ(client.EnableWPSWithPBC("wlan0"), -2);
  Json::Value status;
  EXPECT_EQ(client.GetAdapterStatus("wlan0", status), -1);  // the world has none

  Json::Value world;
  ASSERT_TRUE(ReadWorld(&world));
  EXPECT_EQ(world["adapters"][0]["config"], Parse(R"({"ssid": "b"})"));
  EXPECT_FALSE(world["adapters"][0].isMember("wps"));
  // Injected calls are logged too, in call order; entry 2 is the wlan1 ApplyAdapter with its
  // arguments.
  std::vector<std::string> names;
  for (const auto &call : world["calls"])
    names.push_back(call["call"].asString());
  EXPECT_EQ(names, (std::vector<std::string>{"GetTopologyString", "ApplyAdapter", "ApplyAdapter",
                                             "EnableWPSWithPBC", "GetAdapterStatus"}));
  EXPECT_EQ(world["calls"][2]["args"], Parse(R"(["wlan1", {"ssid": "c"}])"));
}

// No world was written, so each call returns its absent result: 0 (not ready) or a negative code.
TEST_F(WirelessWorldTest, WithoutAWorldTheDaemonDoesNotAnswer) {
  WifiClient client;
  Json::Value list;
  EXPECT_FALSE(client.IsServerReady());
  EXPECT_LT(client.GetAdapterList(list), 0);
  std::string topology;
  EXPECT_LT(korrwireless::wifi::utils::GetTopologyString(topology), 0);
  KORR_NET_INFO info{};
  std::strcpy(info.szIfName, "lo");
  EXPECT_EQ(KORRIGetDHCPTestNetInfo(&info), -1);
  // The interface record comes from the kernel, world or not.
  EXPECT_EQ(KORRNetIFGetInfo("lo", KORR_NETIF_BY_NAME, &info), 1);
  EXPECT_STREQ(info.szIP, "127.0.0.1");
}

TEST_F(WirelessWorldTest, InterfaceRecordFromTheKernel) {
  AddVeth("wlan3", "wpeer3");
  Ip("addr add 172.20.1.5/16 dev wlan3");
  Ip("link set wlan3 address 02:aa:bb:cc:dd:ee");
  KORR_NET_INFO info{};
  info.ipMode = 7;
  // ipMode is preset to check that the lookup leaves it untouched.
  ASSERT_EQ(KORRNetIFGetInfo("wlan3", KORR_NETIF_BY_NAME, &info), 1);
  EXPECT_STREQ(info.szIfName, "wlan3");
  EXPECT_STREQ(info.szIP, "172.20.1.5");
  EXPECT_STREQ(info.szNetmask, "255.255.0.0");
  EXPECT_EQ(info.up, 1);
  EXPECT_EQ(info.ipMode, 7);
  const unsigned char mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  EXPECT_EQ(std::memcmp(info.mac, mac, 6), 0);

  // Without an address: found, with empty texts.
  AddVeth("wlan4", "wpeer4");
  // The same record is reused, so the empty address fields show the lookup clears them.
  ASSERT_EQ(KORRNetIFGetInfo("wlan4", KORR_NETIF_BY_NAME, &info), 1);
  EXPECT_STREQ(info.szIP, "");
  EXPECT_STREQ(info.szNetmask, "");

  // An unknown interface gives 0; refused names and a lookup type other than by-name give -1.
  EXPECT_EQ(KORRNetIFGetInfo("wlan-none", KORR_NETIF_BY_NAME, &info), 0);
  // "a-name-of-16char" has 16 characters, one more than a Linux interface name can hold.
  for (const char *bad : {"", "../wlan3", "wlan3/x", "a-name-of-16char", "..", "wl an"})
    EXPECT_EQ(KORRNetIFGetInfo(bad, KORR_NETIF_BY_NAME, &info), -1) << bad;
  EXPECT_EQ(KORRNetIFGetInfo("wlan3", 1, &info), -1);
  EXPECT_EQ(KORRNetIFGetInfo(nullptr, KORR_NETIF_BY_NAME, &info), -1);
}

// The lease file is written sorted by key. The number under "BAD" and the text with a line break
// under "EVIL" are left out, so no line can be injected.
TEST_F(WirelessWorldTest, DhcpLeaseIsLeftAsTheClientLeavesIt) {
  ASSERT_TRUE(WriteWorld(Parse(R"({"dhcp": {"wlan3": {"IPADDR": "10.4.4.4",
      "NETMASK": "255.0.0.0", "GATEWAY": "10.0.0.1", "BAD": 5, "EVIL": "x\nIPADDR=6.6.6.6"}}})")));
  KORR_NET_INFO info{};
  std::strcpy(info.szIfName, "wlan3");
  ASSERT_EQ(KORRIGetDHCPTestNetInfo(&info), 0);
  EXPECT_EQ(ReadFile("/etc/dhcpc/dhcpcd-wlan3.info"),
            "GATEWAY=10.0.0.1\nIPADDR=10.4.4.4\nNETMASK=255.0.0.0\n");
  // No lease for the interface; a refused name never reaches a path.
  std::strcpy(info.szIfName, "wlan4");
  EXPECT_EQ(KORRIGetDHCPTestNetInfo(&info), -1);
  EXPECT_FALSE(PathExists("/etc/dhcpc/dhcpcd-wlan4.info"));
  std::strcpy(info.szIfName, "../x");
  EXPECT_EQ(KORRIGetDHCPTestNetInfo(&info), -1);
  // A name filling the whole buffer has no terminating NUL and is refused.
  std::memset(info.szIfName, 'a', sizeof info.szIfName);
  EXPECT_EQ(KORRIGetDHCPTestNetInfo(&info), -1);
}

}  // namespace
