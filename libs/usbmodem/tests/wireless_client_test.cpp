// The Wi-Fi client against the Wireless Extensions stand-in, a veth "wlan0"
// and scripted iwlist, wpa_supplicant and wpa_cli.
#include <gtest/gtest.h>

#include <search.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "korr/wireless.h"
#include "platform/clock.h"

namespace {

using korr::testing::FakeProgram;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SandboxTest;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// State file for wlan0's Wireless Extensions calls. Each test writes key=value lines into it
// (mode, ap, name, essid, encode_flags, encode_length, fail=<ioctl>) before a call, and reads it
// back after a set to see what was written.
constexpr char kWext[] = "/run/platform/wext/wlan0";

// One line of the adapter's scan table.
std::string ScanLine(int channel, const char *essid, const char *bssid, int quality,
                     const std::string &protocol, const std::string &security) {
  // 64 bytes holds the 5-column channel, the 32-column ESSID and a blank. snprintf cuts anything
  // longer, so an oversized ESSID cannot overrun the buffer.
  char head[64];
  // Left-justified padding lines the row up under Table's heading. For example, channel 6 and
  // "Cafe" give "6" plus 4 blanks, then "Cafe" plus 28 blanks, then one blank.
  std::snprintf(head, sizeof(head), "%-5d%-32s ", channel, essid);
  // The remaining fields are blank-separated: BSSID, a fixed "11", quality, protocol and security,
  // then a newline. They are joined as std::string, so a 300-character token is not cut.
  return head + std::string(bssid) + " 11 " + std::to_string(quality) + " " + protocol + " " +
         security + "\n";
}

// Two heading lines, then one row per network: Net<i> on channel i+1 with quality 50, "bgn" and
// "WPA2PSK/AES". Table(0) gives the headings only.
std::string Table(int networks) {
  std::string text = "Ch   SSID                             BSSID\nheading\n";
  for (int i = 0; i < networks; ++i) {
    char bssid[32];
    // The last octet is i's low byte in two hex digits, so Table(1) has a single row "Net0" with
    // BSSID 00:11:22:33:44:00. AutoConnect relies on this to find its profile in the air.
    std::snprintf(bssid, sizeof(bssid), "00:11:22:33:44:%02x", i & 0xFF);
    text += ScanLine(1 + i, ("Net" + std::to_string(i)).c_str(), bssid, 50, "bgn", "WPA2PSK/AES");
  }
  return text;
}

// Drains a circular list whose head points to itself when empty. It copies each network out, so
// the result outlives the freed nodes. It reads head->next at once, so the scan must already have
// made head a ring.
std::vector<KORR_WIRELESS_NETWORK> Take(KORR_WIRELESS_LINK *head) {
  std::vector<KORR_WIRELESS_NETWORK> out;
  while (head->next != head) {
    KORR_WIRELESS_LINK *link = head->next;
    out.push_back(*KORR_WIRELESS_NETWORK_OF(link));
    // Unlinking comes before free because remque reads and rewrites the node's neighbours through
    // the node itself.
    remque(link);
    // The link is embedded in a heap-allocated network record, so the record, not the link, is
    // what gets freed.
    free(KORR_WIRELESS_NETWORK_OF(link));
  }
  return out;
}

class WirelessClient : public SandboxTest {
 protected:
  // Each test runs inside the sandbox set up by the base class, so the absolute paths below fall
  // inside it.
  void SetUp() override {
    SandboxTest::SetUp();
    // Sleeps are counted instead of waited out, so polling loops finish at once.
    // CompletesAtTheThirdPoll checks that exactly three sleeps happened.
    korr::platform::SetSleepHook([this](std::chrono::milliseconds) { ++sleeps_; });
    MakeDirs("/usr/korr/etc");
    MakeDirs("/var/tmp");
    // The presence of this directory counts as an adapter; StatusFromModeAndAccessPoint removes it
    // and then expects an adapter count of 0.
    MakeDirs("/sys/class/net/wlan0");
    // Each FakeProgram sits at the path the library runs and records every call's argv, so tests
    // can check both what ran and in which order.
    iwlist_ = std::make_unique<FakeProgram>("/sbin/iwlist");
    wpa_cli_ = std::make_unique<FakeProgram>("/usr/sbin/wpa_cli");
    supplicant_ = std::make_unique<FakeProgram>("/usr/sbin/wpa_supplicant");
  }
  void TearDown() override {
    // The hook is cleared so that a later test that does not install one sleeps normally.
    korr::platform::SetSleepHook(nullptr);
    if (veth_)
      std::system("ip link del wlan0 >/dev/null 2>&1");
    SandboxTest::TearDown();
  }
  void AddVeth(bool up) {
    // A veth pair gives a real network device named wlan0. It stays down unless `up` is set, and
    // the down state is what yields status 3.
    ASSERT_EQ(std::system("ip link add wlan0 type veth peer name wlan0p >/dev/null 2>&1"), 0);
    veth_ = true;
    if (up) {
      ASSERT_EQ(std::system("ip link set wlan0 up"), 0);
    }
  }
  int sleeps_ = 0;
  bool veth_ = false;
  std::unique_ptr<FakeProgram> iwlist_, wpa_cli_, supplicant_;
};

TEST_F(WirelessClient, StatusFromModeAndAccessPoint) {
  int status = -1;
  // With no adapter the queries still answer: 0 adapters, opmode 7, and CurInfoGet(4) succeeds
  // with 2.
  korr::testing::RemoveTree("/sys/class/net/wlan0");
  EXPECT_EQ(KORRWirelessAdapterNum(), 0);
  EXPECT_EQ(KORRWirelessOpmodeGet(), 7);
  ASSERT_EQ(KORRWirelessCurInfoGet(4, &status), 0);
  EXPECT_EQ(status, 2);

  MakeDirs("/sys/class/net/wlan0");
  AddVeth(false);
  WriteFile(kWext, "mode=2\nap=00:00:00:00:00:00\nname=IEEE 802.11bgn\nessid=Home\n");
  // The link is down here, so the answer is 3 even though the state file reports mode 2.
  EXPECT_EQ(KORRWirelessConnStatusGet(), 3);
  ASSERT_EQ(std::system("ip link set wlan0 up"), 0);
  struct {
    const char *state;
    int want;
  } cases[] = {
      {"mode=2\nap=00:00:00:00:00:00\n", 4},
      {"mode=0\nap=00:11:22:33:44:55\n", 5},
      {"mode=2\nap=00:11:22:33:44:55\nfail=SIOCGIWAP\n", 4},
      {"mode=1\n", 6},
      {"mode=3\n", 7},
      {"mode=6\n", 7},
      {"mode=4\n", 0},
      {"mode=9\n", 0},
      {"fail=SIOCGIWMODE\n", 0},
  };
  for (const auto &c : cases) {
    WriteFile(kWext, c.state);
    EXPECT_EQ(KORRWirelessConnStatusGet(), c.want) << c.state;
  }

  WriteFile(kWext, "mode=1\nname=IEEE 802.11bgn\nessid=Home\nencode_flags=0\nencode_length=5\n");
  char essid[36];
  // Kind 0 copies the ESSID into a 36-byte buffer.
  ASSERT_EQ(KORRWirelessCurInfoGet(0, essid), 0);
  EXPECT_STREQ(essid, "Home");
  int value = -1;
  ASSERT_EQ(KORRWirelessCurInfoGet(1, &value), 0);
  // Kind 1 reads the protocol from the "IEEE 802.11bgn" name and gives 10, the same value
  // ProtocolParse gives for "bgn".
  EXPECT_EQ(value, 10);
  ASSERT_EQ(KORRWirelessCurInfoGet(2, &value), 0);
  EXPECT_EQ(value, 2);
  WriteFile(kWext, "mode=1\nencode_flags=32768\nencode_length=5\n");
  ASSERT_EQ(KORRWirelessCurInfoGet(2, &value), 0);
  // Kind 2 gives 2 with encode_flags 0; setting flags to 32768 turns it into 1.
  EXPECT_EQ(value, 1);
  // An unknown kind and a null buffer are both refused with -1.
  EXPECT_EQ(KORRWirelessCurInfoGet(9, &value), -1);
  EXPECT_EQ(KORRWirelessCurInfoGet(0, nullptr), -1);

  EXPECT_EQ(KORRWirelessOpmodeSet(2), 0);
  EXPECT_NE(ReadFile(kWext).find("mode=2\n"), std::string::npos);
  // Mode 2 is stored into the state file; mode 3 is refused with -1.
  EXPECT_EQ(KORRWirelessOpmodeSet(3), -1);
}

// Each round is one iwlist table read. The scan stops when two rounds in a row find the same
// non-zero count, or after five runs. For example, {3, 4, 4} stops at run 3 with 4 networks. Five
// empty rounds run all five times and still return 0. Five failed runs return -1.
TEST_F(WirelessClient, ScanRounds) {
  AddVeth(false);
  struct Case {
    std::vector<int> rounds;  // networks per round; -1: iwlist dies
    int result;
    size_t networks;
    size_t runs;
  } cases[] = {
      {{3, 3}, 0, 3, 2},
      {{3, 4, 4}, 0, 4, 3},
      {{1, 2, 3, 4, 5}, 0, 5, 5},
      {{0, 0, 0, 0, 0}, 0, 0, 5},
      {{-1, -1, -1, -1, -1}, -1, 0, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rounds.size());
    iwlist_->Reset();
    // A fresh fake per case keeps the call count of one case out of the next.
    iwlist_ = std::make_unique<FakeProgram>("/sbin/iwlist");
    for (int round : c.rounds)
      iwlist_->When({"korr"}, round < 0 ? 127 : 0, round < 0 ? "" : Table(round), 1);
    // The head starts zeroed; the scan itself turns it into a ring.
    KORR_WIRELESS_LINK head{nullptr, nullptr};
    EXPECT_EQ(KORRWirelessNetworkScan(0, &head), c.result);
    // Only a successful scan leaves a list to drain.
    if (c.result == 0) {
      EXPECT_EQ(Take(&head).size(), c.networks);
    }
    EXPECT_EQ(iwlist_->Calls().size(), c.runs);
  }
}

// Of the nine rows, the heading lines, the "short line", the row with an empty ESSID and the BSSID
// with a three-digit octet are dropped. The 300-character protocol row is kept with protocol 0.
// The "weird" security row is kept with auth 0 and a log line. That leaves Cafe, Open, Old, Long
// and Odd.
TEST_F(WirelessClient, ScanLines) {
  AddVeth(false);
  std::string long_token(300, 'x');
  std::string text =
      "h1\nh2\n" + ScanLine(6, "Cafe", "0a:0b:0c:0d:0e:0f", 70, "bgn", "WPA1PSKWPA2PSK/TKIPAES") +
      ScanLine(11, "Open", "00:00:00:00:00:01", 20, "b", "none") +
      ScanLine(1, "Old", "00:00:00:00:00:02", 20, "b/g", "WEP") + "short line\n" +
      ScanLine(3, "", "00:00:00:00:00:03", 1, "b", "NONE") +
      ScanLine(4, "Big", "00:00:00:00:00:1ff", 1, "b", "NONE") +
      ScanLine(5, "Long", "00:00:00:00:00:04", 1, long_token.c_str(), long_token.c_str()) +
      ScanLine(7, "Odd", "00:00:00:00:00:05", 1, "bg", "weird");
  iwlist_->When({"korr"}, 0, text);
  KORR_WIRELESS_LINK head{nullptr, nullptr};
  SyslogListener syslog;
  // Scan type 1 first forces a "scanning" run, which the "korr" rule does not match, and then
  // reads the table.
  ASSERT_EQ(KORRWirelessNetworkScan(1, &head), 0);
  auto nets = Take(&head);
  std::string names;
  for (const auto &net : nets)
    names += std::string(net.essid) + ",";
  ASSERT_EQ(nets.size(), 5u) << names;
  EXPECT_STREQ(nets[0].essid, "Cafe");
  EXPECT_EQ(nets[0].channel, 6);
  EXPECT_EQ(nets[0].quality, 70);
  // "bgn" gives protocol 10, "WPA1PSKWPA2PSK" gives auth 5 and "TKIPAES" gives encrypt 12, the
  // same values the parse tables give for those texts.
  EXPECT_EQ(nets[0].protocol, 10);
  EXPECT_EQ(nets[0].auth, 5);
  EXPECT_EQ(nets[0].encrypt, 12);
  // The BSSID text is parsed into bytes, so "0f" becomes 0x0f.
  EXPECT_EQ(nets[0].bssid[5], 0x0f);
  // The literal "none" gives auth 1 and encrypt 1; "WEP" gives auth 3 and encrypt 2.
  EXPECT_EQ(nets[1].auth, 1);
  EXPECT_EQ(nets[1].encrypt, 1);
  EXPECT_EQ(nets[2].auth, 3);
  EXPECT_EQ(nets[2].encrypt, 2);
  EXPECT_STREQ(nets[3].essid, "Long");
  EXPECT_EQ(nets[3].protocol, 0);
  EXPECT_EQ(nets[4].auth, 0);
  EXPECT_TRUE(syslog.Contains("Failed to parse security field 'weird'"));
  // The forced rescan ran first.
  auto calls = iwlist_->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/sbin/iwlist", "wlan0", "scanning"}));
}

class WirelessConnect : public WirelessClient {
 protected:
  // A client-mode profile for "Home" with auth 5, encrypt 8, protocol 10, BSSID 00:11:22:33:44:55
  // and key "passphrase". Tests change single fields from here.
  KORR_WIRELESS_CONF Conf() {
    KORR_WIRELESS_CONF conf{};
    std::strcpy(conf.network.essid, "Home");
    conf.network.auth = 5;
    conf.network.encrypt = 8;
    conf.network.protocol = 10;
    const unsigned char bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(conf.network.bssid, bssid, 6);
    std::strcpy(conf.key, "passphrase");
    return conf;
  }
};

TEST_F(WirelessConnect, CompletesAtTheThirdPoll) {
  WriteFile(kWext, "mode=2\n");
  WriteFile("/etc/resolv.conf", "nameserver 10.0.0.1\n");
  // The first two status calls report SCANNING and the third reports COMPLETED, so connect polls
  // three times and sleeps before each poll.
  wpa_cli_->When({"status"}, 0, "wpa_state=SCANNING\n", 2)
      .When({"status"}, 0, "ssid=Home\nwpa_state=COMPLETED\n");
  KORR_WIRELESS_CONF conf = Conf();
  ASSERT_EQ(KORRWirelessNetworkConnect(&conf), 0);
  EXPECT_EQ(wpa_cli_->Calls().size(), 3u);
  EXPECT_EQ(sleeps_, 3);
  auto runs = supplicant_->Calls();
  ASSERT_EQ(runs.size(), 1u);
  // The supplicant is started once, in the background, with the wext driver, the generated config
  // and a pid file.
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"/usr/sbin/wpa_supplicant", "-Dwext", "-iwlan0",
                                                    "-c/usr/korr/etc/wpa_supplicant.conf", "-B",
                                                    "-P/var/run/wpa_supplicant.pid"}));
  // The current-connection file stores ESSID, protocol, auth, encrypt and BSSID, one per line, in
  // that order.
  EXPECT_EQ(ReadFile("/var/tmp/.wireless_current_connection"),
            "Home\n10\n5\n8\n00:11:22:33:44:55\n");
  // The DNS file is copied aside before connecting; disconnect later restores it from this copy.
  EXPECT_EQ(ReadFile("/etc/resolv.conf.wireless.bak"), "nameserver 10.0.0.1\n");
  // The in-progress marker is removed once connect finishes.
  EXPECT_FALSE(PathExists("/var/tmp/.wireless_connecting"));
}

