// "KORR.Backup.Repository" handlers in process: list order and pages, get
// with its optional parts, create, set and delete, find and the
// permission check.
#include "repository/repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_progress.h"
#include "handler_call.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "module.h"
#include "repository/connect_result.h"
#include "taskmgr/taskmgr.h"

namespace {

using backup_testing::Call;
using backup_testing::Parse;
using backup_testing::Reply;
using KORR::Backup::Repository;
using KORR::Backup::SetFaults;
using KORR::Backup::TargetInfo;
using KORR::Backup::TargetManager;
using KORR::Backup::Task;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

class RepositoryApiTest : public LocalVolumeTest {
 protected:
  // A stored repository written as the library would, without a destination.
  static int Stored(const std::string &name, const char *transfer, const char *target,
                    const Json::Value &options = Json::Value(Json::objectValue)) {
    Repository repository;
    repository.setName(name);
    EXPECT_TRUE(repository.setTransferType(transfer));
    EXPECT_TRUE(repository.setTargetType(target));
    for (const auto &key : options.getMemberNames())
      repository.setOption(key, options[key]);
    EXPECT_TRUE(repository.save());
    return repository.getId();
  }
  // A local repository created through the handler on /volume1/SHARE.
  static int CreateLocal(const std::string &share, const std::string &name = "") {
    Reply reply = Call(RepositoryCreate_v1, R"({"transfer_type":"local","target_type":"share",)"
                                            R"("volume":"/volume1","share":")" +
                                                share + R"(","name":")" + name + R"("})");
    EXPECT_TRUE(reply.success) << reply.code;
    return reply.data["repo_id"].asInt();
  }
  static int StoredTask(const std::string &name, int repo_id, const std::string &target_id) {
    Task task;
    task.setName(name);
    task.setRepositoryId(repo_id);
    EXPECT_TRUE(task.setTargetId(target_id));
    EXPECT_TRUE(task.save());
    return task.getId();
  }
  // A repository exists exactly when it loads.
  static bool Exists(int repo_id) {
    Repository repository;
    return repository.load(repo_id);
  }
  static std::string Id(int id) { return std::to_string(id); }
};

