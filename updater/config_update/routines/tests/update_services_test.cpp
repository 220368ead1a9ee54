// Log, notification and service setting updates.
#include <string>

#include "korr/service.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"
#include "update_services.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

constexpr char kServicesInfo[] = "/etc/korrinfo.conf";
constexpr char kSnmpd[] = "/usr/korr/etc/snmpd.conf";

// With runsnmpd "yes" the existing community line stays and the access line is appended after a
// blank line, and the second run must not append it again. The rewrite also keeps the file's 0600
// mode.
TEST_F(UpdateTest, SnmpAccessLineIsAppendedOnceOrReplacesTheFile) {
  WriteFile(kServicesInfo, "runsnmpd=\"yes\"\n");
  WriteFile(kSnmpd, "rocommunity public\n", 0600);
  RunTwice(UpdateSnmpdConf, {kSnmpd});
  EXPECT_EQ(ReadFile(kSnmpd), "rocommunity public\n\nrocommunity wqzt localhost\n");
  EXPECT_EQ(ModeOf(kSnmpd), 0600u);

  // Switching runsnmpd to "no" replaces the whole file, earlier community line included, with the
  // access line alone.
  WriteFile(kServicesInfo, "runsnmpd=\"no\"\n");
  RunTwice(UpdateSnmpdConf, {kSnmpd});
  EXPECT_EQ(ReadFile(kSnmpd), "rocommunity wqzt localhost\n");
}

// The folder is read-only only inside the block, so the routine fails with -1 and the checks below
// read the log and the file with the folder writable again.
TEST_F(UpdateTest, SnmpFileThatCannotBeWrittenIsReportedAndKept) {
  WriteFile(kSnmpd, "old\n");
  SyslogListener syslog;
  {
    ReadOnlyFolder readOnly("/usr/korr/etc");
    EXPECT_EQ(UpdateSnmpdConf(), -1);
  }
  // The log line names the full path that could not be opened, and the file keeps its old
  // contents.
  EXPECT_TRUE(syslog.Contains("fail to open [/usr/korr/etc/snmpd.conf]!"));
  EXPECT_EQ(ReadFile(kSnmpd), "old\n");
}

constexpr char kSms[] = "/usr/korr/etc/korrsms.conf";

// Orange is dropped as a provider. A [korrsms] section that pointed at it is switched to
// clickatell, disabled, and its user and password are emptied. Other provider sections are kept.
TEST_F(UpdateTest, SmsProviderOrangeIsDropped) {
  const std::string orange = "[Orange]\n\turl=\"http://o\"\n";
  const std::string clickatell = "[clickatell]\n\turl=\"http://c\"\n";
  WriteFile(kSms,
            "[korrsms]\n\tserver=\"Orange\"\n\tsms_enable=\"yes\"\n\tuser=\"u\"\n\tpasswd=\"p\"\n" +
                orange + clickatell,
            0600);
  RunTwice(UpdateSmsConf, {kSms});
  const std::string after = ReadFile(kSms);
  EXPECT_EQ(after.find("[Orange]"), std::string::npos) << after;
  EXPECT_NE(after.find(clickatell), std::string::npos) << after;
  // Each expected line is looked up on its own, so the test does not depend on the order in which
  // the routine writes the keys.
  for (const char *line :
       {"\tserver=\"clickatell\"\n", "\tsms_enable=\"no\"\n", "\tuser=\"\"\n", "\tpasswd=\"\"\n"})
    EXPECT_NE(after.find(line), std::string::npos) << line << after;
  EXPECT_EQ(ModeOf(kSms), 0600u);

  // When the server is already clickatell, only the Orange section goes. The rest, including the
  // kept user, must come back byte for byte.
  const std::string other = "[korrsms]\n\tserver=\"clickatell\"\n\tuser=\"u\"\n" + clickatell;
  WriteFile(kSms, other + orange);
  RunTwice(UpdateSmsConf, {kSms});
  EXPECT_EQ(ReadFile(kSms), other);
  // After the reset there is no SMS file. The routine then succeeds and must not create one.
  korr::testing::ResetSandbox();
  EXPECT_EQ(UpdateSmsConf(), 0) << "no SMS settings, nothing to drop";
  EXPECT_FALSE(PathExists(kSms));
}

