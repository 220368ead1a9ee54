// The access point's settings file and the hostapd files, which Debian's own
// hostapd reads back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/wireless.h"
#include "platform/clock.h"

namespace {

using korr::testing::Eventually;
using korr::testing::FakeProgram;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::PlaceProgram;
using korr::testing::ReadFile;
using korr::testing::RunOutput;
using korr::testing::SandboxTest;
using korr::testing::StandInProgram;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Settings file that KORRWirelessSetAPConfig writes and KORRWirelessGetAPConfig reads back, one
// section per product name; the tests check its 0600 mode and that it does not exist after refused
// writes.
constexpr char kApFile[] = "/usr/korr/etc/wireless_ap.conf";
// Host hostapd file for wlan0, written by KORRWirelessSetHostAPConf; the tests read it back line
// for line.
constexpr char kHost[] = "/etc/hostapd/hostapd-wlan0-host.conf";
// Guest hostapd file; with default settings it does not appear, and it does appear once
// korrinfo.conf sets support_pci_wifi and a guest network is enabled.
constexpr char kGuest[] = "/etc/hostapd/hostapd-wlan0-guest.conf";

// The file's lines, sorted: the section writer keeps no key order.
std::vector<std::string> TextLines(const std::string &text) {
  // Splits at '\n' without keeping the separators: "a\n\nb\n" gives "a", "", "b". A final newline
  // adds no empty line because the loop stops once start reaches the size, and empty text gives no
  // lines.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Sorting lets two versions of the file compare equal whatever order the writer puts its keys
  // in.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Fixture for the access point tests; each test starts in a fresh sandbox.
class WirelessAp : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The settings file's folder must exist before KORRWirelessSetAPConfig can create the file.
    MakeDirs("/usr/korr/etc");
  }
  // Settings of "Prod" read from no file: the defaults.
  static KORR_WIRELESS_AP_CONF Defaults() {
    KORR_WIRELESS_AP_CONF conf;
    // With no matching section the call returns 0 and still fills conf with the defaults. After a
    // real write, the round-trip test expects a result above 20.
    EXPECT_EQ(KORRWirelessGetAPConfig("Prod", &conf), 0);
    return conf;
  }
  static std::string Hostapd(const std::string &file) {
    // The system hostapd, capped at 20 seconds by timeout, with stderr merged into the returned
    // text so its configuration complaints can be searched.
    return RunOutput({"/bin/sh", "-c", "exec timeout 20 /usr/sbin/hostapd " + file + " 2>&1"});
  }
};

TEST_F(WirelessAp, DefaultsWithoutSection) {
  KORR_WIRELESS_AP_CONF conf = Defaults();
  const KORR_WIRELESS_AP_SETTINGS &s = conf.settings;
  EXPECT_STREQ(conf.name, "Prod");
  EXPECT_EQ(conf.enable, 0);
  EXPECT_EQ(conf.txpower, 10);
  EXPECT_EQ(s.unblock, 1);
  EXPECT_STREQ(s.ssid, "Korrinth");
  EXPECT_STREQ(s.bridge, "lbr0");
  // The default schedule is 168 characters, every one '1'.
  EXPECT_EQ(std::string(s.wifi_sched), std::string(168, '1'));
  EXPECT_EQ(s.hw_mode, 4);
  EXPECT_EQ(s.ieee80211n, 1);
  EXPECT_EQ(s.ieee80211n_wireless_width, 3);
  EXPECT_EQ(s.max_num_sta, 256);
  EXPECT_EQ(s.wmm_enabled, 1);
  EXPECT_STREQ(s.guest_net_ssid, "");
  EXPECT_EQ(s.guest_net_max_num_sta, 0);
  EXPECT_EQ(s.ap_isolate, 0);
  EXPECT_STREQ(s.guest_net_sched, "");

  // A section for another product leaves "Prod" at its defaults: memcmp checks every byte of the
  // struct against the first read.
  WriteFile(kApFile, "[Other]\n\tenable=yes\n");
  KORR_WIRELESS_AP_CONF again;
  EXPECT_EQ(KORRWirelessGetAPConfig("Prod", &again), 0);
  EXPECT_EQ(std::memcmp(&again, &conf, sizeof(conf)), 0);
  // A null product name gives -1.
  EXPECT_EQ(KORRWirelessGetAPConfig(nullptr, &again), -1);
}

