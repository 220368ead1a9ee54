// Network, routing and firewall file updates.
#include <unistd.h>

#include <string>

#include "korr/testing/sandbox.h"
#include "update_network.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

constexpr char kNetwork[] = "/etc/sysconfig/network";

// Reads the current host name. sizeof - 1 keeps the last zero byte, so the result stays terminated
// even if the name is cut off.
std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

TEST_F(UpdateTest, HostnameMovesToItsFileAndIsApplied) {
  WriteFile(kNetwork, "NETWORKING=yes\nHOSTNAME=\"vault-01\"\nGATEWAY=192.168.1.1\n");
  FakeProgram initctl("/sbin/initctl");
  FakeProgram syslogNg("/usr/sbin/syslog-ng");
  // Two runs strip the quotes, write the name and a newline to /etc/hostname, remove the key from
  // the network file, apply the host name, and reload syslog-ng once.
  RunTwice(UpdateHostnameConf, {kNetwork, "/etc/hostname"});
  EXPECT_EQ(ReadFile("/etc/hostname"), "vault-01\n");
  EXPECT_EQ(ReadFile(kNetwork), "NETWORKING=yes\nGATEWAY=192.168.1.1\n");
  EXPECT_EQ(HostName(), "vault-01");
  ASSERT_EQ(initctl.Calls().size(), 1u) << "the second run has nothing to apply";
  EXPECT_EQ(initctl.Calls()[0].argv,
            (std::vector<std::string>{"/sbin/initctl", "reload", "syslog-ng"}));
}

TEST_F(UpdateTest, HostnameThatIsNoHostNameNeverReachesFileOrCommand) {
  // A name with a separator, one starting with a dash, one with a space, and an empty one are all
  // refused.
  for (const char *name : {"vault;reboot", "-n", "a b", ""}) {
    SCOPED_TRACE(name);
    // Each case starts from a fresh sandbox with no /etc/hostname.
    korr::testing::ResetSandbox();
    unlink("/etc/hostname");
    const std::string network = std::string("HOSTNAME=") + name + "\n";
    WriteFile(kNetwork, network);
    const std::string before = HostName();
    SyslogListener syslog;
    // A refused name returns -1 and is logged. It writes no hostname file, changes neither the
    // network file nor the host name, and runs no command.
    EXPECT_EQ(UpdateHostnameConf(), -1);
    EXPECT_TRUE(syslog.Contains("failed to get HOSTNAME from /etc/sysconfig/network"));
    EXPECT_FALSE(PathExists("/etc/hostname"));
    EXPECT_EQ(ReadFile(kNetwork), network);
    EXPECT_EQ(HostName(), before);
  }
}

TEST_F(UpdateTest, HostnameWriteThatFailsIsReportedAndKeepsTheKey) {
  WriteFile(kNetwork, "HOSTNAME=vault-02\n");
  WriteFile("/etc/hostname", "old\n");
  SyslogListener syslog;
  {
    // A read-only /etc makes the write fail. The old hostname file stays, and HOSTNAME stays in
    // the network file.
    ReadOnlyFolder readOnly("/etc");
    EXPECT_EQ(UpdateHostnameConf(), -1);
  }
  EXPECT_TRUE(syslog.Contains("failed to write /etc/hostname"));
  EXPECT_EQ(ReadFile("/etc/hostname"), "old\n");
  EXPECT_EQ(ReadFile(kNetwork), "HOSTNAME=vault-02\n");
}

constexpr char kScript[] = "/usr/korr/etc/rc.d/S01iptables.sh";

TEST_F(UpdateTest, FirewallScriptGetsTheDenialOfServiceServiceOnce) {
  const std::string head = "#!/bin/sh\nNAT=\"nat\"\nPORTFW=\"portfw\"\n";
  const std::string tail = "start() {\n\t\tservices=\"$NAT $NATTEST $FW $PORTFW\"\n}\n";
  WriteFile(kScript, head + tail, 0755);
  // Two runs add one DOS variable after PORTFW and one $DOS at the end of the services list. The
  // script keeps mode 0755.
  RunTwice(UpdateIptablesScript, {kScript});
  EXPECT_EQ(ReadFile(kScript),
            "#!/bin/sh\nNAT=\"nat\"\nPORTFW=\"portfw\"\nDOS=\"fw_dos\"\n"
            "start() {\n\t\tservices=\"$NAT $NATTEST $FW $PORTFW $DOS\"\n}\n");
  EXPECT_EQ(korr::updater_tests::ModeOf(kScript), 0755u);
}

