// The user home service: which users have homes, switching a kind off, and
// making a home folder on first use.
#include "korr/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/testing/sandbox.h"
#include "korr/user.h"

namespace {

using korr::testing::FakeProgram;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// Every test starts from a sandbox seeded here with three accounts: root, alice (uid 1026, group
// 100) with a home under /var/services/homes, and guest (uid 1025) with /nonexistent and no login
// shell. Only alice is listed in korruser.conf, and local homes are switched on in korrinfo.conf.
class HomeServiceTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile("/etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "alice:x:1026:100::/var/services/homes/alice:/bin/sh\n"
              "guest:x:1025:100:Guest:/nonexistent:/sbin/nologin\n");
    WriteFile("/etc/shadow", "root:*:19000::::::\nalice:*:19000::::::\nguest:*:19000::::::\n",
              0600);
    WriteFile("/etc/group", "root:x:0:\nusers:x:100:alice\nhttp:x:1023:\n");
    WriteFile("/etc/korruser.conf", "alice:0:\n");
    WriteFile("/etc/korrinfo.conf", "userHomeEnable=\"yes\"\n");
    WriteFile("/usr/korr/etc/smb.conf",
              "[global]\n\tworkgroup=WORKGROUP\n[home]\n\tpath=/var/services/homes\n");
    MakeDirs("/volume1/homes");
    MakeDirs("/var/services");
    // KORR_HOMES_LINK is pointed at /volume1/homes, so homes made through it land on the volume,
    // which is where the tests look for them.
    symlink("/volume1/homes", KORR_HOMES_LINK);
  }
  // Releases the library's file locks after each test so that a lock taken in one test is not
  // still held when the next one begins.
  void TearDown() override { KLIBCFileLockCloseAll(); }
  static std::string LinkTarget(const char *link) {
    char target[4096] = {};
    // readlink adds no terminator, so the string is built from the returned length. One byte is
    // kept spare, and a failed read gives an empty string that no expected target equals.
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
  }
};

TEST_F(HomeServiceTest, LocalUidsWithAHome) {
  struct Case {
    uid_t uid;
    int enabled;
  } cases[] = {{0, 1}, {1, 0}, {1023, 0}, {1024, 1}, {1025, 0}, {1026, 1}};
  // By the table, uids 0, 1024 and 1026 have homes, while 1, 1023 and 1025 (guest in passwd) do
  // not.
  for (const Case &c : cases)
    EXPECT_EQ(KORRUserHomeIsEnabled(AUTH_LOCAL, &c.uid), c.enabled) << c.uid;
  // A null uid asks about the kind as a whole. Local homes follow userHomeEnable, domain homes
  // stay off until enableduserhome is set, and kind 4 is off.
  EXPECT_EQ(KORRUserHomeIsEnabled(AUTH_LOCAL, nullptr), 1);
  EXPECT_EQ(KORRUserHomeIsEnabled(AUTH_DOMAIN, nullptr), 0);
  EXPECT_EQ(KORRUserHomeIsEnabled(4, nullptr), 0);
  WriteFile("/etc/korrinfo.conf", "userHomeEnable=\"yes\"\nenableduserhome=\"yes\"\n");
  EXPECT_EQ(KORRUserHomeIsEnabled(AUTH_DOMAIN, nullptr), 1);
  // Repointing the homes link at KORR_FAKE_HOME_LINK is enough for local homes to read as off,
  // even though userHomeEnable is still yes.
  unlink(KORR_HOMES_LINK);
  symlink(KORR_FAKE_HOME_LINK, KORR_HOMES_LINK);
  EXPECT_EQ(KORRUserHomeIsEnabled(AUTH_LOCAL, nullptr), 0);
}

TEST_F(HomeServiceTest, RemoteHomeShare) {
  char share[32] = {};
  // With no remote_userhome key the answer is 0. Once the key is set, the domain and LDAP kinds
  // get 1, and the share name is copied into the buffer.
  EXPECT_EQ(KORRRemoteHomeCheck(AUTH_DOMAIN, share, sizeof(share)), 0);
  WriteFile("/etc/korrinfo.conf", "remote_userhome=\"dirhomes\"\n");
  EXPECT_EQ(KORRRemoteHomeCheck(AUTH_DOMAIN | AUTH_LDAP, share, sizeof(share)), 1);
  EXPECT_STREQ(share, "dirhomes");
  // AUTH_ALL gives 0 and records code 0xD900. Kind 4 with no buffer, and a zero-sized buffer, also
  // give 0.
  EXPECT_EQ(KORRRemoteHomeCheck(AUTH_ALL, share, sizeof(share)), 0);
  EXPECT_EQ(KLIBCErrGet(), 0xD900);
  EXPECT_EQ(KORRRemoteHomeCheck(4, nullptr, 0), 0);
  EXPECT_EQ(KORRRemoteHomeCheck(AUTH_LDAP, share, 0), 0);
}