TEST_F(WirelessAp, SettingsRoundTripAndDisableTouchesOnlyEnable) {
  KORR_WIRELESS_AP_CONF conf = Defaults();
  conf.enable = 1;
  KORR_WIRELESS_AP_SETTINGS &s = conf.settings;
  std::strcpy(s.ssid, "Office");
  s.channel = 6;
  s.encryption = 2;
  s.security.psk.wpa = 2;
  std::strcpy(s.security.psk.wpa_passphrase, "passphrase1");
  s.security.psk.wpa_encrypt_type = 3;
  s.guest_net_enable = 1;
  std::strcpy(s.guest_net_ssid, "Visitors");
  std::strcpy(s.guest_bssid, "02:11:22:33:44:55");
  s.guest_net_encryption = 1;
  std::strcpy(s.guest_security.wep.wep_key0, "abcde");
  s.guest_net_max_num_sta = 8;
  // 1 means the settings were accepted and written.
  ASSERT_EQ(KORRWirelessSetAPConfig(&conf), 1);
  struct stat status {};
  ASSERT_EQ(stat(kApFile, &status), 0);
  // The file holds the WPA passphrase and WEP key, so only its owner may read it.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  KORR_WIRELESS_AP_CONF back;
  // Once a section exists, the call returns more than 20.
  EXPECT_GT(KORRWirelessGetAPConfig("Prod", &back), 20);
  EXPECT_EQ(back.enable, 1);
  EXPECT_STREQ(back.settings.ssid, "Office");
  EXPECT_EQ(back.settings.channel, 6);
  EXPECT_STREQ(back.settings.security.psk.wpa_passphrase, "passphrase1");
  EXPECT_EQ(back.settings.security.psk.wpa_encrypt_type, 3);
  EXPECT_STREQ(back.settings.guest_bssid, "02:11:22:33:44:55");
  EXPECT_STREQ(back.settings.guest_security.wep.wep_key0, "abcde");
  EXPECT_EQ(back.settings.guest_net_max_num_sta, 8);
  EXPECT_STREQ(back.settings.guest_net_sched, "");

  // Snapshot of the file taken before the second write.
  std::vector<std::string> before = TextLines(ReadFile(kApFile));
  conf.enable = 0;
  // The SSID is changed as well, yet the expected file keeps "Office": writing with enable 0
  // changes the enable line only.
  std::strcpy(s.ssid, "Changed");
  ASSERT_EQ(KORRWirelessSetAPConfig(&conf), 1);
  auto at = std::find(before.begin(), before.end(), "\tenable=yes");
  ASSERT_NE(at, before.end());
  *at = "\tenable=no";
  std::sort(before.begin(), before.end());
  EXPECT_EQ(TextLines(ReadFile(kApFile)), before);
}