constexpr char kSmtp[] = "/usr/korr/etc/korrsmtp.conf";

// The mail keys leave the info file for an [smtp] section of their own. Keys that are not mail
// settings, such as hostname, stay behind. Each mail key that was absent is written with an empty
// value.
TEST_F(UpdateTest, MailSettingsMoveIntoTheirOwnFileReadableByRootOnly) {
  // Only the folder exists beforehand; the routine itself must create kSmtp in it.
  korr::testing::MakeDirs("/usr/korr/etc");
  WriteFile(kServicesInfo,
            "hostname=\"vault\"\neventsmtp=\"smtp.example.net\"\neventport=\"587\"\n"
            "eventpasscrypted=\"c2VjcmV0\"\nsmtp_from_mail=\"nas@example.net\"\n");
  RunTwice(UpdateSmtpConf, {kServicesInfo, kSmtp});
  EXPECT_EQ(ReadFile(kServicesInfo), "hostname=\"vault\"\n");
  const std::string smtp = ReadFile(kSmtp);
  for (const char *line :
       {"[smtp]\n", "eventsmtp=\"smtp.example.net\"\n", "eventport=\"587\"\n",
        "eventpasscrypted=\"c2VjcmV0\"\n", "smtp_from_mail=\"nas@example.net\"\n",
        "eventauth=\"\"\n", "eventuser=\"\"\n", "eventusessl=\"\"\n", "eventmail1=\"\"\n",
        "eventmail2=\"\"\n", "eventsubjectprefix=\"\"\n", "smtp_from_name=\"\"\n"})
    EXPECT_NE(smtp.find(line), std::string::npos) << line << smtp;
  EXPECT_EQ(ModeOf(kSmtp), 0600u);
}

// An existing [smtp] section wins over the info file. Its eventsmtp keeps the new host, its
// unknown key stays, and it gains eventuser, which it lacked. The info file is left empty, and the
// mode is tightened from 0644 to 0600.
TEST_F(UpdateTest, MailSettingsKeepAnExistingSectionAndGainTheKeysItLacks) {
  WriteFile(kServicesInfo, "eventsmtp=\"old.example.net\"\neventuser=\"admin\"\n");
  WriteFile(kSmtp, "[smtp]\neventsmtp=\"new.example.net\"\nextra=\"kept\"\n", 0644);
  RunTwice(UpdateSmtpConf, {kServicesInfo, kSmtp});
  EXPECT_EQ(ReadFile(kServicesInfo), "");
  const std::string smtp = ReadFile(kSmtp);
  for (const char *line :
       {"eventsmtp=\"new.example.net\"\n", "eventuser=\"admin\"\n", "extra=\"kept\"\n"})
    EXPECT_NE(smtp.find(line), std::string::npos) << line << smtp;
  // The old host from the info file must not appear anywhere in the result, not even as a second
  // eventsmtp line.
  EXPECT_EQ(smtp.find("old.example.net"), std::string::npos) << smtp;
  EXPECT_EQ(ModeOf(kSmtp), 0600u);
}

// If the mail file cannot be written, the keys are not removed from the info file. The routine
// returns -1 and no half-made kSmtp is left.
TEST_F(UpdateTest, MailSettingsThatCannotBeStoredStayInTheInfoFile) {
  const std::string info = "eventsmtp=\"smtp.example.net\"\n";
  WriteFile(kServicesInfo, info);
  SyslogListener syslog;
  {
    ReadOnlyFolder readOnly("/usr/korr/etc");
    EXPECT_EQ(UpdateSmtpConf(), -1);
  }
  EXPECT_TRUE(syslog.Contains("Failed to set smtp section."));
  EXPECT_EQ(ReadFile(kServicesInfo), info);
  EXPECT_FALSE(PathExists(kSmtp));
}

