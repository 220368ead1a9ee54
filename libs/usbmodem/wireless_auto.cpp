// Automatic connection to the most recently used reachable profile, the
// interface's addressing, the ad-hoc network's details, the default
// gateway, and whether the Wi-Fi link is the only one.
#include <search.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korr/conffile.h"
#include "korr/network.h"
#include "platform/sdk_network.h"
#include "platform/sdk_wireless_net.h"
#include "wireless_core/wireless_core.h"
#include "wireless_internal.h"

namespace {

using namespace korr::wireless;

// Unlinks and frees every node after the head until the head points back to itself. Each node is
// the link member inside a heap profile, so the enclosing KORR_WIRELESS_CONF is what gets freed.
// The head itself is not freed, so it can live on the caller's stack.
void FreeProfiles(KORR_WIRELESS_LINK *head) {
  while (head->next != head) {
    KORR_WIRELESS_LINK *link = head->next;
    remque(link);
    free(KORR_WIRELESS_CONF_OF(link));
  }
}

// Asks for request 4 (the connection status). If that call fails, the result stays 0.
int Status() {
  int status = 0;
  KORRWirelessCurInfoGet(4, &status);
  return status;
}

}  // namespace

// `conf` is taken by value. An `ipaddr` of exactly "DHCP" selects the DHCP path. Any other value
// is applied as a static address and netmask. A DHCP failure is only logged, and the card is still
// applied.
extern "C" int KORRWirelessIfconfigSet(const char *ifname, KORR_WIRELESS_CONF conf) {
  if (ifname == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  KORR_NET_INFO card;
  std::memset(&card, 0, sizeof(card));
  CopyField(card.szIfName, ifname);
  if (std::strcmp(conf.ipaddr, "DHCP") == 0) {
    if (KORRIGetDHCPTestNetInfo(&card) < 0)
      syslog(LOG_ERR, "%s:%d Failed to get IP from DHCP", kWirelessSource, __LINE__);
  } else {
    card.ipMode = 1;
    // The `strnlen` bound of 20 keeps the read inside the field even when it has no terminator.
    CopyField(card.szIP, std::string(conf.ipaddr, strnlen(conf.ipaddr, 20)).c_str());
    CopyField(card.szNetmask, std::string(conf.netmask, strnlen(conf.netmask, 20)).c_str());
  }
  if (KORRNetSetCard1(&card, 0) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to set network interface", kWirelessSource, __LINE__);
    return -1;
  }
  return 0;
}

// If a link is already associated or ad-hoc, this disconnects and returns -1 without connecting
// again. Otherwise it walks the profiles newest-first, using ConfEnumByAtime, and stops at the
// first profile whose connect returns 0.
extern "C" int KORRWirelessAutoConnect(void) {
  int status = Status();
  if (status == KORR_WIRELESS_STATUS_ASSOCIATED || status == KORR_WIRELESS_STATUS_ADHOC) {
    syslog(LOG_ERR, "%s:%d Connection exists", kWirelessSource, __LINE__);
    KORRWirelessNetworkDisconnect();
    return -1;
  }
  KORR_WIRELESS_LINK profiles;
  profiles.next = profiles.prev = &profiles;
  KORR_WIRELESS_CONF chosen;
  bool connected = false;
  if (KORRWirelessConfEnumByAtime(&profiles) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to enumerate wireless network configurations", kWirelessSource,
           __LINE__);
  } else {
    bool rescanned = false;
    // The `!connected` test ends the walk right after the first success, so later profiles are
    // never tried.
    for (KORR_WIRELESS_LINK *it = profiles.next; it != &profiles && !connected; it = it->next) {
      KORR_WIRELESS_CONF *conf = KORR_WIRELESS_CONF_OF(it);
      bool try_it = false;
      // Tries to find the profile's BSSID in the scan results. When it is missing, the profile is
      // skipped if auth or encrypt is 0. It is tried with its stored details if protocol is set or
      // a second lookup was already spent. Otherwise the lookup is repeated once. Because
      // `rescanned` is shared across profiles, only one profile in the whole walk gets that second
      // lookup. For example, profile A (not found, protocol 0) is looked up twice and then tried;
      // a later profile B in the same state is looked up once and tried.
      for (;;) {
        KORR_WIRELESS_NETWORK found;
        if (KORRWirelessNetworkGet(conf->network.bssid, 1, &found) == 1) {
          // Keeps the profile's list link. Overwriting it with the scanned copy's link would break
          // `it->next` for the rest of the walk.
          found.link = conf->network.link;
          conf->network = found;
          try_it = true;
          break;
        }
        if (conf->network.auth == 0 || conf->network.encrypt == 0)
          break;
        if (rescanned || conf->network.protocol != 0) {
          try_it = true;
          break;
        }
        rescanned = true;
      }
      if (try_it && KORRWirelessNetworkConnect(conf) == 0) {
        // Copied out because FreeProfiles below frees the node that `conf` points into.
        chosen = *conf;
        connected = true;
      }
    }
  }
  // Runs on both the success and failure paths. Enumerate may leave a partly built list even when
  // it fails.
  FreeProfiles(&profiles);
  if (!connected) {
    syslog(LOG_ERR, "%s:%d Failed to connect any access point", kWirelessSource, __LINE__);
    KORRWirelessNetworkDisconnect();
    return -1;
  }
  // The addressing comes from the chosen profile. If it cannot be applied, the fresh connection is
  // torn down and -1 is returned.
  if (KORRWirelessIfconfigSet(KORRWirelessInterfaceGet(), chosen) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to set interface configuration", kWirelessSource, __LINE__);
    KORRWirelessNetworkDisconnect();
    return -1;
  }
  return 0;
}