TEST_F(RepositoryApiTest, RequiredParametersDemoModeAndHostileTypes) {
  int repo = Stored("r", Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE);
  const std::string id = Id(repo);
  struct Case {
    backup_testing::Handler handler;
    std::string params;
    bool demo;
    int code;
  };
  // 4400 means a bad or missing parameter, e.g. a repo_id of 0 or "1"; 4401 means no such
  // repository (99) or an unusable type. In demo mode the changing handlers (create, set, delete,
  // find) answer 116 before anything else is checked.
  const Case cases[] = {
      {RepoList_v1, R"({"sort_by":1})", false, 4400},
      {RepoList_v1, R"({"sort_direction":["desc"]})", false, 4400},
      {RepoList_v1, R"({"offset":"2"})", false, 4400},
      {RepoList_v1, R"({"limit":1.5})", false, 4400},
      {RepositoryGet_v1, R"({"repo_id":0})", false, 4400},
      {RepositoryGet_v1, R"({"repo_id":"1"})", false, 4400},
      {RepositoryGet_v1, R"({"repo_id":99})", false, 4401},
      {RepositoryGet_v1, "{}", false, 4400},
      {RepositoryGet_v1, R"({"transfer_type":7,"target_type":"share"})", false, 4400},
      {RepositoryCreate_v1, R"({"transfer_type":"local"})", false, 4400},
      {RepositoryCreate_v1, R"({"transfer_type":"local","target_type":"share"})", true, 116},
      {RepositoryCreate_v1, R"({"transfer_type":"local","target_type":"share","name":5})", false,
       4400},
      {RepositoryCreate_v1, R"({"transfer_type":"warp","target_type":"share"})", false, 4401},
      {RepositoryCreate_v1, R"({"transfer_type":["local"],"target_type":{}})", false, 4401},
      // Incomplete local parameters: the library refuses to create (2).
      {RepositoryCreate_v1, R"({"transfer_type":"local","target_type":"share","share":"x"})", false,
       4400},
      {RepositorySet_v1, "{}", false, 4400},
      {RepositorySet_v1, R"({"repo_id":1})", true, 116},
      {RepositorySet_v1, R"({"repo_id":"1"})", false, 4400},
      {RepositorySet_v1, R"({"repo_id":99})", false, 4401},
      {RepositorySet_v1, R"({"repo_id":)" + id + R"(,"name":7})", false, 4400},
      {RepoDelete_v1, "{}", false, 4400},
      {RepoDelete_v1, R"({"repo_id_list":[]})", true, 116},
      {RepoDelete_v1, R"({"repo_id_list":"1"})", false, 4400},
      {RepoDelete_v1, R"({"repo_id_list":[)" + id + R"(,"2"]})", false, 4400},
      {RepoDelete_v1, R"({"repo_id_list":[)" + id + R"(,2.5]})", false, 4400},
      {RepoDelete_v1, R"({"repo_id_list":[],"remove_repo_data":"yes"})", false, 4400},
      {RepositoryFind_v1, "{}", false, 4400},
      {RepositoryFind_v1, R"({"connect_list":[]})", true, 116},
      {RepositoryFind_v1, R"({"connect_list":"x"})", false, 4400},
      {RepositoryFind_v1, R"({"connect_list":[1]})", false, 4400},
      {RepositoryFind_v1, R"({"connect_list":[{"transfer_type":"local"}]})", false, 4400},
      {RepositoryFind_v1,
       R"({"connect_list":[{"transfer_type":"rsync","target_type":"share","enc_port":"22"}]})",
       false, 4400},
      {RepositoryPermissionCheck_v1, R"({"repo_id":1})", false, 4400},
      {RepositoryPermissionCheck_v1, R"({"repo_id":"1","repo_action":"list"})", false, 4400},
      {RepositoryPermissionCheck_v1, R"({"repo_id":1,"repo_action":3})", false, 4400},
      {RepositoryPermissionCheck_v1, R"({"repo_id":99,"repo_action":"list"})", false, 4401},
      {RepositoryPermissionCheck_v1, R"({"repo_id":)" + id + R"(,"repo_action":"copy"})", false,
       4400},
      {RepositoryPermissionCheck_v1,
       R"({"repo_id":)" + id + R"(,"repo_action":"list","user_id":-1})", false, 4400},
      {RepositoryPermissionCheck_v1,
       R"({"repo_id":)" + id + R"(,"repo_action":"list","user_id":1.5})", false, 4400},
      {RepositoryPermissionCheck_v1,
       R"({"repo_id":)" + id + R"(,"repo_action":"list","user_id":[{"uid":"5"}]})", false, 4400},
      {RepositoryPermissionCheck_v1,
       R"({"repo_id":)" + id + R"(,"repo_action":"list","user_id":[{"uid":-1}]})", false, 4400},
      {RepositoryPermissionCheck_v1,
       R"({"repo_id":)" + id + R"(,"repo_action":"list","user_id":[5]})", false, 4400},
      {RepositoryPermissionCheck_v1,
       R"({"repo_id":)" + id + R"(,"repo_action":"list","user_id":[{"uid":5,"name":{}}]})", false,
       4400},
  };
  for (const auto &c : cases) {
    Reply reply = Call(c.handler, c.params, c.demo);
    EXPECT_FALSE(reply.success) << c.params;
    EXPECT_EQ(reply.code, c.code) << c.params;
  }
  // None of the refused calls removed the stored repository.
  EXPECT_TRUE(Exists(repo));
}

