// The backup source folder tree: the first level of shares with their marks
// and order, the sub-folders of a folder with theirs, and paths that would
// leave a share or reach one the user may not read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "handler_call.h"
#include "korr/share.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/run_output.h"
#include "module.h"
#include "module_call.h"
#include "schema_checker.h"

namespace {

using backup_testing::Call;
using backup_testing::Reply;
using korr::testing::MakeDirs;
using korr::testing::WriteFile;

// Each test gets a fresh tmpfs at /volume1 and two login users, alice and bob, appended to
// /etc/passwd.
class SourceFolderTest : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MountTmpfs("/volume1"));
    MakeDirs("/usr/korr/etc");
    std::ofstream passwd("/etc/passwd", std::ios::app);
    passwd << "alice:x:1026:100::/nonexistent:/bin/sh\n"
           << "bob:x:1027:100::/nonexistent:/bin/sh\n";
    ASSERT_TRUE(passwd.flush());
  }

  // A share record; its folder is made unless `make` is false.
  void AddShare(const std::string &name, const std::string &path, uint32_t status = 0,
                const std::string &read_list = "alice", bool make = true) {
    // make is false for a folder something else already created, such as a mount point.
    if (make)
      MakeDirs(path);
    // The record points into these locals, so they must live until KORRShareDBSet has stored it.
    KORRSHARE share{};
    std::string empty;
    std::string reads = read_list;
    share.szName = const_cast<char *>(name.c_str());
    share.szPath = const_cast<char *>(path.c_str());
    share.szComment = empty.data();
    share.szInvalidUsers = empty.data();
    share.szWriteList = empty.data();
    share.szReadList = reads.data();
    share.nFixed = 2;
    share.blBrowseable = 1;
    share.keyLength = 32;
    share.status = status;
    KORRSHAREDB *db = KORRShareDBOpen();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(KORRShareDBSet(db, nullptr, &share), 0);
    KORRShareDBClose(db);
  }

  // root runs as uid 0 and every other user as uid 1026, whatever name is passed.
  static Reply List(const std::string &node, const std::string &user = "root") {
    Json::Value params(Json::objectValue);
    params["node"] = node;
    return Call(SourceFolderList_v1, module_testing::Compact(params), false,
                user == "root" ? 0 : 1026, user);
  }

  // The id of each node, in reply order.
  static std::vector<std::string> Ids(const Json::Value &nodes) {
    std::vector<std::string> ids;
    for (const auto &node : nodes)
      ids.push_back(node["id"].asString());
    return ids;
  }
};