TEST_F(WirelessConnect, NeverCompletesTerminatesAfterFifteenPolls) {
  WriteFile(kWext, "mode=2\n");
  wpa_cli_->When({"status"}, 0, "wpa_state=SCANNING\n");
  KORR_WIRELESS_CONF conf = Conf();
  SyslogListener syslog;
  EXPECT_EQ(KORRWirelessNetworkConnect(&conf), -1);
  auto calls = wpa_cli_->Calls();
  // Fifteen status polls without COMPLETED, then one terminate, make 16 wpa_cli calls.
  ASSERT_EQ(calls.size(), 16u);
  EXPECT_EQ(calls.back().argv, (std::vector<std::string>{"/usr/sbin/wpa_cli", "terminate"}));
  EXPECT_TRUE(syslog.Contains("Time out to connect AP, kill wpa_supplicant."));
  EXPECT_FALSE(PathExists("/var/tmp/.wireless_connecting"));
  // A timed-out connect leaves neither the marker nor a current-connection record.
  EXPECT_FALSE(PathExists("/var/tmp/.wireless_current_connection"));
}

TEST_F(WirelessConnect, AnotherCallersMarkerIsKept) {
  // A marker that already exists makes connect fail at once. The marker stays, because this call
  // did not create it, and no supplicant is started.
  WriteFile("/var/tmp/.wireless_connecting", "");
  KORR_WIRELESS_CONF conf = Conf();
  EXPECT_EQ(KORRWirelessNetworkConnect(&conf), -1);
  EXPECT_TRUE(PathExists("/var/tmp/.wireless_connecting"));
  EXPECT_TRUE(supplicant_->Calls().empty());
}

