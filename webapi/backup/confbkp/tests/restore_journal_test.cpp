// The restore journal: entries kept for the same backup and dropped for
// another, written before the objects are made, cleared after a run without
// failure; and the temporaries a cut-off rewrite left.
#include "confbkp/restore_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"

namespace {

using KORR::Backup::RemoveCutOffTemporaries;
using KORR::Backup::RestoreJournal;
using Kind = KORR::Backup::RestoreJournal::Kind;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

class RestoreJournalTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs("/usr/korr/etc");
    WriteFile("/tmp/a/_Korr_ConfBkp.db", "store of backup a");
    WriteFile("/tmp/b/_Korr_ConfBkp.db", "store of backup b");
  }
};

TEST_F(RestoreJournalTest, ACutOffRunIsFinishedOnlyByARunOfTheSameBackup) {
  // No run: nothing is journaled and nothing is written.
  EXPECT_TRUE(RestoreJournal::Add(Kind::kUser, {{"1026", "alice"}}));
  EXPECT_FALSE(RestoreJournal::Has(Kind::kUser, "1026", "alice"));
  EXPECT_FALSE(PathExists(RestoreJournal::kPath));

  // A run cut off after it entered what it makes: the entries are on disk.
  ASSERT_TRUE(RestoreJournal::Begin("/tmp/a"));
  ASSERT_TRUE(RestoreJournal::Add(Kind::kUser, {{"1026", "alice"}, {"1027", "bob"}}));
  ASSERT_TRUE(RestoreJournal::Add(Kind::kShare, {{"MY DOCS", "/volume1/my\tdocs%"}}));
  struct stat status {};
  ASSERT_EQ(stat(RestoreJournal::kPath, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  RestoreJournal::End(false, {Kind::kUser, Kind::kShare});

  // The next run of the same backup finds them; a failed run keeps them.
  ASSERT_TRUE(RestoreJournal::Begin("/tmp/a"));
  EXPECT_TRUE(RestoreJournal::Has(Kind::kUser, "1027", "bob"));
  EXPECT_TRUE(RestoreJournal::Has(Kind::kShare, "MY DOCS", "/volume1/my\tdocs%"));
  EXPECT_FALSE(RestoreJournal::Has(Kind::kGroup, "1026", "alice"));
  // An object that took the key of one the run made is another one.
  EXPECT_FALSE(RestoreJournal::Has(Kind::kUser, "1027", "carol"));
  EXPECT_FALSE(RestoreJournal::Has(Kind::kShare, "MY DOCS", "/volume2/my\tdocs%"));
  // A run without failure drops what it restored, and keeps the rest.
  RestoreJournal::End(true, {Kind::kUser});
  ASSERT_TRUE(RestoreJournal::Begin("/tmp/a"));
  EXPECT_FALSE(RestoreJournal::Has(Kind::kUser, "1026", "alice"));
  EXPECT_TRUE(RestoreJournal::Has(Kind::kShare, "MY DOCS", "/volume1/my\tdocs%"));
  RestoreJournal::End(true, {Kind::kShare});
  EXPECT_FALSE(PathExists(RestoreJournal::kPath));

  // A run of another backup gives the cut-off run up.
  ASSERT_TRUE(RestoreJournal::Begin("/tmp/a"));
  ASSERT_TRUE(RestoreJournal::Add(Kind::kGroup, {{"1040", "staff"}}));
  RestoreJournal::End(false, {});
  ASSERT_TRUE(RestoreJournal::Begin("/tmp/b"));
  EXPECT_FALSE(RestoreJournal::Has(Kind::kGroup, "1040", "staff"));
  RestoreJournal::End(false, {});
  ASSERT_TRUE(RestoreJournal::Begin("/tmp/a"));
  EXPECT_FALSE(RestoreJournal::Has(Kind::kGroup, "1040", "staff"));
  RestoreJournal::End(true, {});

  // A backup file that cannot be read: the run fails.
  ASSERT_EQ(mkdir("/tmp/bad", 0700), 0);
  ASSERT_EQ(mkdir("/tmp/bad/_Korr_ConfBkp.db", 0700), 0);
  EXPECT_FALSE(RestoreJournal::Begin("/tmp/bad"));
  EXPECT_FALSE(RestoreJournal::Has(Kind::kGroup, "1040", "staff"));
}

// A run that made tens of thousands of accounts: its journal, megabytes
// long, is read whole by the next run.
TEST_F(RestoreJournalTest, ALongJournalIsReadWhole) {
  ASSERT_TRUE(RestoreJournal::Begin("/tmp/a"));
  std::vector<RestoreJournal::Object> users;
  for (int uid = 100000; uid < 140000; ++uid) {
    users.push_back({std::to_string(uid), "user-with-a-long-name-" + std::to_string(uid)});
  }
  ASSERT_TRUE(RestoreJournal::Add(Kind::kUser, users));
  RestoreJournal::End(false, {Kind::kUser});
  struct stat status {};
  ASSERT_EQ(stat(RestoreJournal::kPath, &status), 0);
  ASSERT_GT(status.st_size, 1 << 20);

  ASSERT_TRUE(RestoreJournal::Begin("/tmp/a"));
  for (const RestoreJournal::Object &user :
       {users.front(), users[users.size() / 2], users.back()}) {
    EXPECT_TRUE(RestoreJournal::Has(Kind::kUser, user.key, user.identity)) << user.key;
  }
  RestoreJournal::End(true, {Kind::kUser});
  EXPECT_FALSE(PathExists(RestoreJournal::kPath));
}

// A journal that is not root's 0600 file of this layout finishes nothing:
// the run starts an empty one in its place.
TEST_F(RestoreJournalTest, AJournalThatCannotBeTrustedIsReplaced) {
  ASSERT_TRUE(RestoreJournal::Begin("/tmp/a"));
  ASSERT_TRUE(RestoreJournal::Add(Kind::kUser, {{"1027", "bob"}}));
  RestoreJournal::End(false, {});
  const std::string good = ReadFile(RestoreJournal::kPath);
  const std::string header = good.substr(0, good.find("user\t"));
  struct Case {
    const char *what;
    std::function<void()> place;
  } cases[] = {
      {"the older layout, of this backup",
       [&] {
         WriteFile(RestoreJournal::kPath, header.substr(header.find("backup ")) + "user 1027\n",
                   0600);
       }},
      {"readable by others", [&] { WriteFile(RestoreJournal::kPath, good, 0644); }},
      {"another owner",
       [&] {
         WriteFile(RestoreJournal::kPath, good, 0600);
         ASSERT_EQ(chown(RestoreJournal::kPath, 1027, 100), 0);
       }},
      {"a link to a journal",
       [&] {
         WriteFile("/tmp/planted", good, 0600);
         ASSERT_EQ(symlink("/tmp/planted", RestoreJournal::kPath), 0);
       }},
      {"a line that is no entry",
       [&] { WriteFile(RestoreJournal::kPath, good + "user 1028\n", 0600); }},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.what);
    unlink(RestoreJournal::kPath);
    each.place();
    ASSERT_TRUE(RestoreJournal::Begin("/tmp/a"));
    EXPECT_FALSE(RestoreJournal::Has(Kind::kUser, "1027", "bob"));
    EXPECT_FALSE(PathExists(RestoreJournal::kPath));
    ASSERT_TRUE(RestoreJournal::Add(Kind::kUser, {{"1027", "bob"}}));
    EXPECT_EQ(ReadFile(RestoreJournal::kPath), good);
    RestoreJournal::End(false, {});
  }
  // The journal as written is trusted.
  ASSERT_TRUE(RestoreJournal::Begin("/tmp/a"));
  EXPECT_TRUE(RestoreJournal::Has(Kind::kUser, "1027", "bob"));
  RestoreJournal::End(true, {Kind::kUser});
}

TEST_F(RestoreJournalTest, TemporariesOfACutOffRewriteAreRemoved) {
  WriteFile("/usr/korr/etc/smb.conf", "[global]\n");
  WriteFile("/usr/korr/etc/smb.conf.Hq3x9A", "[glo");
  WriteFile("/usr/korr/etc/app_privilege/.store", "{}");
  WriteFile("/usr/korr/etc/app_privilege/.store.a1B2c3", "{");
  WriteFile("/etc/korrinfo.conf", "");
  WriteFile("/etc/korrinfo.conf.Zz0000", "");
  // Kept: a name someone gave, a copy of no file, a folder, a link.
  WriteFile("/usr/korr/etc/smb.conf.backup", "kept");
  WriteFile("/usr/korr/etc/gone.conf.Hq3x9A", "kept");
  MakeDirs("/usr/korr/etc/smb.conf.D1rD1r");
  ASSERT_EQ(symlink("/etc/korrinfo.conf", "/etc/korrinfo.conf.L1nk00"), 0);
  // The service settings' runtime layer: a copy of a settings file never
  // made goes too, other names stay.
  WriteFile("/run/korrservice/service/webdav-httpd-ssl.cfg.k3Qz9P", "{");
  WriteFile("/run/korrservice/service/notes.txt.k3Qz9P", "kept");
  RemoveCutOffTemporaries();
  EXPECT_FALSE(PathExists("/run/korrservice/service/webdav-httpd-ssl.cfg.k3Qz9P"));
  EXPECT_TRUE(PathExists("/run/korrservice/service/notes.txt.k3Qz9P"));
  EXPECT_FALSE(PathExists("/usr/korr/etc/smb.conf.Hq3x9A"));
  EXPECT_FALSE(PathExists("/usr/korr/etc/app_privilege/.store.a1B2c3"));
  EXPECT_FALSE(PathExists("/etc/korrinfo.conf.Zz0000"));
  EXPECT_EQ(ReadFile("/usr/korr/etc/smb.conf"), "[global]\n");
  EXPECT_TRUE(PathExists("/usr/korr/etc/smb.conf.backup"));
  EXPECT_TRUE(PathExists("/usr/korr/etc/gone.conf.Hq3x9A"));
  EXPECT_TRUE(PathExists("/usr/korr/etc/smb.conf.D1rD1r"));
  EXPECT_TRUE(PathExists("/etc/korrinfo.conf.L1nk00"));
}

}  // namespace