TEST_F(UpdateTest, FirewallScriptMissingOrUnwritableIsReported) {
  SyslogListener syslog;
  // With no script present, the routine returns -1.
  EXPECT_EQ(UpdateIptablesScript(), -1);
  const std::string old = "PORTFW=\"portfw\"\n\t\tservices=\"$NAT $NATTEST $FW $PORTFW\"\n";
  WriteFile(kScript, old);
  {
    // A read-only folder makes the replacement fail. The log names the script, the text is
    // unchanged, and no other file is left in the folder.
    ReadOnlyFolder readOnly("/usr/korr/etc/rc.d");
    EXPECT_EQ(UpdateIptablesScript(), -1);
  }
  EXPECT_TRUE(syslog.Contains("failed to replace S01iptables.sh[0x"));
  EXPECT_EQ(ReadFile(kScript), old);
  EXPECT_EQ(ListDir("/usr/korr/etc/rc.d"), std::vector<std::string>{"S01iptables.sh"});
}

TEST_F(UpdateTest, RelayDaemonFilesMoveIntoTheirFolder) {
  WriteFile("/usr/korr/etc/korrrelayd.conf", "old conf\n");
  WriteFile("/usr/korr/etc/korrrelayd.conf.bad", "old bad\n");
  // The old conf moves into the folder. The old .bad is dropped in favour of the .bad already
  // there, and both old paths are gone.
  WriteFile("/usr/korr/etc/korrrelayd/korrrelayd.conf.bad", "new bad\n");
  RunTwice(UpdateRelaydConf, {});
  EXPECT_EQ(ReadFile("/usr/korr/etc/korrrelayd/korrrelayd.conf"), "old conf\n");
  EXPECT_EQ(ReadFile("/usr/korr/etc/korrrelayd/korrrelayd.conf.bad"), "new bad\n");
  EXPECT_FALSE(PathExists("/usr/korr/etc/korrrelayd.conf"));
  EXPECT_FALSE(PathExists("/usr/korr/etc/korrrelayd.conf.bad"));
}

TEST_F(UpdateTest, RelayDaemonFolderThatCannotBeMadeFailsTheRoutine) {
  // A regular file stands where the folder must be made, so the routine returns -1 and the old
  // conf stays.
  WriteFile("/usr/korr/etc/korrrelayd", "a file in the folder's place\n");
  WriteFile("/usr/korr/etc/korrrelayd.conf", "old conf\n");
  EXPECT_EQ(UpdateRelaydConf(), -1);
  EXPECT_EQ(ReadFile("/usr/korr/etc/korrrelayd.conf"), "old conf\n");
}

TEST_F(UpdateTest, IpsecProgramsAndLibrariesMoveToTheirFolders) {
  // The program moves to /usr/sbin and the library to the new lib folder. The pluto already in the
  // new folder wins over the old one, and the old folders are removed whole.
  WriteFile("/usr/local/sbin/ipsec", "old program\n", 0755);
  WriteFile("/usr/local/lib/ipsec/libipsec.so", "old lib\n");
  WriteFile("/usr/local/libexec/ipsec/pluto", "old pluto\n");
  WriteFile("/usr/korr/ipsec/libexec/pluto", "new pluto\n");
  RunTwice(UpdateIpsecPaths, {});
  EXPECT_EQ(ReadFile("/usr/sbin/ipsec"), "old program\n");
  EXPECT_EQ(ReadFile("/usr/korr/ipsec/lib/libipsec.so"), "old lib\n");
  EXPECT_EQ(ReadFile("/usr/korr/ipsec/libexec/pluto"), "new pluto\n");
  EXPECT_FALSE(PathExists("/usr/local/sbin/ipsec"));
  EXPECT_FALSE(PathExists("/usr/local/lib/ipsec"));
  EXPECT_FALSE(PathExists("/usr/local/libexec/ipsec"));
}

TEST_F(UpdateTest, IpsecMoveThatFailsIsReported) {
  WriteFile("/usr/local/lib/ipsec/libipsec.so", "old lib\n");
  {
    // A read-only parent stops the move, so the routine returns -1 and the library stays in place.
    ReadOnlyFolder readOnly("/usr/local/lib");
    EXPECT_EQ(UpdateIpsecPaths(), -1);
  }
  EXPECT_EQ(ReadFile("/usr/local/lib/ipsec/libipsec.so"), "old lib\n");
}

constexpr char kScripts[] = "/etc/sysconfig/network-scripts/";
constexpr char kDatabase[] = "/etc/iproute2/config/gateway_database";

// Interface files, and no name server unless a test writes one.
void WriteInterfaces() {
  // An empty name server file. eth0 and eth1 are static, wlan0 uses DHCP, and lo is the loopback.
  WriteFile("/etc/resolv.conf", "");
  WriteFile(std::string(kScripts) + "ifcfg-eth0",
            "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\n");
  WriteFile(std::string(kScripts) + "ifcfg-eth1",
            "DEVICE=eth1\nBOOTPROTO=static\nIPADDR=10.0.0.5\nNETMASK=255.0.0.0\n");
  WriteFile(std::string(kScripts) + "ifcfg-wlan0", "DEVICE=wlan0\nBOOTPROTO=dhcp\n");
  WriteFile(std::string(kScripts) + "ifcfg-lo",
            "DEVICE=lo\nBOOTPROTO=static\nIPADDR=127.0.0.1\nNETMASK=255.0.0.0\n");
}

