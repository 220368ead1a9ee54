// Repositories and storage end to end: webapi-call loads the module as the
// host does, and every reply is checked against the schema of its API.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_task.h"
#include "handler_call.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "module.h"
#include "module_call.h"
#include "schema_checker.h"
#include "taskmgr/taskmgr.h"

namespace {

using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;
using module_testing::Compact;

constexpr const char *kRepository = "KORR.Backup.Repository";

constexpr const char *kDailyLocal =
    R"({"transfer_type":"local","target_type":"share","volume":"/volume1","share":"backup",)"
    R"("name":"daily"})";

class RepositoryEndToEndTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MountVolume();
    AddShare("other", "/volume1/other");
    WriteFile("/etc/passwd",
              "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n"
              "bob:x:1027:100::/:/bin/sh\n");
    WriteFile("/etc/group", "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\n");
  }

  // The local repository on the share "backup", created by root as the
  // request would create it, run in process: its id.
  static int LocalRepository(const std::string &name) {
    Json::Value params = module_testing::Parse(kDailyLocal);
    params["name"] = name;
    backup_testing::Reply reply =
        backup_testing::Call(RepositoryCreate_v1, Compact(params), false, 0, "root");
    EXPECT_TRUE(reply.success) << reply.code;
    return reply.data["repo_id"].asInt();
  }

  // A task of the repository `repo` with its new target `target_id` (a
  // version's file in it), made as the task create makes it.
  static KORR::Backup::Task MadeTask(int repo, const std::string &target_id) {
    KORR::Backup::Task task;
    task.setName("task " + target_id);
    task.setRepositoryId(repo);
    EXPECT_TRUE(task.setTargetId(target_id));
    int error = 0;
    EXPECT_TRUE(KORR::Backup::TaskCreate(task, 0, error)) << error;
    KORR::Backup::Repository repository;
    EXPECT_TRUE(repository.load(repo));
    WriteFile(KORR::Backup::TargetManager::factory(repository)->getLocalPath() + "/" + target_id +
                  "/v1/data",
              "x");
    return task;
  }

  // The share `from` renamed to `to`, its folder with it.
  static void RenameShare(const std::string &from, const std::string &to) {
    KORRSHAREDB *db = KORRShareDBOpen();
    ASSERT_NE(db, nullptr);
    const std::string path = "/volume1/" + to;
    std::string empty;
    KORRSHARE share{};
    share.szName = const_cast<char *>(to.c_str());
    share.szPath = const_cast<char *>(path.c_str());
    share.szComment = share.szInvalidUsers = share.szWriteList = share.szReadList = empty.data();
    share.blBrowseable = 1;
    EXPECT_EQ(KORRShareDBSet(db, from.c_str(), &share), 0);
    KORRShareDBClose(db);
    ASSERT_EQ(rename(("/volume1/" + from).c_str(), path.c_str()), 0);
  }

  // One request through webapi-call; the reply must fit `schema`.
  Json::Value Api(const std::string &api, const std::string &method, const std::string &params,
                  const char *schema, const std::vector<std::string> &extra = {}) {
    auto result = module_testing::WebApiCall(KORR_BACKUP_MODULE, api, method, params, extra);
    const std::string text = Compact(result.reply);
    replies_ += text + "\n";
    WriteFile("/tmp/reply.json", text);
    const std::string why = checker_.Check({schema, "/tmp/reply.json"});
    EXPECT_EQ(why, "") << api << " " << method << " " << params << "\n" << text;
    return result.reply;
  }
  static int Code(const Json::Value &reply) { return reply["error"]["code"].asInt(); }
  // No reply, system-log record or backup log line (where the log was
  // written) holds any of `secrets`.
  void ExpectNoSecretShown(SyslogListener &log, const std::vector<std::string> &secrets) {
    for (const std::string &secret : secrets) {
      EXPECT_EQ(replies_.find(secret), std::string::npos) << secret;
      EXPECT_FALSE(log.Contains(secret)) << secret;
      if (PathExists("/var/log/korrlog/backup")) {
        EXPECT_EQ(ReadFile("/var/log/korrlog/backup").find(secret), std::string::npos) << secret;
      }
    }
  }

  std::string replies_;
  SchemaChecker checker_{{"/usr/bin/python3", KORR_BACKUP_SCHEMAS "/check_reply.py", "--serve",
                          KORR_BACKUP_SCHEMAS "/repository_storage.schema.json"}};
};