TEST_F(UpdateTest, AdminCenterIsNotified) {
  // Without the fake notifier installed the call still returns 0, and so does a notifier that
  // exits with 1. A notify failure never fails this update.
  EXPECT_EQ(UpdateNotifyAdminCenter(), 0);
  FakeProgram notify("/usr/korr/bin/korrappnotify");
  notify.ExitCode(1);
  EXPECT_EQ(UpdateNotifyAdminCenter(), 0);
  // Exactly one invocation, with the client name and the administrators recipient as arguments.
  ASSERT_EQ(notify.Calls().size(), 1u);
  EXPECT_EQ(notify.Calls()[0].argv, (std::vector<std::string>{"/usr/korr/bin/korrappnotify", "-c",
                                                              "KORR.KBV.AdminCenter.Application",
                                                              "-r", "@administrators"}));
}

constexpr char kSyslogPorts[] = "/usr/korr/etc/services.d/korr_syslog.sc";

// Two sections with the same port merge into [syslog_server] with a combined description, and the
// IETF section disappears.
TEST_F(UpdateTest, LogReceivingPortSectionsMergeWhenTheirPortsAreEqual) {
  const std::string bsd = "[syslog_server]\ndesc=\"BSD\"\ndst.ports=\"514/udp\"\n";
  WriteFile(kSyslogPorts, bsd + "[syslog_server_ietf]\ndesc=\"IETF\"\ndst.ports=\"514/udp\"\n");
  RunTwice(UpdateSyslogServicePorts, {kSyslogPorts});
  const std::string merged = ReadFile(kSyslogPorts);
  EXPECT_EQ(merged.find("syslog_server_ietf"), std::string::npos) << merged;
  EXPECT_NE(merged.find("desc=\"BSD/IETF log receiving of Annalcourt\"\n"), std::string::npos)
      << merged;
  EXPECT_NE(merged.find("dst.ports=\"514/udp\"\n"), std::string::npos) << merged;

  // Sections with different ports are left as they are, byte for byte.
  const std::string apart = bsd + "[syslog_server_ietf]\ndesc=\"IETF\"\ndst.ports=\"6514/tcp\"\n";
  WriteFile(kSyslogPorts, apart);
  RunTwice(UpdateSyslogServicePorts, {kSyslogPorts});
  EXPECT_EQ(ReadFile(kSyslogPorts), apart);

  // After the reset the port file is gone, so reading the BSD port fails and is logged.
  korr::testing::ResetSandbox();
  SyslogListener syslog;
  EXPECT_EQ(UpdateSyslogServicePorts(), -1);
  EXPECT_TRUE(syslog.Contains("failed to get bsd port setting of Annalcourt"));
}

constexpr char kVersionBkp[] = "/usr/korr/etc/services.d/versionbkp_server.sc";

// With no file the routine does nothing and creates nothing (RunTwice is given no files to
// compare). An existing file is rewritten to fixed contents whatever port it held, port 6281/tcp
// included, and its 0640 mode is kept.
TEST_F(UpdateTest, NetworkBackupPortFileIsRewrittenButNeverCreated) {
  RunTwice(UpdateVersionBkpServiceConf, {});
  EXPECT_FALSE(PathExists(kVersionBkp));
  WriteFile(kVersionBkp, "[versionbkp]\ndst.ports=\"9999/tcp\"\n", 0640);
  RunTwice(UpdateVersionBkpServiceConf, {kVersionBkp});
  EXPECT_EQ(ReadFile(kVersionBkp),
            "[versionbkp]\ntitle=\"Network Backup to Volume\"\n"
            "title_key=\"firewall:firewall_service_opt_version_bkp\"\n"
            "desc=\"Network Backup to Volume\"\n"
            "desc_key=\"firewall:firewall_service_desc_version_bkp\"\n"
            "dst.ports=\"6281/tcp\"\nport_forward=\"yes\"\n");
  EXPECT_EQ(ModeOf(kVersionBkp), 0640u);
}

constexpr char kLogServer[] = "/etc/korrsyslog/server.conf";

