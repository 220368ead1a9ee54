// The installed program's boot-phase mode ("updater -c EVENT -p FILE") on a
// unit of an old build: every boot phase runs its rows of both tables over
// the unit's files, and the system log tells which rows ran and which
// failed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korr/service_port.h"
#include "korr/testing/sandbox.h"
#include "sdk/services/tests/service_fixture.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

// The boot phases in the order the unit boots.
constexpr const char *kEvents[] = {"root_fs_ready", "before_network_start", "before_space_assemble",
                                   "before_kcemd_start", "before_service_start"};

// The build the unit had before the upgrade: below every row's build.
constexpr char kOldVersion[] =
    "majorversion=\"2\"\nminorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"2100\"\n";

int RunUpdater(const std::string &event) {
  const std::string command =
      BuildDir() + "/bin/updater -c " + event + " -p /etc/VERSION.old >/dev/null 2>&1";
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The failures one phase logged: for each failed row its build and the log
// lines the row wrote before it failed.
std::vector<std::string> FailedRows(const std::vector<std::string> &records) {
  std::vector<std::string> failed;
  std::string since;
  for (const std::string &record : records) {
    if (record.find("failed to exec ") != std::string::npos ||
        record.find("failed to update config for version") != std::string::npos) {
      failed.push_back(record.substr(record.find("failed")) + " after: " + since);
      since.clear();
      continue;
    }
    if (record.find("update config for version: ") != std::string::npos) {
      since.clear();
      continue;
    }
    since +=
        record.substr(record.find("]: ") == std::string::npos ? 0 : record.find("]: ") + 3) + " | ";
  }
  return failed;
}

class UpdateUnitTest : public korr::testing::ServiceTest {
 protected:
  // Runs every boot phase in order; the failed rows of each, by phase.
  std::vector<std::string> RunEveryPhase() {
    std::vector<std::string> failures;
    for (const char *event : kEvents) {
      SyslogListener log;
      const int status = RunUpdater(event);
      // 0, or 255 when a row failed: never a crash.
      EXPECT_TRUE(status == 0 || status == 255) << event << ": " << status;
      for (const std::string &row : FailedRows(log.Records()))
        failures.push_back(std::string(event) + ": " + row);
      if (status != 0 && failures.empty())
        failures.push_back(std::string(event) + ": exit status " + std::to_string(status));
    }
    return failures;
  }
};

// The files of an old unit that the routines read.
void WriteOldUnit() {
  using korr::testing::MakeDirs;
  WriteFile("/etc/VERSION.old", kOldVersion);
  WriteFile("/.WEBINST_OK", "");
  WriteFile("/etc.defaults/korrinfo.conf",
            "unique=\"korr_x86_ds\"\nsupportdomain=\"yes\"\nmaxlanport=\"2\"\n");
  WriteFile("/etc/korrinfo.conf",
            "timezone=\"Asia/Tokyo\"\nconfigured=\"yes\"\neventsmtp=\"smtp.example.com\"\n"
            "eventport=\"25\"\neventmail1=\"admin@example.com\"\ndomain_dns=\"192.168.1.5\"\nssh_"
            "port=\"2222\"\n"
            "ntpdate_server=\"127.127.1.0\"\n");
  WriteFile("/usr/share/zoneinfo/Timezone/tzlist", "Asia/Tokyo=\"JST-9\"\n");
  WriteFile("/usr/share/zoneinfo/Timezone/Asia/Tokyo", "TZif");
  MakeDirs("/etc/sysconfig/network-scripts");
  WriteFile("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\nBOOTPROTO=dhcp\n");
  // Accounts.
  WriteFile("/etc/passwd",
            "root:x:0:0::/root:/bin/ash\nadmin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
            "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
            "olduser:x:1026:1023::/var/services/homes/olduser:/sbin/nologin\n");
  WriteFile("/etc/shadow", "root:*:10933:0:99999:7:::\nadmin:*:10933:0:99999:7:::\n", 0600);
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:admin,guest\nadministrators:x:101:admin\n");
  WriteFile("/etc/group_desc", "users:System default group\n");
  WriteFile("/etc.defaults/profile", "export PATH=/bin:/sbin\n");
  WriteFile("/etc/profile", "export PATH=/bin:/sbin\nexport LANG=C\n");
  WriteFile("/usr/korr/etc/private/smbpasswd",
            "admin:1024:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:0123456789ABCDEF0123456789ABCDEF:"
            "[U          ]:LCT-5F000000:\n",
            0600);
  WriteFile("/usr/korr/etc/private/session/current.users", "");
  // File services.
  const std::string smb =
      "[global]\n\tworkgroup = WORKGROUP\n\tmax protocol = SMB2\n"
      "[public]\n\t# shared by all\n\tpath = /volume1/public\n";
  WriteFile("/usr/korr/etc/smb.conf", smb);
  WriteFile("/usr/korr/etc.defaults/smb.conf", smb);
  WriteFile("/etc/nfs/korr_nfs_conf", "nfs_enable=\"yes\"\n");
  WriteFile("/usr/korr/etc/snmpd.conf", "syslocation nas\n");
  // Services, packages and web sites.
  WriteFile("/usr/korr/etc/rc.d/S01iptables.sh",
            "PORTFW=\"portfw\"\n\t\tservices=\"$NAT $NATTEST $FW $PORTFW\"\n", 0755);
  WriteFile("/usr/local/etc/rc.d/foo.sh", "#!/bin/sh\n", 0755);
  MakeDirs("/var/packages/foo");
  WriteFile("/usr/korr/etc/sites-available/web.alt_port.conf", "RewriteEngine on\n");
  WriteFile("/usr/korr/etc/sites-enabled-user/alice.conf", "alice\n");
  WriteFile("/usr/korr/etc/php/user-setting.ini",
            "apc.enabled = 1\nopen_basedir = /var/services/tmp:none\n");
  WriteFile("/usr/korr/etc/php/extension.ini", "extension = gd.so\n");
  WriteFile("/usr/korr/etc/korrvpnclient/openvpn/ovpn_a.conf", "remote=vpn.example.com\n");
  WriteFile("/usr/korr/etc/services.d/versionbkp_server.sc",
            "[versionbkp]\ntitle=\"Version backup\"\ndesc=\"Version backup\"\n"
            "dst.ports=\"9999/tcp\"\n");
  // Logs and the log-server package.
  WriteFile("/etc/korrsyslog.conf", "server=\"10.0.0.1\"\n");
  WriteFile("/var/packages/Quillhaven/etc/setting.conf",
            "arch_count=\"1000\"\narch_count_enable=\"1\"\n");
  WriteFile("/var/packages/Quillhaven/etc/notify.conf", "");
  WriteFile("/var/packages/Quillhaven/etc/notify.filter", "");
  WriteFile("/usr/local/etc/services.d/quillhaven_port",
            "[syslog_server]\ntitle=\"Log\"\ndesc=\"Log\"\ndst.ports=\"514/tcp,udp\"\n"
            "[syslog_server_ietf]\ntitle=\"Log\"\ndesc=\"Log\"\ndst.ports=\"6514/tcp\"\n");
  WriteFile("/etc/ntp.conf", "server 127.127.1.0\nrestrict default noquery notrust nomodify\n");
}

// A unit of an old build with every file the routines read: no row fails in
// any phase.
TEST_F(UpdateUnitTest, OldUnitConvertsInEveryPhase) {
  WriteOldUnit();
  for (const char *service : {"ntpd-client", "ntpd-server"}) {
    korr::testing::Descriptor d;
    d.upstart = {service};
    d.autoStart = "no";
    AddService(service, d);
  }
  korr::testing::FakeProgram pkg("/usr/korr/bin/korrpkg");
  korr::testing::FakeProgram user("/usr/korr/sbin/korruser");
  user.ExitCode(1);  // no old NRV account
  korr::testing::FakeProgram router(KORR_ROUTER_TOOL);
  const std::vector<std::string> failures = RunEveryPhase();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_EQ(korr::testing::ReadFile("/etc/korrsyslog/client.conf"),
            "server=\"10.0.0.1\"\nserver_format=\"bsd\"\n");
}

// A unit that holds nothing but its version file and its time zone: the
// rows that need a file the unit lacks fail (and only those), each phase
// still runs to its end. Row 2201 finds no package start script: nothing to
// convert, so it does not fail.
TEST_F(UpdateUnitTest, BareUnitFailsOnlyTheRowsThatNeedAFile) {
  WriteFile("/etc/VERSION.old", kOldVersion);
  korr::updater_tests::WriteUnitTimeZone();
  std::vector<std::string> failed;
  for (const std::string &failure : RunEveryPhase()) {
    // "EVENT: failed to exec BUILD after: ..." -> "EVENT: exec BUILD".
    const size_t what = failure.find("failed to ") + 10;
    failed.push_back(failure.substr(0, failure.find(':') + 2) +
                     failure.substr(what, failure.find(" after:") - what));
  }
  const std::vector<std::string> expected = {
      "root_fs_ready: exec 4977",         // the NTP services are not described
      "before_network_start: exec 4402",  // S01iptables.sh
      "before_network_start: update config for version: 2100",  // maxlanport default
      "before_service_start: exec 2198",                        // smbpasswd
      "before_service_start: exec 3186",                        // smb.conf
      "before_service_start: exec 4344",                        // smb.conf
      "before_service_start: exec 4351",                        // user-setting.ini
      "before_service_start: exec 4366",                        // syslog client file
      "before_service_start: exec 4401",                        // passwd of the unit
      "before_service_start: exec 4431",                        // eventsmtp
      "before_service_start: exec 4436",                        // session file
      "before_service_start: exec 4455",                        // session file
      "before_service_start: exec 4456",                        // /etc.defaults/profile
      "before_service_start: exec 4702",                        // user-settings.ini
      "before_service_start: exec 4906",                        // user-settings.ini
      "before_service_start: exec 4962",                        // network-scripts
      "before_service_start: exec 4989",                        // log-server ports
      "before_service_start: exec 5001",                        // log-server settings
  };
  EXPECT_EQ(failed, expected);
}

}  // namespace
