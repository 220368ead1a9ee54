// File-service setting updates: old-to-new files over two runs, the user
// tool behind the FTP chroot rules, and failures that leave files whole.
#include "update_file_service.h"

#include <korr/conffile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

constexpr char kSmbpasswd[] = "/usr/korr/etc/private/smbpasswd";
constexpr char kChrootList[] = "/usr/korr/etc/ftpchroot.conf";
constexpr char kChrootRules[] = "/usr/korr/etc/ftpchrootrule.conf";
constexpr char kSmbConf[] = "/usr/korr/etc/smb.conf";

// Its own fixture name over the shared fixture, so these tests are grouped apart from the FTP
// ones.
class UpdateFileServiceTest : public UpdateTest {};

TEST_F(UpdateFileServiceTest, SmbpasswdLosesTheSystemAccounts) {
  // Comments, a blank line, and accounts whose second field is numeric, non-numeric or empty.
  const std::string before =
      "# accounts\n"
      "   # indented comment\n"
      "\n"
      "admin:1024:AAAA:BBBB:[U          ]:LCT-1:\n"
      "daemon:100:AAAA:BBBB:[U          ]:LCT-1:\n"
      "last:1023:AAAA:BBBB:[U          ]:LCT-1:\n"
      "alice:1025:AAAA:BBBB:[U          ]:LCT-1:\n"
      "odd:x12:AAAA:BBBB:[U          ]:LCT-1:\n"
      "empty::AAAA:BBBB:[U          ]:LCT-1:\n";
  // Only the lines with second field 100, 1023 or empty are gone. Comments, the blank line, 1024,
  // 1025 and the non-numeric x12 stay in their order.
  const std::string after =
      "# accounts\n"
      "   # indented comment\n"
      "\n"
      "admin:1024:AAAA:BBBB:[U          ]:LCT-1:\n"
      "alice:1025:AAAA:BBBB:[U          ]:LCT-1:\n"
      "odd:x12:AAAA:BBBB:[U          ]:LCT-1:\n";
  // Mode 0600 and an unusual owner are set first, so the checks after the runs show the rewritten
  // file keeps both.
  WriteFile(kSmbpasswd, before, 0600);
  ASSERT_EQ(chown(kSmbpasswd, 1234, 5678), 0);
  // Each run must return 0 and leave the same text, so the second run finds nothing more to drop.
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(UpdateSmbpasswdConf(), 0) << run;
    EXPECT_EQ(ReadFile(kSmbpasswd), after) << run;
  }
  struct stat status {};
  ASSERT_EQ(stat(kSmbpasswd, &status), 0);
  // Masking with 07777 compares only permission bits, not the file-type bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, 1234u);
  EXPECT_EQ(status.st_gid, 5678u);
}

TEST_F(UpdateFileServiceTest, SmbpasswdFailuresAreReported) {
  // Nothing has been written yet, so the missing file makes the routine return -1.
  EXPECT_EQ(UpdateSmbpasswdConf(), -1);  // no password file
  const std::string before = "daemon:100:AAAA:BBBB:[U          ]:LCT-1:\n";
  WriteFile(kSmbpasswd, before, 0600);
  {
    ReadOnlyFile readOnly(kSmbpasswd);
    EXPECT_EQ(UpdateSmbpasswdConf(), -1);
  }
  EXPECT_EQ(ReadFile(kSmbpasswd), before);
  // The folder holds only the password file afterwards: a failed rewrite leaves no extra file
  // behind.
  EXPECT_EQ(ListDir("/usr/korr/etc/private"), std::vector<std::string>{"smbpasswd"});
}

TEST_F(UpdateFileServiceTest, NetatalkFilesMoveIntoTheirFolder) {
  WriteFile("/usr/korr/etc/afp_signature.conf", "sig\n");
  WriteFile("/usr/korr/etc/afp_voluuid.conf", "uuid\n");
  // The second call finds the old files gone and must still return 0.
  EXPECT_EQ(UpdateNetatalkConf(), 0);
  EXPECT_EQ(UpdateNetatalkConf(), 0);
  EXPECT_EQ(ReadFile("/etc/netatalk/afp_signature.conf"), "sig\n");
  EXPECT_EQ(ReadFile("/etc/netatalk/afp_voluuid.conf"), "uuid\n");
  EXPECT_FALSE(PathExists("/usr/korr/etc/afp_signature.conf"));
}

