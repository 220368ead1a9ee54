// Enabling the access point (hostapd files, the interface in a bridge with a
// fixed address, the bridge's DHCP service) and taking it back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/network.h"
#include "korr/szlist.h"
#include "platform/clock.h"
#include "platform/sdk_wireless_net.h"
#include "wireless_internal.h"

namespace {

using namespace korr::wireless;

// The same path that wireless_ap.cpp reports through KORRWirelessAPIsConnecting.
constexpr char kApMarker[] = "/var/tmp/.wireless_ap_connecting";
constexpr char kIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-";
// The fixed address given to the AP interface and to a newly made lbr0 bridge.
constexpr char kApAddress[] = "10.1.14.1";
constexpr char kApMask[] = "255.255.255.0";
constexpr char kQuoted[] = "%s=\"%s\"\n";
constexpr char kPlain[] = "%s=%s\n";

std::string Field(const char *text, size_t size) {
  return std::string(text, strnlen(text, size));
}

// Creates an empty 0644 file when none exists, then sets the key. If another process creates the
// file between the access check and open, O_EXCL fails and the result is false.
bool SetKey(const std::string &file, const char *key, const std::string &value,
            const char *format) {
  if (access(file.c_str(), F_OK) != 0) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
      return false;
    close(fd);
  }
  return KLIBCFileSetKeyValue(file.c_str(), key, value.c_str(), format) >= 0;
}

// For example, "lbr0" gives "/etc/dhcpd/dhcpd-lbr0-lbr0.info".
std::string DhcpInfo(const std::string &bridge) {
  return "/etc/dhcpd/dhcpd-" + bridge + "-" + bridge + ".info";
}

// The range of a fresh DHCP service: the card's address plus one to the
// subnet's broadcast address minus one.
bool FreshRange(const std::string &address, const std::string &mask, std::string *first,
                std::string *last) {
  struct in_addr ip, netmask;
  if (inet_aton(address.c_str(), &ip) == 0 || inet_aton(mask.c_str(), &netmask) == 0) {
    syslog(LOG_ERR, "%s:%d Failed to conver to inet_aton format of [%s] or [%s].", kWirelessSource,
           __LINE__, address.c_str(), mask.c_str());
    return false;
  }
  uint32_t host = ntohl(ip.s_addr), bits = ntohl(netmask.s_addr);
  uint32_t low = (host & 0xFFFFFF00u) | ((host + 1) & 0xFFu);
  uint32_t high = (host | ~bits) - 1;
  char text[INET_ADDRSTRLEN];
  struct in_addr out;
  out.s_addr = htonl(low);
  *first = inet_ntop(AF_INET, &out, text, sizeof(text));
  out.s_addr = htonl(high);
  *last = inet_ntop(AF_INET, &out, text, sizeof(text));
  return KORRNetIsSameSubnet(first->c_str(), address.c_str(), mask.c_str()) == 1 &&
         KORRNetIsSameSubnet(last->c_str(), address.c_str(), mask.c_str()) == 1 &&
         low != (host & bits) && low <= high;
}

