// Update routines of service, package and system files: old files in, new
// files out, and a second run that changes nothing.
#include "update_service_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korr/dns.h"
#include "korr/service_port.h"
#include "korr/testing/sandbox.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

class UpdateServiceFilesTest : public UpdateTest {};

// Both deep sleep keys are removed from /etc/korrinfo.conf when the defaults file lacks
// sata_deep_sleep_en, and kept when it has that key. Other keys stay either way.
TEST_F(UpdateServiceFilesTest, SataDeepSleepKeysGoWhereTheModelHasNone) {
  const std::string info = "sata_deep_sleep_en=\"yes\"\nsatadeepsleeptimer=\"10\"\nx=\"1\"\n";
  WriteFile("/etc.defaults/korrinfo.conf", "supportraid=\"yes\"\n");
  ExpectConversion(MigrateSataDeepSleep, "/etc/korrinfo.conf", info, "x=\"1\"\n");
  WriteFile("/etc.defaults/korrinfo.conf", "sata_deep_sleep_en=\"yes\"\n");
  ExpectConversion(MigrateSataDeepSleep, "/etc/korrinfo.conf", info, info);
}

// RewriteOptions Inherit is added, unindented, right after RewriteEngine. This happens in
// web.alt_port.conf under sites-available and in web.alt_port in a subfolder of sites-enabled.
// web.conf is not touched, and mode 0640 is kept.
TEST_F(UpdateServiceFilesTest, AltPortSitesInheritTheirRewriteRulesOnce) {
  const std::string site = "<VirtualHost *:8080>\n  RewriteEngine on\n  RewriteRule a b\n";
  const std::string converted =
      "<VirtualHost *:8080>\n  RewriteEngine on\nRewriteOptions Inherit\n  RewriteRule a b\n";
  WriteFile("/usr/korr/etc/sites-available/web.alt_port.conf", site, 0640);
  WriteFile("/usr/korr/etc/sites-enabled/sub/web.alt_port", site);
  WriteFile("/usr/korr/etc/sites-enabled/web.conf", site);  // not an alternate-port file
  RunTwice(UpdateApacheAltPortConf, {"/usr/korr/etc/sites-available/web.alt_port.conf",
                                     "/usr/korr/etc/sites-enabled/sub/web.alt_port"});
  EXPECT_EQ(ReadFile("/usr/korr/etc/sites-available/web.alt_port.conf"), converted);
  EXPECT_EQ(ReadFile("/usr/korr/etc/sites-enabled/sub/web.alt_port"), converted);
  EXPECT_EQ(ReadFile("/usr/korr/etc/sites-enabled/web.conf"), site);
  EXPECT_EQ(ModeOf("/usr/korr/etc/sites-available/web.alt_port.conf"), 0640u);
}

TEST_F(UpdateServiceFilesTest, PackageStartScriptsGoWhenTheirPackageIsInstalled) {
  EXPECT_EQ(UpdatePkgRcScripts(), 0);  // no script: nothing left to convert
  WriteFile("/usr/local/etc/rc.d/foo.sh", "#!/bin/sh\n");
  WriteFile("/usr/local/etc/rc.d/bar.sh", "#!/bin/sh\n");
  WriteFile("/usr/local/etc/rc.d/baz.txt", "");
  MakeDirs("/var/packages/foo");
  WriteFile("/var/packages/bar", "");  // not a package folder
  EXPECT_EQ(UpdatePkgRcScripts(), 0);
  EXPECT_EQ(ListDir("/usr/local/etc/rc.d"), (std::vector<std::string>{"bar.sh", "baz.txt"}));
}