// arch_count "0" becomes 10000000 with its enable key "0". The nonzero arch_time keeps its value
// and gets enable "1". Each enable key is appended only once over the two runs.
TEST_F(UpdateTest, ArchiveLimitsGetTheirEnableKeysOnce) {
  WriteFile(kLogServer, "arch_count=\"0\"\narch_time=\"30\"\n");
  RunTwice(UpdateLogArchiveConf, {kLogServer});
  EXPECT_EQ(ReadFile(kLogServer),
            "arch_count=\"10000000\"\narch_time=\"30\"\narch_count_enable=\"0\"\n"
            "arch_time_enable=\"1\"\n");

  // With neither archive key present, both enable keys are appended as "1" and no archive values
  // are added.
  WriteFile(kLogServer, "other=\"1\"\n");
  RunTwice(UpdateLogArchiveConf, {kLogServer});
  EXPECT_EQ(ReadFile(kLogServer), "other=\"1\"\narch_count_enable=\"1\"\narch_time_enable=\"1\"\n");

  // Without the server file the archive count cannot be read, which is logged and returned as -1.
  korr::testing::ResetSandbox();
  SyslogListener syslog;
  EXPECT_EQ(UpdateLogArchiveConf(), -1);
  EXPECT_TRUE(syslog.Contains("failed to get archive count setting of Annalcourt"));
}

constexpr char kCurrent[] = "/usr/korr/etc/korrservice.d/web.cfg";
// The saved copy lives under the migration backup root followed by the full original path, hence
// the double slash.
constexpr char kSaved[] = "/.korr/migrate_bkp//usr/korr/etc/korrservice.d/web.cfg";
constexpr char kShipped[] = "/usr/korr/etc.defaults/korrservice.d/web.cfg";
constexpr char kShippedJson[] =
    "{\n  \"auto_start\": \"yes\",\n  \"init_job_map\": {\"upstart\": [\"web\"]}\n}\n";

// Asks the service configuration for the share list of the service and copies each entry, in list
// order, into a vector before the list is freed. A failing lookup is recorded as a test failure.
std::vector<std::string> ServiceShares(const char *service) {
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  EXPECT_EQ(KLIBServicecfgInfoGet(service, KLIB_SERVICECFG_SHARE, &list), 0);
  std::vector<std::string> items;
  for (int i = 0; i < list->count; ++i)
    items.emplace_back(KLIBCSzListGet(list, i));
  KLIBCSzListFree(list);
  return items;
}

// The current descriptor equals the shipped one, while the saved one turned auto start off and
// listed two shares. After the restore the descriptor file itself is still the shipped one. The
// saved settings must nevertheless be reported through the run key and share lookups.
TEST_F(UpdateTest, SavedServiceDescriptorsGiveTheirRunKeyAndSharesToTheNewOnes) {
  WriteFile(kCurrent, kShippedJson);
  WriteFile(kShipped, kShippedJson);
  WriteFile(kSaved,
            "{\n  \"auto_start\": \"no\",\n  \"init_job_map\": {\"upstart\": [\"web\"]},\n"
            "  \"required_resource\": {\"share\": [\"web\", \"music\"]}\n}\n");
  // The override layer is written again by the second run (its JSON keys
  // may come in another order); what it says is checked below.
  RunTwice(UpdateServiceCfgRestore, {kCurrent});
  // The descriptor is the only file compared across the two runs, because the override layer may
  // be rewritten with its keys reordered.
  EXPECT_EQ(ReadFile(kCurrent), kShippedJson);
  int runKey = 0;
  EXPECT_EQ(KLIBServicecfgRunKeyGet("web", &runKey), 0);
  EXPECT_EQ(runKey, KLIB_SERVICE_RUNKEY_OFF);
  EXPECT_EQ(ServiceShares("web"), (std::vector<std::string>{"web", "music"}));
}

// With the descriptor folder read-only the copy fails. The routine returns -1, logs it, and leaves
// the descriptor unchanged with no other file beside it.
TEST_F(UpdateTest, ServiceDescriptorCopyThatFailsIsReported) {
  WriteFile(kCurrent, kShippedJson);
  WriteFile(kShipped, kShippedJson);
  WriteFile(kSaved, "{\n  \"auto_start\": \"no\",\n  \"init_job_map\": {\"upstart\": []}\n}\n");
  SyslogListener syslog;
  {
    ReadOnlyFolder readOnly("/usr/korr/etc/korrservice.d");
    EXPECT_EQ(UpdateServiceCfgRestore(), -1);
  }
  EXPECT_TRUE(syslog.Contains("failed to copy"));
  EXPECT_EQ(ReadFile(kCurrent), kShippedJson);
  EXPECT_EQ(ListDir("/usr/korr/etc/korrservice.d"), std::vector<std::string>{"web.cfg"});
}

}  // namespace
