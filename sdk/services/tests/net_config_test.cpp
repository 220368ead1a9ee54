// The bridge keys of an interface's settings file and the DHCP service's
// files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "korr/error.h"
#include "korr/network.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// A settings file's path is this prefix followed by the interface name.
const std::string kIfcfg = "/etc/sysconfig/network-scripts/ifcfg-";

class NetConfigTest : public korr::testing::SandboxTest {};

// Sorts the lines so a file can be compared whatever order its keys were written in.
std::vector<std::string> SortedLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Copies with strcpy into fixed-size name fields, so callers must pass names that fit.
KORR_NET_BRIDGE_CONF Bridge(int type, const char *name, const char *partner) {
  KORR_NET_BRIDGE_CONF conf{};
  conf.type = type;
  std::strcpy(conf.szIfName, name);
  std::strcpy(conf.szPartner, partner);
  return conf;
}

TEST_F(NetConfigTest, BridgeTypesSetAndRemoveTheirKeysAndKeepACopy) {
  const std::string before = "DEVICE=eth0\nTYPE=bridge\nPRIMARY=eth1\nLOCAL_LAN=yes\nMTU=1500\n";
  WriteFile(kIfcfg + "eth0", before);
  KORR_NET_BRIDGE_CONF member = Bridge(KORR_NET_BRIDGE_MEMBER, "eth0", "br0");
  // Making eth0 a member drops its TYPE, PRIMARY and LOCAL_LAN keys, adds BRIDGE with the partner,
  // keeps MTU, and saves the previous contents as eth0.saved.
  ASSERT_EQ(KORRNetSetBridgeConfig(nullptr, &member), 0);
  EXPECT_EQ(ReadFile(kIfcfg + "eth0"), "DEVICE=eth0\nMTU=1500\nBRIDGE=br0\n");
  EXPECT_EQ(ReadFile(kIfcfg + "eth0.saved"), before);

  KORR_NET_INFO ip{};
  ip.ipMode = 1;
  ip.up = 1;
  std::strcpy(ip.szIP, "192.168.1.5");
  std::strcpy(ip.szNetmask, "255.255.255.0");
  KORR_NET_BRIDGE_CONF lan = Bridge(KORR_NET_BRIDGE_LOCAL_LAN, "br0", "eth0");
  // A local-LAN bridge with a static address (ipMode 1, up 1) writes the bridge keys plus IPADDR,
  // NETMASK, BOOTPROTO=static and ONBOOT=yes. br0 had no file before, and no .saved copy is made.
  ASSERT_EQ(KORRNetSetBridgeConfig(&ip, &lan), 0);
  std::string written = ReadFile(kIfcfg + "br0");
  for (const char *line :
       {"DEVICE=br0\n", "TYPE=bridge\n", "PRIMARY=eth0\n", "LOCAL_LAN=yes\n", "ONBOOT=yes\n",
        "IPADDR=192.168.1.5\n", "NETMASK=255.255.255.0\n", "BOOTPROTO=static\n"})
    EXPECT_NE(written.find(line), std::string::npos) << line;
  EXPECT_FALSE(PathExists(kIfcfg + "br0.saved"));

  // Back to DHCP, a plain interface: the addresses and bridge keys go.
  ip.ipMode = 0;
  ip.up = 0;
  KORR_NET_BRIDGE_CONF plain = Bridge(KORR_NET_BRIDGE_NONE, "br0", "");
  // Type NONE with ipMode 0 and up 0 leaves exactly three keys: BOOTPROTO=dhcp, DEVICE and
  // ONBOOT=no.
  ASSERT_EQ(KORRNetSetBridgeConfig(&ip, &plain), 0);
  EXPECT_EQ(SortedLines(ReadFile(kIfcfg + "br0")),
            (std::vector<std::string>{"BOOTPROTO=dhcp", "DEVICE=br0", "ONBOOT=no"}));
}

