// Update routines of the network, routing and firewall files.
//
// Folders move with "/bin/mv", "/bin/rm" and "/bin/mkdir" run with argument
// vectors, and their results count: a move that failed is a failed routine.
// Values read from stored files (the host name, addresses) are checked
// before they reach a file or a command.
#include "update_network.h"

#include <arpa/inet.h>
#include <korr/conffile.h>
#include <korr/dns.h>
#include <korr/network.h>
#include <korr/szhash.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/io.h"
#include "services/net_internal.h"
#include "update_files.h"

using korr::services::HashPtr;
using korr::updater::IsDirectory;
using korr::updater::IsRegularFile;
using korr::updater::RunProgram;

namespace {

// Read for two keys: HOSTNAME, which UpdateHostnameConf moves into kHostnameFile and then deletes,
// and GATEWAY, which UpdateGatewayDatabase reads.
constexpr char kNetworkFile[] = "/etc/sysconfig/network";
constexpr char kHostnameFile[] = "/etc/hostname";
constexpr char kHostnameProgram[] = "/bin/hostname";
constexpr char kInitctl[] = "/sbin/initctl";
constexpr char kSyslogNg[] = "/usr/sbin/syslog-ng";
constexpr char kNetworkScripts[] = "/etc/sysconfig/network-scripts";
// The folder that holds kGatewayDatabase. StoreGatewaySection creates it before writing.
constexpr char kGatewayFolder[] = "/etc/iproute2/config/";
constexpr char kGatewayDatabase[] = "/etc/iproute2/config/gateway_database";
constexpr char kRouterConf[] = "/etc/portforward/router.conf";
constexpr char kRouterSupport[] = "/etc/portforward/router_upnp_support";
constexpr char kIptablesScript[] = "/usr/korr/etc/rc.d/S01iptables.sh";
constexpr char kRelaydFolder[] = "/usr/korr/etc/korrrelayd";
constexpr char kMv[] = "/bin/mv";
constexpr char kRm[] = "/bin/rm";

// Logs the failure so that callers only need to return -1.
bool MakeFolder(const char *path) {
  if (korr::updater::MakeFolders(path))
    return true;
  UPDATE_LOG("failed to mkdir %s", path);
  return false;
}

// Each path goes to mv as its own argument, so a path with blanks or shell characters stays one
// argument. Any non-zero result from RunProgram counts as a failed move.
bool MovePath(const char *from, const char *to) {
  if (RunProgram({kMv, from, to}) == 0)
    return true;
  UPDATE_LOG("failed to move %s to %s", from, to);
  return false;
}

// With "-rf", a folder is removed with everything under it, and rm exits 0 when the path is
// already gone. A rerun of a routine therefore does not fail on an old path it removed before.
bool RemovePath(const char *path) {
  if (RunProgram({kRm, "-rf", path}) == 0)
    return true;
  UPDATE_LOG("failed to remove %s", path);
  return false;
}

// The first line of /etc/hostname when it is a host name: a name that an
// earlier run already moved there.
bool HostnameAlreadyMoved() {
  std::string text;
  if (!korr::services::ReadWholeFile(kHostnameFile, &text))
    return false;
  // With no newline, find returns npos and substr takes the whole text, so a file without a
  // trailing newline is still checked.
  return korr::updater::IsHostName(text.substr(0, text.find('\n')));
}

// The interface's gateway-database section: "dns" when a name server is
// known, "gateway" when the gateway lies in the interface's subnet.
bool FillGatewaySection(const std::string &ifname, const char *dns, const char *gateway,
                        KLIBSZHASH **hash) {
  // An empty string means no name server is known. The gateway step below still runs.
  if (*dns != '\0') {
    syslog(LOG_ERR, "%s:%d [%s] update dns to gateway database", KLIBC_SOURCE_FILE, __LINE__,
           ifname.c_str());
    if (KLIBCSzHashSetValue(hash, "dns", dns) < 0)
      return false;
  }
  // With no gateway, a section holding only "dns" (or nothing) is returned as a success.
  if (*gateway == '\0')
    return true;
  const std::string ifcfg = std::string(kNetworkScripts) + "/ifcfg-" + ifname;
  char mask[32] = {};
  char address[32] = {};
  if (KLIBCFileGetKeyValue(ifcfg.c_str(), "NETMASK", mask, sizeof(mask), 0) <= 0 ||
      KLIBCFileGetKeyValue(ifcfg.c_str(), "IPADDR", address, sizeof(address), 0) <= 0 ||
      KORRNetIsSameSubnet(gateway, address, mask) != 1)
    return true;
  syslog(LOG_ERR, "%s:%d [%s] update gateway to gateway database", KLIBC_SOURCE_FILE, __LINE__,
         ifname.c_str());
  return KLIBCSzHashSetValue(hash, "gateway", gateway) >= 0;
}

// Adds the section, or replaces the content of the one already there.
bool StoreGatewaySection(const std::string &ifname, KLIBSZHASH *hash) {
  // A failure here is only logged. The add below then fails, and that failure is what gets
  // reported.
  if (!korr::updater::MakeFolders(kGatewayFolder))
    UPDATE_LOG("Failed to create [%s]", kGatewayFolder);
  constexpr char kFormat[] = "\t%s=%s\n";
  int added = KLIBCFileAddSection(kGatewayDatabase, ifname.c_str(), hash, kFormat);
  // When the add returns 0, the same hash goes to KLIBCFileSetSection. Only a positive result from
  // whichever call ran counts as stored.
  if (added == 0)
    added = KLIBCFileSetSection(kGatewayDatabase, ifname.c_str(), nullptr, hash, kFormat);
  if (added > 0)
    return true;
  UPDATE_LOG("failed to update [%s] in %s" UPDATE_ERR_SUFFIX, ifname.c_str(), kGatewayDatabase,
             UPDATE_ERR_ARGS);
  return false;
}

}  // namespace

