// Info-file setting updates: old-to-new info files over two runs, the
// programs they start, and failures that leave the file whole.
#include "update_info.h"

#include <korr/conffile.h>

#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

constexpr char kInfo[] = "/etc/korrinfo.conf";

// Reads key from the info file. It returns "<absent>" whenever the reader returns zero or less, so
// a missing key and a failed read look the same in assertions.
std::string Value(const char *key) {
  char value[256] = {};
  return KLIBCFileGetKeyValue(kInfo, key, value, sizeof value, 0) > 0 ? value : "<absent>";
}

class UpdateInfoTest : public UpdateTest {};

TEST_F(UpdateInfoTest, WarningPercentRotatesOnceAndMarksItDone) {
  const std::string before =
      "usb_disk_warning_percent=\"5\"\nsdcard_warning_percent=\"6\"\n"
      "esata_disk_warning_percent=\"7\"\nusb_partition_warning_percent=\"1\"\n"
      "sdcard_partition_warning_percent=\"2\"\nesata_partition_warning_percent=\"3\"\n";
  // Each disk value moves one place: usb takes sdcard's old value, sdcard takes esata's, and esata
  // takes usb's. So 5, 6, 7 becomes 6, 7, 5, and the partition keys 1, 2, 3 become 2, 3, 1. The
  // done mark is appended last.
  const std::string after =
      "usb_disk_warning_percent=\"6\"\nsdcard_warning_percent=\"7\"\n"
      "esata_disk_warning_percent=\"5\"\nusb_partition_warning_percent=\"2\"\n"
      "sdcard_partition_warning_percent=\"3\"\nesata_partition_warning_percent=\"1\"\n"
      "warning_percent_rotated=\"yes\"\n";
  ExpectConversion(UpdateInfoWarningPercent, kInfo, before, after);
}

TEST_F(UpdateInfoTest, WarningPercentFillsMissingValues) {
  SyslogListener log;
  // With none of the six keys present, each gets "0.01" and one log line naming the key and file.
  // Other keys stay.
  WriteFile(kInfo, "hostname=\"nas\"\n");
  EXPECT_EQ(UpdateInfoWarningPercent(), 0);
  for (const char *key : {"usb_disk_warning_percent", "sdcard_warning_percent",
                          "esata_disk_warning_percent", "usb_partition_warning_percent",
                          "sdcard_partition_warning_percent", "esata_partition_warning_percent"}) {
    EXPECT_EQ(Value(key), "0.01") << key;
    EXPECT_TRUE(
        log.Contains(std::string("Failed to get key ") + key + " from file /etc/korrinfo.conf."));
  }
  EXPECT_EQ(Value("hostname"), "nas");
}

TEST_F(UpdateInfoTest, WarningPercentOnAReadOnlyFileFailsAndLeavesItWhole) {
  const std::string before = "usb_disk_warning_percent=\"5\"\nsdcard_warning_percent=\"6\"\n";
  WriteFile(kInfo, before);
  {
    ReadOnlyFile readOnly(kInfo);
    // A read-only file makes the routine return -1, and the content is unchanged.
    EXPECT_EQ(UpdateInfoWarningPercent(), -1);
  }
  EXPECT_EQ(ReadFile(kInfo), before);
  // Not marked done: the rotation runs when the file can be written.
  EXPECT_EQ(UpdateInfoWarningPercent(), 0);
  EXPECT_EQ(Value("usb_disk_warning_percent"), "6");
}

TEST_F(UpdateInfoTest, PortsHolding412GetTheirDefaultsAndAdministratorsAreTold) {
  FakeProgram notify("/usr/korr/bin/korrkxmnotify");
  const std::string before =
      "admin_port=\"412\"\nhttpport=\"4120\"\nhttpsport= \"412\" \nsyslogport=\"514\"\n";
  const std::string after =
      "admin_port=\"5000\"\nhttpport=\"4120\"\nhttpsport=\"0\"\nsyslogport=\"514\"\n";
  ExpectConversion(UpdateServicePortConflict, kInfo, before, after);
  auto calls = notify.Calls();
  // Two notices come from the first run, one per reset port.
  ASSERT_EQ(calls.size(), 2u);  // the second run finds no 412
  // Each notice names the group, the event type, and a message with the port's name and its new
  // value.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/korr/bin/korrkxmnotify",
                                                     "@administrators", "kxmnotify:system_event",
                                                     "KXM's port 412 conflict, reset to 5000."}));
  EXPECT_EQ(calls[1].argv[3], "HTTPS's port 412 conflict, reset to 0.");
}