TEST_F(WirelessConnect, BlockedRadio) {
  KORR_WIRELESS_CONF conf = Conf();
  // The PRODUCT value picks the section of wireless_ap.conf that gets read.
  WriteFile("/tmp/wireless.info", "PRODUCT=\"Stick\"\nAP_SUPPORT=\"yes\"\n");
  WriteFile("/usr/korr/etc/wireless_ap.conf", "[Stick]\n\tunblock=no\n");
  EXPECT_EQ(KORRWirelessCheckBlock(), 0);
  // With unblock=no, CheckBlock gives 0 and connect returns 0 without writing a supplicant config
  // or starting a supplicant.
  EXPECT_EQ(KORRWirelessNetworkConnect(&conf), 0);
  EXPECT_FALSE(PathExists("/usr/korr/etc/wpa_supplicant.conf"));
  EXPECT_TRUE(supplicant_->Calls().empty());

  // A section without the key cannot be judged: the connect fails.
  WriteFile("/usr/korr/etc/wireless_ap.conf", "[Stick]\n\tenable=yes\n");
  EXPECT_EQ(KORRWirelessCheckBlock(), -1);
  EXPECT_EQ(KORRWirelessNetworkConnect(&conf), -1);
  WriteFile("/usr/korr/etc/wireless_ap.conf", "[Other]\n\tunblock=no\n");
  // When no section matches the product, the answer is 1.
  EXPECT_EQ(KORRWirelessCheckBlock(), 1);
}