// A nonzero result from KORRNetGetDhcpServerConf is taken as a stored configuration. That
// configuration is kept when both ends of its range lie in the card's subnet, and it is switched
// on only when reserved0 is 1. Otherwise a fresh configuration is written with the card's address
// as router and DNS.
bool PrepareDhcp(const std::string &bridge, const KORR_NET_INFO &card) {
  std::string address = Field(card.szIP, sizeof(card.szIP));
  std::string mask = Field(card.szNetmask, sizeof(card.szNetmask));
  KORR_DHCP_SERVER_CONF stored;
  std::memset(&stored, 0, sizeof(stored));
  if (KORRNetGetDhcpServerConf(bridge.c_str(), bridge.c_str(), &stored) != 0) {
    std::string info = DhcpInfo(bridge);
    if (access((info + ".manual").c_str(), F_OK) == 0)
      rename((info + ".manual").c_str(), info.c_str());
    if (KORRNetIsSameSubnet(stored.szRangeStart, address.c_str(), mask.c_str()) == 1 &&
        KORRNetIsSameSubnet(stored.szRangeEnd, address.c_str(), mask.c_str()) == 1) {
      if (stored.reserved0 == 1 && !SetKey(info, "enable", "yes", kQuoted)) {
        syslog(LOG_ERR, "%s:%d Failed to set key[%s] in [%s].", kWirelessSource, __LINE__, "enable",
               info.c_str());
        return false;
      }
      return true;
    }
  }
  std::string first, last;
  if (!FreshRange(address, mask, &first, &last)) {
    syslog(LOG_ERR, "%s:%d Failed to get the valid range of dhcp server[%s].", kWirelessSource,
           __LINE__, bridge.c_str());
    return false;
  }
  KORR_DHCP_SERVER_CONF conf;
  std::memset(&conf, 0, sizeof(conf));
  conf.reserved0 = 1;
  conf.reserved1 = 30;
  conf.leaseTime = 86400;
  CopyField(conf.szIfName, bridge.c_str());
  CopyField(conf.szTag, bridge.c_str());
  CopyField(conf.szRangeStart, first.c_str());
  CopyField(conf.szRangeEnd, last.c_str());
  CopyField(conf.szRouter, address.c_str());
  CopyField(conf.szDNS1, address.c_str());
  CopyField(conf.szNetmask, mask.c_str());
  if (KORRNetSetDhcpServerConfigFiles(&conf, 1) == 0) {
    syslog(LOG_ERR, "%s:%d Failed to set dhcpServer conf for [%s].", kWirelessSource, __LINE__,
           bridge.c_str());
    return false;
  }
  return true;
}

// The bridge as the access point needs it: 0 when it could not be made.
int PrepareBridge(const char *ifname, const std::string &bridge) {
  KORR_NET_INFO card;
  KORR_NET_BRIDGE_CONF conf;
  std::memset(&card, 0, sizeof(card));
  std::memset(&conf, 0, sizeof(conf));
  std::string bridge_file = kIfcfg + bridge;
  if (KORRNetGetBridgeConfig(bridge.c_str(), &card, &conf) >= 0) {
    if (KLIBCFileCheckKeyValue(bridge_file.c_str(), "ONBOOT", "yes", 0) != 1 &&
        !SetKey(bridge_file, "ONBOOT", "yes", kQuoted)) {
      syslog(LOG_ERR, "%s:%d Failed to set key[%s] in [%s].", kWirelessSource, __LINE__, "ONBOOT",
             bridge_file.c_str());
      syslog(LOG_ERR, "%s:%d Failed to set bridge[%s] config.", kWirelessSource, __LINE__,
             bridge.c_str());
      return 0;
    }
  } else {
    card.up = 1;
    CopyField(card.szIfName, bridge.c_str());
    CopyField(conf.szIfName, bridge.c_str());
    if (bridge == "lbr0") {
      conf.type = KORR_NET_BRIDGE_LOCAL_LAN;
      CopyField(conf.szPartner, ifname);
      card.ipMode = 1;
      CopyField(card.szIP, kApAddress);
      CopyField(card.szNetmask, kApMask);
    } else {
      conf.type = KORR_NET_BRIDGE_MASTER;
      CopyField(conf.szPartner, "eth0");
    }
    if (KORRNetSetBridgeConfig(&card, &conf) < 0) {
      syslog(LOG_ERR, "%s:%d Failed to set bridge config.", kWirelessSource, __LINE__);
      syslog(LOG_ERR, "%s:%d Failed to set bridge[%s] config.", kWirelessSource, __LINE__,
             bridge.c_str());
      return 0;
    }
  }
  if (conf.type == KORR_NET_BRIDGE_LOCAL_LAN && !PrepareDhcp(bridge, card)) {
    syslog(LOG_ERR, "%s:%d Failed to set bridge[%s] config.", kWirelessSource, __LINE__,
           bridge.c_str());
    return 0;
  }
  return 1;
}

