// The share restore list end to end: webapi-call loads the module as the
// host does, every reply is checked against the API's schema, and the
// verdicts come from a real configuration backup opened as an import task.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "confbkp/confbkp.h"
#include "confbkp/import_task_mgr.h"
#include "handler_call.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "module.h"
#include "module_call.h"
#include "schema_checker.h"

namespace {

using KORR::Backup::ImportTaskMgr;
using KORR::Backup::Repository;
using korr::testing::FakeProgram;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;
using module_testing::Compact;

constexpr const char *kApi = "KORR.Backup.Share.Restore";

class ShareRestoreEndToEndTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MountVolume();
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    WriteFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    WriteFile("/etc/shadow", "root:*:19000:0:99999:7:::\n", 0600);
    WriteFile("/etc/group", "users:x:100:\n");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    // A real configuration backup, as the export writes it.
    static const ConfbkpRoutine kNone[] = {{}};
    ASSERT_EQ(ConfBkpExportRun("/tmp/fixture.bvs", kNone), 0);
    fixture_ = ReadFile("/tmp/fixture.bvs");
    korr::testing::RemoveTree("/tmp/fixture.bvs");
  }
  void TearDown() override {
    KORR::Backup::SetFaults(Json::Value());
    LocalVolumeTest::TearDown();
  }

  // One request through webapi-call; the reply must fit `schema`.
  Json::Value List(const std::string &params, const char *schema) {
    auto result = module_testing::WebApiCall(KORR_BACKUP_MODULE, kApi, "list", params);
    const std::string text = Compact(result.reply);
    WriteFile("/tmp/reply.json", text);
    EXPECT_EQ(checker_.Check({schema, "/tmp/reply.json"}), "") << params << "\n" << text;
    return result.reply;
  }
  int Code(const std::string &params) { return List(params, "error")["error"]["code"].asInt(); }

  // The import tasks of the configuration-backup engine.
  static std::vector<std::string> ImportTasks() {
    std::vector<std::string> ids;
    for (const std::string &name :
         ListDir(std::string("/var/lib/korrtaskmgr/") + ImportTaskMgr::kOwner)) {
      if (name.rfind(ImportTaskMgr::kRestorePrefix, 0) == 0)
        ids.push_back(name);
    }
    return ids;
  }

  static int SaveRepository(const char *transfer, const char *target) {
    Repository repository;
    repository.setName(transfer);
    EXPECT_TRUE(repository.setTransferType(transfer));
    EXPECT_TRUE(repository.setTargetType(target));
    repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    repository.setOption(Repository::SZK_REMOTE_SHARE, "backup");
    KORR::Backup::TM_ERROR_CODE error = 0;
    EXPECT_TRUE(KORR::Backup::RepoCreate(repository, 0, error)) << error;
    EXPECT_TRUE(KORR::Backup::TargetManager::factory(repository)->createTarget("pc", {}));
    return repository.getId();
  }

  static std::string Select(int repo, const std::string &more) {
    return R"({"target_id":"pc","repo_id":)" + std::to_string(repo) + more + "}";
  }

  // A local repository whose target "pc" holds the top folders "@app",
  // "@tmp", "@xaDir", "b" and "A", a file, and the configuration backup
  // "@app/nas_20261201.bvs"; the share A exists here, b does not.
  int ShareTarget() {
    const int repo = SaveRepository(Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE);
    const std::string target = "/volume1/backup/pc";
    for (const char *folder : {"@app", "@tmp", "@xaDir", "b", "A"})
      MakeDirs(target + "/" + folder);
    WriteFile(target + "/c", "c");
    WriteFile(target + "/@app/nas_20261201.bvs", fixture_);
    AddShare("A", "/volume1/A");
    MakeDirs("/volume1/A");
    return repo;
  }

  // An image repository whose target "pc" has the version "v1" with the
  // shares "photo", "Docs" and "music" and a file.
  static int ImageTarget() {
    const int repo =
        SaveRepository(Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TARGET_IMAGE);
    const std::string target = "/volume1/@img_bkp_repo/pc";
    WriteFile(target + "/v1/version.json", R"({"time":1704164645,"status":2})");
    for (const char *share : {"photo", "Docs", "music"})
      MakeDirs(target + "/v1/" + share);
    WriteFile(target + "/v1/notes.txt", "n");
    return repo;
  }

  std::string fixture_;
  SchemaChecker checker_{{"/usr/bin/python3", KORR_BACKUP_SCHEMAS "/check_reply.py", "--serve",
                          KORR_BACKUP_SCHEMAS "/share_restore.schema.json"}};
};