TEST_F(WirelessConnect, StatusOfTheConnection) {
  AddVeth(true);
  WriteFile("/etc.defaults/korrinfo.conf", "support_wireless=\"yes\"\n");
  // The status is taken from the link and the access point, while the network fields are read from
  // the current-connection file.
  WriteFile(kWext, "mode=2\nap=00:11:22:33:44:55\n");
  WriteFile("/var/tmp/.wireless_current_connection", "Home\n10\n5\n8\n00:11:22:33:44:55\n");
  FakeProgram iwconfig("/sbin/iwconfig");
  struct {
    const char *line;
    int quality;
    bool logged;
  } cases[] = {
      {"  Link Quality=35/70  Signal level=-60 dBm\n", 50, false},
      {"  Link Quality=35/0\n", 0, true},
      {"  Link Quality=35\n", 35, true},
      {"nothing\n", 0, true},
  };
  for (const auto &c : cases) {
    iwconfig.Stdout(c.line);
    SyslogListener syslog;
    KORR_WIRELESS_STATUS status = KORRWirelessStatusGet();
    EXPECT_EQ(status.status, 5);
    EXPECT_STREQ(status.network.essid, "Home");
    EXPECT_EQ(status.network.auth, 5);
    EXPECT_EQ(status.network.bssid[5], 0x55);
    EXPECT_EQ(status.network.quality, c.quality) << c.line;
    EXPECT_EQ(syslog.Contains("Failed to get signal infomation"), c.logged) << c.line;
  }
}

