// The update routines killed at each of their file-changing system calls and
// run again: every case ends as one uninterrupted run does, a second run on
// the converted unit changes nothing, and a write that fails is reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "kill_rerun.h"
#include "korr/share.h"
#include "korr/testing/sandbox.h"
#include "update_apps_storage_jobs.h"
#include "update_backup_repo.h"
#include "update_ddns.h"
#include "update_file_service.h"
#include "update_info.h"
#include "update_service_files.h"
#include "update_share_smb.h"
#include "update_time_log.h"
#include "update_web.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

constexpr char kRerunInfo[] = "/etc/korrinfo.conf";

void NtpUnit() {
  WriteFile("/etc/crontab", "0 3 * * * root /usr/sbin/ntpdate\n1 1 * * * root /bin/true\n");
  WriteFile("/etc/ntp.conf",
            "logfile /var/log/ntp\ndriftfile /etc/ntp.drift\nserver a.example.net\n"
            "server b.example.net\nfudge 127.127.1.0 stratum 10\n"
            "includefile /etc/ntp.conf.pool\nrestrict default\n",
            0640);
  WriteFile("/etc/ntp.conf.pool", "server pool\n");
}

void PhpUnit() {
  WriteFile("/usr/korr/etc/php/user-setting.ini",
            "register_globals = Off\nmemory_limit = 128M\napc.enabled = 1\n", 0640);
  WriteFile("/usr/korr/etc/php/extension.ini",
            "extension = apc.so\nextension = curl.so\nextension = mysqli.so\n");
}

void LogServerUnit() {
  WriteFile("/etc/korrsyslog.conf", "server=\"10.0.0.1\"\n", 0600);
  // The package lies on another file system: its files are copied.
  MakeDirs("/tmp/volume/Quillhaven/etc");
  MakeDirs("/var/packages");
  symlink("/tmp/volume/Quillhaven", "/var/packages/Quillhaven");
  WriteFile("/tmp/volume/Quillhaven/etc/setting.conf", "port=\"514\"\n", 0640);
  WriteFile("/tmp/volume/Quillhaven/etc/notify.conf", "notify\n");
  WriteFile("/tmp/volume/Quillhaven/etc/notify.filter", "filter\n");
  WriteFile("/usr/local/etc/services.d/quillhaven_port", "[syslog]\n");
  MakeDirs("/usr/korr/etc/services.d");
}

void FtpUnit() {
  WriteFile(kRerunInfo, "hostname=\"unit\"\n");
}

const char kRerunSmbConf[] = "[global]\n\tworkgroup = W\n[Photo]\n\tpath = /volume1/photo\n";

// A unit whose old share database is private, as the old build made it.
void ShareDbUnit() {
  WriteFile(KORR_SMB_CONF, kRerunSmbConf);
  WriteFile(KORR_SHARE_DB_PATH, "");
  unlink(KORR_SHARE_DB_PATH);
  FILE *make = popen(("/usr/bin/db5.3_load -T -t btree " KORR_SHARE_DB_PATH), "w");
  fputs("old\nrecord\n", make);
  pclose(make);
  chmod(KORR_SHARE_DB_PATH, 0600);
}

void DdnsUnit() {
  WriteFile("/etc/ddns.conf",
            "[A]\n\tpasswd=p\xc3\xa4sSw\xc3\xb6rd\n[B]\n\tpasswd=with\ttab\n[C]\n\tusername=u\n",
            0600);
}

void ChapUnit() {
  WriteFile("/usr/korr/etc/iscsi_target.conf",
            "[iqn.a]\n\tmutual_password=m\xc3\xbctual\n\tname=a\n\tpassword=tab\there\n"
            "[iqn.c]\n\tpassword=only-chap\n",
            0600);
}

void BackupUnit() {
  MakeDirs("/usr/korr/etc");
}

void RcScriptsUnit() {
  WriteFile("/usr/local/etc/rc.d/foo.sh", "#!/bin/sh\n", 0755);
  WriteFile("/usr/local/etc/rc.d/bar.sh", "#!/bin/sh\n", 0755);
  MakeDirs("/var/packages/foo");
  MakeDirs("/var/packages/bar");
}