TEST_F(UpdateInfoTest, SmtpMailEnabledFollowsTheEventMailSettings) {
  struct Case {
    const char *name;
    std::string before;
    std::string after;
    int result;
  } cases[] = {
      {"both set", "eventsmtp=\"smtp.x\"\neventmail1=\"a@x\"\n",
       "eventsmtp=\"smtp.x\"\neventmail1=\"a@x\"\nsmtp_mail_enabled=\"yes\"\n", 0},
      {"mail empty", "eventsmtp=\"smtp.x\"\neventmail1=\"\"\n",
       "eventsmtp=\"smtp.x\"\neventmail1=\"\"\nsmtp_mail_enabled=\"no\"\n", 0},
      {"already set", "eventsmtp=\"s\"\neventmail1=\"m\"\nsmtp_mail_enabled=\"no\"\n",
       "eventsmtp=\"s\"\neventmail1=\"m\"\nsmtp_mail_enabled=\"no\"\n", 0},
      // Converted by an earlier run: nothing is left to derive.
      {"no server, converted", "eventmail1=\"m\"\nsmtp_mail_enabled=\"yes\"\n",
       "eventmail1=\"m\"\nsmtp_mail_enabled=\"yes\"\n", 0},
      {"no server, not converted", "eventmail1=\"m\"\n", "eventmail1=\"m\"\n", -1},
  };
  // smtp_mail_enabled becomes "yes" only when the server and the first mail are both non-empty. An
  // existing key is kept. With no server and no key, the routine returns -1 and leaves the file as
  // it was.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectConversion(UpdateInfoSmtpMailEnabled, kInfo, c.before, c.after, c.result);
  }
}