// A second running link beside the Wi-Fi connection: not single.
TEST_F(WirelessConnect, SingleOnlyWithoutAnotherRunningLink) {
  AddVeth(true);
  WriteFile(kWext, "mode=2\nap=00:11:22:33:44:55\n");
  ASSERT_EQ(std::system("ip link add eth9 type veth peer name eth9p >/dev/null 2>&1"), 0);
  ASSERT_EQ(std::system("ip link set eth9 up && ip link set eth9p up"), 0);
  // The new link may take time to show as running, so the check is retried until it holds.
  EXPECT_TRUE(korr::testing::Eventually([] { return KORRWirelessIsSingle_core() == 0; }));
  ASSERT_EQ(std::system("ip link del eth9"), 0);
  // With eth9 gone, wlan0 is the only running link.
  EXPECT_EQ(KORRWirelessIsSingle_core(), 1);
  WriteFile(kWext, "mode=2\n");
  // Without an access point, the Wi-Fi link does not count, so the answer is no longer single.
  EXPECT_EQ(KORRWirelessIsSingle_core(), 0);
}

// The newest profile whose access point is in the air is joined, and its
// static address is set on the interface; a newer one that is not in the
// air and has no known authentication is passed over.
TEST_F(WirelessConnect, AutoConnectJoinsTheNewestReachableProfile) {
  AddVeth(true);
  WriteFile(kWext, "mode=2\n");
  // "Gone" has the newer access time (300), but its WPA3 auth is unknown and its BSSID is missing
  // from Table(1). Net0 (200) is in the air and is joined instead.
  WriteFile("/usr/korr/etc/wireless.conf",
            "[00:11:22:33:44:01]\n\tESSID=Gone\n\tMODE=Managed\n\tAUTH=WPA3\n"
            "\tENCRYPT=AES\n\tKEY=k1\n\tIPADDR=DHCP\n\tACCESS_TIME=300\n"
            "[00:11:22:33:44:00]\n\tESSID=Net0\n\tMODE=Managed\n\tAUTH=WPA2PSK\n"
            "\tENCRYPT=AES\n\tKEY=secret12\n\tIPADDR=10.7.0.5\n\tNETMASK=255.255.255.0\n"
            "\tACCESS_TIME=200\n",
            0600);
  iwlist_->When({"korr"}, 0, Table(1));
  wpa_cli_->When({"status"}, 0, "wpa_state=COMPLETED\n");
  ASSERT_EQ(KORRWirelessAutoConnect(), 0);
  auto runs = supplicant_->Calls();
  ASSERT_EQ(runs.size(), 1u);
  std::string conf = ReadFile("/usr/korr/etc/wpa_supplicant.conf");
  // The supplicant config names both the ESSID and the BSSID of the profile that was joined.
  EXPECT_NE(conf.find("\tssid=\"Net0\"\n\tbssid=00:11:22:33:44:00\n"), std::string::npos) << conf;
  // A static IPADDR from the profile goes into the interface's ifcfg file.
  EXPECT_NE(ReadFile("/etc/sysconfig/network-scripts/ifcfg-wlan0").find("IPADDR=10.7.0.5\n"),
            std::string::npos);
  FakeProgram route("/sbin/route");
  EXPECT_EQ(KORRWirelessDefaultGatewaySet("10.7.0.1"), 0);
  ASSERT_EQ(route.Calls().size(), 1u);
  // The gateway is added as the default route with metric 0 on wlan0.
  EXPECT_EQ(route.Calls()[0].argv,
            (std::vector<std::string>{"/sbin/route", "add", "default", "gw", "10.7.0.1", "metric",
                                      "0", "dev", "wlan0"}));
  // An empty gateway is refused with -1.
  EXPECT_EQ(KORRWirelessDefaultGatewaySet(""), -1);
}

