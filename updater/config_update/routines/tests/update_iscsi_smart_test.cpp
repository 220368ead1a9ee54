// Update routines for iSCSI, LUN backup and SMART log settings: old files
// in, new files out; a second run changes nothing; secrets never leave
// their folder and end up readable by the owner only.
#include <gtest/gtest.h>
#include <korr/encoding.h>
#include <korr/testing/sandbox.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "update_apps_storage_jobs.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

// Scrambled form of plain, used to build the expected target text. The test fails if the call
// returns null.
std::string IscsiScrambled(const char *plain) {
  char out[128] = {};
  EXPECT_NE(KLIBCryptSzEncrypt(plain, out, sizeof(out)), nullptr);
  return out;
}

constexpr char kTargets[] = "/usr/korr/etc/iscsi_target.conf";
constexpr char kTasks[] = "/usr/korr/etc/lunbkp/lunbkptask.conf";

using UpdateIscsiTest = UpdateTest;

TEST_F(UpdateIscsiTest, ChapSecretsAreScrambledOnceIntoAPrivateFile) {
  // Mode 0644 here, so the checks below show the routine leaves the file at 0600.
  WriteFile(kTargets,
            "[iqn.a]\n\tmutual_password=mutual34\n\tname=a\n\tpassword=secret12\n"
            "[iqn.b]\n\tname=b\n\tpassword=\n"
            "[iqn.c]\n\tpassword=only-chap\n",
            0644);
  // Each converted secret carries its mark; the empty one stays as it is.
  const std::string expected =
      "[iqn.a]\n\tmutual_password=" + IscsiScrambled("mutual34") +
      "\n\tpassword_form=current\n\tname=a\n\tpassword=" + IscsiScrambled("secret12") +
      "\n\tmutual_password_form=current\n[iqn.b]\n\tname=b\n\tpassword=\n"
      "[iqn.c]\n\tpassword_form=current\n\tpassword=" +
      IscsiScrambled("only-chap") + "\n";
  // Each mark is appended after the key following the secret it marks, as in iqn.a. Sections
  // without mutual_password log that it could not be read, yet the run still returns 0.
  SyslogListener syslog;
  // A snapshot of /tmp, so the loop can show no temporary file is left there.
  const auto tmp = ListDir("/tmp");
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(UpdateIscsiTargetChap(), 0);
    EXPECT_EQ(ReadFile(kTargets), expected);
    EXPECT_EQ(ModeOf(kTargets), 0600u);
    // Only the targets file remains in the folder: no working copy is left beside it.
    EXPECT_EQ(ListDir("/usr/korr/etc"), std::vector<std::string>{"iscsi_target.conf"});
    EXPECT_EQ(ListDir("/tmp"), tmp);
  }
  EXPECT_TRUE(syslog.Contains("failed to get Mutual CHAP password"));
}

TEST_F(UpdateIscsiTest, TargetFileWithoutTargetsFailsAndStaysAsItWas) {
  // With no targets file, there is nothing to convert, and the result is 0.
  EXPECT_EQ(UpdateIscsiTargetChap(), 0);  // no file: nothing to do
  WriteFile(kTargets, "# no targets\n");
  SyslogListener syslog;
  // A file without sections fails with -1 and a log line, and stays as it was.
  EXPECT_EQ(UpdateIscsiTargetChap(), -1);
  EXPECT_TRUE(syslog.Contains("failed to enum iscsi target"));
  EXPECT_EQ(ReadFile(kTargets), "# no targets\n");
  EXPECT_EQ(ListDir("/usr/korr/etc"), std::vector<std::string>{"iscsi_target.conf"});
}

TEST_F(UpdateIscsiTest, LunBackupDestinationsBecomeLocationNames) {
  // dest_type 1 becomes network. 0 with a share that cannot be found becomes external. 0 with no
  // slash in the path stays 0. 7 is illegal and stays. A section with no dest_type stays. Each
  // case is logged.
  WriteFile(kTasks,
            "[net]\n\tdest_type=1\n\tfull_path=remote/x\n"
            "[gone]\n\tdest_type=0\n\tfull_path=nosuchshare/lun\n"
            "[bare]\n\tdest_type=0\n\tfull_path=noslash\n"
            "[odd]\n\tdest_type=7\n"
            "[none]\n\tfull_path=a/b\n",
            0644);
  const std::string expected =
      "[net]\n\tdest_type=network\n\tfull_path=remote/x\n"
      "[gone]\n\tdest_type=external\n\tfull_path=nosuchshare/lun\n"
      "[bare]\n\tdest_type=0\n\tfull_path=noslash\n"
      "[odd]\n\tdest_type=7\n"
      "[none]\n\tfull_path=a/b\n";
  SyslogListener syslog;
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(UpdateLunBkpTaskConf(), 0);
    EXPECT_EQ(ReadFile(kTasks), expected);
    EXPECT_EQ(ModeOf(kTasks), 0600u);
    EXPECT_EQ(ListDir("/usr/korr/etc/lunbkp"), std::vector<std::string>{"lunbkptask.conf"});
  }
  EXPECT_TRUE(syslog.Contains("unable to get share name"));
  EXPECT_TRUE(syslog.Contains("illegal value for dest_type"));
  EXPECT_TRUE(syslog.Contains("failed to get share, assume share is external device"));
  EXPECT_TRUE(syslog.Contains("failed to get the dest type of section \"none\""));
}

