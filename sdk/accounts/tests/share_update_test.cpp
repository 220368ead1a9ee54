// Share update: an equal record does nothing at all, a changed one runs the
// PRE and POST plug-ins with their environment around the store and dump, a
// failed store leaves database, smb.conf and index as they were, the
// validation table, the file index switched with the record, the
// recycle-bin switches and the ACL-share tests.
#include "korr/share_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "file_index_fixture.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"
#include "platform/korracl.h"

namespace {

using korr::accounts::testing::ShareSpec;
using korr::testing::FakeCall;
using korr::testing::FakeProgram;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

constexpr char kIndexDb[] = "/volume1/@xaDir/docs/KORR@.fileindexdb";
constexpr char kPlugin[] = "/usr/libexec/share_set/hook";

const std::vector<std::string> kEnvNames = {"ORIGIN_SHARE_STATUS", "ORIGIN_SHARE_NAME",
                                            "ORIGIN_SHARE_PATH",   "ORIGIN_SHARE_ENABLE",
                                            "SHARE_STATUS",        "SHARE_NAME",
                                            "SHARE_PATH",          "SHARE_ENABLE",
                                            "PERMISSION_CHANGE",   "RESULT"};

// A changed inode shows smb.conf was replaced, even when its bytes match. stat's result is
// ignored, so a missing path reads as inode 0.
ino_t InodeOf(const char *path) {
  struct stat status {};
  stat(path, &status);
  return status.st_ino;
}

class ShareUpdateTest : public FileIndexTest {
 protected:
  void SetUp() override {
    FileIndexTest::SetUp();
    korr::platform::SetTimeScale(0.01);
    // Tests that rewrite this table as "/volume1 2" see the ACL share refused with
    // KLIBC_ERR_BAD_SHARE_PATH.
    WriteFile(korr::platform::kAclSupportTable, "/volume1 1 2\n");
    WriteFile(KORR_SMB_CONF, "[global]\n\tworkgroup = WORK\n");
    korr::testing::PlaceProgram(KORR_FINDEX_SQLITE, "/usr/bin/sqlite3");
    WriteFile(KORR_FINDEX_SCHEMA, "CREATE TABLE files (path TEXT);\n");
    docs_ = {.name = "docs",
             .path = "/volume1/docs",
             .comment = "Documents",
             .write_list = "alice",
             .status = KORR_SHARE_ACL};
    AddShare(docs_);
    // smb.conf already matches docs before each test, which the equal-record test relies on.
    Dump();
    plugin_ = std::make_unique<FakeProgram>(kPlugin);
    // Stdout answers the version question; RecordEnv keeps the listed variables from each call for
    // comparison.
    plugin_->Stdout("2.0\n").RecordEnv(kEnvNames);
  }
  void TearDown() override {
    plugin_.reset();
    korr::platform::SetTimeScale(1.0);
    FileIndexTest::TearDown();
  }

  static void Dump() {
    DbPtr db(KORRShareDBOpen());
    ASSERT_EQ(KORRShareDBDump(db.get()), 0);
  }

  static int Update(const ShareSpec &entry) {
    KORRSHARE share = entry.Template();
    return KORRShareUpdate(&share);
  }

  static korr::accounts::SharePtr Stored(const char *name) {
    KORRSHARE *share = nullptr;
    if (KORRShareGet(name, &share) != 0) {
      return nullptr;
    }
    return korr::accounts::SharePtr(share);
  }

  // The calls with --pre or --post (the version questions left out).
  std::vector<FakeCall> Runs() {
    std::vector<FakeCall> runs;
    for (const FakeCall &call : plugin_->Calls()) {
      // A two-argument call whose second argument is --sdk-mod-ver is the version query; the other
      // two-argument calls are the --pre and --post runs.
      if (call.argv.size() == 2 && call.argv[1] != "--sdk-mod-ver") {
        runs.push_back(call);
      }
    }
    return runs;
  }

