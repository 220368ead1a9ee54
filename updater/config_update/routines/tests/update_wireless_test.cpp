// Wireless update routines: client profiles and access points to the Wi-Fi
// service's files, the topology key, and the guest bridge from the LAN
// bridge. Each routine runs twice; the second run must change nothing.
#include <gtest/gtest.h>
#include <korr/conffile.h>
#include <korr/encoding.h>
#include <korr/testing/sandbox.h>
#include <sys/stat.h>

#include <string>

#include "update_wireless.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

constexpr char kClient[] = "/usr/korr/etc/wireless.conf";
constexpr char kAp[] = "/usr/korr/etc/wireless_ap.conf";
constexpr char kObsolete[] = "/usr/korr/etc/wifi/wifi_client_obsolete";
// Defaults file holding support_pci_wifi and the optional wifi_placeholder_passphrase setting.
constexpr char kDefaults[] = "/etc.defaults/korrinfo.conf";
constexpr char kWirelessInfo[] = "/etc/korrinfo.conf";
// LAN bridge config whose IPADDR and NETMASK the guest bridge is derived from.
constexpr char kLan[] = "/etc/sysconfig/network-scripts/ifcfg-lbr0";
constexpr char kGuest[] = "/etc/sysconfig/network-scripts/ifcfg-gbr";

// Reads one key through the SDK's section lookup; any non-zero status becomes <missing>, so an
// absent key still compares as a readable value.
std::string WirelessValue(const std::string &file, const char *section, const char *key) {
  char value[2048] = {};
  if (KLIBCFileGetSectionValue(file.c_str(), section, key, value, sizeof(value)) != 0)
    return "<missing>";
  return value;
}

// Decrypts a stored password; a null return from the decrypt call yields <bad>.
std::string WirelessPlain(const std::string &encrypted) {
  char plain[1024] = {};
  return KLIBCryptSzDecrypt(encrypted.c_str(), plain, sizeof(plain)) != nullptr ? plain : "<bad>";
}

// Keeps only the permission bits (07777) so modes compare directly with 0600; a failed stat gives
// 0.
mode_t Mode(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class WirelessUpdateTest : public UpdateTest {
 protected:
  // Each test starts with PCI Wi-Fi support on and the topology set to sta.
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs("/usr/korr/etc");
    MakeDirs("/etc/sysconfig/network-scripts");
    WriteFile(kDefaults, "support_pci_wifi=\"yes\"\n");
    WriteFile(kWirelessInfo, "net_topology=\"sta\"\n");
  }
};