// The steps are tests of their own, each on a unit of its own, so that no
// test makes more than a few requests: each starts from /volume1 with the
// shares "backup" and "other" and the same accounts, and makes the
// repositories it needs in process, through the same handler.
TEST_F(RepositoryEndToEndTest, RepositoriesAndStorageThroughWebApiCall) {
  const std::string local = kDailyLocal;

  // Create (17), the same again (4495), list (15).
  Json::Value reply = Api(kRepository, "create", local, "repo_id");
  const int repo = reply["data"]["repo_id"].asInt();
  EXPECT_EQ(Code(Api(kRepository, "create", local, "error")), 4495);
  reply = Api(kRepository, "list", "{}", "repo_list");
  ASSERT_EQ(reply["data"]["repo_list"].size(), 1u);
  EXPECT_EQ(reply["data"]["repo_list"][0]["name"], "daily");

  // Get with every optional part (18), and the description alone.
  auto manager = KORR::Backup::TargetManager::factory(repo);
  ASSERT_TRUE(manager->createTarget("pc", KORR::Backup::TargetInfo{}));
  const std::string id = std::to_string(repo);
  reply = Api(kRepository, "get",
              R"({"repo_id":)" + id +
                  R"(,"additional":["target_list","repo_space","support_auto_unmount",)"
                  R"("local_volume"]})",
              "repo_get");
  EXPECT_EQ(reply["data"]["target_list"][0]["target_id"], "pc");
  EXPECT_EQ(reply["data"]["local_volume"], "/volume1");
  EXPECT_EQ(reply["data"]["creator"], "root");
  reply = Api(kRepository, "get", R"({"repo_id":)" + id + R"(,"additional":["skip_status"]})",
              "repo_get");
  EXPECT_FALSE(reply["data"].isMember("deststatus"));

  // Rename alone (19): stored.
  Api(kRepository, "set", R"({"repo_id":)" + id + R"(,"name":"weekly"})", "repo_id");
  KORR::Backup::Repository stored;
  ASSERT_TRUE(stored.load(repo));
  EXPECT_EQ(stored.getName(), "weekly");
}

TEST_F(RepositoryEndToEndTest, RepositoriesAndStorageThroughWebApiCallLocalStorageLists) {
  LocalRepository("weekly");

  // The lists mark what is used (46, 47).
  Api(kRepository, "create",
      R"({"transfer_type":"image_local","target_type":"image","volume":"/volume1","name":"img"})",
      "repo_id");
  Json::Value reply = Api("KORR.Backup.Storage.Volume.Local", "list", "{}", "volume_list");
  EXPECT_EQ(Compact(reply["data"]), R"({"volume_list":[["/volume1",1,"img"]]})");
  reply =
      Api("KORR.Backup.Storage.Share.Local", "list", R"({"additional":["volume"]})", "share_list");
  for (const auto &entry : reply["data"]["share_list"]) {
    if (entry[0] == "backup")
      EXPECT_EQ(Compact(entry), R"(["backup",1,"weekly","/volume1"])");
    else
      EXPECT_EQ(Compact(entry), R"(["other",0,"","/volume1"])");
  }
}

TEST_F(RepositoryEndToEndTest, RepositoriesAndStorageThroughWebApiCallRemoteStorageNotReached) {
  SyslogListener log;
  // Regions (50); the cloud and the network are not reached here (48, 49,
  // 51: 4492).
  Api("KORR.Backup.Storage.S3.Region", "list", "{}", "region_list");
  EXPECT_EQ(Code(Api("KORR.Backup.Storage.S3.Bucket", "list",
                     R"({"key":"AK","secret":"S3cret-Key","transfer_type":"aws_s3"})", "error")),
            4492);
  EXPECT_EQ(Code(Api("KORR.Backup.Storage.S3.Bucket", "create",
                     R"({"key":"AK","secret":"S3cret-Key","transfer_type":"aws_s3",)"
                     R"("bucket":"b","region":"EU"})",
                     "error")),
            4492);
  EXPECT_EQ(Code(Api("KORR.Backup.Storage.Connect.Network", "list",
                     R"({"dest":"nas","account":"bob","pwd":"Net-Pa55","connect_list":[)"
                     R"({"transfer_type":"rsync","target_type":"share"}]})",
                     "error")),
            4492);
  ExpectNoSecretShown(log, {"S3cret-Key", "Net-Pa55"});
}