TEST_F(RepositoryApiTest, ListSortsPagesAndCountsTheWholePage) {
  // Ten repositories: ids 1..10; names and transfer types chosen to sort.
  const char *names[] = {"b", "a", "c", "a", "e", "d", "f", "h", "g", "a"};
  // aws_s3 is the only cloud type here; every other repository is a share.
  const char *types[] = {"rsync", "aws_s3", "rsync_bv", "rsync",    "rsync",
                         "rsync", "rsync",  "rsync",    "rsync_bv", "rsync"};
  for (int i = 0; i < 10; ++i) {
    const char *target = std::string(types[i]) == "aws_s3" ? Repository::SZV_TARGET_CLOUD
                                                           : Repository::SZV_TARGET_SHARE;
    Stored(names[i], types[i], target);
  }
  struct Case {
    std::string params;
    std::vector<int> ids;
    unsigned total;
    unsigned offset;
  };
  // The reply's total is the number of rows on the page, and its offset is the requested offset
  // plus those rows: offset 2, limit 3 gives 3, 4, 5 and offset 5. An offset past the end still
  // yields the last repository (offset 50 gives {10} and 51), and offset -3 gives all 10 with
  // offset 7. A limit of 0 means no limit.
  const Case cases[] = {
      {"{}", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 10},
      {R"({"offset":2,"limit":3})", {3, 4, 5}, 3, 5},
      {R"({"offset":10})", {10}, 1, 11},
      {R"({"offset":50,"limit":2})", {10}, 1, 51},
      {R"({"offset":-3})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 7},
      {R"({"limit":0})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 10},
      {R"({"sort_by":"id","sort_direction":"asc"})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, 10},
      {R"({"sort_by":"size"})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, 10},
      {R"({"sort_by":"size","sort_direction":"asc"})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 10},
      // Equal names come in the reverse of their listing order.
      {R"({"sort_by":"name"})", {10, 4, 2, 1, 3, 6, 5, 7, 9, 8}, 10, 10},
      {R"({"sort_by":"name","sort_direction":"asc","limit":2})", {8, 9}, 2, 2},
      {R"({"sort_by":"type","limit":4})", {2, 10, 8, 7}, 4, 4},
  };
  for (const auto &c : cases) {
    Reply reply = Call(RepoList_v1, c.params);
    ASSERT_TRUE(reply.success) << c.params;
    std::vector<int> ids;
    for (const auto &entry : reply.data["repo_list"])
      ids.push_back(entry["repo_id"].asInt());
    EXPECT_EQ(ids, c.ids) << c.params;
    EXPECT_EQ(reply.data["total"].asUInt(), c.total) << c.params;
    EXPECT_EQ(reply.data["offset"].asUInt(), c.offset) << c.params;
  }
  // A record without a target type is no repository; one the library cannot
  // describe is counted but not listed.
  WriteFile("/usr/korr/etc/bkptask/repo/11", R"({"name":"x","transfer_type":"local"})", 0600);
  WriteFile("/usr/korr/etc/bkptask/repo/12",
            R"({"name":"y","transfer_type":"warp","target_type":"share"})", 0600);
  Reply reply = Call(RepoList_v1, R"({"offset":9})");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.data["total"].asUInt(), 2u);
  ASSERT_EQ(reply.data["repo_list"].size(), 1u);
  EXPECT_EQ(reply.data["repo_list"][0]["repo_id"], 10);
}

TEST_F(RepositoryApiTest, ListAndGetDescribeWithoutSecrets) {
  MountVolume();
  int local = CreateLocal("backup", "mine");
  Reply created =
      Call(RepositoryCreate_v1, R"({"transfer_type":"rsync","target_type":"share","dest":"nas",)"
                                R"("account":"bob","pwd":"Pa55-word","name":"far"})");
  ASSERT_TRUE(created.success);
  int rsync = created.data["repo_id"].asInt();
  // Called as another login user (1027), who still sees both repositories.
  Reply list = Call(RepoList_v1, R"({"additional":["local_volume"]})", false, 1027, "eve");
  ASSERT_TRUE(list.success);
  ASSERT_EQ(list.data["repo_list"].size(), 2u);
  EXPECT_EQ(list.data["repo_list"][0]["local_volume"], "/volume1");
  EXPECT_EQ(list.data["repo_list"][0]["name"], "mine");
  EXPECT_FALSE(list.data["repo_list"][1].isMember("local_volume"));
  // The rsync repository reports only that a password is set.
  EXPECT_EQ(list.data["repo_list"][1]["password_set"], true);
  Reply get = Call(RepositoryGet_v1, R"({"repo_id":)" + Id(rsync) + "}", true, 1027, "eve");
  ASSERT_TRUE(get.success);
  // The rsync destination "nas" is unreachable here, so its status is offline with code 4492.
  EXPECT_EQ(get.data["deststatus"], "offline");
  EXPECT_EQ(get.data["desterror"], 4492);
  // The password text appears in no reply, no stored repository record and not in the backup log.
  for (const auto &text : {backup_testing::Parse("null"), list.data, get.data}) {
    EXPECT_EQ(text.toStyledString().find("Pa55"), std::string::npos);
  }
  for (const auto &name : korr::testing::ListDir("/usr/korr/etc/bkptask/repo"))
    EXPECT_EQ(ReadFile("/usr/korr/etc/bkptask/repo/" + name).find("Pa55"), std::string::npos);
  EXPECT_EQ(ReadFile("/var/log/korrlog/backup").find("Pa55"), std::string::npos);
  (void)local;
}

TEST_F(RepositoryApiTest, GetAddsTheAskedParts) {
  MountVolume();
  int repo = CreateLocal("backup");
  // Targets are made directly through the library, with no handler involved.
  auto manager = TargetManager::factory(repo);
  TargetInfo with_key;
  with_key.linkKey = "k1";
  with_key.hasLinkKey = true;
  ASSERT_TRUE(manager->createTarget("shared", TargetInfo{}));
  ASSERT_TRUE(manager->createTarget("keyed", with_key));
  TargetInfo foreign;
  foreign.taskName = "theirs";
  foreign.hostName = "other-nas";
  ASSERT_TRUE(manager->createTarget("foreign", foreign));
  // Two tasks use "shared" and two use "keyed"; only keyed-task is given the link key k1 below.
  StoredTask("first", repo, "shared");
  StoredTask("second", repo, "shared");
  int keyed_task = StoredTask("keyed-task", repo, "keyed");
  StoredTask("stale", repo, "keyed");
  Task task;
  ASSERT_TRUE(task.load(keyed_task));
  task.setLinkKey("k1");
  ASSERT_TRUE(task.save());

  Reply reply = Call(RepositoryGet_v1, R"({"repo_id":)" + Id(repo) +
                                           R"(,"additional":["target_list","repo_space",)"
                                           R"("support_auto_unmount","local_volume"]})");
  ASSERT_TRUE(reply.success) << reply.code;
  const Json::Value &data = reply.data;
  EXPECT_EQ(data["desterror"], 0);
  EXPECT_EQ(data["local_volume"], "/volume1");
  EXPECT_EQ(data["support_auto_unmount"], false);
  EXPECT_TRUE(data["space"].isInt64() && data["space"].asInt64() > 0);
  EXPECT_EQ(data["creator"], "root");
  EXPECT_TRUE(data.isMember("host"));
  ASSERT_EQ(data["target_list"].size(), 3u);
  // Targets in name order: foreign, keyed, shared.
  const Json::Value &foreign_target = data["target_list"][0];
  EXPECT_EQ(foreign_target["task_name"], "theirs");
  EXPECT_EQ(foreign_target["host_name"], "other-nas");
  EXPECT_EQ(data["target_list"][1]["task_name"], "keyed-task");
  // A local target lists the names of all its tasks joined by ", " under "LOCAL HOST". The keyed
  // target lists only the task whose link key matches, so "stale" is left out, and a foreign
  // target shows its own task and host names.
  EXPECT_EQ(data["target_list"][2]["task_name"], "first, second");
  EXPECT_EQ(data["target_list"][2]["host_name"], "LOCAL HOST");
  std::vector<std::string> keys = data["target_list"][2].getMemberNames();
  // Each target row carries exactly 10 fields.
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(data["target_list"][2]["support_remove"], true);

  // Only the library's description.
  reply = Call(RepositoryGet_v1,
               R"({"repo_id":)" + Id(repo) + R"(,"additional":["skip_status","target_list"]})");
  ASSERT_TRUE(reply.success);
  EXPECT_FALSE(reply.data.isMember("deststatus") || reply.data.isMember("target_list"));

  // Status -1: the error as a code (none for -1), an empty target list.
  struct Status {
    int error;
    int desterror;
  };
  // With status -1 the error maps to desterror: -1 and 0 give 0, 44 gives 4441, 3 gives 4420, 28
  // gives 4455. The target list is empty and creator is not added.
  for (const Status &s :
       {Status{-1, 0}, Status{0, 0}, Status{44, 4441}, Status{3, 4420}, Status{28, 4455}}) {
    Json::Value faults;
    faults["getDestStatus"]["status"] = -1;
    faults["getDestStatus"]["error"] = s.error;
    ASSERT_TRUE(SetFaults(faults));
    reply =
        Call(RepositoryGet_v1, R"({"repo_id":)" + Id(repo) + R"(,"additional":["target_list"]})");
    ASSERT_TRUE(reply.success);
    EXPECT_EQ(reply.data["deststatus"], "offline");
    EXPECT_EQ(reply.data["desterror"], s.desterror) << s.error;
    EXPECT_EQ(reply.data["target_list"], Json::Value(Json::arrayValue));
    EXPECT_FALSE(reply.data.isMember("creator"));
  }
  // The status words; a target listing that fails answers its code.
  for (const auto &[status, word] : std::vector<std::pair<int, std::string>>{{0, "offline"},
                                                                             {1, "online"},
                                                                             {2, "online"},
                                                                             {3, "offline"},
                                                                             {4, "online rsync"},
                                                                             {5, "online ssh"},
                                                                             {9, "offline"}}) {
    Json::Value faults;
    faults["getDestStatus"]["status"] = status;
    ASSERT_TRUE(SetFaults(faults));
    reply = Call(RepositoryGet_v1, R"({"repo_id":)" + Id(repo) + "}");
    EXPECT_EQ(reply.data["deststatus"], word) << status;
  }
  Json::Value faults;
  // A failing target enumeration fails the whole get with the mapped code, not only the list.
  faults["enumTargets"]["error"] = 44;
  ASSERT_TRUE(SetFaults(faults));
  EXPECT_EQ(
      Call(RepositoryGet_v1, R"({"repo_id":)" + Id(repo) + R"(,"additional":["target_list"]})")
          .code,
      4441);
  // Clears the injected failures for the calls that follow.
  ASSERT_TRUE(SetFaults(Json::Value()));

  // Get by parameters, without a stored repository.
  reply = Call(RepositoryGet_v1, R"({"transfer_type":"local","target_type":"share",)"
                                 R"("volume":"/volume1","share":"backup"})");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.data["share"], "backup");
  EXPECT_EQ(reply.data["repo_id"], -1);
}

TEST_F(RepositoryApiTest, AutoUnmountOnlyForRemovableShares) {
  // One share on a /volumeUSB1 path and one on /volume1; the destination is reported online for
  // every case.
  AddShare("usb", "/volumeUSB1/usbshare1-1");
  AddShare("inside", "/volume1/inside");
  Json::Value faults;
  faults["getDestStatus"]["status"] = 1;
  ASSERT_TRUE(SetFaults(faults));
  struct Case {
    const char *share;
    bool fail_parser;
    bool expected;
  };
  // Only the USB share supports auto unmount. A failing path parse or an unknown share both answer
  // false, and the parse failure is logged with the share's path.
  for (const Case &c : {Case{"usb", false, true}, Case{"inside", false, false},
                        Case{"usb", true, false}, Case{"gone", false, false}}) {
    Json::Value options;
    options["share"] = c.share;
    int repo = Stored("r", Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE, options);
    if (c.fail_parser)
      WriteFile("/run/platform/fail/VolumePathParseEx", "");
    SyslogListener log;
    Reply reply = Call(RepositoryGet_v1,
                       R"({"repo_id":)" + Id(repo) + R"(,"additional":["support_auto_unmount"]})");
    ASSERT_TRUE(reply.success);
    EXPECT_EQ(reply.data["support_auto_unmount"], c.expected) << c.share;
    if (c.fail_parser) {
      EXPECT_TRUE(log.Contains("Failed to get vol info. [/volumeUSB1/usbshare1-1]"));
      unlink("/run/platform/fail/VolumePathParseEx");
    }
  }
}

TEST_F(RepositoryApiTest, CreateRefusesADuplicateAndSetSavesARename) {
  MountVolume();
  int repo = CreateLocal("backup", "first");
  SyslogListener syslog;
  // The same volume with a trailing slash and the same share is still the same destination: 4495,
  // and the syslog names the repository that uses it.
  EXPECT_EQ(Call(RepositoryCreate_v1, R"({"transfer_type":"local","target_type":"share",)"
                                      R"("volume":"/volume1/","share":"backup"})")
                .code,
            4495);
  EXPECT_TRUE(syslog.Contains("repository [first] (id " + Id(repo) + ") uses that destination"));
  // The same share in an image repository is another destination type.
  std::list<int> ids;
  ASSERT_TRUE(Repository::listId(ids));
  // The refused create stored nothing.
  EXPECT_EQ(ids.size(), 1u);
  Repository stored;
  ASSERT_TRUE(stored.load(repo));
  EXPECT_EQ(stored.getName(), "first");
  // Created without a name: the empty name.
  AddShare("second", "/volume1/second");
  int unnamed = CreateLocal("second");
  ASSERT_TRUE(stored.load(unnamed));
  EXPECT_EQ(stored.getName(), "");

  // A rename alone is stored (the connection parameters are not complete).
  Reply reply = Call(RepositorySet_v1, R"({"repo_id":)" + Id(repo) + R"(,"name":"renamed"})");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(reply.data["repo_id"], repo);
  ASSERT_TRUE(stored.load(repo));
  EXPECT_EQ(stored.getName(), "renamed");
  std::string log = ReadFile("/var/log/korrlog/backup");
  // The edit is logged under the old name.
  EXPECT_NE(log.find("repository_edit: repository [first]"), std::string::npos) << log;
  // The same name again: saved, no edit logged.
  ASSERT_TRUE(
      Call(RepositorySet_v1, R"({"repo_id":)" + Id(repo) + R"(,"name":"renamed"})").success);
  // Saving an unchanged name writes nothing to the log.
  EXPECT_EQ(ReadFile("/var/log/korrlog/backup"), log);
  // Neither a name nor complete parameters: nothing saved, still success.
  ASSERT_TRUE(
      Call(RepositorySet_v1, R"({"repo_id":)" + Id(repo) + R"(,"share":"second"})").success);
  ASSERT_TRUE(stored.load(repo));
  EXPECT_EQ(stored.getOptions()->optString("share"), "backup");
  // Complete parameters naming another repository's destination: 4495 and
  // nothing stored; its own destination again is no other's.
  EXPECT_EQ(Call(RepositorySet_v1, R"({"repo_id":)" + Id(unnamed) +
                                       R"(,"volume":"/volume1","share":"backup","name":"n"})")
                .code,
            4495);
  EXPECT_TRUE(syslog.Contains("repository [renamed] (id " + Id(repo) + ") uses that destination"));
  ASSERT_TRUE(stored.load(unnamed));
  EXPECT_EQ(stored.getOptions()->optString("share"), "second");
  EXPECT_EQ(stored.getName(), "");
  // Setting repo to its own destination succeeds, because a repository is never counted as
  // another's user.
  ASSERT_TRUE(Call(RepositorySet_v1,
                   R"({"repo_id":)" + Id(repo) + R"(,"volume":"/volume1","share":"backup"})")
                  .success);
  // Two on one destination, stored before such a set was refused: one that
  // stays where it is may still be renamed.
  Json::Value backup;
  backup["volume"] = "/volume1";
  backup["share"] = "backup";
  // The twin is written straight to storage on repo's destination. Its set succeeds because it
  // keeps that destination, so the in-use check does not refuse it.
  const int twin =
      Stored("twin", Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE, backup);
  ASSERT_TRUE(Call(RepositorySet_v1, R"({"repo_id":)" + Id(twin) +
                                         R"(,"volume":"/volume1","share":"backup","name":"t"})")
                  .success);

  // An unusable destination: its code, with the per-name errors for 4455.
  Json::Value faults;
  faults["getDestStatus"]["status"] = 2;
  faults["getDestStatus"]["error"] = 44;
  ASSERT_TRUE(SetFaults(faults));
  // An unusable destination refuses the set with the mapped code (44 gives 4441), and the rename
  // is not stored.
  EXPECT_EQ(Call(RepositorySet_v1, R"({"repo_id":)" + Id(repo) + R"(,"name":"x"})").code, 4441);
  ASSERT_TRUE(stored.load(repo));
  EXPECT_EQ(stored.getName(), "renamed");
  int rsync = Stored("r", Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE);
  faults = Json::Value();
  faults["bindTask"]["error"] = 0;
  faults["getDestStatus"]["status"] = -1;
  faults["getDestStatus"]["error"] = 25;
  // Error 25 with per-name errors in its text answers 4455, and each name's error is mapped the
  // same way: ssh 44 becomes 4441.
  faults["getDestStatus"]["text"] = R"({"ssh":44})";
  ASSERT_TRUE(SetFaults(faults));
  reply = Call(RepositorySet_v1, R"({"repo_id":)" + Id(rsync) + R"(,"name":"x"})");
  EXPECT_EQ(reply.code, 4455);
  EXPECT_EQ(reply.data["errorlist"]["ssh"], 4441);
}

TEST_F(RepositoryApiTest, DeleteRefusesBusyTasksAndRemovesOnlyOwnTargets) {
  MountVolume();
  AddShare("other", "/volume1/other");
  int repo = CreateLocal("backup");
  int second = CreateLocal("other");
  auto manager = TargetManager::factory(repo);
  ASSERT_TRUE(manager->createTarget("daily", TargetInfo{}));
  // A user file beside the targets, which must survive deletion with remove_repo_data.
  WriteFile("/volume1/backup/photos/keep.jpg", "user data");
  int daily = StoredTask("daily", repo, "daily");
  int elsewhere = StoredTask("elsewhere", second, "t");

  // A backup running: 4420; a restore: 4421; waiting: 4425. Nothing removed.
  ASSERT_TRUE(KORR::Backup::BackupJobStateSet(daily, KORR::Backup::kJobBackingUp, getpid()));
  EXPECT_EQ(Call(RepoDelete_v1, R"({"repo_id_list":[)" + Id(repo) + "]}").code, 4420);
  ASSERT_TRUE(KORR::Backup::BackupJobStateSet(daily, KORR::Backup::kJobWaiting, getpid()));
  EXPECT_EQ(Call(RepoDelete_v1, R"({"repo_id_list":[)" + Id(repo) + "]}").code, 4425);
  ASSERT_TRUE(KORR::Backup::BackupJobStateSet(daily, 0, 0));
  {
    KXM::Task record("@system", "backup");
    ASSERT_TRUE(record.setCreatePid(getpid()));
    KORR::Backup::RestoreProgress progress;
    ASSERT_TRUE(progress.setStart(getpid()));
    ASSERT_TRUE(progress.setTaskId(daily));
    EXPECT_EQ(Call(RepoDelete_v1, R"({"repo_id_list":[)" + Id(repo) + "]}").code, 4421);
    ASSERT_TRUE(progress.setEnd());
    record.remove();
  }
  EXPECT_TRUE(Exists(repo));
  Task task;
  EXPECT_TRUE(task.load(daily));

  // [repo, -1, 99]: -1 skipped, repo removed with its tasks, 99 answers 4401.
  EXPECT_EQ(Call(RepoDelete_v1, R"({"repo_id_list":[)" + Id(repo) +
                                    R"(,-1,99],)"
                                    R"("remove_repo_data":true})")
                .code,
            4401);
  EXPECT_FALSE(Exists(repo));
  EXPECT_FALSE(task.load(daily));
  EXPECT_TRUE(task.load(elsewhere));
  EXPECT_FALSE(PathExists("/volume1/backup/daily"));
  EXPECT_TRUE(PathExists("/volume1/backup/photos/keep.jpg"));
  std::string log = ReadFile("/var/log/korrlog/backup");
  EXPECT_NE(log.find("task_delete: task [daily]"), std::string::npos);
  EXPECT_NE(log.find("repository_delete"), std::string::npos);
  // An empty list succeeds without removing anything.
  EXPECT_TRUE(Call(RepoDelete_v1, R"({"repo_id_list":[]})").success);
  EXPECT_TRUE(Exists(second));
}

// A task of the repository whose removal fails stays, and so do the
// repository and its data: the delete answers 4401 and says which task;
// asked again, it removes what is left.
TEST_F(RepositoryApiTest, DeleteKeepsTheRepositoryWhileATaskOfItStays) {
  MountVolume();
  const int repo = CreateLocal("backup");
  ASSERT_TRUE(TargetManager::factory(repo)->createTarget("daily", TargetInfo{}));
  const int first = StoredTask("first", repo, "daily");
  const int second = StoredTask("second", repo, "daily");
  Json::Value faults;
  // The first removeTask call succeeds and the second fails with an I/O error.
  faults["removeTask"]["errors"].append(0);  // the first removal goes through
  faults["removeTask"]["errors"].append(KORR::Backup::kErrIO);
  ASSERT_TRUE(SetFaults(faults));
  const std::string request = R"({"repo_id_list":[)" + Id(repo) + R"(],"remove_repo_data":true})";
  SyslogListener log;
  // The answer is 4401, and the log names the task that stayed.
  EXPECT_EQ(Call(RepoDelete_v1, request).code, 4401);
  ASSERT_TRUE(SetFaults(Json::Value()));
  EXPECT_TRUE(log.Contains("repository [" + Id(repo) + "] not removed: its task [" + Id(second) +
                           "] was not removed"));
  Task task;
  EXPECT_FALSE(task.load(first));
  EXPECT_TRUE(task.load(second));
  EXPECT_TRUE(Exists(repo));
  EXPECT_TRUE(PathExists("/volume1/backup/daily/target.json"));

  // Asked again without injected failures, the delete removes the remaining task, the repository
  // and its target data.
  EXPECT_TRUE(Call(RepoDelete_v1, request).success);
  EXPECT_FALSE(task.load(second));
  EXPECT_FALSE(Exists(repo));
  EXPECT_FALSE(PathExists("/volume1/backup/daily"));
}

TEST(ConnectResults, DecisionTable) {
  struct Case {
    std::vector<int> codes;
    bool success;
    int code;
  };
  // Any 0 means success; identical codes give that code; mixed codes give 4458; no codes at all
  // give 4400.
  const Case cases[] = {
      {{4480}, false, 4480},
      {{4480, 4401}, false, 4458},
      {{4480, 4480}, false, 4480},
      {{4480, 0}, true, 0},
      {{0, 4480}, true, 0},
      {{}, false, 4400},
      {{4492, 4492, 4401}, false, 4458},
  };
  for (const auto &c : cases) {
    int code = 0;
    EXPECT_EQ(DecideConnectResults(c.codes, &code), c.success);
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(RepositoryApiTest, FindDecidesOverTheDestinationsAsTheLibraryFails) {
  MountVolume();
  int repo = CreateLocal("backup");
  auto manager = TargetManager::factory(repo);
  ASSERT_TRUE(manager->createTarget("T1", TargetInfo{}));
  ASSERT_TRUE(manager->createTarget("T2", TargetInfo{}));
  const std::string share =
      R"({"transfer_type":"local","target_type":"share","volume":"/volume1","share":"backup"})";
  struct Case {
    std::vector<int> errors;  // listRepos, call by call; 0: as it is
    int destinations;
    int code;   // 0: success
    int calls;  // listRepos calls made
  };
  // Each destination gets one listRepos call. 30 is recorded as 4480 and the loop goes on: {30}
  // gives 4480, and {30, 0} succeeds with the first result carrying 4480. 44 and 47 end the
  // request at once with 4441 or 4444 after one call, even when a later destination would have
  // answered.
  const Case cases[] = {
      {{30}, 1, 4480, 1}, {{30, 1003}, 2, 4458, 2}, {{30, 30}, 2, 4480, 2}, {{44, 30}, 2, 4441, 1},
      {{30, 0}, 2, 0, 2}, {{0}, 1, 0, 1},           {{47, 0}, 2, 4444, 1},
  };
  for (const auto &c : cases) {
    Json::Value faults;
    for (int error : c.errors)
      faults["listRepos"]["errors"].append(error);
    ASSERT_TRUE(SetFaults(faults));
    std::string list;
    for (int i = 0; i < c.destinations; ++i)
      list += (i ? "," : "") + share;
    Reply reply = Call(RepositoryFind_v1, R"({"connect_list":[)" + list + "]}");
    EXPECT_EQ(reply.code, c.code) << list;
    Json::Value record;
    // The injected-failure file records how many listRepos calls were made.
    ASSERT_TRUE(korr::platform::ParseJson(ReadFile("/usr/korr/etc/bkptask/fault"), &record));
    EXPECT_EQ(record["listRepos"]["calls"].asInt(), c.calls);
    if (c.code == 0) {
      const Json::Value &results = reply.data["result_list"];
      ASSERT_EQ(static_cast<int>(results.size()), c.destinations);
      if (c.errors[0] == 30) {
        EXPECT_EQ(results[0]["code"], 4480);
      }
      const Json::Value &finding = results[c.destinations - 1];
      EXPECT_EQ(finding["share_list"], Parse(R"(["backup"])"));
      EXPECT_EQ(finding["target_list"], Parse(R"(["T1","T2"])"));
    }
  }
  ASSERT_TRUE(SetFaults(Json::Value()));
  // A share without targets is no finding of a share; the request's own
  // parameters complete every destination.
  AddShare("empty", "/volume1/empty");
  CreateLocal("empty");
  Reply reply = Call(RepositoryFind_v1, R"({"volume":"/volume1","share":"empty",)"
                                        R"("connect_list":[{"transfer_type":"local",)"
                                        R"("target_type":"share"}]})");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.data["result_list"][0], Parse(R"({"share_list":[]})"));
  // Image destinations: no volume found, then one with a target.
  const std::string image =
      R"({"connect_list":[{"transfer_type":"image_local","target_type":"image",)"
      R"("volume":"/volume1"}]})";
  // No image repository exists yet, so the volume and target lists are both empty.
  reply = Call(RepositoryFind_v1, image);
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.data["result_list"][0], Parse(R"({"volume_list":[],"target_list":[]})"));
  Reply created = Call(RepositoryCreate_v1, R"({"transfer_type":"image_local",)"
                                            R"("target_type":"image","volume":"/volume1"})");
  ASSERT_TRUE(created.success) << created.code;
  TargetInfo info;
  info.hostName = "nas";
  // Once an image repository with a target exists, its volume is found and selected, and the
  // target is listed with its host.
  ASSERT_TRUE(TargetManager::factory(created.data["repo_id"].asInt())->createTarget("pc", info));
  reply = Call(RepositoryFind_v1, image);
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.data["result_list"][0],
            Parse(R"({"volume_list":["/volume1"],"selected":"/volume1","target_list":)"
                  R"([{"target_id":"pc","support_multi_version":true,"host_name":"nas"}]})"));
  // Other types: no manager can bind here (1005 -> 4401, the request ends).
  EXPECT_EQ(Call(RepositoryFind_v1, R"({"dest":"nas","connect_list":[{"transfer_type":"rsync",)"
                                    R"("target_type":"share"}]})")
                .code,
            4401);
}

TEST_F(RepositoryApiTest, PermissionCheckAsksTheLibraryPerUser) {
  WriteFile("/etc/passwd",
            "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n"
            "alice:x:1026:100::/:/bin/sh\nbob:x:1027:100::/:/bin/sh\n");
  // admin (1024) is in administrators; alice (1026) creates the repository below.
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\n");
  Reply created = Call(RepositoryCreate_v1,
                       R"({"transfer_type":"rsync","target_type":"share","dest":"nas",)"
                       R"("account":"a","pwd":"p"})",
                       false, 1026, "alice");
  ASSERT_TRUE(created.success);
  const std::string id = Id(created.data["repo_id"].asInt());
  struct Case {
    uid_t login;
    std::string extra;
    std::string expected;
  };
  // root and the creator alice are allowed; bob is not. user_id names whose permission is checked,
  // so bob asking about admin gets true. An empty array answers null, and an array answers a row
  // per user with uid as a string and an empty name when none was given.
  const Case cases[] = {
      {0, "", R"({"allow":true})"},
      {1027, "", R"({"allow":false})"},
      {1026, "", R"({"allow":true})"},
      {1027, R"(,"user_id":1024)", R"({"allow":true})"},
      {0, R"(,"user_id":[])", "null"},
      {0, R"(,"user_id":[{"uid":1027,"name":"bob"},{"uid":1026,"name":"alice"},{"uid":0}])",
       R"([{"uid":"1027","name":"bob","allow":false},{"uid":"1026","name":"alice","allow":true},)"
       R"({"uid":"0","name":"","allow":true}])"},
  };
  for (const auto &c : cases) {
    Reply reply =
        Call(RepositoryPermissionCheck_v1,
             R"({"repo_id":)" + id + R"(,"repo_action":"delete")" + c.extra + "}", false, c.login);
    ASSERT_TRUE(reply.success) << c.extra;
    EXPECT_EQ(reply.data, Parse(c.expected)) << c.login << c.extra;
  }
}

}  // namespace