// Full migration: two client profiles and four access points, one of them with a path appended to
// its BSSID.
TEST_F(WirelessUpdateTest, ClientProfilesAndAccessPointsMoveToTheWifiFiles) {
  SyslogListener syslog;
  WriteFile(kClient,
            "[home]\nIPADDR=DHCP\nAUTH=WPA2PSK\nKEY=secret1\nESSID=Home\n"
            "[office]\nIPADDR=10.0.0.9\nAUTH=SHARED\n");
  WriteFile(kAp,
            "[ap1]\nbssid=00:11:22:33:44:5a\nencryption=2\nwpa=2\nwpa_encrypt_type=3\n"
            "wpa_passphrase=mainpass\nguest_net_encryption=2\nguest_net_enable=1\n"
            "[ap2]\nbssid=00:11:22:33:45:00\nencryption=12\nguest_net_encryption=7\n"
            "[ap3]\nbssid=00:11:22:33:44:5a/../../x\n"
            "[ap4]\nbssid=10:11:22:33:44:55\nencryption=3\n");
  // Stale MAC filter and LAN DHCP files that the update must delete.
  for (const char *stale : {"/etc/hostapd/mac_filter/mf.conf", "/etc/dhcpd/dhcpd-lbr0-lbr0.conf"})
    WriteFile(stale, "old");

  ASSERT_EQ(UpdateWirelessConf(), 0);
  EXPECT_FALSE(PathExists(kClient));
  EXPECT_FALSE(PathExists(kAp));
  EXPECT_FALSE(PathExists("/etc/hostapd/mac_filter/mf.conf"));
  EXPECT_FALSE(PathExists("/etc/dhcpd/dhcpd-lbr0-lbr0.conf"));
  EXPECT_EQ(ReadFile(kWirelessInfo), "net_topology=\"client\"\n");

  // home: IPADDR=DHCP gives is_dhcp yes with ip kept as DHCP, AUTH=WPA2PSK maps to PERSONAL_WPA2,
  // and KEY is stored encrypted.
  EXPECT_EQ(WirelessValue(kObsolete, "home", "is_dhcp"), "yes");
  EXPECT_EQ(WirelessValue(kObsolete, "home", "ip"), "DHCP");
  EXPECT_EQ(WirelessValue(kObsolete, "home", "security"), "PERSONAL_WPA2");
  EXPECT_EQ(WirelessValue(kObsolete, "home", "essid"), "Home");
  EXPECT_EQ(WirelessPlain(WirelessValue(kObsolete, "home", "password")), "secret1");
  // office: a static address gives is_dhcp no, SHARED maps to disabled, the section name is
  // written as bssid, a netmask is supplied, and a password is stored although no KEY was given.
  EXPECT_EQ(WirelessValue(kObsolete, "office", "is_dhcp"), "no");
  EXPECT_EQ(WirelessValue(kObsolete, "office", "security"), "disabled");
  EXPECT_EQ(WirelessValue(kObsolete, "office", "bssid"), "office");
  EXPECT_EQ(WirelessValue(kObsolete, "office", "netmask"), "255.255.255.0");
  EXPECT_EQ(WirelessPlain(WirelessValue(kObsolete, "office", "password")), "pzq");
  EXPECT_NE(ReadFile(kObsolete).find("\tnetmask=255.255.255.0\n"), std::string::npos);

  // The file name takes the BSSID minus one in its last octet, so 5a becomes 59, while guest_bssid
  // keeps the original 5a.
  const std::string ap1 = "/usr/korr/etc/wifi/wifi_ap_00:11:22:33:44:59";
  EXPECT_EQ(WirelessValue(ap1, "general", "bssid"), "00:11:22:33:44:59");
  // encryption=2 with wpa=2 maps to PERSONAL_WPA2, wpa_encrypt_type=3 to TKIP_AES, and
  // guest_net_encryption=2 to PERSONAL_WPA.
  EXPECT_EQ(WirelessValue(ap1, "general", "security"), "PERSONAL_WPA2");
  EXPECT_EQ(WirelessValue(ap1, "general", "encryption"), "TKIP_AES");
  EXPECT_EQ(WirelessPlain(WirelessValue(ap1, "general", "password")), "mainpass");
  EXPECT_EQ(WirelessValue(ap1, "general", "guest_security"), "PERSONAL_WPA");
  EXPECT_EQ(WirelessValue(ap1, "general", "guest_enabled"), "yes");
  // With no placeholder setting the guest password is the default placeholder, whose text must
  // never reach syslog.
  EXPECT_EQ(WirelessPlain(WirelessValue(ap1, "general", "guest_password")), "pzqkrvmex");
  EXPECT_EQ(WirelessValue(ap1, "general", "guest_bssid"), "00:11:22:33:44:5a");
  EXPECT_EQ(WirelessValue(ap1, "general", "schedule"), std::string(168, '1'));
  EXPECT_EQ(WirelessValue(ap1, "general", "is_pci_interface"), "yes");
  EXPECT_EQ(WirelessValue(ap1, "general", "display_ssid"), "yes");
  // A last octet of 00 borrows from the octet before.
  const std::string ap2 = "/usr/korr/etc/wifi/wifi_ap_00:11:22:33:44:ff";
  // Worked borrow: 45:00 minus one is 44:ff.
  EXPECT_EQ(WirelessValue(ap2, "general", "security"), "disabled");
  EXPECT_EQ(WirelessPlain(WirelessValue(ap2, "general", "password")), "0");
  // An unmapped guest encryption repeats the main network's values.
  EXPECT_EQ(WirelessValue(ap2, "general", "guest_security"), "disabled");
  // The last octet 55 names the file with 54; encryption=3 gives ENTERPRISE_WPA with a fixed
  // server IP and the default placeholder as shared secret.
  const std::string ap4 = "/usr/korr/etc/wifi/wifi_ap_10:11:22:33:44:54";
  EXPECT_EQ(WirelessValue(ap4, "general", "security"), "ENTERPRISE_WPA");
  EXPECT_EQ(WirelessValue(ap4, "general", "auth_server_ip"), "11.11.11.11");
  EXPECT_EQ(WirelessValue(ap4, "general", "auth_server_shared_secret"), "pzqkrvmex");
  // A BSSID that is no MAC address names no file.
  EXPECT_EQ(ListDir("/usr/korr/etc/wifi").size(), 4u);
  // Four files remain: the client file and the files of ap1, ap2 and ap4; ap3 is refused and
  // logged.
  EXPECT_TRUE(syslog.Contains("Refused access point [ap3]"));
  EXPECT_TRUE(syslog.Contains("the default placeholder passphrase is used"));
  EXPECT_FALSE(syslog.Contains("pzqkrvmex"));
  // Passphrases: owner only.
  EXPECT_EQ(Mode(kObsolete), 0600u);
  EXPECT_EQ(Mode(ap1), 0600u);

  // A second run finds no source files, returns 0 and must leave both outputs and the topology
  // byte for byte the same.
  const std::string client = ReadFile(kObsolete), first = ReadFile(ap1);
  ASSERT_EQ(UpdateWirelessConf(), 0);
  EXPECT_EQ(ReadFile(kObsolete), client);
  EXPECT_EQ(ReadFile(ap1), first);
  EXPECT_EQ(ReadFile(kWirelessInfo), "net_topology=\"client\"\n");
}

