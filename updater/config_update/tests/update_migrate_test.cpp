// The migration rows that run on every pass of their boot phase: the LAN
// port count, leftovers of PCI Wi-Fi, the SMB interface list and the
// central-management join.
#include <gtest/gtest.h>
#include <korr/testing/sandbox.h>

#include <cstdlib>
#include <string>

#include "update_file_service.h"
#include "update_info.h"
#include "update_network.h"
#include "update_session.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

using UpdateMigrateTest = UpdateTest;

TEST_F(UpdateMigrateTest, LanPortCountComesFromTheDefaults) {
  WriteFile("/etc/korrinfo.conf", "a=\"1\"\nmaxlanport=\"1\"\n");
  SyslogListener syslog;
  EXPECT_EQ(MigrateCheckInfoMaxLanPort(), -1);  // no default yet
  EXPECT_TRUE(syslog.Contains("[MigrateCheckInfoMaxLanPort] Failed !"));
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "a=\"1\"\nmaxlanport=\"1\"\n");

  WriteFile("/etc.defaults/korrinfo.conf", "maxlanport=\"4\"\n");
  // Once the default file holds maxlanport "4", the unit's "1" is replaced by it while the
  // unrelated key a is kept, and the listener opened before the first run still sees the success
  // line.
  RunTwice(MigrateCheckInfoMaxLanPort, {"/etc/korrinfo.conf"});
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "a=\"1\"\nmaxlanport=\"4\"\n");
  EXPECT_TRUE(syslog.Contains("[MigrateCheckInfoMaxLanPort] Success !"));
}

TEST_F(UpdateMigrateTest, PciWifiLeftoversGoOnModelsWithoutIt) {
  const char *const leftovers[] = {"/etc/sysconfig/network-scripts/ifcfg-wlan0",
                                   "/etc/sysconfig/network-scripts/ifcfg-lbr0",
                                   "/etc/sysconfig/network-scripts/ifcfg-br0",
                                   "/usr/korr/etc/pci-wireless.info",
                                   "/etc/dhcpd/dhcpd-lbr0-lbr0.info",
                                   "/etc/dhcpd/dhcpd-lbr0-lbr0.conf",
                                   "/etc/hostapd/hostapd-wlan0.info",
                                   "/etc/hostapd/hostapd-wlan0.conf"};
  // Lays out the unit as a model with PCI Wi-Fi would leave it: every leftover file plus an eth0
  // script that joins the br0 bridge.
  auto write_unit = [&] {
    for (const char *path : leftovers)
      WriteFile(path, "x=\"1\"\n");
    WriteFile("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\nBRIDGE=br0\nMTU=1500\n");
  };
  write_unit();
  WriteFile("/etc.defaults/korrinfo.conf", "support_pci_wifi=\"yes\"\n");
  // A model that still supports PCI Wi-Fi gets 0 and keeps every leftover.
  EXPECT_EQ(MigrateCheckPciWifi(), 0);
  for (const char *path : leftovers)
    EXPECT_TRUE(PathExists(path)) << path;

  WriteFile("/etc.defaults/korrinfo.conf", "support_pci_wifi=\"no\"\n");
  RunTwice(MigrateCheckPciWifi, {"/etc/sysconfig/network-scripts/ifcfg-eth0"});
  for (const char *path : leftovers)
    EXPECT_FALSE(PathExists(path)) << path;
  EXPECT_EQ(ReadFile("/etc/sysconfig/network-scripts/ifcfg-eth0"), "DEVICE=eth0\nMTU=1500\n");
}

TEST_F(UpdateMigrateTest, SmbInterfaceListKeepsOnlyExistingInterfaces) {
  // eth0 exists (a veth pair in the sandbox's network namespace), eth7 not.
  ASSERT_EQ(std::system("ip link add eth0 type veth peer name veth9 >/dev/null 2>&1"), 0);
  ASSERT_EQ(std::system("ip link set eth0 up >/dev/null 2>&1"), 0);
  const std::string other = "[global]\n\tworkgroup = WORKGROUP\n";
  // The list names eth0, which exists, and eth7, which does not.
  WriteFile("/usr/korr/etc/smbinfo.conf", other + "\tregister nic = eth0,eth7\n");
  RunTwice(MigrateCheckWinNic, {"/usr/korr/etc/smbinfo.conf"});
  const std::string after = ReadFile("/usr/korr/etc/smbinfo.conf");
  // The kept entry is written as "register nic=eth0" without the spaces of the input, so a
  // rewritten file is told apart by its form, and eth7 must not appear anywhere.
  EXPECT_NE(after.find("register nic=eth0\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("eth7"), std::string::npos) << after;

  // Nothing gone: the file is not rewritten.
  WriteFile("/usr/korr/etc/smbinfo.conf", other + "\tregister nic = eth0\n");
  // When every listed interface exists, the spaced form survives, which shows the file was left as
  // it was.
  EXPECT_EQ(MigrateCheckWinNic(), 0);
  EXPECT_EQ(ReadFile("/usr/korr/etc/smbinfo.conf"), other + "\tregister nic = eth0\n");
  // Deleting one end of a veth pair removes its peer veth9 as well.
  std::system("ip link del eth0 >/dev/null 2>&1");
}

TEST_F(UpdateMigrateTest, CentralManagementJoinIsReset) {
  const char kSessions[] = "/usr/korr/etc/private/session/current.users";
  const std::string sessions =
      "{\"name\":\"admin\",\"app\":\"KORR.Desktop\"}\n"
      "{\"name\":\"KorrinthNRV\",\"app\":\"KORR.NRV.Client.Machine\"}\n"
      "not json\n";
  // The session file has one desktop session, one central-management client session and a line
  // that is not JSON.
  WriteFile(kSessions, sessions, 0600);

  // Not joined: nothing is touched.
  WriteFile("/etc/korrinfo.conf", "join_kxm_nrv=\"no\"\n");
  // When the unit is not joined, the routine returns 0 and neither the settings file nor the
  // session file changes.
  EXPECT_EQ(MigrateResetNRVJoin(), 0);
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "join_kxm_nrv=\"no\"\n");
  EXPECT_EQ(ReadFile(kSessions), sessions);

  WriteFile("/etc/korrinfo.conf", "join_kxm_nrv=\"yes\"\nkxm_nrv_self_join=\"yes\"\n");
  RunTwice(MigrateResetNRVJoin, {"/etc/korrinfo.conf", kSessions});
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "join_kxm_nrv=\"no\"\nkxm_nrv_self_join=\"no\"\n");
  // After the reset, both join flags read "no", and only the admin session remains: the client
  // line and the non-JSON line are gone, and the kept entry is re-serialized with spaces.
  EXPECT_EQ(ReadFile(kSessions), "{ \"name\": \"admin\", \"app\": \"KORR.Desktop\" }\n");
}

}  // namespace