TEST_F(WirelessAp, RefusedSettingsWriteNothing) {
  KORR_WIRELESS_AP_CONF conf = Defaults();
  conf.enable = 1;
  conf.settings.guest_net_encryption = 3;
  SyslogListener syslog;
  // 0 is a refusal. Guest encryption 3 is rejected because the guest network has no EAP.
  EXPECT_EQ(KORRWirelessSetAPConfig(&conf), 0);
  EXPECT_TRUE(syslog.Contains("Guest Network does not have EAP encryption"));
  conf.settings.guest_net_encryption = 0;
  conf.settings.encryption = 4;
  EXPECT_EQ(KORRWirelessSetAPConfig(&conf), 0);
  EXPECT_TRUE(syslog.Contains("Wrong encryption"));
  // A WPA version of 10 is a number, not a line break.
  conf.settings.encryption = 2;
  conf.settings.security.psk.wpa = 10;
  std::strcpy(conf.settings.security.psk.wpa_passphrase, "passphrase1");
  EXPECT_EQ(KORRWirelessSetHostAPConf("wlan0", &conf.settings), 1);
  conf.settings.encryption = 0;
  // An embedded newline would add a forged enable line to the section, so the whole write is
  // refused and no [Prod] section appears.
  std::strcpy(conf.settings.ssid, "a\nenable=yes");
  EXPECT_EQ(KORRWirelessSetAPConfig(&conf), 0);
  EXPECT_EQ(ReadFile(kApFile).find("[Prod]"), std::string::npos);
}

// The settings file gives a value back trimmed of blanks and one pair of
// enclosing quotes: such a passphrase, secret or SSID is refused.
TEST_F(WirelessAp, ValuesTheFileCannotGiveBackAreRefused) {
  struct Case {
    const char *ssid, *passphrase, *guest_ssid;
  } refused[] = {{"Net", " pass9999 ", "Guest"},   {"Net", "pass9999 ", "Guest"},
                 {"Net", "\"pass9999\"", "Guest"}, {" Net", "pass9999", "Guest"},
                 {"Net", "pass9999", "Guest\t"},   {"\"Net\"", "pass9999", "Guest"}};
  for (const auto &c : refused) {
    KORR_WIRELESS_AP_CONF conf = Defaults();
    conf.enable = 1;
    conf.settings.encryption = 2;
    std::strcpy(conf.settings.ssid, c.ssid);
    std::strcpy(conf.settings.security.psk.wpa_passphrase, c.passphrase);
    std::strcpy(conf.settings.guest_net_ssid, c.guest_ssid);
    SyslogListener syslog;
    EXPECT_EQ(KORRWirelessSetAPConfig(&conf), 0) << c.ssid << "|" << c.passphrase;
    EXPECT_TRUE(syslog.Contains("Refused a value with blanks or quotes at its ends"));
    // A refusal leaves no file behind, not even an empty one.
    EXPECT_FALSE(PathExists(kApFile));
  }
  KORR_WIRELESS_AP_CONF conf = Defaults();
  conf.enable = 1;
  conf.settings.encryption = 2;
  // Quotes or blanks inside a value are not trimmed on reading, so they are accepted and come back
  // unchanged.
  std::strcpy(conf.settings.ssid, "My \"Net\"");
  std::strcpy(conf.settings.security.psk.wpa_passphrase, "\"pass\" 9999");
  ASSERT_EQ(KORRWirelessSetAPConfig(&conf), 1);
  KORR_WIRELESS_AP_CONF back;
  ASSERT_GT(KORRWirelessGetAPConfig("Prod", &back), 0);
  EXPECT_STREQ(back.settings.ssid, "My \"Net\"");
  EXPECT_STREQ(back.settings.security.psk.wpa_passphrase, "\"pass\" 9999");
}

