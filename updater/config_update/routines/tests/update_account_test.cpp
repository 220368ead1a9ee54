// System account and password-file updates: old-to-new account files over
// two runs, the account script with the user and group tools, and failures
// that leave every file whole.
#include "update_account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korr/testing/regex_match.h"
#include "korr/testing/sandbox.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

// The three account files that the routines below edit, shared by both fixtures.
constexpr char kPasswd[] = "/etc/passwd";
constexpr char kShadow[] = "/etc/shadow";
constexpr char kGroup[] = "/etc/group";

// A named fixture for the routines that edit one account file at a time; it adds nothing to
// UpdateTest.
class UpdateAccountTest : public UpdateTest {};

// UpdateCharFind gives the index of the first ':' at or after start, or -1. From 0 in "ab:cd:" it
// finds 2, and from 3 it skips "cd" and finds 5. A start of 6 (the text's length), 7 or -1 finds
// nothing, and so do the empty text and a null pointer.
TEST_F(UpdateAccountTest, CharFind) {
  struct Case {
    const char *text;
    int start;
    int found;
  } cases[] = {{"ab:cd:", 0, 2},  {"ab:cd:", 3, 5},   {"ab:cd:", 6, -1},
               {"ab:cd:", 7, -1}, {"ab:cd:", -1, -1}, {"", 0, -1}};
  for (const Case &c : cases)
    EXPECT_EQ(UpdateCharFind(c.text, ':', c.start), c.found) << c.text << " " << c.start;
  EXPECT_EQ(UpdateCharFind(nullptr, ':', 0), -1);
}

// Only the line whose first field is "guest" changes, even with blanks before the name.
// "guestbook" shares the prefix but keeps /bin/sh, so the name must match whole.
TEST_F(UpdateAccountTest, GuestShellBecomesNologin) {
  SyslogListener log;
  ExpectConversion(UpdateGuestShell, kPasswd,
                   "root:x:0:0::/root:/bin/sh\n"
                   "  guest:x:1025:100:Guest:/nonexist:/bin/sh\n"
                   "guestbook:x:1030:100::/home:/bin/sh\n",
                   "root:x:0:0::/root:/bin/sh\n"
                   "  guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
                   "guestbook:x:1030:100::/home:/bin/sh\n");
  EXPECT_EQ(log.Records().size(), 1u);  // logged by the first run only
  EXPECT_TRUE(log.Contains("guest login shell is corrected"));
}

// With the file read-only, the routine must fail as a whole: the file keeps its text and no
// private copy is left in /etc.
TEST_F(UpdateAccountTest, GuestShellOnAReadOnlyFileFails) {
  const std::string before = "guest:x:1025:100::/nonexist:/bin/sh\n";
  WriteFile(kPasswd, before);
  {
    ReadOnlyFile readOnly(kPasswd);
    EXPECT_EQ(UpdateGuestShell(), -1);
  }
  EXPECT_EQ(ReadFile(kPasswd), before);
  // rfind from position 0 is a starts-with test: no entry in /etc may begin with "passwd.".
  for (const std::string &name : ListDir("/etc"))
    EXPECT_NE(name.rfind("passwd.", 0), 0u) << name;  // no copy left behind
}

