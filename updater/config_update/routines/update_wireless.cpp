// Wireless and guest-network migration: client profiles and access points
// of the old single files become files under "/usr/korr/etc/wifi/", and the
// guest bridge is derived from the LAN bridge.
#include "update_wireless.h"

#include <errno.h>
#include <korr/conffile.h>
#include <korr/encoding.h>
#include <korr/network.h>
#include <korr/sysinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_rewrite.h"
#include "update_backup_util.h"

namespace {

using korr::updater::Hash;
using korr::updater::List;

// The old client profile file: each of its sections becomes a section of kClientObsolete, and
// UpdateWirelessConf removes it only after every section has been converted.
constexpr char kClientConf[] = "/usr/korr/etc/wireless.conf";
constexpr char kApConf[] = "/usr/korr/etc/wireless_ap.conf";
// The trailing slash matters because access point paths are built by plain concatenation: kWifiDir
// + "wifi_ap_" + bssid gives for example "/usr/korr/etc/wifi/wifi_ap_00:11:22:33:44:54".
constexpr char kWifiDir[] = "/usr/korr/etc/wifi/";
constexpr char kClientObsolete[] = "/usr/korr/etc/wifi/wifi_client_obsolete";
// Read for its "PRODUCT" key, which names the section of kApConf that belongs to this unit; both
// the topology and the BSSID choice depend on it.
constexpr char kWirelessInfo[] = "/tmp/wireless.info";
// The LAN bridge's IPADDR and NETMASK are the source from which the guest network's addresses are
// derived.
constexpr char kLanIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-lbr0";
constexpr char kGuestIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-gbr";
constexpr char kGuestDhcpConf[] = "/etc/dhcpd/dhcpd-gbr-gbr.conf";
constexpr char kGuestDhcpInfo[] = "/etc/dhcpd/dhcpd-gbr-gbr.info";
// Format handed to KLIBCFileAddSection, so each pair of a written section is a tab, key, "=",
// value and newline.
constexpr char kPairFormat[] = "\t%s=%s\n";
// The setting that holds the placeholder passphrase written where the old
// files hold none, and the unit's default for it.
constexpr char kPlaceholderKey[] = "wifi_placeholder_passphrase";
// Used only when the defaults file has no value for kPlaceholderKey; WepPlaceholder and
// ClientPlaceholder cut their shorter forms out of the same value.
constexpr char kPlaceholderDefault[] = "pzqkrvmex";

// A string of 168 '1' characters, written as the schedule when the old file has none, and always
// as the guest schedule on units without PCI Wi-Fi.
const std::string kAllHours(168, '1');

// Gives an empty string when the key is absent, empty or unreadable, so callers cannot tell these
// cases apart; the zeroed 1024-byte buffer keeps the result terminated.
std::string InfoValue(const char *file, const char *key) {
  char value[1024] = {};
  if (KLIBCFileGetKeyValue(file, key, value, sizeof(value), 0) <= 0)
    return {};
  return value;
}

// Only the exact text "yes" counts; an absent key or any other spelling means no PCI Wi-Fi.
bool PciWifi() {
  return InfoValue(KORR_INFO_DEFAULTS_FILE, "support_pci_wifi") == "yes";
}

// Whether this run has logged that the default placeholder is used.
bool gDefaultLogged = false;

// The placeholder passphrase; logs once per run when the default is used.
std::string Placeholder() {
  // Read again on every call, so a value set in the defaults file is always preferred over
  // kPlaceholderDefault.
  std::string value = InfoValue(KORR_INFO_DEFAULTS_FILE, kPlaceholderKey);
  if (!value.empty())
    return value;
  // The flag makes the log appear once per run even though the placeholder is asked for by many
  // sections and keys.
  if (!gDefaultLogged) {
    UPDATE_LOG("Wi-Fi migration: %s is not set, the default placeholder passphrase is used",
               kPlaceholderKey);
    gDefaultLogged = true;
  }
  return kPlaceholderDefault;
}

// The last five characters, or the whole value when it has five or fewer; a nine-character value
// gives its characters 4 to 8.
std::string WepPlaceholder() {
  const std::string whole = Placeholder();
  return whole.size() > 5 ? whole.substr(whole.size() - 5) : whole;
}

// The first three characters; substr returns the whole value when it is shorter.
std::string ClientPlaceholder() {
  return Placeholder().substr(0, 3);
}

// A section's value, or the default when the key is absent.
std::string Get(const KLIBSZHASH *hash, const char *key, const char *fallback) {
  // Only a missing key falls back; a key present with an empty value gives the empty string.
  const char *value = KLIBCSzHashGetValue(hash, key);
  return value != nullptr ? value : fallback;
}

// "yes" when the key (absent counting as `absent`) is exactly `want`.
const char *YesIf(const KLIBSZHASH *hash, const char *key, const char *want, const char *absent) {
  // With absent set to "" and want "1", a missing key compares "" with "1" and yields "no"; with
  // absent equal to want, a missing key yields "yes".
  return Get(hash, key, absent) == want ? "yes" : "no";
}

bool Put(Hash &hash, const char *key, const std::string &value) {
  // A negative return from the hash means failure; zero and above are taken as success.
  return KLIBCSzHashSetValue(hash.addr(), key, value.c_str()) >= 0;
}

// The plain text is never stored in the hash; a failed encryption is logged and makes the caller's
// chain of Puts stop with false.
bool PutEncrypted(Hash &hash, const char *key, const std::string &plain) {
  char encrypted[1024];
  if (KLIBCryptSzEncrypt(plain.c_str(), encrypted, sizeof(encrypted)) == nullptr) {
    UPDATE_LOG("KLIBCryptSzEncrypt failed");
    return false;
  }
  return Put(hash, key, encrypted);
}

// Appends the section to a Wi-Fi file, which is created readable by root
// only since it holds passphrases. An existing section (a run that already
// wrote it) counts as written.
bool AddWifiSection(const char *path, const char *section, Hash &pairs) {
  // A file that exists is kept as it is; only a missing one is created, empty and with mode 0600,
  // before the section is added.
  if (!KLIBCFileExist(path) && !korr::core::CreateNewFile(path, "", 0600, true, true))
    return false;
  return KLIBCFileAddSection(path, section, pairs.get(), kPairFormat) >= 0;
}

// "2" gives WPA2, "3" gives WPA_MIXED, anything else, absent included, gives WPA; the callers
// prefix it, as in "PERSONAL_WPA2".
const char *WpaMode(const std::string &value) {
  if (value == "2")
    return "WPA2";
  if (value == "3")
    return "WPA_MIXED";
  return "WPA";
}

// Same mapping scheme as WpaMode: "2" is AES, "3" TKIP_AES, and any other value TKIP.
const char *Cipher(const std::string &value) {
  if (value == "2")
    return "AES";
  if (value == "3")
    return "TKIP_AES";
  return "TKIP";
}

// "WEP" and "WEPAUTO" both become WEP; an absent or unknown AUTH value turns security off.
const char *ClientSecurity(const std::string &auth) {
  if (auth == "WEP" || auth == "WEPAUTO")
    return "WEP";
  if (auth == "WPAPSK")
    return "PERSONAL_WPA";
  if (auth == "WPA2PSK")
    return "PERSONAL_WPA2";
  if (auth == "WPAEAP")
    return "ENTERPRISE_WPA";
  if (auth == "WPA2EAP")
    return "ENTERPRISE_WPA2";
  return "disabled";
}

// The field defaults stand for an unsecured network; MainSecurity and GuestSecurity overwrite only
// the fields the chosen kind uses.
struct Security {
  std::string security = "disabled";
  std::string encryption = "AES";
  std::string serverIp = "255.255.255.255";
  std::string serverPort = "1812";
  std::string secret = "0";
  std::string password = "0";
};

// Kind "0", an unknown kind or no key keeps the defaults; for example encryption=2, wpa=2,
// wpa_encrypt_type=2 gives PERSONAL_WPA2 with AES and the old passphrase.
Security MainSecurity(const KLIBSZHASH *old) {
  Security s;
  const std::string kind = Get(old, "encryption", "0");
  const std::string mode = WpaMode(Get(old, "wpa", ""));
  const std::string cipher = Cipher(Get(old, "wpa_encrypt_type", ""));
  if (kind == "1") {
    s.security = "WEP";
    s.password = Get(old, "wep_key0", WepPlaceholder().c_str());
  } else if (kind == "2") {
    s.security = "PERSONAL_" + mode;
    s.encryption = cipher;
    s.password = Get(old, "wpa_passphrase", Placeholder().c_str());
  } else if (kind == "3") {
    s.security = "ENTERPRISE_" + mode;
    s.encryption = cipher;
    s.serverIp = Get(old, "auth_server_addr", "11.11.11.11");
    s.serverPort = Get(old, "auth_server_port", "1812");
    s.secret = Get(old, "auth_server_shared_secret", Placeholder().c_str());
  }
  return s;
}

// Values of an old guest encryption other than "0", "1" and "2" repeat the
// main network's security.
Security GuestSecurity(const KLIBSZHASH *old, const Security &main) {
  // Kind "0" or no key leaves the guest network unsecured, while kinds "1" and "2" read the
  // guest_net_ keys the way MainSecurity reads the main ones.
  Security s;
  const std::string kind = Get(old, "guest_net_encryption", "0");
  if (kind == "1") {
    s.security = "WEP";
    s.password = Get(old, "guest_net_wep_key0", WepPlaceholder().c_str());
  } else if (kind == "2") {
    s.security = std::string("PERSONAL_") + WpaMode(Get(old, "guest_net_wpa", ""));
    s.encryption = Cipher(Get(old, "guest_net_wpa_encrypt_type", ""));
    s.password = Get(old, "guest_net_wpa_passphrase", Placeholder().c_str());
  } else if (kind != "0") {
    s = main;
  }
  return s;
}

// Reads "xx:xx:xx:xx:xx:xx" (hexadecimal pairs) into six bytes.
bool ParseMac(const std::string &text, unsigned char mac[6]) {
  // Seventeen characters are six pairs and five colons; pair i starts at offset i*3, and the last
  // pair has no colon after it.
  if (text.size() != 17)
    return false;
  for (int i = 0; i < 6; ++i) {
    const char *pair = text.c_str() + i * 3;
    if (!isxdigit(static_cast<unsigned char>(pair[0])) ||
        !isxdigit(static_cast<unsigned char>(pair[1])) || (i < 5 && pair[2] != ':'))
      return false;
    // Each pair is copied into its own two-character string so strtoul cannot run into the
    // following colon and digits.
    mac[i] = static_cast<unsigned char>(strtoul(std::string(pair, 2).c_str(), nullptr, 16));
  }
  return true;
}

std::string MacText(const unsigned char mac[6]) {
  // Seventeen characters plus the terminating zero.
  char text[18];
  snprintf(text, sizeof(text), "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  return text;
}

// The access point's new BSSID: the old one less one, or the MAC address of
// "wlan0" for the unit's own product section. Empty: skip the section.
std::string NewBssid(const char *section, const KLIBSZHASH *old) {
  // Filled either from the old BSSID or from wlan0; on every empty return it is not used.
  unsigned char mac[6];
  const char *bssid = KLIBCSzHashGetValue(old, "bssid");
  if (bssid != nullptr) {
    if (!ParseMac(bssid, mac)) {
      UPDATE_LOG("Refused access point [%s]: bad BSSID [%s]", section, bssid);
      return {};
    }
    // One less, borrowing from the octets before when the last one is 00.
    for (int i = 5; i >= 0 && mac[i]-- == 0; --i) {
    }
    return MacText(mac);
  }
  // Without an old BSSID only the section named by PRODUCT is kept; every other section is
  // skipped.
  const std::string product = InfoValue(kWirelessInfo, "PRODUCT");
  if (product.empty() || product != section)
    return {};
  KLIB_NET_INTERFACE wlan{};
  // An unreadable wlan0 skips the section as well, rather than failing the conversion.
  if (KORRNetGetIfInfo("wlan0", &wlan, nullptr) < 0)
    return {};
  return MacText(wlan.mac);
}

// Fills the access point's "general" section.
bool FillAp(const KLIBSZHASH *old, const std::string &bssid, Hash &ap) {
  // The && chain stops at the first failed Put or encryption and returns false, which makes
  // WirelessApConfConvert return -1.
  const bool pci = PciWifi();
  const Security main = MainSecurity(old);
  const Security guest = GuestSecurity(old, main);
  // The guest BSSID is the old main BSSID unchanged, not the decremented value written as "bssid".
  const std::string guestBssid = Get(old, "bssid", "aa:aa:aa:aa:aa:aa");
  return Put(ap, "bssid", bssid) && Put(ap, "driver", "nl80211") &&
         Put(ap, "enabled", Get(old, "unblock", "yes")) &&
         Put(ap, "ssid", Get(old, "ssid", "Brimvault")) &&
         Put(ap, "display_ssid", YesIf(old, "ignore_broadcast_ssid", "0", "0")) &&
         Put(ap, "mode", "gn") && Put(ap, "bandwidth", "20_40MHZ") &&
         Put(ap, "channel", Get(old, "channel", "6")) && Put(ap, "tx_power", "high") &&
         Put(ap, "max_num_client", "256") && Put(ap, "wmm_enabled", "yes") &&
         Put(ap, "schedule_enabled", YesIf(old, "wifi_sched_enabled", "1", "0")) &&
         Put(ap, "is_pci_interface", pci ? "yes" : "no") &&
         Put(ap, "schedule", Get(old, "wifi_sched", kAllHours.c_str())) &&
         Put(ap, "security", main.security) && Put(ap, "encryption", main.encryption) &&
         Put(ap, "auth_server_ip", main.serverIp) && Put(ap, "auth_server_Port", main.serverPort) &&
         Put(ap, "auth_server_shared_secret", main.secret) &&
         PutEncrypted(ap, "password", main.password) &&
         Put(ap, "guest_support", pci ? "yes" : "no") &&
         Put(ap, "guest_enabled", YesIf(old, "guest_net_enable", "1", "")) &&
         Put(ap, "guest_ssid", Get(old, "guest_net_ssid", "BrimvaultGuest")) &&
         Put(ap, "guest_display_ssid", YesIf(old, "guest_net_ignore_broadcast_ssid", "0", "0")) &&
         Put(ap, "guest_bssid", guestBssid) && Put(ap, "guest_max_num_client", "256") &&
         Put(ap, "guest_security", guest.security) &&
         Put(ap, "guest_encryption", guest.encryption) &&
         PutEncrypted(ap, "guest_password", guest.password) &&
         Put(ap, "guest_allow_access_guest", YesIf(old, "ap_isolate", "0", "0")) &&
         Put(ap, "guest_allow_access_lan", YesIf(old, "guest_net_lan_block", "1", "")) &&
         Put(ap, "guest_allow_access_http_https_only",
             YesIf(old, "guest_net_internet_block", "1", "")) &&
         Put(ap, "guest_schedule_enabled", YesIf(old, "guest_net_sched_enable", "1", "")) &&
         Put(ap, "guest_schedule",
             pci ? Get(old, "guest_net_sched", kAllHours.c_str()) : kAllHours) &&
         Put(ap, "mac_filter_policy", "deny");
}

// An absent IPADDR or the text "DHCP" marks the profile as DHCP; the "ip" key still receives the
// old text or the broadcast-address fallback.
bool FillClient(const char *section, const KLIBSZHASH *old, Hash &client) {
  const char *ip = KLIBCSzHashGetValue(old, "IPADDR");
  const bool dhcp = ip == nullptr || strcmp(ip, "DHCP") == 0;
  return Put(client, "netmask", Get(old, "NETMASK", "255.255.255.0")) &&
         Put(client, "opmode", Get(old, "MODE", "Master")) &&
         Put(client, "security", ClientSecurity(Get(old, "AUTH", ""))) &&
         Put(client, "ip", Get(old, "IPADDR", "255.255.255.255")) &&
         Put(client, "encryption", Get(old, "ENCRYPT", "AES")) &&
         Put(client, "access_time", Get(old, "ACCESS_TIME", "0")) &&
         Put(client, "gateway", Get(old, "GATEWAY", "255.255.255.255")) &&
         Put(client, "bssid", Get(old, "BSSID", section)) && Put(client, "channel", "0") &&
         Put(client, "hwmode", "bgn") && Put(client, "essid", Get(old, "ESSID", "Brimvault")) &&
         Put(client, "user", Get(old, "USER", "user")) &&
         PutEncrypted(client, "password", Get(old, "KEY", ClientPlaceholder().c_str())) &&
         Put(client, "is_dhcp", dhcp ? "yes" : "no");
}

std::string Dotted(uint32_t address) {
  char text[20];
  snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>(address >> 24),
           static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 8) & 0xFF),
           static_cast<int>(address & 0xFF));
  return text;
}