TEST_F(ShareRestoreEndToEndTest, ShareTargetListsItsTopFoldersWithVerdicts) {
  const int repo = ShareTarget();
  Json::Value reply = List(Select(repo, R"(,"version_id":"nas_20261201.bvs")"), "share_list");
  EXPECT_EQ(Compact(reply["data"]["share_info_list"]),
            R"([{"conflict":"rename","name":"A"},{"conflict":"no","name":"b"}])");
  const std::string id = reply["data"]["bvs_id"].asString();
  EXPECT_EQ(ImportTasks(), std::vector<std::string>{id});

  // A given import task is used as it is: no other is made, the same id
  // comes back (the version is not looked at).
  reply = List(Select(repo, R"(,"bvs_id":")" + id + R"(","version_id":"gone.bvs")"), "share_list");
  EXPECT_EQ(reply["data"]["share_info_list"].size(), 2u);
  EXPECT_EQ(reply["data"]["bvs_id"], id);
  EXPECT_EQ(ImportTasks(), std::vector<std::string>{id});
  // An import task that does not exist judges nothing.
  for (const char *gone : {"confbkp_restore_gone", "../confbkp_restore_gone"}) {
    SCOPED_TRACE(gone);
    SyslogListener log;
    EXPECT_EQ(Code(Select(repo, R"(,"bvs_id":")" + std::string(gone) + R"(")")), 4401);
    EXPECT_TRUE(log.Contains("ImportTaskMgr::taskShareCheck() failed, szId=[" + std::string(gone)));
  }
}

TEST_F(ShareRestoreEndToEndTest, ShareTargetListsItsTopFoldersWithVerdictsHostileVersions) {
  const int repo = ShareTarget();
  const std::string target = "/volume1/backup/pc";
  // The import task of a first list, made in process through the same
  // handler.
  backup_testing::Reply first = backup_testing::Call(
      ShareRestoreList_v1, Select(repo, R"(,"version_id":"nas_20261201.bvs")"), false, 0, "root");
  ASSERT_TRUE(first.success) << first.code;
  const std::string id = first.data["bvs_id"].asString();
  ASSERT_EQ(ImportTasks(), std::vector<std::string>{id});

  // A version id that leaves the "@app" folder reads nothing, even where a
  // configuration backup lies.
  WriteFile(target + "/x", fixture_);
  WriteFile("/volume1/backup/x", fixture_);
  for (const char *hostile : {"../x", "../../x", "/x", "", "missing.bvs"}) {
    SCOPED_TRACE(hostile);
    EXPECT_EQ(Code(Select(repo, R"(,"version_id":")" + std::string(hostile) + R"(")")), 4401);
  }
  EXPECT_EQ(ImportTasks(), std::vector<std::string>{id});
}

TEST_F(ShareRestoreEndToEndTest, ImageTargetListsTheSharesOfTheVersion) {
  FakeProgram tool("/usr/korr/bin/korrimgbkp");
  tool.WritesFile({9}, fixture_);
  const int repo = ImageTarget();

  Json::Value reply = List(Select(repo, R"(,"version_id":"v1")"), "share_list");
  EXPECT_EQ(Compact(reply["data"]["share_info_list"]),
            R"([{"conflict":"no","name":"Docs"},{"conflict":"no","name":"music"},)"
            R"({"conflict":"no","name":"photo"}])");
  ASSERT_EQ(tool.Calls().size(), 1u);
  EXPECT_EQ(tool.Calls()[0].argv[7], "v1");
  EXPECT_EQ(ImportTasks(), std::vector<std::string>{reply["data"]["bvs_id"].asString()});

  // An unknown, hostile or missing version fails before the tool runs.
  tool.Reset();
  for (const char *params :
       {R"(,"version_id":"../x")", R"(,"version_id":"v1/..")", R"(,"version_id":"v2")", ""}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(Code(Select(repo, params)), 4401);
  }
  EXPECT_TRUE(tool.Calls().empty());
}

TEST_F(ShareRestoreEndToEndTest, ImageTargetListsTheSharesOfTheVersionToolFailureAndEmptyVersion) {
  FakeProgram tool("/usr/korr/bin/korrimgbkp");
  tool.WritesFile({9}, fixture_);
  const int repo = ImageTarget();
  const std::string target = "/volume1/@img_bkp_repo/pc";

  // The tool's failure gives its code; an empty version holds no share.
  tool.ExitCode(2);
  EXPECT_EQ(Code(Select(repo, R"(,"version_id":"v1")")), 4425);
  tool.ExitCode(0);
  WriteFile(target + "/v3/version.json", R"({"time":1704164646,"status":2})");
  Json::Value reply = List(Select(repo, R"(,"version_id":"v3")"), "share_list");
  EXPECT_EQ(reply["data"]["share_info_list"], Json::Value(Json::arrayValue));
  EXPECT_FALSE(reply["data"]["bvs_id"].asString().empty());
}