// Each case isolates one rule. A home of "/" becomes /var/services/homes/rsync, while any other
// home stays. Only an exact /bin/sh becomes /sbin/nologin, so "/bin/shx" is kept. A line named
// "rsyncd" is not the rsync account.
TEST_F(UpdateAccountTest, RsyncGetsAHomeAndNoLogin) {
  struct Case {
    const char *name;
    std::string before;
    std::string after;
  } cases[] = {
      {"home and shell", "rsync:x:1022:1022:rsync:/:/bin/sh\n",
       "rsync:x:1022:1022:rsync:/var/services/homes/rsync:/sbin/nologin\n"},
      {"shell only", "rsync:x:1022:1022::/home/rsync:/bin/sh\n",
       "rsync:x:1022:1022::/home/rsync:/sbin/nologin\n"},
      {"other shell", "rsync:x:1022:1022::/:/bin/shx\n",
       "rsync:x:1022:1022::/var/services/homes/rsync:/bin/shx\n"},
      {"others untouched", "root:x:0:0::/:/bin/sh\nrsyncd:x:1:1::/:/bin/sh\n",
       "root:x:0:0::/:/bin/sh\nrsyncd:x:1:1::/:/bin/sh\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectConversion(UpdatePasswdRsync, kPasswd, c.before, c.after);
  }
}

// The rsync line has only six fields, so no ':' follows the home. The routine returns -1, and the
// whole file, root line included, stays as it was.
TEST_F(UpdateAccountTest, RsyncLineWithoutAllFieldsFailsAndChangesNothing) {
  SyslogListener log;
  const std::string before = "root:x:0:0::/:/bin/sh\nrsync:x:1022:1022:desc:/home\n";
  ExpectConversion(UpdatePasswdRsync, kPasswd, before, before, -1);
  EXPECT_TRUE(log.Contains("Failed to find ':' home"));
}

// The rsync member is dropped together with one comma wherever it stands. That leaves "a,b" from
// first, middle or last place, and an empty list when it was alone. "rsyncd" in smmsp and "rsync"
// in another group are left alone.
TEST_F(UpdateAccountTest, SmmspLosesTheRsyncMember) {
  struct Case {
    const char *name;
    std::string before;
    std::string after;
  } cases[] = {
      {"first", "smmsp:x:25:rsync,a,b\n", "smmsp:x:25:a,b\n"},
      {"middle", "smmsp:x:25:a,rsync,b\n", "smmsp:x:25:a,b\n"},
      {"last", "smmsp:x:25:a,b,rsync\n", "smmsp:x:25:a,b\n"},
      {"only", "smmsp:x:25:rsync\n", "smmsp:x:25:\n"},
      {"namesake", "smmsp:x:25:rsyncd,a\nusers:x:100:rsync\n",
       "smmsp:x:25:rsyncd,a\nusers:x:100:rsync\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectConversion(UpdateGroupSmmsp, kGroup, c.before, c.after);
  }
}

// The secrets file starts readable by group and others and owned by uid and gid 1000. The routine
// must make it mode 0600, owned by root.
TEST_F(UpdateAccountTest, SmmspSecuresTheRsyncSecrets) {
  WriteFile(kGroup, "smmsp:x:25:rsync\n");
  WriteFile("/etc/rsyncd.secrets", "rsync:secret\n", 0644);
  ASSERT_EQ(chown("/etc/rsyncd.secrets", 1000, 1000), 0);
  EXPECT_EQ(UpdateGroupSmmsp(), 0);
  struct stat status {};
  ASSERT_EQ(stat("/etc/rsyncd.secrets", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, 0u);

  // A group file that cannot be replaced fails the routine; the secrets are
  // still secured.
  ASSERT_EQ(chmod("/etc/rsyncd.secrets", 0644), 0);
  // The mode was set back to 0644 above, so the 0600 checked afterwards shows that this run
  // secured the secrets even though its group edit failed.
  WriteFile(kGroup, "smmsp:x:25:rsync\n");
  {
    ReadOnlyFile readOnly(kGroup);
    EXPECT_EQ(UpdateGroupSmmsp(), -1);
  }
  EXPECT_EQ(ReadFile(kGroup), "smmsp:x:25:rsync\n");
  EXPECT_EQ(ModeOf("/etc/rsyncd.secrets"), 0600u);

  // Secrets that cannot be secured fail it too.
  {
    // The group file is no longer held read-only, so the -1 here is owed to the secrets file.
    ReadOnlyFile readOnly("/etc/rsyncd.secrets");
    EXPECT_EQ(UpdateGroupSmmsp(), -1);
  }
}

// Only root's second field becomes "*"; its other fields and the admin line are kept. A second run
// finds the field already locked, returns 0 and leaves the same text. The file keeps mode 0600.
TEST_F(UpdateAccountTest, RootPasswordIsLocked) {
  const std::string before =
      "root:$6$salt$hash:19000:0:99999:7:::\nadmin:$6$a$b:19000:0:99999:7:::\n";
  const std::string after = "root:*:19000:0:99999:7:::\nadmin:$6$a$b:19000:0:99999:7:::\n";
  WriteFile(kShadow, before, 0600);
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(UpdateShadowRoot(), 0) << run;
    EXPECT_EQ(ReadFile(kShadow), after) << run;
  }
  EXPECT_EQ(ModeOf(kShadow), 0600u);

  // The hashed line is written back first, so that a failure can be told apart from a no-op: the
  // text must stay exactly as it was.
  WriteFile(kShadow, before, 0600);
  {
    ReadOnlyFile readOnly(kShadow);
    EXPECT_EQ(UpdateShadowRoot(), -1);
  }
  EXPECT_EQ(ReadFile(kShadow), before);
}

// A home at 0755 must end at 0700, closed to group and others.
TEST_F(UpdateAccountTest, RootHomeIsPrivate) {
  korr::testing::MakeDirs("/root");
  ASSERT_EQ(chmod("/root", 0755), 0);
  EXPECT_EQ(UpdateRootHomeMode(), 0);
  EXPECT_EQ(ModeOf("/root"), 0700u);
}

// The reset removes /etc/ld.so.preload and a user's .profile under the homes folder. It copies
// /etc.defaults/profile over /etc/profile and keeps that file's 0640 mode. The second run, with
// those files already gone, must also return 0.
TEST_F(UpdateAccountTest, ProfileIsReset) {
  WriteFile("/etc/ld.so.preload", "/lib/evil.so\n");
  WriteFile("/etc.defaults/profile", "PATH=/bin:/usr/bin\n");
  WriteFile("/etc/profile", "PATH=/tmp:/bin\n", 0640);
  WriteFile("/var/services/homes/admin/.profile", "alias ls=rm\n");
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(UpdateProfileReset(), 0) << run;
    EXPECT_FALSE(PathExists("/etc/ld.so.preload"));
    EXPECT_FALSE(PathExists("/var/services/homes/admin/.profile"));
    EXPECT_EQ(ReadFile("/etc/profile"), "PATH=/bin:/usr/bin\n");
  }
  EXPECT_EQ(ModeOf("/etc/profile"), 0640u);

  // With /etc/profile read-only, the routine returns -1 and leaves that file's text unchanged.
  WriteFile("/etc/profile", "PATH=/tmp:/bin\n");
  {
    ReadOnlyFile readOnly("/etc/profile");
    EXPECT_EQ(UpdateProfileReset(), -1);
  }
  EXPECT_EQ(ReadFile("/etc/profile"), "PATH=/tmp:/bin\n");
}

// A folder holding an entry at the preload path cannot be removed by rm -f, so the routine returns
// -1. /etc/profile is still replaced: one failed step does not stop the remaining ones.
TEST_F(UpdateAccountTest, PreloadThatCannotBeRemovedFailsTheReset) {
  WriteFile("/etc.defaults/profile", "PATH=/bin\n");
  korr::testing::MakeDirs("/etc/ld.so.preload/held");  // rm -f refuses a folder
  EXPECT_EQ(UpdateProfileReset(), -1);
  EXPECT_EQ(ReadFile("/etc/profile"), "PATH=/bin\n");  // the other steps ran
}

// The system users of the database packages, made by the account script
// with the user and group tools' stand-ins.
class SystemUserTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    PlaceProgram("/usr/korr/sbin/korruser", StandInProgram("korruser"));
    PlaceProgram("/usr/korr/sbin/korrgroup", StandInProgram("korrgroup"));
    WriteFile(kPasswd,
              "root:x:0:0::/root:/bin/sh\n"
              "other:x:66:66::/home/other:/bin/sh\n"
              "MySQL:x:1030:100::/var/services/homes/MySQL:/bin/sh\n"
              "near:x:1066:100:66:/home/66:/bin/sh\n");
    WriteFile(kShadow, "root:*:10933:0:99999:7:::\nMySQL:$6$x:19000:0:99999:7:::\n", 0600);
    WriteFile(kGroup, "users:x:100:\nold:x:66:a\nmysql:!:500:\nn66:x:1066:66\n");
  }
  // Any /tmp entry whose name contains ".@DDUSERGROUP" would be a leftover account script.
  static void ExpectNoScriptLeft() {
    for (const std::string &name : ListDir("/tmp"))
      EXPECT_EQ(name.find(".@DDUSERGROUP"), std::string::npos) << name;
  }
};