TEST_F(RepositoryEndToEndTest, RepositoriesAndStorageThroughWebApiCallFindAndPermission) {
  const int repo = LocalRepository("weekly");
  ASSERT_TRUE(
      KORR::Backup::TargetManager::factory(repo)->createTarget("pc", KORR::Backup::TargetInfo{}));

  // Find (20) and the permission check (21), as root and as another user.
  Json::Value reply = Api(kRepository, "find",
                          R"({"connect_list":[{"transfer_type":"local","target_type":"share",)"
                          R"("volume":"/volume1","share":"backup"}]})",
                          "find");
  EXPECT_EQ(Compact(reply["data"]), R"({"result_list":[{"share_list":["backup"],)"
                                    R"("target_list":["pc"]}]})");
  const std::string check = R"({"repo_id":)" + std::to_string(repo) + R"(,"repo_action":"backup"})";
  EXPECT_EQ(Api(kRepository, "check_permission", check, "permission")["data"]["allow"], true);
  EXPECT_EQ(
      Api(kRepository, "check_permission", check, "permission", {"--uid", "1027"})["data"]["allow"],
      false);
  EXPECT_EQ(
      Api(kRepository, "check_permission", check, "permission", {"--uid", "1024"})["data"]["allow"],
      true);
}

TEST_F(RepositoryEndToEndTest, RepositoriesAndStorageThroughWebApiCallPasswordNeverShown) {
  SyslogListener log;
  // An rsync repository with a password: no reply or log holds it.
  Json::Value reply =
      Api(kRepository, "create",
          R"({"transfer_type":"rsync","target_type":"share","dest":"nas","account":"bob",)"
          R"("pwd":"Rsync-Pa55","name":"far"})",
          "repo_id");
  const std::string far = std::to_string(reply["data"]["repo_id"].asInt());
  reply = Api(kRepository, "get", R"({"repo_id":)" + far + "}", "repo_get", {"--demo"});
  EXPECT_EQ(reply["data"]["password_set"], true);
  Api(kRepository, "list", "{}", "repo_list");
  EXPECT_EQ(Code(Api(kRepository, "list", "{}", "error", {"--uid", "1027"})), 105);
  ExpectNoSecretShown(log, {"Rsync-Pa55"});
}