TEST_F(NetConfigTest, BridgeSettingsThatCannotBeWrittenLeaveTheFileAlone) {
  const std::string before = "DEVICE=eth0\n";
  WriteFile(kIfcfg + "eth0", before);
  // Type 5 is unknown, a newline in the partner would add a key of its own, and a name with ../
  // would leave the folder. Each is refused with -1.
  KORR_NET_BRIDGE_CONF wrong = Bridge(5, "eth0", "br0");
  EXPECT_EQ(KORRNetSetBridgeConfig(nullptr, &wrong), -1);
  KORR_NET_BRIDGE_CONF newline = Bridge(KORR_NET_BRIDGE_MEMBER, "eth0", "br0\nX=1");
  EXPECT_EQ(KORRNetSetBridgeConfig(nullptr, &newline), -1);
  KORR_NET_BRIDGE_CONF escape = Bridge(KORR_NET_BRIDGE_NONE, "../../../x", "");
  EXPECT_EQ(KORRNetSetBridgeConfig(nullptr, &escape), -1);
  KORR_NET_INFO ip{};
  ip.ipMode = 1;
  std::strcpy(ip.szIP, "10.0.0.1\nX");
  std::strcpy(ip.szNetmask, "255.0.0.0");
  KORR_NET_BRIDGE_CONF plain = Bridge(KORR_NET_BRIDGE_NONE, "eth0", "");
  // An address holding a newline is refused with KLIBC_ERR_BAD_IPV4. After all four refusals, the
  // file is unchanged, no other file appears and nothing is written at /x.
  EXPECT_EQ(KORRNetSetBridgeConfig(&ip, &plain), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_IPV4);
  EXPECT_EQ(ReadFile(kIfcfg + "eth0"), before);
  EXPECT_EQ(ListDir("/etc/sysconfig/network-scripts"), std::vector<std::string>{"ifcfg-eth0"});
  EXPECT_FALSE(PathExists("/x"));
}

TEST_F(NetConfigTest, BridgePartnersMustBeInterfaceNames) {
  const std::string before = "DEVICE=eth0\n";
  WriteFile(kIfcfg + "eth0", before);
  for (const char *partner : {"x;touch /tmp/p", "$(reboot)", "br`id`", "a b", "a|b", "br0'",
                              "0123456789abcdef", "a/b", ""}) {
    // Each bad partner is tried with the member, master and local-LAN types, and each attempt must
    // fail with KLIBC_ERR_BAD_PARAMETERS.
    for (int type : {KORR_NET_BRIDGE_MEMBER, KORR_NET_BRIDGE_MASTER, KORR_NET_BRIDGE_LOCAL_LAN}) {
      KORR_NET_BRIDGE_CONF conf{};
      conf.type = type;
      std::strcpy(conf.szIfName, "eth0");
      // A 16-character partner fills the field with no terminator.
      std::memcpy(conf.szPartner, partner, std::min(std::strlen(partner), sizeof(conf.szPartner)));
      EXPECT_EQ(KORRNetSetBridgeConfig(nullptr, &conf), -1) << partner;
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS) << partner;
    }
  }
  KORR_NET_BRIDGE_CONF shell = Bridge(KORR_NET_BRIDGE_MEMBER, "br;x", "br0");
  // A shell character in the interface name itself is refused too. After every case, eth0's file
  // is unchanged and no other file exists.
  EXPECT_EQ(KORRNetSetBridgeConfig(nullptr, &shell), -1);
  EXPECT_EQ(ReadFile(kIfcfg + "eth0"), before);
  EXPECT_EQ(ListDir("/etc/sysconfig/network-scripts"), std::vector<std::string>{"ifcfg-eth0"});
  // Usual names pass.
  KORR_NET_BRIDGE_CONF vlan = Bridge(KORR_NET_BRIDGE_MEMBER, "eth0", "ovs_eth0.10");
  // A partner name with an underscore and a dot is accepted.
  EXPECT_EQ(KORRNetSetBridgeConfig(nullptr, &vlan), 0);
}

// The static value is cleared and refilled on every call and returned by value, so each caller
// gets its own copy with the same starting values.
KORR_DHCP_SERVER_CONF Dhcp() {
  static KORR_DHCP_SERVER_CONF conf;
  std::memset(&conf, 0, sizeof(conf));
  conf.leaseTime = 3600;
  std::strcpy(conf.szRangeStart, "10.0.0.100");
  std::strcpy(conf.szRangeEnd, "10.0.0.200");
  std::strcpy(conf.szIfName, "br0");
  std::strcpy(conf.szDNS1, "10.0.0.1");
  std::strcpy(conf.szNetmask, "255.255.255.0");
  std::strcpy(conf.szRouter, "10.0.0.1");
  std::strcpy(conf.szTag, "lan");
  return conf;
}