TEST_F(UpdateFileServiceTest, SambaDatabasesMoveToTheirFolder) {
  // With no databases present, the routine returns 0 and still creates the target folder.
  EXPECT_EQ(UpdateSambaTdbRelocate(), 0);  // none present: only the folder
  EXPECT_TRUE(korr::testing::PathExists("/var/lib/samba"));
  WriteFile("/var/run/registry.tdb", "reg");
  // The backup file moves along with the databases, keeping its own content, as the checks below
  // show.
  WriteFile("/var/run/registry.tdb.bkp", "old");
  WriteFile("/var/run/share_info.tdb", "share");
  EXPECT_EQ(UpdateSambaTdbRelocate(), 0);
  EXPECT_EQ(UpdateSambaTdbRelocate(), 0);
  for (const char *name : {"registry.tdb", "registry.tdb.bkp", "share_info.tdb"})
    EXPECT_TRUE(PathExists(std::string("/var/lib/samba/") + name)) << name;
  EXPECT_EQ(ReadFile("/var/lib/samba/registry.tdb.bkp"), "old");
  EXPECT_FALSE(PathExists("/var/run/registry.tdb"));
}

// Puts a program at the user tool's path and a passwd file where alice has uid 1026 and bob has
// uid 1027.
class FtpChrootTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    PlaceProgram("/usr/korr/sbin/korruser", StandInProgram("korruser"));
    WriteFile("/etc/passwd",
              "root:x:0:0::/root:/bin/sh\n"
              "alice:x:1026:100::/var/services/homes/alice:/sbin/nologin\n"
              "bob:x:1027:100::/var/services/homes/bob:/sbin/nologin\n");
  }
};

TEST_F(FtpChrootTest, ListBecomesRulesAndGoes) {
  // The comment line and the blank line are skipped, so only alice and bob become rules.
  WriteFile(kChrootList, "# chrooted users\nalice\n\nbob\n");
  EXPECT_EQ(UpdateFtpChrootConf(), 0);
  // Each listed user becomes one line "user:<uid>:/home", in list order.
  EXPECT_EQ(ReadFile(kChrootRules), "user:1026:/home\nuser:1027:/home\n");
  EXPECT_FALSE(PathExists(kChrootList));
  // Nothing left to convert or delete: the second run succeeds unchanged.
  EXPECT_EQ(UpdateFtpChrootConf(), 0);
  EXPECT_EQ(ReadFile(kChrootRules), "user:1026:/home\nuser:1027:/home\n");
}

TEST_F(FtpChrootTest, ExistingRulesAreKeptAndTheListGoes) {
  WriteFile(kChrootList, "alice\n");
  // An existing rules file is kept exactly, even though it has no rule for alice, and the old list
  // is still removed.
  WriteFile(kChrootRules, "user:1:/home\n");
  EXPECT_EQ(UpdateFtpChrootConf(), 0);
  EXPECT_EQ(ReadFile(kChrootRules), "user:1:/home\n");
  EXPECT_FALSE(PathExists(kChrootList));
}

TEST_F(FtpChrootTest, AUserTheToolCannotFindKeepsTheList) {
  SyslogListener log;
  // The name goes to the tool as one argument: nothing in it is run.
  const std::string list = "alice\nx`touch /tmp/ran`;touch /tmp/ran\n";
  WriteFile(kChrootList, list);
  // One unresolved user fails the whole run. No rules file is written, the list stays byte for
  // byte, and the failure is logged.
  EXPECT_EQ(UpdateFtpChrootConf(), -1);
  EXPECT_FALSE(PathExists("/tmp/ran"));
  EXPECT_FALSE(PathExists(kChrootRules));
  EXPECT_EQ(ReadFile(kChrootList), list);
  EXPECT_TRUE(log.Contains("Failed to get the uid of ftp chroot user"));
}