// Each library step that fails answers 4401 and leaves no import task.
TEST_F(ShareRestoreEndToEndTest, LibraryFailures) {
  const int share = SaveRepository(Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE);
  MakeDirs("/volume1/backup/pc/A");
  WriteFile("/volume1/backup/pc/@app/nas.bvs", fixture_);
  Json::Value sane = List(Select(share, R"(,"version_id":"nas.bvs")"), "share_list");
  ASSERT_TRUE(sane["success"].asBool());
  ImportTaskMgr::taskRemove(sane["data"]["bvs_id"].asString());
  struct Case {
    const char *operation;
    const char *log;
  } cases[] = {
      {"setTargetId", "Failed to setTargetId."},
      {"setTransferOption", "Failed to setTransferOption."},
      {"listDir", "Failed to list remote dir."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operation);
    Json::Value faults;
    faults[c.operation]["error"] = 1002;
    ASSERT_TRUE(KORR::Backup::SetFaults(faults));
    SyslogListener log;
    EXPECT_EQ(Code(Select(share, R"(,"version_id":"nas.bvs")")), 4401);
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(log.Contains("SingleVersionRcvrDataEnum fail"));
  }
  const int image = SaveRepository(Repository::SZV_TRANS_IMAGE_LOCAL, Repository::SZV_TARGET_IMAGE);
  WriteFile("/volume1/@img_bkp_repo/pc/v1/version.json", R"({"time":1,"status":2})");
  Json::Value faults;
  faults["listShares"]["error"] = 1002;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  SyslogListener log;
  EXPECT_EQ(Code(Select(image, R"(,"version_id":"v1")")), 4401);
  EXPECT_TRUE(log.Contains(" MultiVersionBkpRcvrDataEnumfail"));
  EXPECT_TRUE(ImportTasks().empty());
}

// A configuration backup without share settings gives no verdict for the
// shares it is asked about: no list with missing verdicts is answered.
TEST_F(ShareRestoreEndToEndTest, BackupWithoutShareSettingsJudgesNoShare) {
  const int repo = SaveRepository(Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE);
  MakeDirs("/volume1/backup/pc/A");
  // The oldest format: a settings file with its header and no section.
  std::string old = "KORR";
  for (uint32_t word : {1u, 0u}) {
    const uint32_t be = htonl(word);
    old.append(reinterpret_cast<const char *>(&be), 4);
  }
  WriteFile("/volume1/backup/pc/@app/old.bvs", old);
  SyslogListener log;
  EXPECT_EQ(Code(Select(repo, R"(,"version_id":"old.bvs")")), 4401);
  EXPECT_TRUE(log.Contains("share check gave 0 verdicts for 1 shares"));
  // With no share to judge the same backup answers an empty list.
  korr::testing::RemoveTree("/volume1/backup/pc/A");
  Json::Value reply = List(Select(repo, R"(,"version_id":"old.bvs")"), "share_list");
  EXPECT_EQ(reply["data"]["share_info_list"], Json::Value(Json::arrayValue));
}

// Values of the wrong JSON type are refused, never read.
TEST_F(ShareRestoreEndToEndTest, HostileTypes) {
  const int repo = SaveRepository(Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE);
  WriteFile("/volume1/backup/pc/@app/nas.bvs", fixture_);
  for (const char *params : {R"(,"bvs_id":5)", R"(,"bvs_id":["a"])", R"(,"version_id":true)",
                             R"(,"version_id":{"a":1})", R"(,"version_id":null)"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(Code(Select(repo, params)), 4400);
  }
  EXPECT_TRUE(ImportTasks().empty());
}

TEST_F(ShareRestoreEndToEndTest, HostileTypesOfTheSelection) {
  SaveRepository(Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE);
  WriteFile("/volume1/backup/pc/@app/nas.bvs", fixture_);
  for (const char *params : {R"({"task_id":"1"})", R"({"repo_id":"1","target_id":"pc"})",
                             R"({"repo_id":1,"target_id":7})", "{}"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(Code(params), 4400);
  }
  EXPECT_TRUE(ImportTasks().empty());
}

}  // namespace