void AutoBlockUnit() {
  WriteFile(kRerunInfo, "hostname=\"unit\"\n");
}

class KillRerunTest : public UpdateTest {};

const KillRerunCase kKillRerunCases[] = {
    {"UpdateNtpConf",
     NtpUnit,
     UpdateNtpConf,
     {"/etc/ntp.conf", "/etc/ntp.conf.pool", "/etc/crontab"}},
    {"UpdatePhpConfDir", PhpUnit, UpdatePhpConfDir, {"/etc/php", "/usr/korr/etc/php"}, {}, 4},
    {"UpdateSyslogBuiltIn",
     LogServerUnit,
     UpdateSyslogBuiltIn,
     {"/etc/korrsyslog", "/etc/korrsyslog.conf", "/tmp/volume", "/usr/korr/etc/services.d",
      "/usr/local/etc/services.d"},
     {},
     2},
    {"UpdateInfoFtpUtf8", FtpUnit, UpdateInfoFtpUtf8, {kRerunInfo}},
    {"UpdateInfoAutoBlock", AutoBlockUnit, UpdateInfoAutoBlock, {kRerunInfo}},
    {"UpdateShareDBRebuild",
     ShareDbUnit,
     UpdateShareDBRebuild,
     {"/usr/korr/etc"},
     DumpedContent,
     3},
    {"UpdateShareDBRebuild, first creation",
     [] { WriteFile(KORR_SMB_CONF, kRerunSmbConf); },
     UpdateShareDBRebuild,
     {"/usr/korr/etc"},
     DumpedContent,
     3},
    {"UpdateDDNSConfPassword", DdnsUnit, UpdateDDNSConfPassword, {"/etc/ddns.conf"}},
    {"UpdateIscsiTargetChap", ChapUnit, UpdateIscsiTargetChap, {"/usr/korr/etc"}, {}, 2},
    {"UpdateBkpRepositoryConf, nothing to convert",
     BackupUnit,
     UpdateBkpRepositoryConf,
     {"/usr/korr/etc"}},
    {"UpdatePkgRcScripts", RcScriptsUnit, UpdatePkgRcScripts, {"/usr/local/etc/rc.d"}},
};

// One test: a routine, or one part of the kill points of a routine that
// has many.
struct KillRerunPart {
  const KillRerunCase *routine;
  int part;
};

void PrintTo(const KillRerunPart &p, std::ostream *out) {
  *out << p.routine->name << ", part " << p.part + 1 << " of " << p.routine->parts;
}

std::vector<KillRerunPart> KillRerunParts() {
  std::vector<KillRerunPart> parts;
  for (const KillRerunCase &c : kKillRerunCases) {
    for (int part = 0; part < c.parts; ++part) {
      parts.push_back({&c, part});
    }
  }
  return parts;
}

// Each routine (or part of one) is a test of its own, so that shards spread
// them.
class RoutineKillRerunTest : public UpdateTest,
                             public ::testing::WithParamInterface<KillRerunPart> {};

TEST_P(RoutineKillRerunTest, RoutinesKilledAtAnyCallConvergeOnTheUninterruptedResult) {
  FakeProgram pkg("/usr/korr/bin/korrpkg");
  ExpectKillAndRerunConverge(*GetParam().routine, GetParam().part, GetParam().routine->parts);
}