// The ht_capab line and the mode lines over channel, hw_mode, width and
// ciphers.
TEST_F(WirelessAp, HostapdHostLines) {
  struct Case {
    int hw_mode, channel, width, encryption, cipher;
    const char *lines;
  } cases[] = {
      {1, 44, 2, 0, 0,
       "ht_capab=[SHORT-GI-20][DELAYED-BA][SHORT-GI-40][MAX-AMSDU-7935][HT40+]\nwmm_enabled=1\n"
       "hw_mode=a\neap_server=1\nauth_algs=1\n"},
      {1, 48, 2, 0, 0, "MAX-AMSDU-7935][HT40-]\n"},
      {1, 149, 2, 0, 0, "MAX-AMSDU-7935]\n"},
      {4, 11, 3, 0, 0, "MAX-AMSDU-7935][HT40-]\n"},
      {4, 1, 2, 0, 0, "MAX-AMSDU-7935][HT40+]\n"},
      {4, 1, 1, 0, 0, "ht_capab=[SHORT-GI-20][DELAYED-BA]\nwmm_enabled=1\nhw_mode=g\n"},
      {8, 6, 2, 2, 2,
       "wmm_enabled=1\nrequire_ht=1\nhw_mode=g\neap_server=1\nauth_algs=1\nwpa=2\n"
       "wpa_key_mgmt=WPA-PSK\nwpa_passphrase=passphrase1\nwpa_pairwise=CCMP\nrsn_pairwise=CCMP\n"},
      {8, 6, 2, 2, 1, "wmm_enabled=1\nhw_mode=g\n"},
      {12, 6, 2, 2, 3, "wmm_enabled=1\nhw_mode=g\neap_server=1\n"},
      {2, 3, 0, 1, 0,
       "wmm_enabled=1\nhw_mode=b\neap_server=1\nauth_algs=3\nwep_default_key=0\n"
       "wep_key0=\"abcde\"\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.hw_mode) + "/" + std::to_string(c.channel));
    KORR_WIRELESS_AP_SETTINGS s = Defaults().settings;
    s.hw_mode = c.hw_mode;
    s.channel = c.channel;
    s.ieee80211n_wireless_width = c.width;
    s.encryption = c.encryption;
    // Only the security block that matches the chosen encryption is filled in.
    if (c.encryption == 2) {
      s.security.psk.wpa = 2;
      std::strcpy(s.security.psk.wpa_passphrase, "passphrase1");
      s.security.psk.wpa_encrypt_type = c.cipher;
    } else if (c.encryption == 1) {
      std::strcpy(s.security.wep.wep_key0, "abcde");
    }
    ASSERT_EQ(KORRWirelessSetHostAPConf("wlan0", &s), 1);
    std::string text = ReadFile(kHost);
    EXPECT_NE(text.find(c.lines), std::string::npos) << text;
    if (c.cipher == 1) {
      EXPECT_EQ(text.find("require_ht"), std::string::npos) << text;
    }
  }

  KORR_WIRELESS_AP_SETTINGS s = Defaults().settings;
  ASSERT_EQ(KORRWirelessSetHostAPConf("wlan0", &s), 1);
  // The full host file for the defaults. Channel 0 with width 3 still ends ht_capab with HT40+.
  EXPECT_EQ(ReadFile(kHost),
            "interface=wlan0\ndriver=nl80211\nssid=Korrinth\nignore_broadcast_ssid=0\n"
            "macaddr_acl=0\nwpa_psk_file=/etc/hostapd.psk\nwps_state=2\nap_setup_locked=1\n"
            "ctrl_interface=/var/run/hostapd\nconfig_methods=label display push_button keypad\n"
            "max_num_sta=256\nbridge=lbr0\nchannel=0\nieee80211n=1\n"
            "ht_capab=[SHORT-GI-20][DELAYED-BA][SHORT-GI-40][MAX-AMSDU-7935][HT40+]\n"
            "wmm_enabled=1\nhw_mode=g\neap_server=1\nauth_algs=1\n");
  EXPECT_FALSE(PathExists(kGuest));
}

// With guest networks supported: the guest files, and hostapd reads the host
// file followed by the guest one without a configuration error.
TEST_F(WirelessAp, HostapdReadsHostAndGuestFiles) {
  // The flag in korrinfo.conf turns on guest network support, so the guest files are written.
  WriteFile("/etc.defaults/korrinfo.conf", "support_pci_wifi=\"yes\"\n");
  // An empty bssid must produce no bssid line at all; the end of this test shows hostapd refuses
  // an empty one.
  for (const char *bssid : {"", "02:11:22:33:44:55"}) {
    SCOPED_TRACE(bssid);
    KORR_WIRELESS_AP_SETTINGS s = Defaults().settings;
    s.channel = 6;
    s.encryption = 2;
    s.security.psk.wpa = 2;
    std::strcpy(s.security.psk.wpa_passphrase, "passphrase1");
    s.security.psk.wpa_encrypt_type = 2;
    s.guest_net_enable = 1;
    std::strcpy(s.guest_net_ssid, "Visitors");
    std::strcpy(s.guest_bssid, bssid);
    s.guest_net_max_num_sta = 8;
    s.ap_isolate = 1;
    s.guest_net_encryption = 2;
    s.guest_security.psk.wpa = 2;
    std::strcpy(s.guest_security.psk.wpa_passphrase, "guestpass1");
    s.guest_security.psk.wpa_encrypt_type = 3;
    ASSERT_EQ(KORRWirelessSetHostAPConf("wlan0", &s), 1);
    // Marker file that records the guest network as enabled.
    EXPECT_EQ(ReadFile("/etc/hostapd/hostapd-wlan0-guest.info"), "enable=yes\n");
    std::string guest = ReadFile(kGuest);
    EXPECT_EQ(guest, std::string("bss=gwlan\n") +
                         (bssid[0] != '\0' ? std::string("bssid=") + bssid + "\n" : "") +
                         "ssid=Visitors\nbridge=gbr\nctrl_interface=/var/run/hostapd\n"
                         "max_num_sta=8\nap_isolate=1\nignore_broadcast_ssid=0\nauth_algs=1\n"
                         "wpa=2\nwpa_key_mgmt=WPA-PSK\nwpa_passphrase=guestpass1\n"
                         "wpa_pairwise=TKIP CCMP\nrsn_pairwise=TKIP CCMP\n");
    // The guest file begins with bss= and adds a second BSS to the host's settings, so hostapd is
    // given both files joined into one.
    WriteFile("/tmp/hostapd-both.conf", ReadFile(kHost) + guest);
    std::string out = Hostapd("/tmp/hostapd-both.conf");
    EXPECT_EQ(out.find("errors found in configuration file"), std::string::npos) << out;
    // hostapd reports each bad line starting with "Line ", so no such text may appear.
    EXPECT_EQ(out.find("Line "), std::string::npos) << out;
  }
  // The same reader does refuse an empty bssid line.
  WriteFile("/tmp/hostapd-both.conf", ReadFile(kHost) + "bss=gwlan\nbssid=\nssid=V\n");
  EXPECT_NE(Hostapd("/tmp/hostapd-both.conf").find("invalid bssid item"), std::string::npos);
}

// Only the hostapd of the interface is stopped.
TEST_F(WirelessAp, StopsOnlyTheInterfacesHostapd) {
  PlaceProgram("/usr/local/bin/hostapd", StandInProgram("daemon_sleeper"));
  std::vector<pid_t> sleepers;
  // One instance serves wlan0's host file and the other a different interface's file.
  for (const char *file : {"/etc/hostapd/hostapd-wlan0-host.conf", "/tmp/hostapd-wlan1.conf"}) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/usr/local/bin/hostapd", "/usr/local/bin/hostapd", file, nullptr);
      _exit(127);
    }
    sleepers.push_back(pid);
  }
  // Both run as "hostapd" once they have started.
  for (pid_t pid : sleepers) {
    // Until exec completes, the forked child still carries the test's own name; the stop call can
    // only find both once /proc shows "hostapd".
    ASSERT_TRUE(Eventually([pid] {
      return PathExists("/proc/" + std::to_string(pid) + "/comm") &&
             ReadFile("/proc/" + std::to_string(pid) + "/comm") == "hostapd\n";
    }));
  }
  KORR_WIRELESS_AP_SETTINGS s = Defaults().settings;
  // Writing wlan0's host file also stops the hostapd that is running on that file.
  ASSERT_EQ(KORRWirelessSetHostAPConf("wlan0", &s), 1);
  int status = 0;
  ASSERT_EQ(waitpid(sleepers[0], &status, 0), sleepers[0]);
  // Either a clean exit or death by SIGTERM counts as stopped.
  EXPECT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM));
  // WNOHANG returning 0 means the other interface's hostapd is still running.
  EXPECT_EQ(waitpid(sleepers[1], &status, WNOHANG), 0);
  // That instance is this test's to clean up.
  kill(sleepers[1], SIGTERM);
  waitpid(sleepers[1], nullptr, 0);
}

