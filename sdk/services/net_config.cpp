// Writers of interface configuration: the bridge keys of an interface's
// settings file and the files of the DHCP service on one interface.
//
// Every file is rewritten by copy and rename. Names become path parts and
// are checked first; values that would start a new line are refused, and
// addresses are checked as IPv4 texts before anything is written.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/file_rewrite.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/network.h"
#include "korr/szhash.h"
#include "net_internal.h"

using korr::services::FieldText;
using korr::services::HoldsNewline;
using korr::services::IfcfgPath;
using korr::services::IsSafeIfName;

namespace {

using korr::services::HashPtr;

bool IsIPv4(const std::string &text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The setter takes the hash by address and may leave a different pointer in raw. Ownership is
// handed over and then taken back from whatever raw holds afterwards.
bool Set(HashPtr &hash, const char *key, const std::string &value) {
  KLIBSZHASH *raw = hash.release();
  int result = KLIBCSzHashSetValue(&raw, key, value.c_str());
  hash.reset(raw);
  return result >= 0;
}

// Keeps a copy of the settings file as "<file>.saved" (in process: the
// names never pass through a shell).
void SaveCopy(const std::string &path) {
  // stat follows links, and only a regular file is copied; a missing file leaves nothing saved. A
  // failed copy is only logged, and the caller goes on to write.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return;
  std::string saved = path + ".saved";
  std::string text;
  if (!korr::services::ReadWholeFile(path.c_str(), &text) ||
      !korr::services::ReplaceFile(saved.c_str(), text, status.st_mode & 07777))
    syslog(LOG_ERR, "%s:%d Failed to copy [%s] to [%s]", KLIBC_SOURCE_FILE, __LINE__, path.c_str(),
           saved.c_str());
}

// Collects keys to write and keys to remove in two hashes, then applies both in one
// KLIBCFileSetKeys call. No file is touched until every check below has passed.
int SetBridgeConfig(const KORR_NET_INFO *ip, const KORR_NET_BRIDGE_CONF *bridge) {
  const std::string name = FieldText(bridge->szIfName, sizeof(bridge->szIfName));
  const std::string partner = FieldText(bridge->szPartner, sizeof(bridge->szPartner));
  if (!IsSafeIfName(name)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  HashPtr values(KLIBCSzHashAlloc(512));
  HashPtr removals(KLIBCSzHashAlloc(512));
  if (!values || !removals) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  // DEVICE is written for every bridge type, even none.
  bool ok = Set(values, "DEVICE", name);
  // For example, KORR_NET_BRIDGE_MEMBER with partner "br0" writes BRIDGE=br0 and removes TYPE and
  // PRIMARY. A master writes TYPE=bridge and PRIMARY=<partner> and removes BRIDGE.
  switch (bridge->type) {
    case KORR_NET_BRIDGE_NONE:
      ok = ok && Set(removals, "TYPE", "") && Set(removals, "PRIMARY", "") &&
           Set(removals, "BRIDGE", "");
      break;
    case KORR_NET_BRIDGE_MASTER:
    case KORR_NET_BRIDGE_LOCAL_LAN:
      ok = ok && Set(values, "TYPE", "bridge") && Set(values, "PRIMARY", partner) &&
           Set(removals, "BRIDGE", "");
      break;
    case KORR_NET_BRIDGE_MEMBER:
      ok = ok && Set(values, "BRIDGE", partner) && Set(removals, "TYPE", "") &&
           Set(removals, "PRIMARY", "");
      break;
    default:
      syslog(LOG_ERR, "%s:%d Failed to set bridge config with wrong type.", KLIBC_SOURCE_FILE,
             __LINE__);
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
  }
  // The partner ends up in the file only for the types that keep it, so only those check it.
  // KORR_NET_BRIDGE_NONE ignores the partner text.
  if (bridge->type != KORR_NET_BRIDGE_NONE && !IsSafeIfName(partner)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (bridge->type == KORR_NET_BRIDGE_LOCAL_LAN)
    ok = ok && Set(values, "LOCAL_LAN", "yes");
  else
    ok = ok && Set(removals, "LOCAL_LAN", "");
  // A null ip leaves ONBOOT and the address keys in the file unchanged.
  if (ip != nullptr) {
    ok = ok && Set(values, "ONBOOT", ip->up != 0 ? "yes" : "no");
    // Only ipMode 1 is static. Any other value writes BOOTPROTO=dhcp and removes IPADDR and
    // NETMASK.
    if (ip->ipMode == 1) {
      const std::string address = FieldText(ip->szIP, sizeof(ip->szIP));
      const std::string mask = FieldText(ip->szNetmask, 20);
      if (!IsIPv4(address) || !IsIPv4(mask)) {
        KLIBC_ERR(KLIBC_ERR_BAD_IPV4);
        return -1;
      }
      ok = ok && Set(values, "IPADDR", address) && Set(values, "NETMASK", mask) &&
           Set(values, "BOOTPROTO", "static");
    } else {
      ok = ok && Set(values, "BOOTPROTO", "dhcp") && Set(removals, "IPADDR", "") &&
           Set(removals, "NETMASK", "");
    }
  }
  // ok turns false only when a Set call fails, which is reported as out of memory.
  if (!ok) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  const std::string path = IfcfgPath(name);
  SaveCopy(path);
  return KLIBCFileSetKeys(path.c_str(), values.get(), removals.get(), "%s=%s\n") < 0 ? -1 : 0;
}

// The DHCP service's texts that can be written: name parts safe, no value
// starting a new line, addresses that read as IPv4 (the second DNS server
// may be empty).
bool DhcpConfUsable(const KORR_DHCP_SERVER_CONF &conf) {
  // The tag becomes part of the file name, so slash, "." and ".." are refused as well as line
  // breaks. The domain is only checked for line breaks.
  const std::string tag = FieldText(conf.szTag, sizeof(conf.szTag));
  if (!IsSafeIfName(FieldText(conf.szIfName, sizeof(conf.szIfName))) || tag.empty() || tag == "." ||
      tag == ".." || tag.find('/') != std::string::npos || HoldsNewline(tag) ||
      HoldsNewline(FieldText(conf.szDomain, sizeof(conf.szDomain))))
    return false;
  for (const char *field :
       {conf.szRangeStart, conf.szRangeEnd, conf.szNetmask, conf.szRouter, conf.szDNS1}) {
    if (!IsIPv4(FieldText(field, 20)))
      return false;
  }
  const std::string dns2 = FieldText(conf.szDNS2, sizeof(conf.szDNS2));
  // The second DNS server is optional; when present, it must read as IPv4.
  return dns2.empty() || IsIPv4(dns2);
}

// Measures the output first, then prints into a string of exactly that length. The size+1 room
// lets snprintf put its NUL on the string's own terminator. For example, "enable=yes\n" measures
// 11.
std::string Format(const char *format, auto... args) {
  int size = std::snprintf(nullptr, 0, format, args...);
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

// Returns 1 on success and 0 on failure. Checking the fields comes first, so a refused config
// writes no file.
int SetDhcpServerFiles(const KORR_DHCP_SERVER_CONF &conf, int enable) {
  if (!DhcpConfUsable(conf)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  const std::string ifname = FieldText(conf.szIfName, sizeof(conf.szIfName));
  const std::string tag = FieldText(conf.szTag, sizeof(conf.szTag));
  const std::string domain = FieldText(conf.szDomain, sizeof(conf.szDomain));
  const std::string dns1 = FieldText(conf.szDNS1, sizeof(conf.szDNS1));
  const std::string dns2 = FieldText(conf.szDNS2, sizeof(conf.szDNS2));

  // A failed mkdir is only logged; the ReplaceFile calls below then fail and return 0.
  if (mkdir("/etc/dhcpd", 0755) != 0 && errno != EEXIST)
    syslog(LOG_ERR, "%s:%d Failed to mkdir [%s]", KLIBC_SOURCE_FILE, __LINE__, "/etc/dhcpd");

  // For ifname "eth1" and tag "lan", this gives "/etc/dhcpd/dhcpd-eth1-lan", followed by ".info"
  // or ".conf".
  const std::string base = Format("%s-%s-%s", "/etc/dhcpd/dhcpd", ifname.c_str(), tag.c_str());
  const std::string info_path = base + ".info";
  // The info file is written in both cases. Disabling stops after it and leaves any ".conf" as it
  // was.
  const std::string info = Format("%s=\"%s\"\n", "enable", enable ? "yes" : "no");
  if (!korr::services::ReplaceFile(info_path.c_str(), info, 0644)) {
    syslog(LOG_ERR, "%s:%d Failed to open file [%s].", KLIBC_SOURCE_FILE, __LINE__,
           info_path.c_str());
    return 0;
  }
  if (!enable)
    return 1;

  std::string text = Format("%s=%s\n", "interface", ifname.c_str());
  text += Format("dhcp-range=set:%s,%s,%s,%s,%d\n", tag.c_str(),
                 FieldText(conf.szRangeStart, 20).c_str(), FieldText(conf.szRangeEnd, 20).c_str(),
                 FieldText(conf.szNetmask, 20).c_str(), conf.leaseTime);
  text += Format("dhcp-option=tag:%s,%s,%s\n", tag.c_str(), "option:router",
                 FieldText(conf.szRouter, 20).c_str());
  if (!domain.empty())
    text +=
        Format("dhcp-option=tag:%s,%s,%s\n", tag.c_str(), "option:domain-search", domain.c_str());
  // With no second server, a single dns-server option is written; otherwise both addresses share
  // one option line.
  if (dns2.empty())
    text += Format("dhcp-option=tag:%s,%s,%s\n", tag.c_str(), "option:dns-server", dns1.c_str());
  else
    text += Format("dhcp-option=tag:%s,%s,%s,%s\n", tag.c_str(), "option:dns-server", dns1.c_str(),
                   dns2.c_str());
  const std::string conf_path = base + ".conf";
  if (!korr::services::ReplaceFile(conf_path.c_str(), text, 0644)) {
    syslog(LOG_ERR, "%s:%d Failed to open file [%s].", KLIBC_SOURCE_FILE, __LINE__,
           conf_path.c_str());
    syslog(LOG_ERR, "%s:%d Failed to set config file of dhcp server [%s].", KLIBC_SOURCE_FILE,
           __LINE__, conf_path.c_str());
    return 0;
  }
  return 1;
}

}  // namespace

// Returns 0 on success and -1 on failure. A null bridge is refused before any work.
extern "C" int KORRNetSetBridgeConfig(const KORR_NET_INFO *pIP,
                                      const KORR_NET_BRIDGE_CONF *pBridge) {
  if (pBridge == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] { return SetBridgeConfig(pIP, pBridge); });
}

// Unlike the bridge setter, this returns 1 on success and 0 on failure.
extern "C" int KORRNetSetDhcpServerConfigFiles(const KORR_DHCP_SERVER_CONF *pConf, int enable) {
  if (pConf == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  return korr::core::Guarded(0, [&] { return SetDhcpServerFiles(*pConf, enable); });
}