int UpdateHostnameConf(void) {
  // Zero-filled, so the value read is always terminated within the 128 bytes.
  char name[128] = {};
  if (KLIBCFileGetKeyValue(kNetworkFile, "HOSTNAME", name, sizeof(name), 0) <= 0) {
    // A second run finds the key gone and the name in place: nothing to do.
    if (HostnameAlreadyMoved())
      return 0;
    UPDATE_LOG("failed to get HOSTNAME from %s" UPDATE_ERR_SUFFIX, kNetworkFile, UPDATE_ERR_ARGS);
    return -1;
  }
  // The name is checked before it reaches /etc/hostname or the argument vector of /bin/hostname.
  if (!korr::updater::IsHostName(name)) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    UPDATE_LOG("failed to get HOSTNAME from %s" UPDATE_ERR_SUFFIX, kNetworkFile, UPDATE_ERR_ARGS);
    return -1;
  }
  // The file is written before the key is removed. A run that fails at the removal finds the key
  // again next time and writes the same name. A run that got past the removal is caught by
  // HostnameAlreadyMoved.
  if (!korr::updater::WriteWholeFile(kHostnameFile, std::string(name) + "\n", 0644)) {
    UPDATE_LOG("failed to write /etc/hostname [%m]");
    return -1;
  }
  if (KLIBCFileRemoveKey(kNetworkFile, "HOSTNAME") < 0) {
    UPDATE_LOG("KLIBCFileRemoveKey failed" UPDATE_ERR_SUFFIX, UPDATE_ERR_ARGS);
    return -1;
  }
  if (RunProgram({kHostnameProgram, name}) != 0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    UPDATE_LOG("failed to exec /bin/hostname %s" UPDATE_ERR_SUFFIX, name, UPDATE_ERR_ARGS);
    return -1;
  }
  // syslog-ng is reloaded only when both programs can be executed. Its result does not affect the
  // routine's result.
  if (access(kInitctl, X_OK) == 0 && access(kSyslogNg, X_OK) == 0)
    RunProgram({kInitctl, "reload", "syslog-ng"});
  return 0;
}

int UpdateIpsecPaths(void) {
  bool ok = true;
  constexpr char kNewProgram[] = "/usr/sbin/ipsec";
  constexpr char kOldProgram[] = "/usr/local/sbin/ipsec";
  if (IsRegularFile(kNewProgram)) {
    // The call comes before "&& ok", so it still runs after an earlier step has failed.
    ok = RemovePath(kOldProgram) && ok;
  } else if (IsRegularFile(kOldProgram)) {
    ok = MovePath(kOldProgram, kNewProgram) && ok;
  }
  constexpr char kIpsecFolder[] = "/usr/korr/ipsec";
  // The lib and libexec moves below need this parent folder, so failing to create it stops the
  // routine.
  if (!MakeFolder(kIpsecFolder))
    return -1;
  // Each pair: the new folder, the old one.
  constexpr const char *kFolders[][2] = {
      {"/usr/korr/ipsec/lib", "/usr/local/lib/ipsec"},
      {"/usr/korr/ipsec/libexec", "/usr/local/libexec/ipsec"},
  };
  // On a rerun, the new folders already exist, so the only work left is removing any old folder
  // still present.
  for (const auto &folder : kFolders) {
    if (IsDirectory(folder[0])) {
      ok = RemovePath(folder[1]) && ok;
    } else if (IsDirectory(folder[1])) {
      ok = MovePath(folder[1], folder[0]) && ok;
    }
  }
  return ok ? 0 : -1;
}