// The domain_dns value becomes the server read back by KORRNetDNSGet, and the key is removed. An
// empty value is only removed. A value with text after the address, such as "; reboot", is refused
// with -1.
TEST_F(UpdateServiceFilesTest, DomainDnsBecomesTheNameServer) {
  WriteFile("/etc/korrinfo.conf", "domain_dns=\"192.168.1.5\"\nx=\"1\"\n");
  EXPECT_EQ(UpdateDomainDns(), 0);
  char server[64] = {};
  ASSERT_EQ(KORRNetDNSGet(server, sizeof(server)), 0);
  EXPECT_STREQ(server, "192.168.1.5");
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf").find("domain_dns"), std::string::npos);
  EXPECT_EQ(UpdateDomainDns(), 0);  // the key is gone: nothing to do

  ExpectConversion(UpdateDomainDns, "/etc/korrinfo.conf", "domain_dns=\"\"\nx=\"1\"\n",
                   "x=\"1\"\n");
  WriteFile("/etc/korrinfo.conf", "domain_dns=\"1.2.3.4; reboot\"\n");
  EXPECT_EQ(UpdateDomainDns(), -1);
}

// The file gets a TFTP section for udp port 69 with port forwarding allowed, and services.d ends
// with mode 0755.
TEST_F(UpdateServiceFilesTest, TftpPortFileInAFolderOnlyRootWrites) {
  RunTwice(UpdateTftpServiceConf, {"/usr/korr/etc/services.d/korr_tftpsys.sc"});
  EXPECT_EQ(ModeOf("/usr/korr/etc/services.d"), 0755u);
  KORR_SERVICE_CONF_SECTION *section = nullptr;
  ASSERT_EQ(KORRServiceConfSectionGet("/usr/korr/etc/services.d/korr_tftpsys.sc", "TFTP", &section),
            0);
  ASSERT_NE(section, nullptr);
  EXPECT_STREQ(section->title, "TFTP");
  EXPECT_STREQ(section->titleKey, "firewall_service_opt_tftp");
  EXPECT_EQ(section->portForward, 1);
  char ports[32], protocols[16];
  ASSERT_EQ(KORRServiceConfPortsToStr(section->dstPorts, ports, 32, protocols, 16), 0);
  EXPECT_STREQ(ports, "69");
  EXPECT_STREQ(protocols, "udp");
  // The section from KORRServiceConfSectionGet is released with its matching free call.
  KORRServiceConfSectionFree(section);
}

// ovpn_a.conf, a key=value file, gets plugin= with the down-root line appended. In client_o1 only
// the first plugin line is replaced and the later one is kept. client_o2, with no plugin line, and
// the .txt file are left alone.
TEST_F(UpdateServiceFilesTest, VpnClientProfilesGetTheDownRootPlugin) {
  const std::string folder = "/usr/korr/etc/korrvpnclient/openvpn/";
  const std::string plugin =
      "/lib/openvpn/openvpn-down-root.so /usr/korr/etc.defaults/korrvpnclient/scripts/ip-down";
  WriteFile(folder + "ovpn_a.conf", "remote=vpn.example.com\n");
  WriteFile(folder + "ovpn_a.txt", "remote=x\n");
  WriteFile(folder + "client_o1", "client\nplugin old.so\nplugin other.so\n");
  WriteFile(folder + "client_o2", "client\n");
  RunTwice(UpdateOpenVPNClientPlugin, {folder + "ovpn_a.conf", folder + "client_o1"});
  EXPECT_EQ(ReadFile(folder + "ovpn_a.conf"), "remote=vpn.example.com\nplugin=" + plugin + "\n");
  EXPECT_EQ(ReadFile(folder + "ovpn_a.txt"), "remote=x\n");
  EXPECT_EQ(ReadFile(folder + "client_o1"), "client\nplugin " + plugin + "\nplugin other.so\n");
  EXPECT_EQ(ReadFile(folder + "client_o2"), "client\n");
}