TEST_F(SourceFolderTest, FirstLevelListsSharesWithTheirMarks) {
  // With no shares yet the first level is an empty array, not an error.
  EXPECT_EQ(module_testing::Compact(List("fm_root").data), "[]");

  AddShare("beta", "/volume1/beta");
  AddShare("Alpha", "/volume1/Alpha");
  // Encrypted: probed through its encrypted folder; without one it is left out.
  AddShare("vault", "/volume1/vault", KORR_SHARE_ENCRYPTION | KORR_SHARE_ENC_LOCKED);
  // This folder lets vault pass its probe; gone has none and is left out.
  MakeDirs("/volume1/@vault@");
  AddShare("gone", "/volume1/gone", KORR_SHARE_ENCRYPTION);
  // On no mounted volume: the file-system probe fails.
  AddShare("plain", "/srv/plain");
  // The surveillance application keeps data in "surveillance" (listed by
  // the enumeration) and in a USB share (which the enumeration leaves out).
  AddShare("surveillance", "/volume1/surveillance");
  // The tmpfs mount creates the USB share's folder, so AddShare is told not to make it.
  ASSERT_NO_FATAL_FAILURE(MountTmpfs("/volumeUSB1/usbshare"));
  AddShare("usbshare", "/volumeUSB1/usbshare", 0, "alice", false);
  MakeDirs("/var/packages/Wardglass");
  // The program prints the application's shares one per line: surveillance, which the enumeration
  // already has, and usbshare, which only this list adds.
  korr::testing::FakeProgram survey("/var/packages/Wardglass/target/bin/korrsurv_backup");
  survey.Stdout("surveillance\nusbshare\n");

  Reply reply = List("fm_root");
  ASSERT_TRUE(reply.success) << reply.code;
  // Caseless order puts Alpha before beta; gone and plain are absent because their probes fail.
  EXPECT_EQ(Ids(reply.data),
            (std::vector<std::string>{"/Alpha", "/beta", "/surveillance", "/usbshare", "/vault"}));
  struct Marks {
    const char *name;
    bool disabled;
    bool encrypted;
    bool data_encrypted;
    const char *volume;
    const char *display;
  };
  // Only usbshare is disabled, being the one share the application alone supplies. Vault's two
  // flags set both encryption marks, and the USB volume gets its display name.
  const Marks marks[] = {
      {"Alpha", false, false, false, "/volume1", "/volume1"},
      {"beta", false, false, false, "/volume1", "/volume1"},
      {"surveillance", false, false, false, "/volume1", "/volume1"},
      {"usbshare", true, false, false, "/volumeUSB1/usbshare", "USB Disk 1"},
      {"vault", false, true, true, "/volume1", "/volume1"},
  };
  // Bounded by both lengths, so a short reply fails only the id check above instead of being
  // indexed past its end.
  for (size_t i = 0; i < std::size(marks) && i < reply.data.size(); ++i) {
    const Json::Value &node = reply.data[static_cast<int>(i)];
    const Marks &m = marks[i];
    EXPECT_EQ(node["text"], m.name);
    EXPECT_EQ(node["qtip"], m.name);
    EXPECT_EQ(node["disabled"], m.disabled) << m.name;
    EXPECT_EQ(node["encryptedShare"], m.encrypted) << m.name;
    EXPECT_EQ(node["dataEncrypted"], m.data_encrypted) << m.name;
    EXPECT_EQ(node["volume"], m.volume) << m.name;
    EXPECT_EQ(node["display_vol_name"], m.display) << m.name;
    EXPECT_EQ(node["leaf"], false);
    EXPECT_EQ(node["checked"], false);
  }
  EXPECT_EQ(reply.data[0]["path"], "/volume1/Alpha");
}

TEST_F(SourceFolderTest, FolderLevelListsSubFoldersWithTheirMarks) {
  AddShare("docs", "/volume1/docs");
  // Folders, a file and a link are mixed so that the reply shows which kinds are kept.
  for (const char *folder : {"sub", "a&b", "#recycle", "sub/deeper"})
    MakeDirs(std::string("/volume1/docs/") + folder);
  WriteFile("/volume1/docs/file.txt", "x");
  ASSERT_EQ(symlink("/volume1/docs/sub", "/volume1/docs/inside"), 0);

  // alice is on the docs share's read list, so she may open it.
  Reply reply = List("/docs", "alice");
  ASSERT_TRUE(reply.success) << reply.code;
  // Real folders only (no file, no link), in the listing's order.
  EXPECT_EQ(Ids(reply.data),
            (std::vector<std::string>{"/docs/#recycle", "/docs/a&b", "/docs/sub"}));
  const Json::Value &recycle = reply.data[0];
  EXPECT_EQ(recycle["recycle"], true);
  EXPECT_EQ(recycle["fullPath"], "/volume1/docs/#recycle");
  // The ampersand is encoded in text and qtip only; folderPath and path keep it raw.
  const Json::Value &amp = reply.data[1];
  EXPECT_EQ(amp["text"], "a&amp;b");
  EXPECT_EQ(amp["qtip"], "a&amp;b");
  EXPECT_EQ(amp["folderPath"], "/docs/a&b");
  EXPECT_EQ(amp["path"], "/volume1/docs/a&b");
  EXPECT_EQ(amp["recycle"], false);
  // tmpfs is neither an image nor a remote file system.
  EXPECT_EQ(amp["fileSystem"], "internal");
  // A second level down lists the same way, ids extending the node.
  EXPECT_EQ(Ids(List("/docs/sub", "alice").data), (std::vector<std::string>{"/docs/sub/deeper"}));
  // A link that stays inside the share leads where it points.
  EXPECT_EQ(Ids(List("/docs/inside", "alice").data),
            (std::vector<std::string>{"/docs/inside/deeper"}));
}