class WirelessApEnable : public WirelessAp {
 protected:
  void SetUp() override {
    WirelessAp::SetUp();
    // A no-op sleep hook lets retry loops run without waiting in real time.
    korr::platform::SetSleepHook([](std::chrono::milliseconds) {});
    MakeDirs("/var/tmp");
    // The folder makes wlan0 look present to the library.
    MakeDirs("/sys/class/net/wlan0");
    MakeDirs("/etc/sysconfig/network-scripts");
    // Names the product "Stick" and marks access point support, so settings are read and written
    // under "Stick".
    WriteFile("/tmp/wireless.info", "PRODUCT=\"Stick\"\nAP_SUPPORT=\"yes\"\n");
    KORR_WIRELESS_AP_CONF conf;
    // Return value ignored: with no section yet, conf simply receives the defaults.
    KORRWirelessGetAPConfig("Stick", &conf);
    conf.enable = 1;
    std::strcpy(conf.settings.ssid, "Office");
    conf.settings.channel = 6;
    ASSERT_EQ(KORRWirelessSetAPConfig(&conf), 1);
    iwlist_ = std::make_unique<FakeProgram>("/sbin/iwlist");
    // iwlist reporting channels is what marks the interface as ready.
    iwlist_->Stdout("wlan0     11 channels in total; available frequencies :\n");
    // Fake that only records how it was run.
    rc_network_ = std::make_unique<FakeProgram>("/etc/rc.network");
  }
  void TearDown() override {
    // Restores real sleeping for the tests that follow.
    korr::platform::SetSleepHook(nullptr);
    WirelessAp::TearDown();
  }
  std::unique_ptr<FakeProgram> iwlist_, rc_network_;
};

