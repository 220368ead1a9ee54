// Shares and configuration categories brought back from a configuration
// backup through an import task.
#include "restore/share_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/import_task_mgr.h"
#include "korr/group.h"
#include "korr/share.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "korr/user.h"
#include "platform/call_log.h"
#include "platform/korracl.h"
#include "platform/share_ops.h"
#include "taskmgr/taskmgr.h"

namespace {

using KORR::Backup::ImportTaskMgr;
using korr::testing::FakeProgram;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

Json::Value Array(const std::vector<std::string> &items) {
  Json::Value array(Json::arrayValue);
  for (const std::string &item : items)
    array.append(item);
  return array;
}

std::string ShareName(const char *name) {
  KORRSHARE *share = nullptr;
  if (KORRShareGet(name, &share) != 0)
    return "";
  std::string stored = share->szName;
  KORRShareFree(share);
  return stored;
}

TEST(PathShareName, SecondComponent) {
  const struct {
    const char *path;
    const char *name;
  } cases[] = {{"/docs", "docs"}, {"/docs/a/b", "docs"}, {"/docs/", "docs"},
               {"//docs", ""},    {"docs", ""},          {"", ""},
               {"/", ""},         {"x/docs/y", "docs"}};
  for (const auto &c : cases)
    EXPECT_EQ(PathShareNameGet(c.path), c.name) << c.path;
}

// A unit with the user alice and the shares docs and media, exported into
// a real configuration backup.
class ShareImport : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    MountDataVolume(1);
    WriteFile("/etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
              "alice:x:1026:100::/var/services/homes/alice:/bin/sh\n");
    WriteFile("/etc/shadow",
              "root:!:19000:0:99999:7:::\nadmin:!:19000:0:99999:7:::\n"
              "alice:!:19000:0:99999:7:::\n",
              0600);
    WriteFile("/etc/korruser.conf", "");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/group", "root:x:0:\nusers:x:100:admin,alice\nadministrators:x:101:admin\n");
    WriteFile("/etc/group_desc", "");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    WriteFile("/etc.defaults/korrinfo.conf",
              "maxaccounts=\"100\"\nmaxgroups=\"100\"\nmaxshares=\"100\"\n");
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    WriteFile(korr::platform::kAclSupportTable, "/volume1 1 2\n");
    // A unit in a workgroup, as the domain row reads it.
    WriteFile(KORR_SMB_CONF, "[global]\n\tworkgroup = WORK\n\tsecurity = user\n");
    WriteFile("/etc/exports", "");
    // The PHP settings the web service row saves.
    WriteFile("/etc/php/conf.d/user-settings.ini", "apc.enabled= 0\n");
    WriteFile("/etc.defaults/php/conf.d/user-settings.ini", "open_basedir= /var/services/web\n");
    KORRUserDbRebuild();
    KORRUserSecretDbRebuild();
    KORRGroupDbRebuild();
    for (const char *name : {"docs", "media"}) {
      std::string path = std::string("/volume1/") + name;
      KORRSHARE share{};
      share.szName = const_cast<char *>(name);
      share.szPath = path.data();
      share.szComment = const_cast<char *>(name);
      share.szReadList = share.szWriteList = share.szInvalidUsers = const_cast<char *>("");
      share.nFixed = 2;
      share.blBrowseable = 1;
      share.keyLength = 32;
      ASSERT_EQ(KORRShareCreate(&share), 0) << name;
    }
    ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  }

  // A new import task of the exported backup.
  static std::string NewTask() {
    std::string id;
    EXPECT_EQ(ImportTaskMgr::taskCreate("/volume1/out/nas.bvs", id), 0);
    return id;
  }

  static bool TaskExists(const std::string &id) {
    return KXM::TaskUtil::checkTaskExists(ImportTaskMgr::kOwner, id);
  }
};