// Returns 1 or 0. A disabled access point returns 0 without logging. The steps run in this order:
// the section name from PRODUCT, the stored settings, the hostapd files, the info file, the
// bridge, then the interface's ifcfg keys.
int BuildAccessPoint(const char *ifname, char *bridge_out) {
  if (ifname == nullptr || bridge_out == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad Parameter.", kWirelessSource, __LINE__);
    return 0;
  }
  char section[256];
  if (KORRWirelessApConfigSecNameGet(section, sizeof(section)) != 1) {
    syslog(LOG_ERR, "%s:%d Failed to get section name of %s", kWirelessSource, __LINE__, ifname);
    return 0;
  }
  KORR_WIRELESS_AP_CONF conf;
  if (KORRWirelessGetAPConfig(section, &conf) <= 0) {
    syslog(LOG_ERR, "%s:%d Failed to get ap info of secname[%s]", kWirelessSource, __LINE__,
           section);
    return 0;
  }
  if (conf.enable == 0)
    return 0;
  if (KORRWirelessSetHostAPConf(ifname, &conf.settings) == 0) {
    syslog(LOG_ERR, "%s:%d Failed to set hostapd conf of interface [%s].", kWirelessSource,
           __LINE__, ifname);
    return 0;
  }
  std::string info = std::string("/etc/hostapd/hostapd-") + ifname + ".info";
  if (!SetKey(info, "enable", "yes", kQuoted)) {
    syslog(LOG_ERR, "%s:%d Failed to set key[%s] in [%s].", kWirelessSource, __LINE__, "enable",
           info.c_str());
    return 0;
  }
  std::string bridge = Field(conf.settings.bridge, sizeof(conf.settings.bridge));
  if (bridge.empty()) {
    syslog(LOG_ERR, "%s:%d Failed to find bridge interface.", kWirelessSource, __LINE__);
    return 0;
  }
  // Copied before PrepareBridge runs. The size of 16 matches the caller's buffer.
  CopyField(bridge_out, 16, bridge.c_str());
  if (PrepareBridge(ifname, bridge) == 0)
    return 0;
  std::string file = kIfcfg + std::string(ifname);
  // Written in this order. A failed key stops the loop and leaves the keys before it written.
  const std::pair<const char *, std::string> keys[] = {
      {"ONBOOT", "yes"},      {"DEVICE", ifname},   {"BRIDGE", bridge},
      {"IPADDR", kApAddress}, {"NETMASK", kApMask}, {"BOOTPROTO", "static"}};
  for (const auto &[key, value] : keys) {
    if (!SetKey(file, key, value, kPlain)) {
      syslog(LOG_ERR, "%s:%d Failed to set %s korrerr=[0x%04X]", kWirelessSource, __LINE__,
             file.c_str(), KLIBCErrGet());
      return 0;
    }
  }
  return 1;
}

// The interface answers once its channel list has lines.
bool WaitForChannels(const char *ifname) {
  // Up to five attempts with a one-second sleep after each empty result, the last one included.
  // Exit status 127 or a negative status ends the wait at once. Other failing statuses with empty
  // output count as not ready.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string output;
    int status = RunProgram({"/sbin/iwlist", ifname, "active_channel"}, &output);
    if (status == 127 || status < 0) {
      syslog(LOG_ERR, "%s:%d Failed to execute [%s]", kWirelessSource, __LINE__,
             (std::string("iwlist ") + ifname + " active_channel|wc -l").c_str());
      return false;
    }
    int lines = 0;
    for (char c : output)
      lines += c == '\n' ? 1 : 0;
    if (lines > 0)
      return true;
    syslog(LOG_ERR, "%s:%d Wait for wireless interface '%s' ready (%d)", kWirelessSource, __LINE__,
           ifname, attempt);
    korr::platform::SleepFor(std::chrono::seconds(1));
  }
  return false;
}

int RestartNetwork(const char *ifname, const std::string &bridge) {
  if (KLIBCExec("/etc/rc.network", "restart", ifname, bridge.c_str(), nullptr) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to restart /etc/rc.network", kWirelessSource, __LINE__);
    return 0;
  }
  return 1;
}

}  // namespace

// Returns 1 only when the build, the wait and the restart all succeed. The marker is removed on
// every path after it was made, so a second caller is refused only while a first one runs.
extern "C" int KORRWirelessAPEnable(void) {
  // Only the caller that made the marker removes it.
  if (!CreateMarker(kApMarker)) {
    syslog(LOG_ERR, "%s:%d Another ap construction is going", kWirelessSource, __LINE__);
    return 0;
  }
  const char *ifname = KORRWirelessAPInterfaceGet();
  char bridge[16] = {};
  int result = 0;
  if (BuildAccessPoint(ifname, bridge) == 0) {
    syslog(LOG_ERR, "%s:%d Failed to enable AP.", kWirelessSource, __LINE__);
  } else if (!WaitForChannels(ifname)) {
    syslog(LOG_ERR, "%s:%d There is no wireless interface available", kWirelessSource, __LINE__);
  } else {
    result = RestartNetwork(ifname, bridge);
  }
  unlink(kApMarker);
  return result;
}