TEST_F(NetConfigTest, DhcpServerFiles) {
  KORR_DHCP_SERVER_CONF conf = Dhcp();
  // Enabling returns 1 and writes dhcpd-<interface>-<tag>.info with enable="yes". It also writes a
  // .conf whose range line joins start, end, netmask and lease time.
  ASSERT_EQ(KORRNetSetDhcpServerConfigFiles(&conf, 1), 1);
  EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-br0-lan.info"), "enable=\"yes\"\n");
  EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-br0-lan.conf"),
            "interface=br0\n"
            "dhcp-range=set:lan,10.0.0.100,10.0.0.200,255.255.255.0,3600\n"
            "dhcp-option=tag:lan,option:router,10.0.0.1\n"
            "dhcp-option=tag:lan,option:dns-server,10.0.0.1\n");

  std::strcpy(conf.szDomain, "home.lan");
  std::strcpy(conf.szDNS2, "8.8.8.8");
  // A domain adds a domain-search line, and the second DNS server is appended after the first on
  // the dns-server line.
  ASSERT_EQ(KORRNetSetDhcpServerConfigFiles(&conf, 1), 1);
  EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-br0-lan.conf"),
            "interface=br0\n"
            "dhcp-range=set:lan,10.0.0.100,10.0.0.200,255.255.255.0,3600\n"
            "dhcp-option=tag:lan,option:router,10.0.0.1\n"
            "dhcp-option=tag:lan,option:domain-search,home.lan\n"
            "dhcp-option=tag:lan,option:dns-server,10.0.0.1,8.8.8.8\n");

  // Disabling rewrites only the info file.
  ASSERT_EQ(KORRNetSetDhcpServerConfigFiles(&conf, 0), 1);
  // The .conf still holds the domain from the enabling call, and only the two files exist.
  EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-br0-lan.info"), "enable=\"no\"\n");
  EXPECT_NE(ReadFile("/etc/dhcpd/dhcpd-br0-lan.conf").find("home.lan"), std::string::npos);
  EXPECT_EQ(ListDir("/etc/dhcpd"),
            (std::vector<std::string>{"dhcpd-br0-lan.conf", "dhcpd-br0-lan.info"}));
}

TEST_F(NetConfigTest, DhcpSettingsThatCannotBeWrittenAreRefused) {
  struct Case {
    const char *what;
    void (*spoil)(KORR_DHCP_SERVER_CONF *);
  } cases[] = {
      {"tag with a folder", [](KORR_DHCP_SERVER_CONF *c) { std::strcpy(c->szTag, "../../x"); }},
      {"empty tag", [](KORR_DHCP_SERVER_CONF *c) { c->szTag[0] = '\0'; }},
      {"interface name", [](KORR_DHCP_SERVER_CONF *c) { std::strcpy(c->szIfName, "a/b"); }},
      {"domain newline",
       [](KORR_DHCP_SERVER_CONF *c) { std::strcpy(c->szDomain, "lan\ndhcp-script=/x"); }},
      {"router", [](KORR_DHCP_SERVER_CONF *c) { std::strcpy(c->szRouter, "10.0.0.1,x"); }},
      {"second server", [](KORR_DHCP_SERVER_CONF *c) { std::strcpy(c->szDNS2, "dns"); }},
  };
  // Every case starts from fresh values and changes one field. Each must return 0 with
  // KLIBC_ERR_BAD_PARAMETERS.
  for (const Case &c : cases) {
    KORR_DHCP_SERVER_CONF conf = Dhcp();
    c.spoil(&conf);
    EXPECT_EQ(KORRNetSetDhcpServerConfigFiles(&conf, 1), 0) << c.what;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS) << c.what;
  }
  // Because every case is refused before anything is written, the dhcpd folder is never created
  // and nothing is made at /x.
  EXPECT_FALSE(PathExists("/etc/dhcpd"));
  EXPECT_FALSE(PathExists("/x"));
}

}  // namespace