int UpdateIptablesScript(void) {
  constexpr char kOldServices[] = "\t\tservices=\"$NAT $NATTEST $FW $PORTFW\"";
  constexpr char kNewServices[] = "\t\tservices=\"$NAT $NATTEST $FW $PORTFW $DOS\"";
  constexpr char kPortfw[] = "PORTFW=\"portfw\"";
  constexpr char kDos[] = "DOS=\"fw_dos\"";
  if (KLIBCFileReplaceLine(kIptablesScript, kOldServices, kNewServices, 1) < 0) {
    UPDATE_LOG("failed to replace S01iptables.sh" UPDATE_ERR_SUFFIX, UPDATE_ERR_ARGS);
    return -1;
  }
  // The service variable is added once: a second run finds it defined.
  int defined = KLIBCFileReplaceLine(kIptablesScript, kDos, nullptr, 0);
  if (defined == 0) {
    const std::string both = std::string(kPortfw) + "\n" + kDos;
    defined = KLIBCFileReplaceLine(kIptablesScript, kPortfw, both.c_str(), 1);
  }
  if (defined < 0) {
    UPDATE_LOG("failed to replace S01iptables.sh" UPDATE_ERR_SUFFIX, UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

int UpdateRelaydConf(void) {
  // Both destinations lie inside this folder, so it must exist before any move.
  if (!MakeFolder(kRelaydFolder))
    return -1;
  // Each pair: the old place, the new one.
  constexpr const char *kFiles[][2] = {
      {"/usr/korr/etc/korrrelayd.conf", "/usr/korr/etc/korrrelayd/korrrelayd.conf"},
      {"/usr/korr/etc/korrrelayd.conf.bad", "/usr/korr/etc/korrrelayd/korrrelayd.conf.bad"},
  };
  bool ok = true;
  for (const auto &file : kFiles) {
    // The file moves only when the new place is empty and the old file exists. A failed move skips
    // the removal below, which keeps the old copy.
    if (!IsRegularFile(file[1]) && IsRegularFile(file[0]) && !MovePath(file[0], file[1])) {
      ok = false;
      continue;
    }
    // After a successful move, the old path is gone and nothing is removed. When both files
    // existed beforehand, the new one is kept and the old one is removed.
    if (IsRegularFile(file[1]) && !korr::updater::IsMissing(file[0]))
      ok = RemovePath(file[0]) && ok;
  }
  return ok ? 0 : -1;
}

int UpdateGatewayDatabase(void) {
  char gateway[32] = {};
  char dns[32] = {};
  // Sixteen bytes fit an IPv6 address, so ParseAddress can hold either family.
  unsigned char bytes[16];
  // The gateway is kept only when it parses as IPv4. Anything else counts as no gateway.
  if (KLIBCFileGetKeyValue(kNetworkFile, "GATEWAY", gateway, sizeof(gateway), 0) <= 0 ||
      korr::services::ParseAddress(gateway, bytes) != AF_INET)
    gateway[0] = '\0';
  // The name server is kept when ParseAddress returns any non-zero family.
  if (KORRNetDNSGet(dns, sizeof(dns)) < 0 || korr::services::ParseAddress(dns, bytes) == 0)
    dns[0] = '\0';
  // When neither value is known there is nothing to store, and the routine succeeds.
  if (gateway[0] == '\0' && dns[0] == '\0')
    return 0;
  if (!IsDirectory(kNetworkScripts)) {
    UPDATE_LOG("failed to open /etc/sysconfig/network-scripts");
    return -1;
  }
  bool ok = true;
  for (const std::string &entry : korr::io::SortedEntries(kNetworkScripts, "ifcfg-")) {
    std::string_view name(entry);
    if (!name.starts_with("ifcfg-eth") && !name.starts_with("ifcfg-bond") &&
        !name.starts_with("ifcfg-wlan"))
      continue;
    // Dropping the six characters of "ifcfg-" turns "ifcfg-bond0" into "bond0".
    const std::string ifname(name.substr(6));
    // Only interfaces with a static address get a section.
    if (KORRNetIfIsStaticIP(ifname.c_str()) != 1)
      continue;
    HashPtr hash(KLIBCSzHashAlloc(1024));
    // A failed allocation skips this interface but leaves ok unchanged.
    if (!hash) {
      UPDATE_LOG("Out of memory");
      continue;
    }
    // The setter takes the hash's address and may leave a different pointer there. The pointer is
    // taken out of HashPtr for the call and adopted again afterwards, so the result is freed
    // exactly once.
    KLIBSZHASH *pairs = hash.release();
    bool filled = FillGatewaySection(ifname, dns, gateway, &pairs);
    hash.reset(pairs);
    if (!filled) {
      UPDATE_LOG("Out of memory");
      ok = false;
      continue;
    }
    // An empty hash, for example no name server and a gateway outside the subnet, writes no
    // section.
    if (KLIBCSzHashPairNum(hash.get()) > 0 && !StoreGatewaySection(ifname, hash.get()))
      ok = false;
  }
  return ok ? 0 : -1;
}

int UpdatePfConf(void) {
  // Without both files there is nothing to carry over, and the routine succeeds.
  if (!IsRegularFile(kRouterConf) || !IsRegularFile(kRouterSupport))
    return 0;
  char upnp[256] = {};
  char natpmp[256] = {};
  // When router.conf already has either flag, the support file is stale. It is deleted, and the
  // routine succeeds even if the delete fails.
  if (KLIBCFileGetKeyValue(kRouterConf, "support_router_upnp", upnp, sizeof(upnp), 0) > 0 ||
      KLIBCFileGetKeyValue(kRouterConf, "support_router_natpmp", natpmp, sizeof(natpmp), 0) > 0) {
    if (KLIBCSysUnlink(kRouterSupport) != 0) {
      KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
      UPDATE_LOG("failed to unlink (%s)" UPDATE_ERR_SUFFIX, kRouterSupport, UPDATE_ERR_ARGS);
    }
    return 0;
  }
  // Both flags must be present in the support file. If either is missing, the routine logs it and
  // succeeds without changing anything.
  if (KLIBCFileGetKeyValue(kRouterSupport, "support_router_upnp", upnp, sizeof(upnp), 0) <= 0 ||
      KLIBCFileGetKeyValue(kRouterSupport, "support_router_natpmp", natpmp, sizeof(natpmp), 0) <=
          0) {
    UPDATE_LOG("can't UpdatePfConf() due to there is no data in %s", kRouterSupport);
    return 0;
  }
  const char *const flags[][2] = {{"support_router_upnp", upnp}, {"support_router_natpmp", natpmp}};
  for (const auto &flag : flags) {
    if (KLIBCFileSetKeyValue(kRouterConf, flag[0], flag[1], "%s=\"%s\"\n") < 0) {
      UPDATE_LOG("Failed to update \"%s\" in /etc/portforward/router.conf." UPDATE_ERR_SUFFIX,
                 flag[0], UPDATE_ERR_ARGS);
      // Returning before the unlink keeps the support file, so a later run can copy the flags
      // again.
      return -1;
    }
  }
  if (KLIBCSysUnlink(kRouterSupport) != 0) {
    KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
    UPDATE_LOG("failed to rm (%s)" UPDATE_ERR_SUFFIX, kRouterSupport, UPDATE_ERR_ARGS);
  }
  return 0;
}

// On a model without PCI Wi-Fi, removes the interface, bridge, DHCP service
// and access-point files that PCI Wi-Fi left; every result is ignored.
extern "C" int MigrateCheckPciWifi(void) {
  // Models with PCI Wi-Fi keep all of these files.
  if (KLIBCFileCheckKeyValue("/etc.defaults/korrinfo.conf", "support_pci_wifi", "yes", 0) == 1)
    return 0;
  for (const char *name : {"wlan0", "lbr0", "br0"})
    KLIBCSysUnlink(korr::services::IfcfgPath(name).c_str());
  // eth0's BRIDGE key would name one of the bridges whose files are removed above.
  KLIBCFileRemoveKey(korr::services::IfcfgPath("eth0").c_str(), "BRIDGE");
  for (const char *path : {"/usr/korr/etc/pci-wireless.info", "/etc/dhcpd/dhcpd-lbr0-lbr0.info",
                           "/etc/dhcpd/dhcpd-lbr0-lbr0.conf", "/etc/hostapd/hostapd-wlan0.info",
                           "/etc/hostapd/hostapd-wlan0.conf"})
    KLIBCSysUnlink(path);
  return 0;
}