namespace {

// If the bridge has no members, or only this interface, it gets ONBOOT=no. If the interface is one
// of several members, it is removed and PRIMARY becomes the first remaining member. The BRIDGE key
// is removed from the interface's file in every case, even after a failed allocation or
// enumeration.
void LeaveBridge(const std::string &ifname, const std::string &file, const std::string &bridge) {
  KLIBSZLIST *members = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (members == nullptr) {
    syslog(LOG_ERR, "%s:%d Failed to alloc pList", kWirelessSource, __LINE__);
    KLIBCErrSetEx(KLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
  } else if (KLIBNetBridgeSlaveEnum(bridge.c_str(), &members) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get number of slave for bridge [%s].", kWirelessSource,
           __LINE__, bridge.c_str());
  } else {
    std::string bridge_file = kIfcfg + bridge;
    int index = KLIBCSzListFind(members, ifname.c_str());
    if (members->count == 0 || (members->count == 1 && index == 0)) {
      if (KLIBCFileSetKeyValue(bridge_file.c_str(), "ONBOOT", "no", kPlain) < 0)
        syslog(LOG_ERR, "%s:%d Failed to set file[%s].", kWirelessSource, __LINE__,
               bridge_file.c_str());
    } else if (index >= 0) {
      KLIBCSzListRemove(members, index);
      KLIBCFileSetKeyValue(bridge_file.c_str(), "PRIMARY", KLIBCSzListGet(members, 0), kPlain);
    }
  }
  if (members != nullptr)
    KLIBCSzListFree(members);
  if (KLIBCFileRemoveKey(file.c_str(), "BRIDGE") < 0)
    syslog(LOG_ERR, "%s:%d Failed to remove key %s in [%s].", kWirelessSource, __LINE__, "BRIDGE",
           file.c_str());
}

}  // namespace

// Returns 0 when the interface's ifcfg file is missing or the DHCP rewrite fails. Otherwise it
// returns the network restart's result. The restart runs even when no bridge was found, with an
// empty bridge name.
extern "C" int KORRWirelessAPDisable(void) {
  const std::string ifname = KORRWirelessAPInterfaceGet();
  std::string info = "/etc/hostapd/hostapd-" + ifname + ".info";
  if (access(info.c_str(), F_OK) == 0)
    KLIBCSysRemove(info.c_str());
  std::string file = kIfcfg + ifname;
  if (access(file.c_str(), F_OK) != 0) {
    syslog(LOG_ERR, "%s:%d File[%s] does not exist.", kWirelessSource, __LINE__, file.c_str());
    syslog(LOG_ERR, "%s:%d Failed to set AP config files.", kWirelessSource, __LINE__);
    return 0;
  }
  char value[64] = {};
  std::string bridge;
  // At most 16 bytes are read into the larger buffer, matching the 16-byte bridge name that
  // KORRWirelessAPEnable keeps.
  if (KLIBCFileGetKeyValue(file.c_str(), "BRIDGE", value, 16, 0) > 1) {
    bridge = value;
    LeaveBridge(ifname, file, bridge);
  }
  KLIBCFileRemoveKey(file.c_str(), "LOCAL_LAN");
  bool ok = true;
  if (!bridge.empty()) {
    std::string dhcp = DhcpInfo(bridge);
    // The ".manual" name lets PrepareDhcp restore the file on the next enable.
    if (access(dhcp.c_str(), F_OK) == 0)
      rename(dhcp.c_str(), (dhcp + ".manual").c_str());
    KORR_DHCP_SERVER_CONF conf;
    std::memset(&conf, 0, sizeof(conf));
    // `ok` changes only when a stored configuration was read. Otherwise it stays true and the
    // restart still runs.
    if (KORRNetGetDhcpServerConf(bridge.c_str(), bridge.c_str(), &conf) != 0)
      ok = KORRNetSetDhcpServerConfigFiles(&conf, 0) != 0;
  }
  if (!ok) {
    syslog(LOG_ERR, "%s:%d Failed to set AP config files.", kWirelessSource, __LINE__);
    return 0;
  }
  return RestartNetwork(ifname.c_str(), bridge);
}
