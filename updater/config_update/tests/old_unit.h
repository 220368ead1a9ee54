// An old unit for the boot-phase tests: the version file of a build below
// every row's build and the files the routines of every phase read.
#ifndef KORR_UPDATER_CONFIG_UPDATE_TESTS_OLD_UNIT_H
#define KORR_UPDATER_CONFIG_UPDATE_TESTS_OLD_UNIT_H

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "korr/testing/sandbox.h"

namespace korr::updater_tests {

// The build the unit had before the upgrade: below every row's build.
inline constexpr char kOldVersion[] =
    "majorversion=\"2\"\nminorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"2100\"\n";

// The files of an old unit that the routines read.
inline void WriteOldUnit() {
  using korr::testing::MakeDirs;
  using korr::testing::WriteFile;
  // RunBootPhase passes this same path after -p, so the boot-phase mode reads the old build from
  // this file; it is written first so that every later file lands on a unit whose origin can be
  // read.
  WriteFile("/etc/VERSION.old", kOldVersion);
  WriteFile("/.WEBINST_OK", "");
  // The defaults copy carries the port count; the table test in config_update_test.cpp writes the
  // same maxlanport key so that its rows do not fail.
  WriteFile("/etc.defaults/korrinfo.conf",
            "unique=\"korr_x86_ds\"\nsupportdomain=\"yes\"\nmaxlanport=\"2\"\n");
  // The time zone here is kept in step with the tzlist entry and the zone file written below, so
  // the name can be looked up inside the sandbox.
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
  // Mode 0600 matches what the cut-off test gives shadow, so a routine that rewrites it starts
  // from the permissions of a real unit.
  WriteFile("/etc/shadow", "root:*:10933:0:99999:7:::\nadmin:*:10933:0:99999:7:::\n", 0600);
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:admin,guest\nadministrators:x:101:admin\n");
  WriteFile("/etc/group_desc", "users:System default group\n");
  WriteFile("/etc.defaults/profile", "export PATH=/bin:/sbin\n");
  WriteFile("/etc/profile", "export PATH=/bin:/sbin\nexport LANG=C\n");
  // The private password file is also created with mode 0600, unlike the account files above,
  // which keep the default mode.
  WriteFile("/usr/korr/etc/private/smbpasswd",
            "admin:1024:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:0123456789ABCDEF0123456789ABCDEF:"
            "[U          ]:LCT-5F000000:\n",
            0600);
  WriteFile("/usr/korr/etc/private/session/current.users", "");
  // File services.
  const std::string smb =
      "[global]\n\tworkgroup = WORKGROUP\n\tmax protocol = SMB2\n"
      "[public]\n\t# shared by all\n\tpath = /volume1/public\n";
  // The live copy and the defaults copy get the same text: [global] with max protocol = SMB2, and
  // a share section whose body holds a comment line that a rewrite must carry over.
  WriteFile("/usr/korr/etc/smb.conf", smb);
  WriteFile("/usr/korr/etc.defaults/smb.conf", smb);
  WriteFile("/etc/nfs/korr_nfs_conf", "nfs_enable=\"yes\"\n");
  WriteFile("/usr/korr/etc/snmpd.conf", "syslocation nas\n");
  // Services, packages and web sites.
  WriteFile("/usr/korr/etc/rc.d/S01iptables.sh",
            "PORTFW=\"portfw\"\n\t\tservices=\"$NAT $NATTEST $FW $PORTFW\"\n", 0755);
  // The rc.d script is paired with a folder of the same name under /var/packages, the same pair
  // that the rc-script kill-rerun case builds.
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
  // The log-server package's files lie directly under /var/packages here, whereas LogServerUnit
  // links that folder to another file system.
  WriteFile("/var/packages/Quillhaven/etc/setting.conf",
            "arch_count=\"1000\"\narch_count_enable=\"1\"\n");
  WriteFile("/var/packages/Quillhaven/etc/notify.conf", "");
  WriteFile("/var/packages/Quillhaven/etc/notify.filter", "");
  WriteFile("/usr/local/etc/services.d/quillhaven_port",
            "[syslog_server]\ntitle=\"Log\"\ndesc=\"Log\"\ndst.ports=\"514/tcp,udp\"\n"
            "[syslog_server_ietf]\ntitle=\"Log\"\ndesc=\"Log\"\ndst.ports=\"6514/tcp\"\n");
  WriteFile("/etc/ntp.conf", "server 127.127.1.0\nrestrict default noquery notrust nomodify\n");
}

// Runs the installed program's boot-phase mode on the unit: its exit status
// (0, 255 when a row failed), -1 when it did not exit.
inline int RunBootPhase(const std::string &event) {
  // All output goes to /dev/null, so the exit status is the only result the caller gets.
  const std::string command = korr::testing::BuildDir() + "/bin/updater -c " + event +
                              " -p /etc/VERSION.old >/dev/null 2>&1";
  const int status = system(command.c_str());
  // system returns a wait status. A routine's -1 passed to exit shows up as 255, because only the
  // low 8 bits survive (-1 & 0xFF = 255). A run killed by a signal has no exit code and yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korr::updater_tests

#endif  // KORR_UPDATER_CONFIG_UPDATE_TESTS_OLD_UNIT_H