TEST_F(UpdateIscsiTest, LunFamiliesAreLocked) {
  constexpr char kFamilies[] = "/usr/korr/etc/iscsi_family_lun.conf";
  // With no family file, the routine returns 0.
  EXPECT_EQ(UpdateIscsiFamilyLunConf(), 0);
  WriteFile(kFamilies, "[f1]\nlun=a\n[f2]\nlun=b\nlock=no\n[f3]\nlock=yes\n");
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(UpdateIscsiFamilyLunConf(), 0);
    // Every section ends with lock=yes as its first key. An existing lock=no is replaced, and f3
    // is unchanged.
    EXPECT_EQ(ReadFile(kFamilies),
              "[f1]\nlock=yes\nlun=a\n[f2]\nlock=yes\nlun=b\n[f3]\nlock=yes\n");
  }
}

// A disk's IDENTIFY image with its serial number (ATA text: byte pairs swapped).
std::string IdentifyImage(std::string serial) {
  // A 512-byte image with the serial at byte offset 20, space-padded to 20 bytes, with each byte
  // pair swapped. "SER-A1" is stored as "ES-R1A" followed by spaces.
  std::string image(512, '\0');
  // resize both pads short serials and cuts longer ones to 20 bytes.
  serial.resize(20, ' ');
  for (size_t i = 0; i < 20; i += 2) {
    image[20 + i] = serial[i + 1];
    image[20 + i + 1] = serial[i];
  }
  return image;
}

class UpdateSmartLogTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile("/etc.defaults/korrinfo.conf", "internalportcfg=\"0xf\"\n");
    // Device images holding known serials, whose text reappears in the expected log keys.
    WriteFile("/dev/sda", IdentifyImage("SER-A1"));
    WriteFile("/dev/sdb", IdentifyImage("SER-B2"));
  }
};

TEST_F(UpdateSmartLogTest, DeviceLinesAreKeyedBySerialAndOtherLinesKept) {
  constexpr char kQuick[] = "/var/log/smart_quick_log";
  constexpr char kExtend[] = "/var/log/smart_extend_log";
  // Lines for sda and the final sdb line become "<serial>_TIME=". The sdb_NEW line and the blank
  // line are dropped. sdc (no image), the old serial key, the odd device name and the line without
  // '=' stay. The last line gains a newline.
  WriteFile(kQuick,
            "/dev/sda=2014/01/02 10:00 normal\n"
            "\n"
            "/dev/sdc=2014/01/03 11:00 normal\n"
            "/dev/sdb_NEW=2014/01/04 12:00 normal\n"
            "OLDSER_TIME=2013/12/01 09:00 normal\n"
            "/dev/sd$(x)=1\n"
            "/dev/sdb no equals sign\n"
            "/dev/sdb=2014/01/05 13:00 failed",
            0640);
  const std::string expected =
      "SER-A1_TIME=2014/01/02 10:00 normal\n"
      "/dev/sdc=2014/01/03 11:00 normal\n"
      "OLDSER_TIME=2013/12/01 09:00 normal\n"
      "/dev/sd$(x)=1\n"
      "/dev/sdb no equals sign\n"
      "SER-B2_TIME=2014/01/05 13:00 failed\n";
  // An empty extend log must stay empty after both runs.
  WriteFile(kExtend, "");
  // A snapshot of /var/log, so the checks can show no extra file is left.
  const auto logs = ListDir("/var/log");
  ExpectInChild([&] {
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(UpdateSmartLogs(), 0);
      EXPECT_EQ(ReadFile(kQuick), expected);
      EXPECT_EQ(ReadFile(kExtend), "");
    }
    EXPECT_EQ(ModeOf(kQuick), 0640u);
    EXPECT_EQ(ListDir("/var/log"), logs);
    // With both logs removed, the routine still returns 0 and creates no quick log.
    unlink(kExtend);
    unlink(kQuick);
    EXPECT_EQ(UpdateSmartLogs(), 0);
    EXPECT_FALSE(PathExists(kQuick));
  });
}

}  // namespace