TEST_F(UpdateInfoTest, AbsentKeysGetTheirDefaults) {
  struct Case {
    const char *name;
    // A routine pointer lets one table cover three routines: a key that is absent gets its
    // default, and one that is present, even empty, is left alone.
    int (*routine)();
    std::string before;
    std::string after;
  } cases[] = {
      {"smb2 absent", UpdateInfoEnableSmb2, "a=\"1\"\n", "a=\"1\"\nenable_smb2=\"no\"\n"},
      {"smb2 present", UpdateInfoEnableSmb2, "enable_smb2=\"yes\"\n", "enable_smb2=\"yes\"\n"},
      {"strong absent", UpdateInfoStrongPassword, "", "strong_password_enable=\"no\"\n"},
      {"strong present", UpdateInfoStrongPassword, "strong_password_enable=\"yes\"\n",
       "strong_password_enable=\"yes\"\n"},
      {"autoblock absent", UpdateInfoAutoBlock, "",
       "autoblock_attempts=\"0\"\nautoblock_attempt_min=\"0\"\nautoblock_expriedday=\"0\"\n"},
      // Present with an empty value: none of the three keys changes.
      {"autoblock empty", UpdateInfoAutoBlock, "autoblock_attempts=\"\"\n",
       "autoblock_attempts=\"\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectConversion(c.routine, kInfo, c.before, c.after);
  }
}

TEST_F(UpdateInfoTest, AbsentKeyDefaultsOnAReadOnlyFile) {
  WriteFile(kInfo, "a=\"1\"\n");
  // The guard lives to the end of the test, so both calls meet the read-only file.
  ReadOnlyFile readOnly(kInfo);
  // Both routines report -1, and neither writes its defaults.
  EXPECT_EQ(UpdateInfoStrongPassword(), -1);
  EXPECT_EQ(UpdateInfoAutoBlock(), -1);
  EXPECT_EQ(ReadFile(kInfo), "a=\"1\"\n");
}

TEST_F(UpdateInfoTest, PackageTrustLevelFollowsTheFeedList) {
  struct Case {
    const char *name;
    const char *feeds;  // nullptr: no feed list
    const char *level;
  } cases[] = {
      {"no list", nullptr, "0"},
      {"empty list", "[]\n", "0"},
      {"feeds", "[{\"name\":\"x\"}]\n", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh sandbox, so a feed list from one case does not carry into the
    // next.
    korr::testing::ResetSandbox();
    if (c.feeds != nullptr)
      WriteFile("/usr/korr/etc/packages/feeds", c.feeds);
    // The level is "1" only when the feed list has an entry; a missing list or "[]" gives "0".
    ExpectConversion(UpdatePkgTrustLevel, kInfo, "",
                     std::string("pkg_source_trust_level=\"") + c.level + "\"\n");
  }
}

TEST_F(UpdateInfoTest, SftpPortTakesTheSshPortWhenUnset) {
  struct Case {
    const char *name;
    std::string before;
    std::string after;
  } cases[] = {
      {"zero", "ssh_port=\"2200\"\nsftpPort=\"0\"\n", "ssh_port=\"2200\"\nsftpPort=\"2200\"\n"},
      {"absent", "ssh_port=\"2200\"\n", "ssh_port=\"2200\"\nsftpPort=\"2200\"\n"},
      {"set", "ssh_port=\"2200\"\nsftpPort=\"2222\"\n", "ssh_port=\"2200\"\nsftpPort=\"2222\"\n"},
  };
  // An sftpPort of "0", or none at all, takes ssh_port's value; any other value is kept.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectConversion(UpdateSftpPort, kInfo, c.before, c.after);
  }
}

TEST_F(UpdateInfoTest, SftpPortDropsTheOldFirewallFile) {
  FakeProgram servicetool("/usr/korr/bin/servicetool");
  // The tool fails with exit code 1, yet the routine still returns 0.
  servicetool.ExitCode(1);  // logged, not a failure
  WriteFile(kInfo, "sftpPort=\"22\"\n");
  EXPECT_EQ(UpdateSftpPort(), 0);
  // With no old firewall file there, the tool is never called.
  EXPECT_TRUE(servicetool.Calls().empty());
  WriteFile("/usr/korr/etc/services.d/korr_sftpsys.sc", "[sftp]\n");
  EXPECT_EQ(UpdateSftpPort(), 0);
  // Once the file exists, the tool is called once with the remove options and the bare file name.
  ASSERT_EQ(servicetool.Calls().size(), 1u);
  EXPECT_EQ(servicetool.Calls()[0].argv,
            (std::vector<std::string>{"/usr/korr/bin/servicetool", "--remove-configure-file",
                                      "--build-in", "korr_sftpsys.sc"}));
}

TEST_F(UpdateInfoTest, FtpUtf8ComesFromTheOldServerOrTheInfoKeys) {
  WriteFile("/etc/smbftpd.conf", "Port 21\nSupportUTF8Client   no\n");
  // The old server file says UTF-8 is off. Both keys are written as "no", and the old file is
  // deleted.
  ExpectConversion(UpdateInfoFtpUtf8, kInfo, "a=\"1\"\n",
                   "a=\"1\"\nftpsupportutf8=\"no\"\nftp_use_utf8=\"no\"\n");
  EXPECT_FALSE(PathExists("/etc/smbftpd.conf"));

  struct Case {
    const char *name;
    std::string before;
    std::string after;
  } cases[] = {
      {"both absent", "", "ftp_use_utf8=\"no\"\nftpsupportutf8=\"no\"\n"},
      {"use present", "ftp_use_utf8=\"yes\"\n", "ftp_use_utf8=\"yes\"\nftpsupportutf8=\"yes\"\n"},
      {"both present", "ftp_use_utf8=\"yes\"\nftpsupportutf8=\"no\"\n",
       "ftp_use_utf8=\"yes\"\nftpsupportutf8=\"no\"\n"},
  };
  // With UTF-8 on in the old file, the values come from the info keys instead. A missing
  // ftpsupportutf8 copies ftp_use_utf8, and both default to "no".
  WriteFile("/etc/smbftpd.conf", "SupportUTF8Client yes\n");  // UTF-8 was on: not used
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectConversion(UpdateInfoFtpUtf8, kInfo, c.before, c.after);
  }
}

}  // namespace