// Disconnect of a client connection: the tools run, the files go, the DNS
// copy comes back; an ad-hoc network is made with iwconfig and taken down.
TEST_F(WirelessConnect, DisconnectAndAdhoc) {
  AddVeth(true);
  FakeProgram iwconfig("/sbin/iwconfig");
  FakeProgram ifconfig("/sbin/ifconfig");
  FakeProgram stop("/sbin/stop");
  WriteFile(kWext, "mode=2\nap=00:11:22:33:44:55\n");
  // The pid file is in place, as if a supplicant were running.
  WriteFile("/var/run/wpa_supplicant.pid", "123\n");
  WriteFile("/usr/korr/etc/wpa_supplicant.conf", "x");
  WriteFile("/var/tmp/.wireless_current_connection", "x");
  WriteFile("/etc/resolv.conf.wireless.bak", "nameserver 10.0.0.1\n");
  ASSERT_EQ(KORRWirelessNetworkDisconnect_core(), 0);
  // Disconnect clears the ESSID, drops the address, terminates the supplicant and stops the DHCP
  // client.
  EXPECT_EQ(iwconfig.Calls()[0].argv,
            (std::vector<std::string>{"/sbin/iwconfig", "wlan0", "essid", "off"}));
  EXPECT_EQ(ifconfig.Calls()[0].argv,
            (std::vector<std::string>{"/sbin/ifconfig", "wlan0", "0.0.0.0"}));
  EXPECT_EQ(wpa_cli_->Calls()[0].argv,
            (std::vector<std::string>{"/usr/sbin/wpa_cli", "terminate"}));
  EXPECT_EQ(stop.Calls()[0].argv,
            (std::vector<std::string>{"/sbin/stop", "dhcp-client", "IFACE=wlan0"}));
  EXPECT_FALSE(PathExists("/usr/korr/etc/wpa_supplicant.conf"));
  EXPECT_FALSE(PathExists("/var/tmp/.wireless_current_connection"));
  // resolv.conf gets back the copy saved when the connection was made.
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.0.0.1\n");

  iwconfig.Reset();
  WriteFile(kWext, "mode=1\n");
  KORR_WIRELESS_CONF conf = Conf();
  // In mode 1 (ad-hoc) with encrypt 2, connect uses iwconfig only. It sets the ESSID and then the
  // key in "s:" form, so no supplicant runs.
  conf.network.encrypt = 2;
  std::strcpy(conf.key, "abcde");
  ASSERT_EQ(KORRWirelessNetworkConnect(&conf), 0);
  auto calls = iwconfig.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/sbin/iwconfig", "wlan0", "essid", "Home"}));
  EXPECT_EQ(calls[1].argv,
            (std::vector<std::string>{"/sbin/iwconfig", "wlan0", "key", "open", "s:abcde"}));
  EXPECT_TRUE(supplicant_->Calls().empty());
  EXPECT_EQ(KORRWirelessConnStatusGet(), 6);
  ASSERT_EQ(KORRWirelessNetworkDisconnect_core(), 0);
  // Disconnecting an ad-hoc network writes mode 2 back.
  EXPECT_NE(ReadFile(kWext).find("mode=2\n"), std::string::npos);
  EXPECT_EQ(KORRWirelessConnStatusGet(), 3);
}