// The new mysql line (uid and gid 66) goes first. "other", which holds uid 66, and group "old",
// which holds gid 66, are removed. The namesakes, matched regardless of case, are renamed to
// "mysql" plus eight letters, and the decoys survive. The new shadow entry has a locked "*" and
// the same 10933 date as root's line.
TEST_F(SystemUserTest, MysqlUserReplacesWhatHoldsItsIdOrName) {
  EXPECT_EQ(UpdateMysqlUser(), 0);
  const std::string passwd = ReadFile(kPasswd);
  const std::string shadow = ReadFile(kShadow);
  const std::string group = ReadFile(kGroup);
  // The other account with uid 66 goes; the one holding 66 elsewhere stays;
  // the namesake above 1023 is renamed by the user tool (in both files).
  EXPECT_TRUE(korr::testing::RegexMatch(passwd,
                                        "mysql:x:66:66::/var/services/mysql:/bin/false\n"
                                        "root:x:0:0::/root:/bin/sh\n"
                                        "mysql[A-Za-z]{8}:x:1030:100::/var/services/"
                                        "homes/MySQL:/bin/sh\n"
                                        "near:x:1066:100:66:/home/66:/bin/sh\n"))
      << passwd;
  EXPECT_TRUE(korr::testing::RegexMatch(shadow,
                                        "mysql:\\*:10933:0:99999:7:::\n"
                                        "root:\\*:10933:0:99999:7:::\n"
                                        "mysql[A-Za-z]{8}:\\$6\\$x:19000:0:99999:7:::\n"))
      << shadow;
  // The group with gid 66 goes; the namesake is renamed in place.
  EXPECT_TRUE(korr::testing::RegexMatch(group,
                                        "mysql:x:66:\nusers:x:100:\n"
                                        "mysql[A-Za-z]{8}:!:500:\nn66:x:1066:66\n"))
      << group;
  EXPECT_EQ(ModeOf(kShadow), 0600u);
  // The backup begins with "root:", the original first line, while the rewritten file begins with
  // "mysql:". So /etc/passwd.bak holds the text from before the change.
  EXPECT_EQ(ReadFile("/etc/passwd.bak").substr(0, 5), "root:");
  ExpectNoScriptLeft();

  // The three lines are in place: the second run changes nothing.
  EXPECT_EQ(UpdateMysqlUser(), 0);
  // Byte-for-byte equality after the second run shows the routine finds its own lines in place and
  // rewrites nothing.
  EXPECT_EQ(ReadFile(kPasswd), passwd);
  EXPECT_EQ(ReadFile(kShadow), shadow);
  EXPECT_EQ(ReadFile(kGroup), group);
}