TEST_F(HomeServiceTest, LocalHomeMadeOnFirstUse) {
  char home[256] = {};
  // The path comes from alice's passwd entry. The first lookup makes her folder on the volume,
  // owned by uid 1026 and group 100, with mode 0755. A second prepare of the existing home still
  // succeeds.
  ASSERT_EQ(KORRServiceHomePathGet("alice", home, sizeof(home)), 0);
  EXPECT_STREQ(home, "/var/services/homes/alice");
  struct stat status {};
  ASSERT_EQ(lstat("/volume1/homes/alice", &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_uid, 1026u);
  EXPECT_EQ(status.st_gid, 100u);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(KORRServiceHomePrepare("alice"), 0);
  char small[8];
  // An 8-byte buffer cannot hold the 25-character path, so the lookup returns -1 and records
  // 0x0100.
  EXPECT_EQ(KORRServiceHomePathGet("alice", small, sizeof(small)), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0100);

  // "guest" in any case has no home and nothing is made for it.
  ASSERT_EQ(KORRServiceHomePathGet("GUEST", home, sizeof(home)), 0);
  // The listing proves that the upper-case guest lookup created nothing beside alice's folder.
  EXPECT_EQ(ListDir("/volume1/homes"), (std::vector<std::string>{"alice"}));
}

TEST_F(HomeServiceTest, PlantedLinkInTheHomeRootIsRefused) {
  MakeDirs("/srv/target");
  symlink("/srv/target", "/volume1/homes/alice");
  char home[256] = {};
  EXPECT_EQ(KORRServiceHomePathGet("alice", home, sizeof(home)), -1);
  struct stat status {};
  // lstat shows the planted link is left in place, and stat on its target shows the target still
  // belongs to uid 0.
  ASSERT_EQ(lstat("/volume1/homes/alice", &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(stat("/srv/target", &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  // The web folder is not made through a planted link either.
  unlink("/volume1/homes/alice");
  MakeDirs("/volume1/homes/alice");
  symlink("/srv/target", "/volume1/homes/alice/www");
  // Web folders for local users are switched on so that the www folder is actually attempted.
  // Because www is a link, the call returns -1 and writes nothing into the target.
  WriteFile("/etc/korrinfo.conf", "userHomeEnable=\"yes\"\nsupportweblocaluser=\"yes\"\n");
  EXPECT_EQ(KORRHomeWwwPrepare("/volume1/homes/alice", 1026, 100), -1);
  EXPECT_TRUE(ListDir("/srv/target").empty());
}

TEST_F(HomeServiceTest, RenamedDomainHomeIsFoundByItsSuffix) {
  // OLDNAME-1104 holds a file, EMPTY-1104 shares its suffix but is empty, and OTHER-2104 has a
  // different suffix.
  const std::string parent = "/volume1/homes/@DH-EXAMPLE/1";
  MakeDirs(parent + "/OLDNAME-1104");
  WriteFile(parent + "/OLDNAME-1104/file", "kept");
  MakeDirs(parent + "/EMPTY-1104");
  MakeDirs(parent + "/OTHER-2104");
  // Asking for BOB-1104 finds a folder with the same suffix and moves it to the new name,
  // returning 1. The file from OLDNAME-1104 is then read at BOB-1104. CAROL-3104 matches no suffix
  // and gives 0.
  EXPECT_EQ(KORRHomePathCorrect((parent + "/BOB-1104").c_str()), 1);
  EXPECT_EQ(ReadFile(parent + "/BOB-1104/file"), "kept");
  EXPECT_EQ(KORRHomePathCorrect((parent + "/CAROL-3104").c_str()), 0);
  // Glob characters of the suffix match only themselves.
  EXPECT_EQ(KORRHomePathCorrect((parent + "/DAVE-*").c_str()), 0);
  // A path with no dash has no suffix to match, so it is an error: -1 with code 0x4000.
  EXPECT_EQ(KORRHomePathCorrect("/volume1/homes/nodash"), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x4000);
}

TEST_F(HomeServiceTest, SwitchingKindsOff) {
  WriteFile("/etc/korrinfo.conf", "userHomeEnable=\"yes\"\nenableduserhome=\"yes\"\n");
  // The LDAP call switches nothing and reports 0. Switching domain homes off reports 1, writes
  // enableduserhome="no", and keeps the local share section and the link.
  EXPECT_EQ(KORRHomeDisablePure(AUTH_LDAP), 0);
  EXPECT_EQ(KORRHomeDisablePure(AUTH_DOMAIN), 1);
  // Local homes stay on: the section and the link stay.
  EXPECT_NE(ReadFile("/usr/korr/etc/smb.conf").find("[home]"), std::string::npos);
  EXPECT_EQ(LinkTarget(KORR_HOMES_LINK), "/volume1/homes");
  EXPECT_NE(ReadFile("/etc/korrinfo.conf").find("enableduserhome=\"no\""), std::string::npos);
  // Switching local homes off removes the [home] section from smb.conf and repoints the homes link
  // at KORR_FAKE_HOME_LINK. Kind 3 is refused with -1.
  EXPECT_EQ(KORRHomeDisablePure(AUTH_LOCAL), 1);
  EXPECT_EQ(ReadFile("/usr/korr/etc/smb.conf").find("[home]"), std::string::npos);
  EXPECT_EQ(LinkTarget(KORR_HOMES_LINK), KORR_FAKE_HOME_LINK);
  EXPECT_EQ(KORRHomeDisablePure(3), -1);
}

}  // namespace