// nfsv4_enable=yes, unquoted, is appended only when the key is missing. An existing "no" is kept,
// and a missing file stays missing while the routine reports success.
TEST_F(UpdateServiceFilesTest, NfsV4IsEnabledOnlyWhenUnset) {
  ExpectConversion(UpdateNfsV4Enable, "/etc/nfs/korr_nfs_conf", "nfs_enable=\"yes\"\n",
                   "nfs_enable=\"yes\"\nnfsv4_enable=yes\n");
  ExpectConversion(UpdateNfsV4Enable, "/etc/nfs/korr_nfs_conf", "nfsv4_enable=\"no\"\n",
                   "nfsv4_enable=\"no\"\n");
  unlink("/etc/nfs/korr_nfs_conf");
  EXPECT_EQ(UpdateNfsV4Enable(), 0);
  EXPECT_FALSE(PathExists("/etc/nfs/korr_nfs_conf"));
}

// Each site file moves from the old folder to /etc/httpd/sites-enabled-user, leaving the old
// folder empty.
TEST_F(UpdateServiceFilesTest, UserSitesMoveIntoTheWebServersFolder) {
  WriteFile("/usr/korr/etc/sites-enabled-user/alice.conf", "alice\n");
  WriteFile("/usr/korr/etc/sites-enabled-user/bob.conf", "bob\n");
  RunTwice(UpdateUserSitesDir, {"/etc/httpd/sites-enabled-user/alice.conf"});
  EXPECT_EQ(ListDir("/etc/httpd/sites-enabled-user"),
            (std::vector<std::string>{"alice.conf", "bob.conf"}));
  EXPECT_TRUE(ListDir("/usr/korr/etc/sites-enabled-user").empty());
}

// LANG and LC_ALL lines set to C are switched to en_US.UTF-8 in place. When neither line exists,
// both are appended, LC_ALL first.
TEST_F(UpdateServiceFilesTest, ProfileLocaleIsUtf8) {
  ExpectConversion(UpdateProfileLocale, "/etc/profile",
                   "PATH=/bin\nexport LANG=C\nexport LC_ALL=C\n",
                   "PATH=/bin\nexport LANG=en_US.UTF-8\nexport LC_ALL=en_US.UTF-8\n");
  ExpectConversion(UpdateProfileLocale, "/etc/profile", "PATH=/bin\n",
                   "PATH=/bin\nexport LC_ALL=en_US.UTF-8\nexport LANG=en_US.UTF-8\n");
}

// The section's dst.ports goes from 9999/tcp to 6281/tcp, and the router tool is replaced by a
// fake program.
TEST_F(UpdateServiceFilesTest, VersionBackupServerListensOn6281) {
  FakeProgram router(KORR_ROUTER_TOOL);
  WriteFile("/usr/korr/etc/services.d/versionbkp_server.sc",
            "[versionbkp]\ntitle=\"Version backup\"\ndesc=\"Version backup\"\n"
            "dst.ports=\"9999/tcp\"\n");
  RunTwice(UpdateVersionBkpServerPort, {"/usr/korr/etc/services.d/versionbkp_server.sc"});
  EXPECT_NE(
      ReadFile("/usr/korr/etc/services.d/versionbkp_server.sc").find("dst.ports=\"6281/tcp\""),
      std::string::npos);
}