// The postgres lines (id 55) go in front of the mysql lines in all three files. Each expected
// prefix runs just into the start of the mysql line that follows.
TEST_F(SystemUserTest, PostgresUserIsAddedBesideMysql) {
  EXPECT_EQ(UpdateMysqlUser(), 0);
  EXPECT_EQ(UpdatePostgresUser(), 0);
  EXPECT_EQ(ReadFile(kPasswd).substr(0, 48), "postgres:x:55:55::/var/services/pgsql:/bin/sh\nmy");
  EXPECT_EQ(ReadFile(kShadow).substr(0, 32), "postgres:*:10933:0:99999:7:::\nmy");
  EXPECT_EQ(ReadFile(kGroup).substr(0, 19), "postgres:x:55:\nmysq");
}

// The user tool exits 1 on its first call, the rename of "MySQL". The routine must stop there with
// -1 after that single call, with passwd and shadow unchanged and no script left.
TEST_F(SystemUserTest, AFailingUserToolFailsTheRoutineAndLeavesTheFiles) {
  FakeProgram tool("/usr/korr/sbin/korruser");
  tool.ExitCode(1);
  const std::string passwd = ReadFile(kPasswd);
  const std::string shadow = ReadFile(kShadow);
  EXPECT_EQ(UpdateMysqlUser(), -1);
  ASSERT_EQ(tool.Calls().size(), 1u);
  EXPECT_EQ(tool.Calls()[0].argv[1], "--rename");
  EXPECT_EQ(tool.Calls()[0].argv[2], "MySQL");
  EXPECT_EQ(ReadFile(kPasswd), passwd);
  EXPECT_EQ(ReadFile(kShadow), shadow);
  ExpectNoScriptLeft();
}

// With no namesake in passwd, the user tool is not needed, so the failure comes from the read-only
// passwd alone. The group file stays unchanged too.
TEST_F(SystemUserTest, AReadOnlyAccountFileFailsTheRoutine) {
  const std::string passwd = ReadFile(kPasswd);
  const std::string group = ReadFile(kGroup);
  WriteFile(kPasswd, "root:x:0:0::/root:/bin/sh\n");  // no namesake: no tool runs
  {
    ReadOnlyFile readOnly(kPasswd);
    EXPECT_EQ(UpdatePostgresUser(), -1);
  }
  EXPECT_EQ(ReadFile(kPasswd), "root:x:0:0::/root:/bin/sh\n");
  EXPECT_EQ(ReadFile(kGroup), group);
  // passwd.bak is the only entry allowed to contain "passwd.", and only at its start; any other
  // entry must not contain it at all.
  for (const std::string &name : ListDir("/etc"))
    EXPECT_EQ(name.find("passwd."), name == "passwd.bak" ? 0u : std::string::npos) << name;
}

// A symbolic link placed at the script's fixed path must not be followed. The target keeps "keep",
// and the path ends up a regular file with mode 0700.
TEST_F(SystemUserTest, ScriptAtItsFixedPathIsMadeAnewWithoutFollowingLinks) {
  WriteFile("/tmp/target", "keep\n");
  ASSERT_EQ(symlink("/tmp/target", "/tmp/.@DDUSERGROUP.sh"), 0);
  EXPECT_EQ(UpdateUserScriptWrite("http", 1023, 1023, "/var/services/web", "/bin/false"), 0);
  EXPECT_EQ(ReadFile("/tmp/target"), "keep\n");
  struct stat status {};
  ASSERT_EQ(lstat("/tmp/.@DDUSERGROUP.sh", &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // Values that would break an account line are refused.
  EXPECT_EQ(UpdateUserScriptWrite("a:b", 1, 1, "/h", "/bin/sh"), -1);
  // A newline in the home is refused just like the ':' in the name above.
  EXPECT_EQ(UpdateUserScriptWrite("a", 1, 1, "/h\n", "/bin/sh"), -1);
}

}  // namespace