TEST_F(FtpChrootTest, AFailingToolKeepsTheList) {
  // The fake tool prints a uid line but exits 1, so the printed uid must not be used.
  FakeProgram tool("/usr/korr/sbin/korruser");
  tool.Stdout("User uid    : [1026]\n").ExitCode(1);
  WriteFile(kChrootList, "alice\n");
  EXPECT_EQ(UpdateFtpChrootConf(), -1);
  EXPECT_FALSE(PathExists(kChrootRules));
  EXPECT_TRUE(PathExists(kChrootList));
  // One call, with the user name passed as a single argument after "-get".
  ASSERT_EQ(tool.Calls().size(), 1u);
  EXPECT_EQ(tool.Calls()[0].argv,
            (std::vector<std::string>{"/usr/korr/sbin/korruser", "-get", "alice"}));
}

TEST_F(UpdateFileServiceTest, SmbMaxProtocolFollowsEnableSmb2) {
  const std::string conf = "[global]\n\tworkgroup = WORKGROUP\n[share]\n\tpath = /volume1/s\n";
  struct Case {
    const char *name;
    const char *info;
    const char *protocol;  // nullptr: smb.conf unchanged
    int result;
  } cases[] = {
      {"yes", "enable_smb2=\"yes\"\n", "SMB2_10", 0},
      {"empty", "enable_smb2=\"\"\n", "SMB2_10", 0},
      {"no", "enable_smb2=\"no\"\n", "NT1", 0},
      {"capitalised", "enable_smb2=\"Yes\"\n", nullptr, -1},
      {"gone", "other=\"1\"\n", nullptr, 0},
  };
  // "yes" and an empty value give SMB2_10, and "no" gives NT1. A capitalised "Yes" fails with -1
  // and no change. A missing key returns 0 and leaves smb.conf alone.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("/etc/korrinfo.conf", c.info);
    WriteFile(kSmbConf, conf);
    EXPECT_EQ(UpdateSmbMaxProtocol(), c.result);
    const std::string after = ReadFile(kSmbConf);
    char value[64] = {};
    // The value is read through the same section reader, so the test checks what a reader of
    // [global] sees rather than raw text.
    int found = KLIBCFileGetSectionValue(kSmbConf, "global", "max protocol", value, sizeof value);
    if (c.protocol == nullptr) {
      EXPECT_EQ(after, conf);
    } else {
      EXPECT_EQ(found, 0);
      EXPECT_STREQ(value, c.protocol);
    }
    // The second run must return the same result and leave the file as the first run did.
    EXPECT_EQ(UpdateSmbMaxProtocol(), c.result) << "second run";
    EXPECT_EQ(ReadFile(kSmbConf), after) << "second run";
    // The routine only reads the key from the info file and never removes it.
    EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), c.info);  // the key stays
  }
}

// A line that begins with "[" but is no header ends [global] for the
// section reader: the key goes where the reader looks, and a key line after
// that line is no key of [global].
TEST_F(UpdateFileServiceTest, SmbMaxProtocolEndsGlobalWhereTheReaderDoes) {
  WriteFile("/etc/korrinfo.conf", "enable_smb2=\"no\"\n");
  WriteFile(kSmbConf,
            "[global]\n\tworkgroup = W\n[x ; note\n\tmax protocol = SMB2\n[share]\n\tpath = /v\n");
  EXPECT_EQ(UpdateSmbMaxProtocol(), 0);
  // The new line goes right after workgroup, before the malformed "[x ; note" line. It is written
  // as "max protocol = NT1 " with no tab and a trailing space, and the later SMB2 line stays where
  // it was.
  EXPECT_EQ(ReadFile(kSmbConf),
            "[global]\n\tworkgroup = W\nmax protocol = NT1 \n[x ; note\n\tmax protocol = SMB2\n"
            "[share]\n\tpath = /v\n");
  char value[64] = {};
  // The reader reports NT1, not SMB2, as the [global] value.
  EXPECT_EQ(KLIBCFileGetSectionValue(kSmbConf, "global", "max protocol", value, sizeof value), 0);
  EXPECT_STREQ(value, "NT1");
}

TEST_F(UpdateFileServiceTest, NsswitchLooksUpWins) {
  // "wins" is appended to the end of the hosts line, keeping its spacing; the passwd line is
  // untouched.
  ExpectConversion(UpdateNsswitchConf, "/etc/nsswitch.conf",
                   "passwd: files\nhosts:      files dns\n",
                   "passwd: files\nhosts:      files dns wins\n");
}

}  // namespace