// Zeroes `out` first, so any field whose query fails stays 0. Returns -1 unless the interface is
// in ad-hoc mode.
extern "C" int KORRWirelessAdhocNetworkGet(KORR_WIRELESS_NETWORK *out) {
  if (out == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  std::memset(out, 0, sizeof(*out));
  out->opmode = KORRWirelessOpmodeGet();
  const char *ifname = KORRWirelessInterfaceGet();
  if (out->opmode != KORR_WIRELESS_OPMODE_ADHOC) {
    syslog(LOG_ERR, "%s:%d %s is not Ad-Hoc mode.", kWirelessSource, __LINE__, ifname);
    return -1;
  }
  // 36 bytes, because request 0 clears and fills a 36-byte buffer.
  char essid[36];
  if (KORRWirelessCurInfoGet(0, essid) == 0)
    CopyField(out->essid, essid);
  int protocol = 0, encryption = 0;
  if (KORRWirelessCurInfoGet(1, &protocol) == 0)
    out->protocol = protocol;
  if (KORRWirelessCurInfoGet(2, &encryption) == 0) {
    out->auth = encryption;
    // `auth` takes the raw value of request 2. `encrypt` becomes WEP only when that value equals
    // 2.
    out->encrypt = encryption == 2 ? KORR_WIRELESS_ENCRYPT_WEP : KORR_WIRELESS_ENCRYPT_NONE;
  }
  std::string output;
  // An exit of 127 means the program could not be executed, and a negative value means fork or
  // wait failed. In both cases the function still returns 0, with quality left at 0.
  int run = RunProgram({"/sbin/iwconfig", ifname}, &output);
  if (run == 127 || run < 0)
    return 0;
  size_t at = output.find("Link Quality");
  int quality = 0;
  // For output such as "Link Quality=54/70", `%d` reads 54. If the text is absent or does not
  // parse, quality falls back to 70.
  out->quality =
      at != std::string::npos && std::sscanf(output.c_str() + at, "Link Quality=%d", &quality) == 1
          ? quality
          : 70;
  return 0;
}

// Returns 0 or -1. `buf` is filled with a NUL-terminated gateway that is cut to `size`.
extern "C" int KORRWirelessDefaultGatewayConfGet_core(char *buf, int size) {
  if (buf == nullptr || size <= 0) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  const char *ifname = KORRWirelessInterfaceGet();
  // For DHCP, the gateway is read from the GATEWAY key of the interface's dhcpcd info file, e.g.
  // "/etc/dhcpc/dhcpcd-wlan0.info". `buf` is emptied first, so a missing key leaves an empty
  // string. The read's result is not checked.
  if (BlKORRLnxIsDHCP(ifname)) {
    buf[0] = '\0';
    std::string info = std::string("/etc/dhcpc/dhcpcd-") + ifname + ".info";
    KLIBCFileGetKeyValue(info.c_str(), "GATEWAY", buf, size, 0);
    return 0;
  }
  // For static addressing, the gateway comes from the stored profile whose section is the current
  // BSSID. If no such profile exists, the result is -1.
  KORR_WIRELESS_STATUS status = KORRWirelessStatusGet();
  char bssid[18];
  KORRWirelessBssidStringGet(status.network.bssid, bssid, sizeof(bssid));
  KORR_WIRELESS_CONF conf;
  if (KORRWirelessConfGet(bssid, &conf) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get configuration of %s", kWirelessSource, __LINE__, bssid);
    return -1;
  }
  CopyField(buf, static_cast<size_t>(size),
            std::string(conf.gateway, strnlen(conf.gateway, sizeof(conf.gateway))).c_str());
  return 0;
}

// Adds a metric-0 default route through the Wi-Fi interface. Only a failure to execute `route`, or
// a fork/wait failure, gives -1. A nonzero exit from `route` still returns 0.
extern "C" int KORRWirelessDefaultGatewaySet(const char *gateway) {
  if (gateway == nullptr || gateway[0] == '\0') {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  std::vector<std::string> argv = {"/sbin/route", "add",   "default",
                                   "gw",          gateway, "metric",
                                   "0",           "dev",   KORRWirelessInterfaceGet()};
  int status = RunProgram(argv, nullptr);
  if (status == 127 || status < 0) {
    syslog(LOG_ERR, "%s:%d Failed to execute '%s'", kWirelessSource, __LINE__,
           ("/sbin/route add default gw " + std::string(gateway) + " metric 0 dev " +
            KORRWirelessInterfaceGet())
               .c_str());
    return -1;
  }
  return 0;
}

// Returns 1 only when Wi-Fi is associated and no other listed interface is running. A listing
// failure gives 0.
extern "C" int KORRWirelessIsSingle_core(void) {
  if (Status() != KORR_WIRELESS_STATUS_ASSOCIATED)
    return 0;
  KLIB_NET_INTERFACE infos[32];
  std::memset(infos, 0, sizeof(infos));
  int count = KLIBNetGetInterfaceInfo(infos, 32, KLIB_NET_TYPE_NO_SLAVE);
  if (count < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get the number of network cards", kWirelessSource, __LINE__);
    return 0;
  }
  const char *ifname = KORRWirelessInterfaceGet();
  // The `i < 32` bound also holds if the count exceeds the array.
  for (int i = 0; i < count && i < 32; ++i) {
    if (std::strncmp(infos[i].szIfName, ifname, sizeof(infos[i].szIfName)) != 0 &&
        infos[i].status == KLIB_NET_STATUS_RUNNING) {
      return 0;
    }
  }
  return 1;
}

// The checks are evaluated in order and stop at the first false one. As a result, `support` is
// only compared after the key was read with a positive result. The value must be exactly "yes".
extern "C" int KORRWirelessAPIsSupported(void) {
  char support[16];
  return KORRWirelessAdapterNum() > 0 && KLIBCFileExist(kInfoFile) &&
                 KLIBCFileGetKeyValue(kInfoFile, "AP_SUPPORT", support, sizeof(support), 0) > 0 &&
                 std::strcmp(support, "yes") == 0
             ? 1
             : 0;
}