  ShareSpec docs_;
  std::unique_ptr<FakeProgram> plugin_;
};

TEST_F(ShareUpdateTest, EqualRecordRunsNothingAndLeavesSmbConf) {
  std::string conf = ReadFile(KORR_SMB_CONF);
  ino_t inode = InodeOf(KORR_SMB_CONF);
  ASSERT_EQ(Update(docs_), 0);
  EXPECT_TRUE(plugin_->Calls().empty());
  // The same inode shows the file was not rewritten at all, which an equal byte count alone would
  // not show.
  EXPECT_EQ(InodeOf(KORR_SMB_CONF), inode);
  EXPECT_EQ(ReadFile(KORR_SMB_CONF), conf);
}

TEST_F(ShareUpdateTest, ChangedRecordRunsPreAndPostAroundTheStore) {
  ShareSpec changed = docs_;
  changed.comment = "Team documents";
  changed.read_list = "bob";
  ASSERT_EQ(Update(changed), 0);
  EXPECT_EQ(std::string(Stored("docs")->szComment), "Team documents");
  EXPECT_NE(ReadFile(KORR_SMB_CONF).find("Team documents"), std::string::npos);

  ASSERT_TRUE(korr::testing::Eventually([&] { return Runs().size() == 2; }));
  std::vector<FakeCall> runs = Runs();
  // The PRE and POST runs see the same environment. PERMISSION_CHANGE is 1 because the read list
  // changed along with the comment, and RESULT is already 0 in the PRE run.
  std::map<std::string, std::string> want = {{"ORIGIN_SHARE_STATUS", "normal"},
                                             {"ORIGIN_SHARE_NAME", "docs"},
                                             {"ORIGIN_SHARE_PATH", "/volume1/docs"},
                                             {"ORIGIN_SHARE_ENABLE", "1"},
                                             {"SHARE_STATUS", "normal"},
                                             {"SHARE_NAME", "docs"},
                                             {"SHARE_PATH", "/volume1/docs"},
                                             {"SHARE_ENABLE", "1"},
                                             {"PERMISSION_CHANGE", "1"},
                                             {"RESULT", "0"}};
  EXPECT_EQ(runs[0].argv[1], "--pre");
  EXPECT_EQ(runs[0].env, want);
  EXPECT_EQ(runs[1].argv[1], "--post");
  EXPECT_EQ(runs[1].env, want);

  // Only the comment: permissions unchanged; a forbidden share is disabled.
  plugin_->Reset();
  ShareSpec again = changed;
  again.comment = "Other";
  // The forbidden bit turns SHARE_ENABLE to 0 and SHARE_STATUS to other, while the ORIGIN_ values
  // still describe the stored record.
  again.status |= KORR_SHARE_FORBIDDEN;
  ASSERT_EQ(Update(again), 0);
  ASSERT_TRUE(korr::testing::Eventually([&] { return Runs().size() == 2; }));
  EXPECT_EQ(Runs()[0].env["PERMISSION_CHANGE"], "0");
  EXPECT_EQ(Runs()[0].env["SHARE_ENABLE"], "0");
  EXPECT_EQ(Runs()[0].env["SHARE_STATUS"], "other");
  EXPECT_EQ(Runs()[0].env["ORIGIN_SHARE_ENABLE"], "1");
}

TEST_F(ShareUpdateTest, FailedStoreLeavesDatabaseSmbConfAndIndex) {
  ShareSpec indexed = docs_;
  indexed.status |= KORR_SHARE_FILEINDEX;
  {
    // The daemon lives only during this first update, which creates the index.
    IndexDaemon daemon;
    ASSERT_EQ(Update(indexed), 0);
  }
  ASSERT_TRUE(PathExists(kIndexDb));
  ASSERT_TRUE(korr::testing::Eventually([&] { return Runs().size() == 2; }));
  std::string conf = ReadFile(KORR_SMB_CONF);
  ino_t inode = InodeOf(KORR_SMB_CONF);
  plugin_->Reset();

  {
    // The store cannot take lock_smb; the old record is read before it.
    korr::testing::HoldingProcess holder(
        [] { return KLIBCFileLock(KLIBC_LOCK_SMB | KLIBC_LOCK_SHARED, 1) == 0; });
    ASSERT_TRUE(holder.holding());
    ShareSpec off = docs_;
    off.comment = "index off";
    // The spec drops the file index, yet after the failure the index, the record's index bit, the
    // comment and smb.conf are all unchanged.
    EXPECT_EQ(Update(off), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
  }
  EXPECT_TRUE(PathExists(kIndexDb));
  EXPECT_EQ(ReadFile(KORR_SMB_CONF), conf);
  EXPECT_EQ(InodeOf(KORR_SMB_CONF), inode);
  EXPECT_EQ(std::string(Stored("docs")->szComment), "Documents");
  EXPECT_TRUE(Stored("docs")->status & KORR_SHARE_FILEINDEX);
  ASSERT_TRUE(korr::testing::Eventually([&] { return Runs().size() == 2; }));
  // The plug-ins still run on a failed store: PRE sees RESULT 0 and POST sees -1.
  EXPECT_EQ(Runs()[0].env["RESULT"], "0");
  EXPECT_EQ(Runs()[1].env["RESULT"], "-1");
}

TEST_F(ShareUpdateTest, IndexFollowsTheRecord) {
  IndexDaemon daemon;
  ShareSpec on = docs_;
  on.status |= KORR_SHARE_FILEINDEX;
  ASSERT_EQ(Update(on), 0);
  EXPECT_TRUE(PathExists(kIndexDb));
  // Both on and the database lost: made again.
  ASSERT_EQ(unlink(kIndexDb), 0);
  on.comment = "again";
  ASSERT_EQ(Update(on), 0);
  EXPECT_TRUE(PathExists(kIndexDb));
  ShareSpec off = on;
  off.status &= ~KORR_SHARE_FILEINDEX;
  ASSERT_EQ(Update(off), 0);
  EXPECT_FALSE(PathExists(kIndexDb));
  // One message per update in order. The third message, sent when the index is switched off,
  // carries a different first value.
  EXPECT_EQ(daemon.Messages(),
            (std::vector<std::pair<int, std::string>>{{0, "docs"}, {0, "docs"}, {1, "docs"}}));

  // No room on the volume: refused before any plug-in runs.
  MountTmpfs("/volume2", "size=8m");
  ShareSpec small = {.name = "small", .path = "/volume2/small"};
  AddShare(small);
  // The POST runs of the updates above are detached: all of them end first.
  ASSERT_TRUE(korr::testing::WaitUntilAlone());
  plugin_->Reset();
  small.status = KORR_SHARE_FILEINDEX;
  // The 8 MB volume cannot take the index, so the update fails with KLIBC_ERR_WRITE_FAILED before
  // any plug-in call.
  EXPECT_EQ(Update(small), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_WRITE_FAILED);
  EXPECT_TRUE(plugin_->Calls().empty());
}

TEST_F(ShareUpdateTest, ValidationTable) {
  MountTmpfs("/volumeUSB1/usbshare1-1");
  MountTmpfs("/volume2");
  const struct {
    const char *what;
    std::string path;
    uint32_t status;
    int code;
  } cases[] = {
      {"moved", "/volume2/docs", 0, KLIBC_ERR_BAD_PARAMETERS},
      {"encrypted", "/volume1/docs", KORR_SHARE_ACL | KORR_SHARE_ENCRYPTION,
       KLIBC_ERR_BAD_PARAMETERS},
      {"skip without win", "/volume1/docs", KORR_SHARE_ACL | KORR_SHARE_SKIP_SMB_PERM,
       KLIBC_ERR_BAD_PARAMETERS},
      {"win without acl", "/volume1/docs", KORR_SHARE_WIN, KLIBC_ERR_BAD_PARAMETERS},
      {"autodecrypt without encryption", "/volume1/docs", KORR_SHARE_AUTODECRYPT,
       KLIBC_ERR_BAD_PARAMETERS},
      {"not a volume", "/tmp/docs", 0, KLIBC_ERR_NOT_VOLUME_PATH},
      {"volume not mounted", "/volume3/docs", 0, KLIBC_ERR_NOT_VOLUME_PATH},
      {"not the share folder", "/volume1/sub/docs", 0, KLIBC_ERR_NOT_VOLUME_PATH},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ShareSpec entry = docs_;
    entry.path = c.path;
    entry.status = c.status;
    // Clearing the code first keeps a code left by an earlier case from passing this one.
    KLIBCErrSet(0);
    EXPECT_EQ(Update(entry), -1);
    EXPECT_EQ(KLIBCErrGet(), c.code);
  }
  MakeDirs("/volume3");
  // An ACL share needs a volume with ACL support.
  WriteFile(korr::platform::kAclSupportTable, "/volume1 2\n");
  EXPECT_EQ(Update(docs_), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_SHARE_PATH);
  // Validation refuses before any plug-in runs and before the store, so the stored comment is
  // still Documents.
  EXPECT_TRUE(plugin_->Calls().empty());
  EXPECT_EQ(std::string(Stored("docs")->szComment), "Documents");

  ShareSpec usb = {
      .name = "usbshare1-1", .path = "/volumeUSB1/usbshare1-1", .status = KORR_SHARE_ENCRYPTION};
  // On a mount point, an encrypted share is refused with KLIBC_ERR_SHARE_ON_MOUNT_POINT, while the
  // same share with status 0 validates.
  KORRSHARE share = usb.Template();
  EXPECT_EQ(KORRShareValidate(&share), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SHARE_ON_MOUNT_POINT);
  share.status = 0;
  EXPECT_EQ(KORRShareValidate(&share), 0);
  EXPECT_EQ(KORRShareValidate(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(ShareUpdateTest, RecycleBinSwitches) {
  WriteFile(KORR_INFO_FILE, "hostname=\"nas\"\n");
  ino_t db_inode = InodeOf(KORR_SHARE_DB_PATH);
  std::string db_bytes = ReadFile(KORR_SHARE_DB_PATH);
  // Home, HOME and home all reach the home-share switch, written as enable_homeshare_recyclebin in
  // KORR_INFO_FILE.
  ASSERT_EQ(KORRRecycleStatusSet("Home", 1), 0);
  EXPECT_NE(ReadFile(KORR_INFO_FILE).find("enable_homeshare_recyclebin=\"yes\""),
            std::string::npos);
  ASSERT_EQ(KORRRecycleStatusSet("HOME", 0), 0);
  EXPECT_NE(ReadFile(KORR_INFO_FILE).find("enable_homeshare_recyclebin=\"no\""), std::string::npos);
  EXPECT_EQ(KORRRecycleAdminOnlyStatusSet("home", 1), 0);
  // The home switches leave the share database untouched, with the same inode and bytes, and run
  // no plug-in.
  EXPECT_EQ(InodeOf(KORR_SHARE_DB_PATH), db_inode);
  EXPECT_EQ(ReadFile(KORR_SHARE_DB_PATH), db_bytes);
  EXPECT_TRUE(plugin_->Calls().empty());

  ASSERT_EQ(KORRRecycleStatusSet("docs", 1), 0);
  EXPECT_TRUE(Stored("docs")->status & KORR_SHARE_RECYCLE);
  ASSERT_EQ(KORRRecycleAdminOnlyStatusSet("docs", 1), 0);
  EXPECT_TRUE(Stored("docs")->status & KORR_SHARE_RECYCLE_ADMIN_ONLY);
  // Four runs, PRE and POST for each of the two stored changes to docs.
  ASSERT_TRUE(korr::testing::Eventually([&] { return Runs().size() == 4; }));
  ASSERT_TRUE(korr::testing::WaitUntilAlone());
  plugin_->Reset();
  // A switch that is already on stores nothing and runs no plug-in.
  ASSERT_EQ(KORRRecycleStatusSet("docs", 1), 0);  // already on
  EXPECT_TRUE(plugin_->Calls().empty());
  ASSERT_EQ(KORRRecycleStatusSet("docs", 0), 0);
  EXPECT_FALSE(Stored("docs")->status & KORR_SHARE_RECYCLE);
  EXPECT_EQ(KORRRecycleStatusSet(nullptr, 1), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRRecycleStatusSet("nosuch", 1), -1);
}

TEST_F(ShareUpdateTest, AclShareTests) {
  MakeDirs("/volume1/docs/sub");
  EXPECT_EQ(KORRShareIsACLShareByPath("docs", "/volume1/docs"), 1);
  // There is no Photo share in the database, and /tmp/docs does not match the stored path, so both
  // give 0.
  EXPECT_EQ(KORRShareIsACLShareByPath("Photo", "/volume1/photo"), 0);
  EXPECT_EQ(KORRShareIsACLShareByPath("docs", "/tmp/docs"), 0);
  EXPECT_EQ(KORRShareIsACLShareByPath(nullptr, "/volume1/docs"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRShareIsACLShare("docs"), 1);
  EXPECT_EQ(KORRShareIsACLShare(nullptr), -1);

  ASSERT_EQ(chdir("/volume1/docs/sub"), 0);
  // A relative path is taken against the working directory, here inside docs.
  EXPECT_EQ(KORRShareIsACLShareByCwd("file"), 1);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(KORRShareIsACLShareByCwd("/volume1/docs/sub/file"), 1);
  KLIBCErrSet(0);
  // The volume root and a path outside any volume both give 0 with KLIBC_ERR_BAD_PARAMETERS.
  // Clearing the code first shows the call set it.
  EXPECT_EQ(KORRShareIsACLShareByCwd("/volume1"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRShareIsACLShareByCwd("/srv/docs"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  WriteFile(korr::platform::kAclSupportTable, "/volume1 2\n");
  EXPECT_EQ(KORRShareIsACLShareByPath("docs", "/volume1/docs"), 0);
}

TEST_F(ShareUpdateTest, PluginHelpers) {
  KLIBPLUGIN *plugin = nullptr;
  ASSERT_EQ(KORRShareSetPluginInit(&plugin), 0);
  KORRSHARE share = docs_.Template();
  // A null old record means a share with no earlier form.
  EXPECT_EQ(KORRShareSetPluginRun(KLIBPLUGIN_ACTION_PRE, plugin, nullptr, &share, 0), 0);
  std::vector<FakeCall> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  // Without an old record: no ORIGIN_ arguments and no permission change.
  EXPECT_EQ(runs[0].env.count("ORIGIN_SHARE_NAME"), 0u);
  EXPECT_EQ(runs[0].env["PERMISSION_CHANGE"], "0");
  KORRSHARE empty = share;
  empty.szPath = const_cast<char *>("");
  // An empty path is refused with KLIBC_ERR_BAD_PARAMETERS, and so is a null plug-in handle.
  EXPECT_EQ(KORRShareSetPluginRun(KLIBPLUGIN_ACTION_PRE, plugin, nullptr, &empty, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRShareSetPluginRun(KLIBPLUGIN_ACTION_PRE, nullptr, nullptr, &share, 0), -1);
  // The handle from KORRShareSetPluginInit is given back with KLIBPluginExit.
  KLIBPluginExit(plugin);
  EXPECT_EQ(KORRShareSetPluginInit(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