// Enable on a new bridge, disable with a second member, enable again: the
// bridge, the interface's settings and the DHCP files follow.
TEST_F(WirelessApEnable, EnableDisableEnable) {
  SyslogListener syslog;
  ASSERT_EQ(KORRWirelessAPEnable(), 1) << ::testing::PrintToString(syslog.Records());
  // The connecting marker is removed once enabling finishes.
  EXPECT_FALSE(PathExists("/var/tmp/.wireless_ap_connecting"));
  EXPECT_EQ(ReadFile("/etc/hostapd/hostapd-wlan0.info"), "enable=\"yes\"\n");
  EXPECT_NE(ReadFile(kHost).find("ssid=Office\n"), std::string::npos);
  std::string wlan = ReadFile("/etc/sysconfig/network-scripts/ifcfg-wlan0");
  for (const char *line : {"ONBOOT=yes\n", "DEVICE=wlan0\n", "BRIDGE=lbr0\n", "IPADDR=10.1.14.1\n",
                           "NETMASK=255.255.255.0\n", "BOOTPROTO=static\n"})
    EXPECT_NE(wlan.find(line), std::string::npos) << line << wlan;
  std::string bridge = ReadFile("/etc/sysconfig/network-scripts/ifcfg-lbr0");
  for (const char *line : {"TYPE=bridge", "PRIMARY=wlan0", "LOCAL_LAN=yes", "ONBOOT=yes"})
    EXPECT_NE(bridge.find(line), std::string::npos) << line << bridge;
  EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-lbr0-lbr0.info"), "enable=\"yes\"\n");
  EXPECT_NE(ReadFile("/etc/dhcpd/dhcpd-lbr0-lbr0.conf")
                .find("dhcp-range=set:lbr0,10.1.14.2,10.1.14.254,255.255.255.0,86400\n"),
            std::string::npos);
  auto runs = rc_network_->Calls();
  // The network restart runs exactly once, for wlan0 and its bridge lbr0.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv,
            (std::vector<std::string>{"/etc/rc.network", "restart", "wlan0", "lbr0"}));

  // The brif folders make wlan0 and eth1 members of lbr0, so disabling hands the bridge's PRIMARY
  // role to eth1.
  MakeDirs("/sys/class/net/lbr0/brif/wlan0");
  MakeDirs("/sys/class/net/lbr0/brif/eth1");
  ASSERT_EQ(KORRWirelessAPDisable(), 1);
  EXPECT_FALSE(PathExists("/etc/hostapd/hostapd-wlan0.info"));
  EXPECT_EQ(ReadFile("/etc/sysconfig/network-scripts/ifcfg-wlan0").find("BRIDGE="),
            std::string::npos);
  EXPECT_NE(ReadFile("/etc/sysconfig/network-scripts/ifcfg-lbr0").find("PRIMARY=eth1\n"),
            std::string::npos);
  // The .manual copy keeps the DHCP state that was in place before the access point turned DHCP
  // off.
  EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-lbr0-lbr0.info.manual"), "enable=\"yes\"\n");
  EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-lbr0-lbr0.info"), "enable=\"no\"\n");
  EXPECT_EQ(rc_network_->Calls().size(), 2u);

  ASSERT_EQ(KORRWirelessAPEnable(), 1);
  // Enabling again restores DHCP from the .manual copy and then deletes that copy.
  EXPECT_FALSE(PathExists("/etc/dhcpd/dhcpd-lbr0-lbr0.info.manual"));
  EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-lbr0-lbr0.info"), "enable=\"yes\"\n");
}