// The host lets a user who is no administrator call only what the module
// grants her; the rest answers 105 before any handler runs.
TEST_F(RepositoryEndToEndTest, AdministratorsOnlyUnlessGranted) {
  const int repo = LocalRepository("gate");
  const std::string ids = R"({"repo_id":)" + std::to_string(repo);
  const std::vector<std::string> user{"--uid", "1027"};  // bob
  struct Case {
    const char *api, *method;
    std::string params;
  } refused[] = {
      {"KORR.Backup.Version", "list_folder",
       ids + R"(,"task_id":1,"version_id":"v","path":"/","offset":0,"limit":1})"},
      {"KORR.Backup.Version", "delete", ids + R"(,"target_id":"pc","version_id_list":["v"]})"},
      {"KORR.Backup.Config.Backup", "start", "{}"},
      {"KORR.Backup.Config.Backup", "download", R"({"task_id":"confbkp_bkp_1_2_3"})"},
      {"KORR.Backup.Config.Restore", "start",
       R"({"bvs_id":"x","category_or_service_ids":["all"]})"},
      {"KORR.Backup.Repository", "delete", ids + "}"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(std::string(c.api) + " " + c.method);
    EXPECT_EQ(Code(Api(c.api, c.method, c.params, "error", user)), 105);
  }
  EXPECT_EQ(Api(kRepository, "check_permission", ids + R"(,"repo_action":"list"})", "permission",
                user)["data"]["allow"],
            false);
  // What the module grants her answers only about what she may use: of
  // this repository, nothing.
  ASSERT_TRUE(
      KORR::Backup::TargetManager::factory(repo)->createTarget("pc", KORR::Backup::TargetInfo{}));
  const Case granted[] = {
      {"KORR.Backup.Repository.PrivilegedUser", "list",
       ids + R"(,"type":"local_user","privileged_user":false})"},
      {"KORR.Backup.Target.Owner", "get", ids + R"(,"target_id":"pc"})"},
      {"KORR.Backup.Target", "create", ids + R"(,"name":"n","source":"s"})"},
  };
  for (const auto &c : granted) {
    SCOPED_TRACE(std::string(c.api) + " " + c.method);
    EXPECT_EQ(Code(Api(c.api, c.method, c.params, "error", user)), 4454);
  }
}

TEST_F(RepositoryEndToEndTest, RepositoriesAndStorageThroughWebApiCallDeleteRefusedWhileBusy) {
  const int repo = LocalRepository("weekly");
  ASSERT_TRUE(
      KORR::Backup::TargetManager::factory(repo)->createTarget("pc", KORR::Backup::TargetInfo{}));
  const std::string id = std::to_string(repo);
  KORR::Backup::Repository stored;
  ASSERT_TRUE(stored.load(repo));

  // Delete (16): refused while a task backs up or restores, then with the
  // data: the targets go, the share stays.
  KORR::Backup::Task task;
  task.setName("t");
  task.setRepositoryId(repo);
  ASSERT_TRUE(task.setTargetId("pc"));
  ASSERT_TRUE(task.save());
  const std::string del = R"({"repo_id_list":[)" + id + R"(],"remove_repo_data":true})";
  ASSERT_TRUE(KORR::Backup::BackupJobStateSet(task.getId(), KORR::Backup::kJobBackingUp, getpid()));
  EXPECT_EQ(Code(Api(kRepository, "delete", del, "error")), 4420);
  ASSERT_TRUE(KORR::Backup::BackupJobStateSet(task.getId(), 0, 0));
  {
    KXM::Task record("@system", "backup");
    ASSERT_TRUE(record.setCreatePid(getpid()));
    KORR::Backup::RestoreProgress progress;
    ASSERT_TRUE(progress.setStart(getpid()));
    ASSERT_TRUE(progress.setTaskId(task.getId()));
    EXPECT_EQ(Code(Api(kRepository, "delete", del, "error")), 4421);
    ASSERT_TRUE(progress.setEnd());
    record.remove();
  }
  EXPECT_TRUE(PathExists("/volume1/backup/pc"));
  Api(kRepository, "delete", del, "success_null");
  EXPECT_FALSE(stored.load(repo));
  EXPECT_FALSE(PathExists("/volume1/backup/pc"));
  EXPECT_TRUE(PathExists("/volume1/backup"));
}

// The share renamed: a repository made on its new name is another's
// destination, and setting the old repository there too is refused (4495,
// one log line naming the other). A unit may hold two repositories on one
// share from before: the delete of one with its data leaves the targets
// that the other's tasks name.
TEST_F(RepositoryEndToEndTest, RepositoriesAndStorageThroughWebApiCallOneDestinationOneRepository) {
  SyslogListener log;
  const int old_repo = LocalRepository("old");
  const KORR::Backup::Task kept = MadeTask(old_repo, "kept");
  RenameShare("backup", "renamed");
  Json::Value reply = Api(kRepository, "create",
                          R"({"transfer_type":"local","target_type":"share","volume":"/volume1",)"
                          R"("share":"renamed","name":"new"})",
                          "repo_id");
  const int new_repo = reply["data"]["repo_id"].asInt();
  const KORR::Backup::Task gone = MadeTask(new_repo, "gone");

  const std::string set = R"({"repo_id":)" + std::to_string(old_repo) +
                          R"(,"volume":"/volume1","share":"renamed","name":"moved"})";
  EXPECT_EQ(Code(Api(kRepository, "set", set, "error")), 4495);
  int refusals = 0;
  for (const auto &record : log.Records())
    refusals += record.find("uses that destination") != std::string::npos;
  EXPECT_EQ(refusals, 1);
  EXPECT_TRUE(log.Contains("repository [new] (id " + std::to_string(new_repo) + ")"));
  KORR::Backup::Repository stored;
  ASSERT_TRUE(stored.load(old_repo));
  std::string share;
  EXPECT_TRUE(stored.getOptions()->optGet(KORR::Backup::Repository::SZK_REMOTE_SHARE, share));
  EXPECT_EQ(share, "backup");
  EXPECT_EQ(stored.getName(), "old");

  // Both on the new name, as stored before such a set was refused.
  stored.setOption(KORR::Backup::Repository::SZK_REMOTE_SHARE, "renamed");
  ASSERT_TRUE(stored.save());
  Api(kRepository, "delete",
      R"({"repo_id_list":[)" + std::to_string(new_repo) + R"(],"remove_repo_data":true})",
      "success_null");
  EXPECT_FALSE(PathExists("/volume1/renamed/gone"));
  EXPECT_TRUE(PathExists("/volume1/renamed/kept/v1/data"));
  KORR::Backup::Task task;
  EXPECT_TRUE(task.load(kept.getId()));
  EXPECT_FALSE(task.load(gone.getId()));
}

// A delete with the data of a repository whose share was renamed cannot
// reach the data: it answers the error and removes nothing, its tasks
// included; without the data it goes with its tasks.
TEST_F(RepositoryEndToEndTest, RepositoriesAndStorageThroughWebApiCallDeleteOfUnreachableData) {
  const int repo = LocalRepository("old");
  const KORR::Backup::Task task = MadeTask(repo, "pc");
  RenameShare("backup", "renamed");
  const std::string ids = R"({"repo_id_list":[)" + std::to_string(repo) + "]";
  EXPECT_EQ(Code(Api(kRepository, "delete", ids + R"(,"remove_repo_data":true})", "error")), 4401);
  KORR::Backup::Task loaded;
  KORR::Backup::Repository stored;
  EXPECT_TRUE(loaded.load(task.getId()));
  EXPECT_TRUE(stored.load(repo));
  EXPECT_TRUE(PathExists("/volume1/renamed/pc/v1/data"));

  Api(kRepository, "delete", ids + "}", "success_null");
  EXPECT_FALSE(loaded.load(task.getId()));
  EXPECT_FALSE(stored.load(repo));
  EXPECT_TRUE(PathExists("/volume1/renamed/pc/v1/data"));
}

TEST_F(RepositoryEndToEndTest, RepositoriesAndStorageThroughWebApiCallUsbAutoUnmount) {
  // A share on a USB volume supports automatic unmounting, except on the
  // USB-station model (a capability each process reads once: a fresh
  // webapi-call sees the change).
  AddShare("usb", "/volumeUSB1/usbshare1-1");
  KORR::Backup::Repository usb;
  ASSERT_TRUE(usb.setTransferType(KORR::Backup::Repository::SZV_TRANS_LOCAL));
  ASSERT_TRUE(usb.setTargetType(KORR::Backup::Repository::SZV_TARGET_SHARE));
  usb.setOption(KORR::Backup::Repository::SZK_REMOTE_SHARE, "usb");
  ASSERT_TRUE(usb.save());
  Json::Value faults;
  faults["getDestStatus"]["status"] = 1;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  const std::string unmount =
      R"({"repo_id":)" + std::to_string(usb.getId()) + R"(,"additional":["support_auto_unmount"]})";
  EXPECT_EQ(Api(kRepository, "get", unmount, "repo_get")["data"]["support_auto_unmount"], true);
  WriteFile("/etc.defaults/korrinfo.conf", "plugmere=\"yes\"\n");
  EXPECT_EQ(Api(kRepository, "get", unmount, "repo_get")["data"]["support_auto_unmount"], false);
}

}  // namespace
