// Interface listing, one interface's state and settings, the DHCP and
// static tests, the configured address, counters, ports and the host name,
// over real veth pairs and bridges of the sandbox's network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/network.h"
#include "korr/testing/sandbox.h"
#include "net_fixture.h"

namespace {

using korr::services::testing::NetTest;
using korr::testing::HoldingProcess;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

const std::string kIfcfgPrefix = "/etc/sysconfig/network-scripts/ifcfg-";

// Returns the names KLIBNetGetInterfaceInfo lists for a type, sorted so comparisons do not depend
// on the listing order, with room for 32 records. A negative count fails the expectation and
// yields an empty list.
std::vector<std::string> Listed(int type) {
  KLIB_NET_INTERFACE interfaces[32];
  int count = KLIBNetGetInterfaceInfo(interfaces, 32, type);
  EXPECT_GE(count, 0) << "type " << type;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i)
    names.emplace_back(interfaces[i].szIfName);
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::vector<std::string>;

// The veth peer is named "eth0.10" only so DeclareVlan can mark it as a VLAN of eth0; no real VLAN
// device is made. KLIB_NET_TYPE_NO_SLAVE lists the VLAN in place of its parent, and
// KLIB_NET_TYPE_NO_MASTER lists the parent and leaves out the VLAN.
TEST_F(NetTest, VlanParentIsReplacedByItsVlanForTypeTwoAndVlanLeftOutForTypeOne) {
  AddVeth("eth0", "eth0.10");
  DeclareVlan("eth0.10", "eth0");
  EXPECT_EQ(Listed(KLIB_NET_TYPE_NO_SLAVE), (Names{"eth0.10"}));
  EXPECT_EQ(Listed(KLIB_NET_TYPE_NO_MASTER), (Names{"eth0"}));
  // Without the VLAN module nobody is a VLAN.
  korr::testing::RemoveTree("/sys/module/8021q");
  // With /sys/module/8021q gone, the VLAN state file is ignored, so both ends list as plain
  // interfaces.
  EXPECT_EQ(Listed(KLIB_NET_TYPE_NO_SLAVE), (Names{"eth0", "eth0.10"}));
}

// Only br0 and eth0 survive every listing here, so each listing counts two, and the raw call puts
// br0 first.
TEST_F(NetTest, ListingSkipsDownLoopbackBridgePortsAndGuestInterfaces) {
  AddVeth("eth0", "eth1");
  AddVeth("lan1", "gwlan0");
  AddBridge("br0");
  Enslave("lan1", "br0");
  Ip("link set eth1 down");
  // eth1 down, lan1 a bridge port, gwlan0 a guest interface, lo loopback.
  EXPECT_EQ(Listed(KLIB_NET_TYPE_NO_SLAVE), (Names{"br0", "eth0"}));
  EXPECT_EQ(Listed(KLIB_NET_TYPE_LOOPBACK_OK), (Names{"br0", "eth0"}));
  // The high-availability bits only disappear from the type.
  EXPECT_EQ(Listed(KLIB_NET_TYPE_NO_SLAVE | KLIB_NET_TYPE_HA_SKIP_HB | KLIB_NET_TYPE_HA_CLUSTER),
            (Names{"br0", "eth0"}));
  // max bounds the list; a NULL array only counts.
  KLIB_NET_INTERFACE one[1];
  // With max 1, one record is written and the count is 1, not the 2 available.
  EXPECT_EQ(KLIBNetGetInterfaceInfo(one, 1, KLIB_NET_TYPE_NO_SLAVE), 1);
  EXPECT_STREQ(one[0].szIfName, "br0");
  // A NULL array returns the full count, 2, even though max allows 32.
  EXPECT_EQ(KLIBNetGetInterfaceInfo(nullptr, 32, KLIB_NET_TYPE_NO_SLAVE), 2);
  // Each refused type must both return -1 and leave KLIBC_ERR_BAD_PARAMETERS as the last error.
  for (int refused : {0, 16, 0x14}) {
    EXPECT_EQ(KLIBNetGetInterfaceInfo(nullptr, 32, refused), -1) << refused;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  }
  // A negative max is refused even with a valid type, 2, and a NULL array.
  EXPECT_EQ(KLIBNetGetInterfaceInfo(nullptr, -1, 2), -1);
}

// The address and MAC are set on the live link, and the same address goes into the ifcfg file. The
// record, which comes from the kernel, and the info, which comes from the settings, can then both
// be checked against one value.
TEST_F(NetTest, RecordCarriesAddressMaskMacFlagsAndStatus) {
  AddVeth("eth0", "peer0");
  Ip("addr add 10.1.2.3/24 dev eth0");
  Ip("link set eth0 address 02:11:22:33:44:55");
  KLIB_NET_INTERFACE record;
  KORR_NET_INFO info;
  WriteFile(kIfcfgPrefix + "eth0",
            "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=10.1.2.3\nNETMASK=255.255.255.0\n");
  // Return 1 means the interface is up, with both the kernel record and the settings info filled.
  ASSERT_EQ(KORRNetGetIfInfo("eth0", &record, &info), 1);
  EXPECT_STREQ(record.szIP, "10.1.2.3");
  EXPECT_STREQ(record.szNetmask, "255.255.255.0");
  const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(std::memcmp(record.mac, mac, 6), 0);
  EXPECT_NE(record.flags & IFF_UP, 0);
  // AddVeth already waited for IFF_RUNNING on both ends, so this status does not race the kernel.
  EXPECT_EQ(record.status, KLIB_NET_STATUS_RUNNING);
  EXPECT_EQ(info.up, 1);
  // ipMode 1 follows from BOOTPROTO=static; the DHCP test shows 0 for dhcp.
  EXPECT_EQ(info.ipMode, 1);
  EXPECT_STREQ(info.szIP, "10.1.2.3");
  EXPECT_EQ(std::memcmp(info.mac, mac, 6), 0);

  // Down: 0, and no settings are read.
  Ip("link set eth0 down");
  std::memset(&info, 0, sizeof(info));
  EXPECT_EQ(KORRNetGetIfInfo("eth0", nullptr, &info), 0);
  EXPECT_EQ(info.up, 0);
  EXPECT_STREQ(info.szIP, "");

  // An unknown name fails with KLIBC_ERR_INTERFACE_QUERY, a different code from the malformed
  // names below.
  EXPECT_EQ(KORRNetGetIfInfo("nosuch0", nullptr, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_INTERFACE_QUERY);
  // "a-name-of-16char" has 16 characters, which leaves no room for a terminator in a 16-byte
  // interface name. Each of these names fails with KLIBC_ERR_BAD_PARAMETERS, not with the query
  // error.
  for (const char *bad : {"a-name-of-16char", "../eth0", "", "e th0"}) {
    EXPECT_EQ(KORRNetGetIfInfo(bad, nullptr, nullptr), -1) << bad;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  }
}

// With BOOTPROTO=static, an IPADDR alone is not enough; the read fails until NETMASK is present
// too.
TEST_F(NetTest, StaticSettingsNeedBothAddressAndMask) {
  WriteFile(kIfcfgPrefix + "eth0", "BOOTPROTO=static\nIPADDR=10.1.2.3\n");
  KORR_NET_INFO info{};
  EXPECT_EQ(KORRNetGetIfIPConfig("eth0", &info), -1);
  WriteFile(kIfcfgPrefix + "eth0", "BOOTPROTO=static\nIPADDR=10.1.2.3\nNETMASK=255.0.0.0\n");
  EXPECT_EQ(KORRNetGetIfIPConfig("eth0", &info), 0);
  EXPECT_EQ(info.ipMode, 1);
  EXPECT_STREQ(info.szNetmask, "255.0.0.0");
}

// Seeding szIP with "stale" shows that the lease values overwrite the field.
TEST_F(NetTest, DhcpResultsAreReadAndAMissingOneGivesEmptyFieldsAfterTheWaits) {
  WriteFile(kIfcfgPrefix + "eth0", "BOOTPROTO=dhcp\n");
  WriteFile("/etc/dhcpc/dhcpcd-eth0.info", "IPADDR=192.168.5.7\nNETMASK=255.255.255.0\n");
  KORR_NET_INFO info{};
  std::strcpy(info.szIP, "stale");
  ASSERT_EQ(KORRNetGetIfIPConfig("eth0", &info), 0);
  EXPECT_EQ(info.ipMode, 0);
  EXPECT_STREQ(info.szIP, "192.168.5.7");

  // With the lease file gone, the call still returns 0 but empties szIP and szNetmask, and only
  // after waiting.
  unlink("/etc/dhcpc/dhcpcd-eth0.info");
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(KORRNetGetIfIPConfig("eth0", &info), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(info.ipMode, 0);
  EXPECT_STREQ(info.szIP, "");
  EXPECT_STREQ(info.szNetmask, "");
  // Three one-second looks, at the tests' time scale of 1/100.
  EXPECT_GE(waited, std::chrono::milliseconds(30));
}

// A child process holds the host lock exclusively, so each reader below that needs the lock fails
// instead of waiting.
TEST_F(NetTest, SettingsReadersFailWhileTheNetworkLockIsHeldExclusive) {
  WriteFile(kIfcfgPrefix + "eth0", "BOOTPROTO=static\nIPADDR=10.1.2.3\nNETMASK=255.0.0.0\n");
  HoldingProcess holder(
      [] { return KLIBCFileLock(KLIBC_LOCK_HOST | KLIBC_LOCK_EXCLUSIVE, 0) == 0; });
  ASSERT_TRUE(holder.holding());
  KORR_NET_INFO info{};
  EXPECT_EQ(KORRNetGetIfIPConfig("eth0", &info), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
  char host[64];
  // The host name reader also needs this lock, so it returns -1.
  EXPECT_EQ(KORRLnxGetHostname(host), -1);
  // KORRNetIfIsStaticIP reports 0 rather than -1 when it cannot read, the same answer it gives for
  // a DHCP interface.
  EXPECT_EQ(KORRNetIfIsStaticIP("eth0"), 0);
}

// The quoted "static" of eth1 counts as static, so quotes around the value are accepted.
TEST_F(NetTest, BootProtocolTests) {
  SyslogListener syslog;
  WriteFile(kIfcfgPrefix + "eth0", "DEVICE=eth0\nBOOTPROTO=dhcp\n");
  WriteFile(kIfcfgPrefix + "eth1", "DEVICE=eth1\nBOOTPROTO=\"static\"\n");
  EXPECT_EQ(BlKORRLnxIsDHCP("eth0"), 1);
  EXPECT_EQ(KORRNetIfIsStaticIP("eth0"), 0);
  EXPECT_EQ(BlKORRLnxIsDHCP("eth1"), 0);
  EXPECT_EQ(KORRNetIfIsStaticIP("eth1"), 1);

  // An existing file without the key gets "static"; a missing file is not
  // created, and a name that is no path part reaches no file.
  WriteFile(kIfcfgPrefix + "eth2", "DEVICE=eth2\n");
  EXPECT_EQ(BlKORRLnxIsDHCP("eth2"), 0);
  EXPECT_EQ(ReadFile(kIfcfgPrefix + "eth2"), "DEVICE=eth2\nBOOTPROTO=static\n");
  // By this point a message naming BlKORRLnxIsDHCP has reached syslog.
  EXPECT_TRUE(syslog.Contains("BlKORRLnxIsDHCP"));
  EXPECT_EQ(BlKORRLnxIsDHCP("eth3"), 0);
  EXPECT_FALSE(PathExists(kIfcfgPrefix + "eth3"));
  // A name with slashes creates no file outside the settings directory and still answers 0.
  EXPECT_EQ(BlKORRLnxIsDHCP("../../x"), 0);
  EXPECT_FALSE(PathExists("/etc/sysconfig/x"));
  EXPECT_EQ(KORRNetIfIsStaticIP("eth3"), 0);
}

// eth0 gets its address from its ifcfg file and eth1 from its lease file, which covers both ways
// an address is found.
TEST_F(NetTest, ConfiguredAddressAndCardLookup) {
  AddVeth("eth0", "eth1");
  WriteFile(kIfcfgPrefix + "eth0", "BOOTPROTO=static\nIPADDR=10.1.2.3\nNETMASK=255.255.255.0\n");
  WriteFile(kIfcfgPrefix + "eth1", "BOOTPROTO=dhcp\n");
  WriteFile("/etc/dhcpc/dhcpcd-eth1.info", "IPADDR=192.168.9.9\nNETMASK=255.255.0.0\n");
  char ip[20];
  // The 20-byte buffer fits the longest dotted IPv4 address, 15 characters, plus its terminator.
  EXPECT_EQ(KORRILnxGetIP("eth0", ip, sizeof(ip)), 1);
  EXPECT_STREQ(ip, "10.1.2.3");
  EXPECT_EQ(KORRILnxGetIP("eth1", ip, sizeof(ip)), 1);
  EXPECT_STREQ(ip, "192.168.9.9");
  // lo has no settings file here, so the call gives 0 and an empty string rather than an error.
  EXPECT_EQ(KORRILnxGetIP("lo", ip, sizeof(ip)), 0);
  EXPECT_STREQ(ip, "");
  EXPECT_EQ(KORRNetIsDevTypeMatch("eth0", KLIB_NET_TYPE_NO_SLAVE), 1);
  EXPECT_EQ(KORRNetIsDevTypeMatch("lo", KLIB_NET_TYPE_NO_SLAVE), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_DEVICE_TYPE);

  KORR_NET_INFO info{};
  // Given an address, the lookup finds eth1 through its lease file and fills mode, mask and the up
  // flag.
  ASSERT_EQ(KORRNetGetCard1(0, "192.168.9.9", &info), 1);
  EXPECT_STREQ(info.szIfName, "eth1");
  EXPECT_EQ(info.ipMode, 0);
  EXPECT_STREQ(info.szNetmask, "255.255.0.0");
  EXPECT_EQ(info.up, 1);
  // With no address, 0 selects eth0, 2 finds nothing, and 32 is refused outright.
  ASSERT_EQ(KORRNetGetCard1(0, nullptr, &info), 1);
  EXPECT_STREQ(info.szIfName, "eth0");
  EXPECT_STREQ(info.szIP, "10.1.2.3");
  EXPECT_EQ(KORRNetGetCard1(2, nullptr, &info), 0);
  EXPECT_EQ(KORRNetGetCard1(0, "10.9.9.9", &info), 0);
  EXPECT_EQ(KORRNetGetCard1(32, nullptr, &info), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  // No configured address.
  WriteFile(kIfcfgPrefix + "eth0", "BOOTPROTO=static\n");
  // A static file without IPADDR gives -1, unlike lo's 0 above.
  EXPECT_EQ(KORRILnxGetIP("eth0", ip, sizeof(ip)), -1);
}

// KORRNetStatInit(8) returns an array whose last slot, index 7, is already marked in use.
// KORRNetStatGetAll fills entries sorted by name and returns their count: the two veth ends and
// lo.
TEST_F(NetTest, CountersAreSortedByNameAndPortsInUseAreDistinct) {
  AddVeth("veth1", "aveth");
  KORR_NET_STAT *stats = KORRNetStatInit(8);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats[7].inUse, 1);
  int count = KORRNetStatGetAll(stats, 8);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(stats[0].szName, "aveth");
  EXPECT_STREQ(stats[1].szName, "lo");
  EXPECT_STREQ(stats[2].szName, "veth1");
  // With room for 1, only one entry is returned.
  EXPECT_EQ(KORRNetStatGetAll(stats, 1), 1);
  KORRNetStatFree(stats);

  // Two TCP sockets on one port (listening and connected), one UDP socket.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(40123);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  address.sin_port = htons(40124);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);

  int ports[8];
  int room = 8;
  // room goes in as capacity and comes back as the number found, so it is reset before each call.
  // The listening and connected TCP sockets share 40123, yet it is reported once.
  ASSERT_EQ(KORRNetGetPortUsedInRange(ports, &room, 40123, 40123, 1), 0);
  EXPECT_EQ(room, 1);
  EXPECT_EQ(ports[0], 40123);
  room = 8;
  // With the last argument 0, only the UDP port 40124 turns up in the range.
  ASSERT_EQ(KORRNetGetPortUsedInRange(ports, &room, 40000, 40200, 0), 0);
  ASSERT_EQ(room, 1);
  EXPECT_EQ(ports[0], 40124);
  // With room 0, nothing is stored, and the call still succeeds.
  room = 0;
  ASSERT_EQ(KORRNetGetPortUsedInRange(ports, &room, 1, 65535, 1), 0);
  EXPECT_EQ(room, 0);
  close(client);
  close(listener);
  close(udp);
}

// The name up to its first dot comes back with 1; a name that starts with a dot gives 0 and an
// empty string.
TEST_F(NetTest, HostNameIsCutAtItsFirstDot) {
  char host[64];
  ASSERT_EQ(sethostname("nas.example.com", 15), 0);
  EXPECT_EQ(KORRLnxGetHostname(host), 1);
  EXPECT_STREQ(host, "nas");
  ASSERT_EQ(sethostname(".hidden", 7), 0);
  EXPECT_EQ(KORRLnxGetHostname(host), 0);
  EXPECT_STREQ(host, "");
  // 64 characters leave no room for a terminator in the 64-byte buffer, so the call returns -1
  // with KLIBC_ERR_SYSCALL_FAILED.
  std::string longName(64, 'h');
  ASSERT_EQ(sethostname(longName.c_str(), longName.size()), 0);
  EXPECT_EQ(KORRLnxGetHostname(host), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SYSCALL_FAILED);
  EXPECT_EQ(KORRHAIsRunning(), 0);
}

}  // namespace