// A placeholder setting replaces the default: the guest password takes its value and no
// default-placeholder message is logged.
TEST_F(WirelessUpdateTest, ThePlaceholderComesFromItsSetting) {
  WriteFile(kDefaults, "support_pci_wifi=\"no\"\nwifi_placeholder_passphrase=\"unitsecret\"\n");
  WriteFile(kAp, "[ap]\nbssid=00:11:22:33:44:5a\nencryption=1\nguest_net_encryption=2\n");
  SyslogListener syslog;
  ASSERT_EQ(UpdateWirelessConf(), 0);
  const std::string ap = "/usr/korr/etc/wifi/wifi_ap_00:11:22:33:44:59";
  EXPECT_EQ(WirelessPlain(WirelessValue(ap, "general", "password")), "ecret");
  EXPECT_EQ(WirelessPlain(WirelessValue(ap, "general", "guest_password")), "unitsecret");
  EXPECT_EQ(WirelessValue(ap, "general", "guest_support"), "no");
  EXPECT_FALSE(syslog.Contains("default placeholder"));
}

// Client profiles are converted before the AP file is read: an AP file with no sections fails with
// -1 after the client file is already converted, and the AP file stays.
TEST_F(WirelessUpdateTest, AnEmptyAccessPointFileFailsAfterTheClients) {
  WriteFile(kClient, "[home]\nKEY=k\n");
  WriteFile(kAp, "# nothing\n");
  EXPECT_EQ(UpdateWirelessConf(), -1);
  EXPECT_FALSE(PathExists(kClient));
  EXPECT_TRUE(PathExists(kObsolete));
  EXPECT_TRUE(PathExists(kAp));
}

// Without PCI Wi-Fi the topology follows the PRODUCT in /tmp/wireless.info: a matching section in
// the AP file gives router, none gives -1.
TEST_F(WirelessUpdateTest, TopologyWithoutPciWifiFollowsTheProductSection) {
  WriteFile(kDefaults, "support_pci_wifi=\"no\"\n");
  WriteFile("/tmp/wireless.info", "PRODUCT=\"stick\"\n");
  WriteFile(kAp, "[stick]\nenable=yes\n");
  EXPECT_EQ(WirelessTopologyUpdate(), 0);
  EXPECT_EQ(ReadFile(kWirelessInfo), "net_topology=\"router\"\n");
  WriteFile(kAp, "[other]\nenable=yes\n");
  EXPECT_EQ(WirelessTopologyUpdate(), -1);
}

// One guest bridge case: range is the expected DHCP range and router the expected guest bridge
// address.
struct BridgeCase {
  const char *ip;
  const char *mask;
  const char *range;  // nullptr: no guest network made
  const char *router;
};

TEST_F(WirelessUpdateTest, GuestBridgeFromTheLanBridge) {
  const BridgeCase cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.2,192.168.1.254", "192.168.1.1"},
      {"10.0.0.5", "255.255.255.252", "10.0.0.6,10.0.0.6", "10.0.0.5"},
      {"10.0.0.5", "255.255.255.254", nullptr, nullptr},
      {"10.0.0.5", "255.255.255.255", nullptr, nullptr},
      {"10.0.0.5", "255.0.255.0", nullptr, nullptr},
      {"300.0.0.5", "255.255.255.0", nullptr, nullptr},
  };
  for (const BridgeCase &c : cases) {
    SCOPED_TRACE(std::string(c.ip) + "/" + c.mask);
    // Both outputs are removed so each case starts with neither file.
    korr::testing::RemoveTree("/etc/dhcpd");
    unlink(kGuest);
    WriteFile(kLan, std::string("IPADDR=") + c.ip + "\nNETMASK=" + c.mask + "\n");
    // Masks leaving fewer than two hosts, a non-contiguous mask and an out-of-range address make
    // no guest network, yet the routine still returns 0.
    EXPECT_EQ(UpdateGuestNetBridge(), 0);
    if (c.range == nullptr) {
      EXPECT_FALSE(PathExists(kGuest));
      EXPECT_FALSE(PathExists("/etc/dhcpd/dhcpd-gbr-gbr.conf"));
      continue;
    }
    const std::string conf = ReadFile("/etc/dhcpd/dhcpd-gbr-gbr.conf");
    EXPECT_NE(conf.find(std::string("set:gbr,") + c.range), std::string::npos) << conf;
    // The DHCP service for the guest bridge is written disabled.
    EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-gbr-gbr.info"), "enable=\"no\"\n");
    const std::string guest = ReadFile(kGuest);
    EXPECT_NE(guest.find("NETMASK=" + std::string(c.mask)), std::string::npos) << guest;
    EXPECT_NE(guest.find("IPADDR=" + std::string(c.router) + "\n"), std::string::npos) << guest;
    // Second run: both files exist, nothing changes.
    EXPECT_EQ(UpdateGuestNetBridge(), 0);
    EXPECT_EQ(ReadFile(kGuest), guest);
    EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-gbr-gbr.conf"), conf);
  }
  // Without PCI Wi-Fi support no guest DHCP config is made, even for a valid LAN.
  WriteFile(kLan, "IPADDR=192.168.1.10\nNETMASK=255.255.255.0\n");
  WriteFile(kDefaults, "support_pci_wifi=\"no\"\n");
  EXPECT_EQ(UpdateGuestNetBridge(), 0);
  EXPECT_FALSE(PathExists("/etc/dhcpd/dhcpd-gbr-gbr.conf"));
}

}  // namespace