// Each part is expected to be at most 255, as the IP and mask checks before the call ensure.
uint32_t Packed(const unsigned parts[4]) {
  return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
}

// snprintf cuts the text to size - 1 bytes and always terminates the field.
void CopyField(char *field, size_t size, const std::string &text) {
  snprintf(field, size, "%s", text.c_str());
}

}  // namespace

extern "C" {

// On PCI units "sta" becomes "client" and "ap" becomes "bridge"; otherwise, when both info files
// exist, the product's AP section decides between "router" and "client".
int WirelessTopologyUpdate(void) {
  const std::string topology = InfoValue(KORR_INFO_FILE, "net_topology");
  std::string wanted;
  if (PciWifi()) {
    if (topology == "sta")
      wanted = "client";
    else if (topology == "ap")
      wanted = "bridge";
  } else if (KLIBCFileExist(kWirelessInfo) && KLIBCFileExist(kApConf)) {
    const std::string product = InfoValue(kWirelessInfo, "PRODUCT");
    Hash section;
    // A missing product name or unreadable section is a failure here, which stops
    // UpdateWirelessConf before any conversion.
    if (product.empty() || !section ||
        KLIBCFileGetSection(kApConf, product.c_str(), section.addr()) <= 0)
      return -1;
    wanted = Get(section.get(), "enable", "") == "yes" ? "router" : "client";
  }
  if (wanted.empty() || wanted == topology)
    return 0;
  // The file is written only when the topology changes, with the value quoted.
  return KLIBCFileSetKeyValue(KORR_INFO_FILE, "net_topology", wanted.c_str(), "%s=\"%s\"\n") > 0
             ? 0
             : -1;
}

// Stops at the first section that fails and returns -1; sections written before stay in
// kClientObsolete, and a rerun finds them as already written.
int WirelessClientConfConvert(void) {
  List sections;
  if (!sections || KLIBCFileEnumSection(kClientConf, sections.addr()) <= 0)
    return -1;
  for (int i = 0; KLIBCSzListGet(sections.get(), i) != nullptr; ++i) {
    const char *name = KLIBCSzListGet(sections.get(), i);
    Hash old, client;
    if (!old || !client || KLIBCFileGetSection(kClientConf, name, old.addr()) <= 0 ||
        !FillClient(name, old.get(), client) || !AddWifiSection(kClientObsolete, name, client))
      return -1;
  }
  return 0;
}

int WirelessApConfConvert(void) {
  List sections;
  if (!sections || KLIBCFileEnumSection(kApConf, sections.addr()) <= 0)
    return -1;
  for (int i = 0; KLIBCSzListGet(sections.get(), i) != nullptr; ++i) {
    const char *name = KLIBCSzListGet(sections.get(), i);
    Hash old, ap;
    if (!old || KLIBCFileGetSection(kApConf, name, old.addr()) <= 0 || !ap)
      return -1;
    // A section without a usable BSSID is skipped and does not make the conversion fail.
    const std::string bssid = NewBssid(name, old.get());
    if (bssid.empty())
      continue;
    const std::string path = std::string(kWifiDir) + "wifi_ap_" + bssid;
    if (!FillAp(old.get(), bssid, ap) || !AddWifiSection(path.c_str(), "general", ap))
      return -1;
  }
  return 0;
}

// Order matters: the topology is read from kApConf before that file is converted and removed, and
// each old file is unlinked only after its conversion succeeded, so a failed run keeps its source.
int UpdateWirelessConf(void) {
  static const char *const kStale[] = {
      "/etc/hostapd/mac_filter/mf.conf",
      "/etc/hostapd/mac_filter/mf.info",
      "/etc/parental/timectrl.conf",
      "/etc/parental/timectrl.info",
      "/etc/sysconfig/network-scripts/ifcfg-wlan0",
      "/etc/sysconfig/network-scripts/ifcfg-lbr0",
      "/etc/sysconfig/network-scripts/ifcfg-br0",
      "/etc/sysconfig/network-scripts/ifcfg-gbr",
      "/etc/sysconfig/network-scripts/ifcfg-gwlan",
      "/etc/dhcpd/dhcpd-gbr-gbr.conf",
      "/etc/dhcpd/dhcpd-gbr-gbr.info",
      "/etc/dhcpd/dhcpd-lbr0-lbr0.conf",
      "/etc/dhcpd/dhcpd-lbr0-lbr0.info",
  };
  // Reset so each run logs the default placeholder once again.
  gDefaultLogged = false;
  // Removal errors, including missing files, are ignored; the guest and LAN bridge files listed
  // here are among those removed.
  for (const char *path : kStale)
    unlink(path);
  if (WirelessTopologyUpdate() != 0) {
    UPDATE_LOG("Failed to read topology");
    return -1;
  }
  // EEXIST is accepted so a second run goes on.
  if (mkdir(kWifiDir, 0755) != 0 && errno != EEXIST)
    return -1;
  if (KLIBCFileExist(kClientConf)) {
    if (WirelessClientConfConvert() != 0) {
      UPDATE_LOG("Failed to read client record");
      return -1;
    }
    unlink(kClientConf);
  }
  if (KLIBCFileExist(kApConf)) {
    if (WirelessApConfConvert() != 0) {
      UPDATE_LOG("Failed to read ap record");
      return -1;
    }
    unlink(kApConf);
  }
  return 0;
}

int UpdateGuestNetBridge(void) {
  // Nothing is done without PCI Wi-Fi or when both the guest DHCP file and the guest bridge file
  // already exist.
  if (!PciWifi() || (KLIBCFileExist(kGuestDhcpConf) && KLIBCFileExist(kGuestIfcfg)))
    return 0;
  char ip[20] = {}, mask[20] = {};
  // A failed read leaves the buffer empty, which fails the validity check below and ends the
  // routine with 0.
  if (KLIBCFileGetKeyValue(kLanIfcfg, "IPADDR", ip, sizeof(ip), 0) <= 0)
    UPDATE_LOG("Failed to get key %s from file %s.", "IPADDR", kLanIfcfg);
  if (KLIBCFileGetKeyValue(kLanIfcfg, "NETMASK", mask, sizeof(mask), 0) <= 0)
    UPDATE_LOG("Failed to get key %s from file %s.", "NETMASK", kLanIfcfg);
  unsigned ipParts[4] = {}, maskParts[4] = {};
  const bool valid = BlKLIBIsIpAddr(ip) == 1 && BlKLIBIsIpMask(mask) == 1 &&
                     KORRNetSepIP(ip, ipParts) == 4 && KORRNetSepIP(mask, maskParts) == 4;
  // A /31 or /32 network has no room for a router address and a range.
  const uint32_t netmask = valid ? Packed(maskParts) : 0;
  // A /30 mask passes with ~netmask equal to 3: the range then starts and ends at network + 2.
  if (!valid || (~netmask) < 3) {
    UPDATE_LOG("Failed to get dhcp config value of Guest Net");
    return 0;
  }
  const uint32_t network = Packed(ipParts) & netmask;
  const uint32_t broadcast = network | ~netmask;
  KORR_DHCP_SERVER_CONF dhcp{};
  dhcp.leaseTime = 86400;
  CopyField(dhcp.szIfName, sizeof(dhcp.szIfName), "gbr");
  CopyField(dhcp.szTag, sizeof(dhcp.szTag), "gbr");
  CopyField(dhcp.szNetmask, sizeof(dhcp.szNetmask), mask);
  CopyField(dhcp.szRangeStart, sizeof(dhcp.szRangeStart), Dotted(network + 2));
  CopyField(dhcp.szRangeEnd, sizeof(dhcp.szRangeEnd), Dotted(broadcast - 1));
  CopyField(dhcp.szDNS1, sizeof(dhcp.szDNS1), Dotted(network + 1));
  // The bridge's own address is the guests' router as well as their DNS
  // server; the DHCP files need one.
  CopyField(dhcp.szRouter, sizeof(dhcp.szRouter), Dotted(network + 1));
  // When the guest DHCP info is enabled the files are written once with 1; otherwise they are
  // written with 1 and then again with 0.
  if (InfoValue(kGuestDhcpInfo, "enable") == "yes") {
    KORRNetSetDhcpServerConfigFiles(&dhcp, 1);
  } else {
    KORRNetSetDhcpServerConfigFiles(&dhcp, 1);
    KORRNetSetDhcpServerConfigFiles(&dhcp, 0);
  }
  const std::string router = Dotted(network + 1);
  // An existing guest bridge file only has its address and mask updated; write failures are logged
  // and the routine still returns 0.
  if (KLIBCFileExist(kGuestIfcfg)) {
    if (KLIBCFileSetKeyValue(kGuestIfcfg, "IPADDR", router.c_str(), "%s=%s\n") < 0)
      UPDATE_LOG("Failed to set key[%s] in [%s].", "IPADDR", kGuestIfcfg);
    if (KLIBCFileSetKeyValue(kGuestIfcfg, "NETMASK", mask, "%s=%s\n") < 0)
      UPDATE_LOG("Failed to set key[%s] in [%s].", "NETMASK", kGuestIfcfg);
    return 0;
  }
  // Without a bridge file a new "gbr" bridge paired with "gwlan" is configured at the router
  // address, with ipMode 1 and up 0.
  KORR_NET_INFO address{};
  address.ipMode = 1;
  address.up = 0;
  CopyField(address.szIP, sizeof(address.szIP), router);
  CopyField(address.szNetmask, sizeof(address.szNetmask), mask);
  KORR_NET_BRIDGE_CONF bridge{};
  bridge.type = KORR_NET_BRIDGE_LOCAL_LAN;
  CopyField(bridge.szIfName, sizeof(bridge.szIfName), "gbr");
  CopyField(bridge.szPartner, sizeof(bridge.szPartner), "gwlan");
  if (KORRNetSetBridgeConfig(&address, &bridge) != 0)
    UPDATE_LOG("Failed to set ifcfg-gbr");
  // Every path returns 0; failures after the PCI check are only logged.
  return 0;
}

}  // extern "C"