TEST_F(SourceFolderTest, RefusesPathsOutsideWhatTheUserMayRead) {
  // other is readable only by bob, so alice is refused there.
  AddShare("docs", "/volume1/docs");
  AddShare("other", "/volume1/other", 0, "bob");
  MakeDirs("/volume1/docs/sub");
  MakeDirs("/volume1/secret/inner");
  ASSERT_EQ(symlink("/volume1/secret", "/volume1/docs/out"), 0);
  struct Case {
    const char *node;
    const char *user;
  };
  // Each case answers 117: dot segments climbing out of the share, a link leading out, a share
  // alice may not read, a missing share or folder, a relative node, the bare root and the empty
  // string.
  const Case refused[] = {
      {"/docs/../secret", "alice"},
      {"/docs/sub/../../secret", "alice"},
      {"/docs/out", "alice"},
      {"/other", "alice"},
      {"/nosuch", "alice"},
      {"/docs/missing", "alice"},
      {"docs", "alice"},
      {"/", "alice"},
      {"", "alice"},
  };
  for (const Case &c : refused) {
    Reply reply = List(c.node, c.user);
    EXPECT_FALSE(reply.success) << c.node;
    EXPECT_EQ(reply.code, 117) << c.node;
  }
  // "node" is required and must be a string, whatever else comes.
  for (const char *params :
       {R"({})", R"({"additional":["x"]})", R"({"node":5})", R"({"node":["fm_root"]})"}) {
    Reply reply = Call(SourceFolderList_v1, params);
    EXPECT_EQ(reply.code, 4400) << params;
  }
}

TEST_F(SourceFolderTest, AnswersThroughWebApiCall) {
  AddShare("docs", "/volume1/docs");
  MakeDirs("/volume1/docs/sub");
  // A Python helper serving the reply schemas checks each reply; an empty answer from Check means
  // the reply fits the named schema.
  SchemaChecker checker({"/usr/bin/python3", KORR_BACKUP_SCHEMAS "/check_reply.py", "--serve",
                         KORR_BACKUP_SCHEMAS "/app_source.schema.json"});
  struct Case {
    const char *params;
    const char *schema;
    const char *data;
  };
  const Case cases[] = {
      {R"({"node":"fm_root"})", "share_nodes", nullptr},
      {R"({"node":"/docs"})", "folder_nodes", nullptr},
      {R"({"node":"/docs/.."})", "error", nullptr},
  };
  for (const Case &c : cases) {
    // Goes through the module's dispatch by API and method name, so the whole reply is checked,
    // not only the handler's data.
    auto result = module_testing::WebApiCall(KORR_BACKUP_MODULE, "KORR.Backup.Source.Folder",
                                             "list", c.params);
    // The checker reads the reply from a file, rewritten for each case.
    WriteFile("/tmp/reply.json", module_testing::Compact(result.reply));
    EXPECT_EQ(checker.Check({c.schema, "/tmp/reply.json"}), "")
        << module_testing::Compact(result.reply);
  }
  auto root = module_testing::WebApiCall(KORR_BACKUP_MODULE, "KORR.Backup.Source.Folder", "list",
                                         R"({"node":"fm_root"})");
  // The reply puts the node array under data.
  EXPECT_EQ(root.reply["data"][0]["id"], "/docs");
}

}  // namespace