TEST_F(UpdateTest, GatewayDatabaseGetsTheStaticInterfaces) {
  WriteInterfaces();
  WriteFile(kNetwork, "GATEWAY=192.168.1.1\n");
  WriteFile("/etc/resolv.conf", "nameserver 192.168.1.53\nnameserver 8.8.8.8\n");
  RunTwice(UpdateGatewayDatabase, {kDatabase});
  // The output starts with a blank line. Only the first name server is used, for both static
  // interfaces. The gateway goes only to eth0, whose address and mask put it on 192.168.1.0. wlan0
  // and lo get no section.
  EXPECT_EQ(ReadFile(kDatabase),
            "\n[eth0]\n\tdns=192.168.1.53\n\tgateway=192.168.1.1\n"
            "[eth1]\n\tdns=192.168.1.53\n");
}

TEST_F(UpdateTest, GatewayDatabaseReplacesAnExistingSection) {
  WriteInterfaces();
  WriteFile(kNetwork, "GATEWAY=10.1.1.1\n");
  WriteFile(kDatabase, "[eth1]\n\tdns=1.1.1.1\n\tgateway=10.9.9.9\n");
  RunTwice(UpdateGatewayDatabase, {kDatabase});
  EXPECT_EQ(ReadFile(kDatabase), "[eth1]\n\tgateway=10.1.1.1\n");
}

TEST_F(UpdateTest, GatewayDatabaseWithoutGatewayOrValidAddressWritesNothing) {
  WriteInterfaces();
  // No GATEWAY key, or a value that is not a plain address: the result is 0 and no database is
  // written.
  for (const char *network : {"NETWORKING=yes\n", "GATEWAY=\"192.168.1.1;x\"\n"}) {
    SCOPED_TRACE(network);
    WriteFile(kNetwork, network);
    EXPECT_EQ(UpdateGatewayDatabase(), 0);
    EXPECT_FALSE(PathExists(kDatabase));
  }
}

TEST_F(UpdateTest, GatewayDatabaseWriteThatFailsIsReported) {
  WriteInterfaces();
  WriteFile(kNetwork, "GATEWAY=192.168.1.1\n");
  WriteFile(kDatabase, "[eth0]\n\tdns=1.1.1.1\n");
  {
    ReadOnlyFolder readOnly("/etc/iproute2/config");
    // A read-only folder makes the write fail, and the existing database stays byte for byte.
    EXPECT_EQ(UpdateGatewayDatabase(), -1);
  }
  EXPECT_EQ(ReadFile(kDatabase), "[eth0]\n\tdns=1.1.1.1\n");
}

constexpr char kRouter[] = "/etc/portforward/router.conf";
constexpr char kSupport[] = "/etc/portforward/router_upnp_support";

TEST_F(UpdateTest, RouterFlagsMoveIntoTheRouterConfiguration) {
  struct Case {
    const char *router;
    const char *support;
    const char *routerAfter;
    bool supportRemains;
  } cases[] = {
      {"router=\"x\"\n", "support_router_upnp=yes\nsupport_router_natpmp=no\n",
       "router=\"x\"\nsupport_router_upnp=\"yes\"\nsupport_router_natpmp=\"no\"\n", false},
      {"support_router_upnp=\"no\"\n", "support_router_upnp=yes\nsupport_router_natpmp=yes\n",
       "support_router_upnp=\"no\"\n", false},
      {"router=\"x\"\n", "support_router_upnp=yes\n", "router=\"x\"\n", true},
  };
  // Both flags are copied, quoted, when router.conf has neither, and the support file is removed.
  // If router.conf already has one flag, it keeps its own value, nothing is added, and the support
  // file is still removed. A support file with only one flag writes nothing and stays.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.support);
    korr::testing::ResetSandbox();
    WriteFile(kRouter, c.router);
    WriteFile(kSupport, c.support);
    RunTwice(UpdatePfConf, {kRouter});
    EXPECT_EQ(ReadFile(kRouter), c.routerAfter);
    EXPECT_EQ(PathExists(kSupport), c.supportRemains);
  }
}

TEST_F(UpdateTest, RouterFlagsThatCannotBeWrittenStayInTheOldFile) {
  WriteFile(kRouter, "router=\"x\"\n");
  WriteFile(kSupport, "support_router_upnp=yes\nsupport_router_natpmp=no\n");
  SyslogListener syslog;
  {
    // With the folder read-only, the update fails with -1 and is logged. router.conf is unchanged,
    // and the support file is kept.
    ReadOnlyFolder readOnly("/etc/portforward");
    EXPECT_EQ(UpdatePfConf(), -1);
  }
  EXPECT_TRUE(syslog.Contains("Failed to update \"support_router_upnp\""));
  EXPECT_EQ(ReadFile(kRouter), "router=\"x\"\n");
  EXPECT_TRUE(PathExists(kSupport));
}

}  // namespace