INSTANTIATE_TEST_SUITE_P(Routines, RoutineKillRerunTest, ::testing::ValuesIn(KillRerunParts()),
                         [](const ::testing::TestParamInfo<KillRerunPart> &info) {
                           std::string name = info.param.routine->name;
                           for (char &c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           if (info.param.routine->parts > 1) {
                             name += "_part" + std::to_string(info.param.part + 1) + "of" +
                                     std::to_string(info.param.routine->parts);
                           }
                           return name;
                         });

// Secrets that are not printable ASCII are scrambled once, and the value
// carries its mark; a run again finds the mark and leaves the value.
TEST_F(KillRerunTest, SecretsWithAnyTextAreScrambledExactlyOnce) {
  DdnsUnit();
  ASSERT_EQ(UpdateDDNSConfPassword(), 0);
  const std::string once = ReadFile("/etc/ddns.conf");
  EXPECT_NE(once.find("\tpasswd_form=current\n"), std::string::npos) << once;
  ASSERT_EQ(UpdateDDNSConfPassword(), 0);
  EXPECT_EQ(ReadFile("/etc/ddns.conf"), once);

  ChapUnit();
  ASSERT_EQ(UpdateIscsiTargetChap(), 0);
  const std::string chap = ReadFile("/usr/korr/etc/iscsi_target.conf");
  EXPECT_NE(chap.find("\tpassword_form=current\n"), std::string::npos) << chap;
  EXPECT_NE(chap.find("\tmutual_password_form=current\n"), std::string::npos) << chap;
  ASSERT_EQ(UpdateIscsiTargetChap(), 0);
  EXPECT_EQ(ReadFile("/usr/korr/etc/iscsi_target.conf"), chap);
}

// The rows that reach smb.conf's [global] section, run twice in the order of
// a whole table pass and in the order of the boot phases (the network
// phase's row first, which sees on the second boot the key a later row
// added): the second pass leaves smb.conf byte for byte.
TEST_F(KillRerunTest, SecondPassLeavesTheSmbGlobalSectionAsItWas) {
  using Row = int (*)();
  const std::vector<std::vector<Row>> orders = {
      {UpdateSmbMaxProtocolRemove, UpdateInfoEnableSmb2, UpdateSmbMaxProtocol},
      {UpdateSmbMaxProtocol, UpdateSmbMaxProtocolRemove, UpdateInfoEnableSmb2}};
  for (const auto &rows : orders) {
    WriteFile(KORR_SMB_CONF,
              "[global]\n\tworkgroup = W\n\tmax protocol = SMB2\n\tserver string = NAS \n"
              "[a]\n\tpath = /x\n");
    WriteFile("/usr/korr/etc.defaults/smb.conf", "[global]\n\tworkgroup = W\n");
    WriteFile(kRerunInfo, "hostname=\"unit\"\n");
    for (Row row : rows) {
      row();
    }
    const std::string first = ReadFile(KORR_SMB_CONF);
    for (Row row : rows) {
      EXPECT_EQ(row(), 0);
    }
    EXPECT_EQ(ReadFile(KORR_SMB_CONF), first);
  }
}

// One write that fails makes the routine fail, whatever it had done before.
TEST_F(KillRerunTest, AFailedWriteIsReported) {
  NtpUnit();
  {
    ReadOnlyFolder readOnly("/etc");
    EXPECT_EQ(UpdateNtpRestrict(), -1);
    EXPECT_EQ(UpdateNtpConf(), -1);
  }
  EXPECT_NE(ReadFile("/etc/ntp.conf").find("server b.example.net\n"), std::string::npos);
  {
    FakeProgram pkg("/usr/korr/bin/korrpkg");
    LogServerUnit();
    ReadOnlyFolder readOnly("/etc/korrsyslog");
    EXPECT_EQ(UpdateSyslogBuiltIn(), -1);
  }
  // The copy of smb.conf from before the conversion cannot be made.
  WriteFile(KORR_SMB_CONF, kRerunSmbConf);
  {
    ReadOnlyFolder readOnly("/usr/korr/etc");
    EXPECT_EQ(UpdateShareDBRebuild(), -1);
  }
  PhpUnit();
  {
    ReadOnlyFolder readOnly("/etc/php/conf.d");
    EXPECT_EQ(UpdatePhpConfDir(), -1);
  }
  EXPECT_EQ(ReadFile("/usr/korr/etc/php/user-setting.ini"),
            "register_globals = Off\nmemory_limit = 128M\napc.enabled = 1\n");
  FtpUnit();
  {
    ReadOnlyFolder readOnly("/etc");
    EXPECT_EQ(UpdateInfoFtpUtf8(), -1);
    EXPECT_EQ(UpdateInfoAutoBlock(), -1);
  }
  DdnsUnit();
  {
    ReadOnlyFolder readOnly("/etc");
    EXPECT_EQ(UpdateDDNSConfPassword(), -1);
  }
}

}  // namespace