// The ad-hoc network's details in the status; the hot-plug script's mode
// change; the default gateway of the joined profile.
TEST_F(WirelessConnect, AdhocStatusModeChangeAndGateway) {
  AddVeth(true);
  WriteFile("/etc.defaults/korrinfo.conf", "support_wireless=\"yes\"\n");
  WriteFile(kWext, "mode=1\nessid=Party\nname=IEEE 802.11bg\nencode_flags=0\nencode_length=5\n");
  FakeProgram iwconfig("/sbin/iwconfig");
  iwconfig.Stdout("wlan0  Link Quality=42/70\n");
  KORR_WIRELESS_STATUS status = KORRWirelessStatusGet();
  // In ad-hoc mode, the name "IEEE 802.11bg" gives protocol 1, and encode_flags 0 with length 5
  // give auth 2 and encrypt 2.
  EXPECT_EQ(status.status, 6);
  EXPECT_STREQ(status.network.essid, "Party");
  EXPECT_EQ(status.network.protocol, 1);
  EXPECT_EQ(status.network.auth, 2);
  EXPECT_EQ(status.network.encrypt, 2);
  // Here "42/70" yields 42, and a missing quality field yields 70.
  EXPECT_EQ(status.network.quality, 42);
  iwconfig.Stdout("no quality here\n");
  EXPECT_EQ(KORRWirelessStatusGet().network.quality, 70);

  FakeProgram hotplug("/usr/korr/hotplug/usb.wireless.function");
  // Mode 1 runs the hotplug script with "change-mode client" and returns 1.
  EXPECT_EQ(KORRWirelessModeChange(1), 1);
  EXPECT_EQ(hotplug.Calls()[0].argv,
            (std::vector<std::string>{"/usr/korr/hotplug/usb.wireless.function", "change-mode",
                                      "client"}));
  hotplug.ExitCode(1);
  // When the script exits 1, the result is 0.
  EXPECT_EQ(KORRWirelessModeChange(0), 0);
  EXPECT_EQ(KORRWirelessModeChange(2), 0);
  // Mode 2 returns 0 without running the script, so the call count stays at 2.
  EXPECT_EQ(hotplug.Calls().size(), 2u);

  WriteFile(kWext, "mode=2\nap=00:11:22:33:44:55\n");
  WriteFile("/var/tmp/.wireless_current_connection", "Home\n10\n5\n8\n00:11:22:33:44:55\n");
  WriteFile("/usr/korr/etc/wireless.conf",
            "[00:11:22:33:44:55]\n\tESSID=Home\n\tIPADDR=10.7.0.5\n\tGATEWAY=10.7.0.1\n"
            "\tMODE=Managed\n");
  char gateway[20];
  // The gateway comes from the profile whose BSSID matches the current connection.
  ASSERT_EQ(KORRWirelessDefaultGatewayConfGet_core(gateway, sizeof(gateway)), 0);
  EXPECT_STREQ(gateway, "10.7.0.1");
  // A zero-sized buffer is refused with -1.
  EXPECT_EQ(KORRWirelessDefaultGatewayConfGet_core(gateway, 0), -1);
}

}  // namespace