// With no package, korrpkg is never run. Otherwise dhcpd-eth0.info moves to /etc/dhcpd with its
// text and mode 0600. The package's scripts folder and the old port file go, and korrpkg uninstall
// runs once per run, so two runs make two calls.
TEST_F(UpdateServiceFilesTest, DhcpPackageBecomesTheBuiltInService) {
  FakeProgram pkg("/usr/korr/bin/korrpkg");
  EXPECT_EQ(UpdateDhcpBuiltIn(), 0);  // no package: nothing to do
  EXPECT_TRUE(pkg.Calls().empty());

  // The package lies on another file system.
  MakeDirs("/tmp/volume/Leasewick/target/etc");
  MakeDirs("/var/packages");
  ASSERT_EQ(symlink("/tmp/volume/Leasewick", "/var/packages/Leasewick"), 0);
  WriteFile("/var/packages/Leasewick/scripts/start", "");
  WriteFile("/var/packages/Leasewick/target/scripts/start", "");
  WriteFile("/var/packages/Leasewick/target/etc/dhcpd-eth0.info", "enable=\"yes\"\n", 0600);
  WriteFile("/usr/local/etc/services.d/korrdhcp_port", "[dhcp]\n");
  MakeDirs("/etc/dhcpd");
  RunTwice(UpdateDhcpBuiltIn, {"/etc/dhcpd/dhcpd-eth0.info"});
  EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-eth0.info"), "enable=\"yes\"\n");
  EXPECT_EQ(ModeOf("/etc/dhcpd/dhcpd-eth0.info"), 0600u);
  EXPECT_FALSE(PathExists("/var/packages/Leasewick/target/etc/dhcpd-eth0.info"));
  EXPECT_FALSE(PathExists("/var/packages/Leasewick/scripts"));
  EXPECT_FALSE(PathExists("/usr/local/etc/services.d/korrdhcp_port"));
  ASSERT_EQ(pkg.Calls().size(), 2u);
  EXPECT_EQ(pkg.Calls()[0].argv,
            (std::vector<std::string>{"/usr/korr/bin/korrpkg", "uninstall", "Leasewick"}));

  // When korrpkg exits 1, the routine returns -1 and logs the failed uninstall.
  SyslogListener log;
  pkg.ExitCode(1);
  EXPECT_EQ(UpdateDhcpBuiltIn(), -1);
  EXPECT_TRUE(log.Contains("failed to unistall package (Lease Wick)"));
}

// The /var/services/tmp: prefix is dropped when what follows is none or blank, and the line is
// rewritten with spaces around '='. With a real folder after the prefix, the line stays. A missing
// file gives -1.
TEST_F(UpdateServiceFilesTest, PhpOpenBasedirLosesItsDanglingTmpPath) {
  const std::string path = "/etc/php/conf.d/user-settings.ini";
  ExpectConversion(UpdatePhpOpenBasedirFix, path, "a=1\nopen_basedir = /var/services/tmp:none\n",
                   "a=1\nopen_basedir = none\n");
  ExpectConversion(UpdatePhpOpenBasedirFix, path, "open_basedir=/var/services/tmp:  \n",
                   "open_basedir = \n");
  ExpectConversion(UpdatePhpOpenBasedirFix, path, "open_basedir = /var/services/tmp:/web\n",
                   "open_basedir = /var/services/tmp:/web\n");
  unlink(path.c_str());
  EXPECT_EQ(UpdatePhpOpenBasedirFix(), -1);  // the file is missing
}

// ssh_port is added as 22 when absent, and the custom 2222 is kept. 99999 is above the 65535 port
// limit, so it is reset to 22.
TEST_F(UpdateServiceFilesTest, SshPortIsSetButACustomOneKept) {
  ExpectConversion(UpdateSshPort, "/etc/korrinfo.conf", "x=\"1\"\n", "x=\"1\"\nssh_port=\"22\"\n");
  ExpectConversion(UpdateSshPort, "/etc/korrinfo.conf", "ssh_port=\"2222\"\n",
                   "ssh_port=\"2222\"\n");
  ExpectConversion(UpdateSshPort, "/etc/korrinfo.conf", "ssh_port=\"99999\"\n",
                   "ssh_port=\"22\"\n");
}

// With only ha.upg present, the routine succeeds without creating /var/lib/ha.
TEST_F(UpdateServiceFilesTest, NoHighAvailabilityPairNoStateFiles) {
  WriteFile("/var/run/ha/ha.upg", "1");
  EXPECT_EQ(UpdateHaStateFiles(), 0);
  EXPECT_FALSE(PathExists("/var/lib/ha"));
}

}  // namespace