// The unit lost alice and docs, and media is called "Media" now: restoring
// the user category, docs whole and two folders of media brings alice and
// docs back and gives media its name again without importing it.
TEST_F(ShareImport, UsersAndSharesComeBack) {
  WriteFile("/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/var/services/homes/admin:/bin/sh\n");
  WriteFile("/etc/shadow", "root:!:19000:0:99999:7:::\nadmin:!:19000:0:99999:7:::\n", 0600);
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:admin\nadministrators:x:101:admin\n");
  KORRUserDbRebuild();
  KORRUserSecretDbRebuild();
  KORRGroupDbRebuild();
  KORRSHAREDB *db = KORRShareDBOpen();
  ASSERT_NE(db, nullptr);
  KORRShareDBDelete(db, "docs");
  KORRShareDBDump(db);
  KORRShareDBClose(db);
  ASSERT_EQ(KORRShareRename("media", "Media"), 0);
  KORRUSER *user = nullptr;
  ASSERT_NE(KORRUserGet("alice", &user), 0);

  std::string id = NewTask();
  korr::testing::PlaceProgram("/usr/korr/bin/korrconfbkp",
                              korr::testing::StandInProgram("korrconfbkp"));
  EXPECT_EQ(ShareRestoreByImport(id, Array({"user"}),
                                 Array({"/docs", "/media/photos", "/media/music/2020"}), "admin"),
            0);
  ASSERT_EQ(KORRUserGet("alice", &user), 0);
  KORRUserFree(user);
  EXPECT_EQ(ShareName("docs"), "docs");
  EXPECT_EQ(ShareName("media"), "media");
  // media was renamed once, from its name here, and not imported.
  EXPECT_EQ(korr::testing::ReadFile(korr::platform::CallLogPath("KORRShareRename")),
            "media\tMedia\nMedia\tmedia\n");
  EXPECT_FALSE(TaskExists(id));
}

// What reaches the import, and the task removed on every path.
TEST_F(ShareImport, ImportChoicesAndFailures) {
  FakeProgram tool("/usr/korr/bin/korrconfbkp");
  ASSERT_EQ(KORRShareRename("media", "MEDIA"), 0);
  struct Case {
    const char *what;
    std::vector<std::string> config;
    std::vector<std::string> shares;
    const char *failing;  // a failure marker to set, or nullptr
    int tool_exit;
    int result;
    std::string option, share_list, fast;  // the tool's arguments; "" when it must not run
    const char *log;                       // a log line part
  } cases[] = {
      {"whole and partial",
       {"user"},
       {"/docs", "/gone/a", "/gone/b"},
       nullptr,
       0,
       0,
       "--option=user",
       "--share_list=docs,gone",
       "--fast=false",
       nullptr},
      {"no category is a fast run",
       {},
       {"/docs"},
       nullptr,
       0,
       0,
       "--option=",
       "--share_list=docs",
       "--fast=true",
       nullptr},
      {"an existing share is not imported",
       {"user"},
       {"/media/x", "/media/y"},
       nullptr,
       0,
       0,
       "--option=user",
       "--share_list=",
       "--fast=false",
       nullptr},
      {"the rename fails",
       {"user"},
       {"/media/x"},
       "KORRShareRename",
       0,
       -1,
       "",
       "",
       "",
       "KORRShareRename() failed [MEDIA=>media]"},
      {"the import fails",
       {"user"},
       {"/docs"},
       nullptr,
       3,
       -1,
       "--option=user",
       "--share_list=docs",
       "--fast=false",
       "ImportTaskMgr::taskStart() failed"},
      {"an element without a slash",
       {"user"},
       {"/docs", "docs"},
       nullptr,
       0,
       -1,
       "",
       "",
       "",
       "no share in [docs]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tool.Reset();
    tool.ExitCode(c.tool_exit);
    std::string id = NewTask();
    SyslogListener log;
    if (c.failing != nullptr)
      WriteFile(korr::platform::FailMarkerPath(c.failing), "");
    EXPECT_EQ(ShareRestoreByImport(id, Array(c.config), Array(c.shares), "admin"), c.result);
    if (c.failing != nullptr)
      korr::testing::RemoveTree(korr::platform::FailMarkerPath(c.failing));
    EXPECT_FALSE(TaskExists(id));
    if (c.option.empty()) {
      EXPECT_TRUE(tool.Calls().empty());
    } else {
      ASSERT_EQ(tool.Calls().size(), 1u);
      const std::vector<std::string> argv = tool.Calls()[0].argv;
      EXPECT_EQ(argv[3], c.option);
      EXPECT_EQ(argv[4], c.share_list);
      EXPECT_EQ(argv[5], "--overwrite=true");
      EXPECT_EQ(argv[7], c.fast);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
    // The unit's share keeps its name unless it was renamed.
    EXPECT_EQ(ShareName("media"), c.result == 0 && c.shares[0] == "/media/x" ? "media" : "MEDIA");
    if (ShareName("media") == "media") {
      ASSERT_EQ(KORRShareRename("media", "MEDIA"), 0);
    }
  }
}

// Without an id the share check fails (also with no share to check) and
// the removal is still tried.
TEST_F(ShareImport, EmptyIdFailsInTheShareCheck) {
  FakeProgram tool("/usr/korr/bin/korrconfbkp");
  SyslogListener log;
  EXPECT_EQ(ShareRestoreByImport("", Array({"user"}), Array({}), "admin"), -1);
  EXPECT_TRUE(log.Contains("ImportTaskMgr::taskShareCheck() failed, szId=[]"));
  EXPECT_TRUE(tool.Calls().empty());
}

}  // namespace