TEST_F(WirelessApEnable, RefusedEnables) {
  // Another caller's marker stays.
  WriteFile("/var/tmp/.wireless_ap_connecting", "");
  // An existing marker means another enable is in progress: the call returns 0 and leaves the
  // marker alone.
  EXPECT_EQ(KORRWirelessAPEnable(), 0);
  EXPECT_TRUE(PathExists("/var/tmp/.wireless_ap_connecting"));
  EXPECT_EQ(KORRWirelessAPIsConnecting(), 1);
  korr::testing::RemoveTree("/var/tmp/.wireless_ap_connecting");

  // An interface without channels is never ready.
  iwlist_->Stdout("");
  SyslogListener syslog;
  EXPECT_EQ(KORRWirelessAPEnable(), 0);
  EXPECT_TRUE(syslog.Contains("There is no wireless interface available"));
  // iwlist is polled five times before the call gives up; the no-op sleep hook makes these retries
  // instant.
  EXPECT_EQ(iwlist_->Calls().size(), 5u);
  EXPECT_TRUE(rc_network_->Calls().empty());
  // A failed enable removes its own marker.
  EXPECT_FALSE(PathExists("/var/tmp/.wireless_ap_connecting"));

  // A switched-off access point is not built.
  KORR_WIRELESS_AP_CONF conf;
  KORRWirelessGetAPConfig("Stick", &conf);
  conf.enable = 0;
  ASSERT_EQ(KORRWirelessSetAPConfig(&conf), 1);
  // With enable 0 stored for "Stick", nothing is built.
  EXPECT_EQ(KORRWirelessAPEnable(), 0);
  EXPECT_TRUE(syslog.Contains("Failed to enable AP."));
  // Support comes from wireless.info alone, so it does not depend on the enable setting.
  EXPECT_EQ(KORRWirelessAPIsSupported(), 1);
}

}  // namespace
