// Targets, owners and privileged users end to end: webapi-call loads the
// module as the host does, as the login the test names, and every reply is
// checked against the schema of its API.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "handler_call.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "module.h"
#include "module_call.h"
#include "schema_checker.h"
#include "task/task_loader.h"

namespace {

using korr::testing::PathExists;
using korr::testing::WriteFile;
using module_testing::Compact;

constexpr const char *kTarget = "KORR.Backup.Target";
constexpr const char *kOwnerApi = "KORR.Backup.Target.Owner";
constexpr const char *kTargetUsers = "KORR.Backup.Target.PrivilegedUser";
constexpr const char *kRepoUsers = "KORR.Backup.Repository.PrivilegedUser";
constexpr const char *kLocal =
    R"({"transfer_type":"local","target_type":"share","volume":"/volume1","share":"backup"})";

// The steps are tests of their own, each on a unit of its own, so that no
// test makes more than a few requests: every part starts from a local
// repository of root's on /volume1 and the same accounts. The repository,
// and targets a part only starts from, are made in process through the same
// handlers the requests run.
class TargetEndToEndTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MountVolume();
    WriteFile("/etc/passwd",
              "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100:Admin:/:/bin/sh\n"
              "alice:x:1030:100:Alice:/:/bin/sh\nbob:x:1031:100:Bob:/:/bin/sh\n"
              "carol:x:1032:100:Carol:/:/bin/sh\n");
    WriteFile("/etc/group",
              "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\n"
              "team:x:1040:carol\n");
    backup_testing::Reply created =
        backup_testing::Call(RepositoryCreate_v1, kLocal, false, 0, "root");
    ASSERT_TRUE(created.success) << created.code;
    repo_ = created.data["repo_id"].asInt();
    ids_ = R"({"repo_id":)" + std::to_string(repo_);
  }

  // A target "pc" created by `uid`: its id and secret.
  Json::Value CreateTarget(const std::string &uid) {
    return Api(kTarget, "create", ids_ + R"(,"name":"pc","source":"pc"})", "target_create",
               uid)["data"];
  }
  // The same, made in process by `uid` (the account `user`).
  Json::Value CreatedTarget(uid_t uid, const std::string &user) {
    backup_testing::Reply reply = backup_testing::Call(
        TargetCreate_v1, ids_ + R"(,"name":"pc","source":"pc"})", false, uid, user);
    EXPECT_TRUE(reply.success) << reply.code;
    return reply.data;
  }
  // Lets `uid` use root's repository (a privileged user), or no more.
  void Privilege(uid_t uid, bool granted) {
    auto manager = KORR::Backup::TargetManager::factory(repo_);
    ASSERT_TRUE(manager);
    const std::list<KORR::Backup::PrivilegeEntry> entries = {{false, uid, true, 5}};
    ASSERT_TRUE(granted ? manager->addPrivilegedUsers(false, "", entries)
                        : manager->removePrivilegedUsers(false, "", entries));
  }
  // A task of the repository keyed with `key`, on the target `target`.
  int KeyedTask(const std::string &target, const std::string &key) {
    KORR::Backup::Task task;
    task.setName("t" + key.substr(0, 4));
    task.setRepositoryId(repo_);
    EXPECT_TRUE(task.setTargetId(target));
    EXPECT_TRUE(task.setLinkKey(key));
    EXPECT_TRUE(task.save());
    return task.getId();
  }

  Json::Value Api(const std::string &api, const std::string &method, const std::string &params,
                  const char *schema, const std::string &uid = "0") {
    std::vector<std::string> extra{"--uid", uid};
    auto result = module_testing::WebApiCall(KORR_BACKUP_MODULE, api, method, params, extra);
    const std::string text = Compact(result.reply);
    WriteFile("/tmp/reply.json", text);
    EXPECT_EQ(checker_.Check({schema, "/tmp/reply.json"}), "")
        << api << " " << method << " " << params << "\n"
        << text;
    return result.reply;
  }
  static int Code(const Json::Value &reply) { return reply["error"]["code"].asInt(); }

  // Two targets of carol's, the first with a task keyed with each secret:
  // the first's id.
  std::string CarolsTargets() {
    Privilege(1032, true);
    Json::Value first = CreatedTarget(1032, "carol");
    Json::Value second = CreatedTarget(1032, "carol");
    Privilege(1032, false);
    const std::string target = first["target_id"].asString();
    KeyedTask(target, first["secret"].asString());
    KeyedTask(target, second["secret"].asString());
    return target;
  }

  int repo_ = 0;
  std::string ids_;  // the start of a request's parameters: the repository

  SchemaChecker checker_{{"/usr/bin/python3", KORR_BACKUP_SCHEMAS "/check_reply.py", "--serve",
                          KORR_BACKUP_SCHEMAS "/target_privileges.schema.json"}};
};

TEST_F(TargetEndToEndTest, TargetsThroughWebApiCall) {
  const std::string &ids = ids_;
  const std::string local = kLocal;
  // Create (25) twice as alice, a privileged user: two targets, two
  // secrets.
  Privilege(1030, true);
  Json::Value first = CreateTarget("1030");
  Json::Value second = CreateTarget("1030");
  const std::string target = first["target_id"].asString();
  ASSERT_NE(target, second["target_id"].asString());
  EXPECT_NE(first["secret"], second["secret"]);
  // A task keyed with the secret belongs to the target; with another not.
  EXPECT_TRUE(CheckLinkKey(repo_, target, KeyedTask(target, first["secret"].asString())));
  EXPECT_FALSE(CheckLinkKey(repo_, target, KeyedTask(target, second["secret"].asString())));
  const std::string one = ids + R"(,"target_id":")" + target + "\"";

  // Set (26), find (28).
  EXPECT_EQ(Api(kTarget, "set", one + "}", "target_set")["data"]["target_id"], target);
  Json::Value found = Api(kTarget, "find", local, "target_find")["data"]["target_list"];
  EXPECT_EQ(found.size(), 2u);
}

TEST_F(TargetEndToEndTest, TargetsThroughWebApiCallCandidateAndProperty) {
  const std::string local = kLocal;
  Privilege(1030, true);
  const std::string one =
      ids_ + R"(,"target_id":")" + CreatedTarget(1030, "alice")["target_id"].asString() + "\"";

  // Candidate folder without "repo_id" (29).
  Json::Value candidate = Api(kTarget, "get_candidate_dir", local, "candidate")["data"];
  EXPECT_EQ(candidate["deststatus"], 1);
  EXPECT_FALSE(PathExists("/volume1/backup/" + candidate["candidate_dir"].asString()));
  // Property (30); space with "repo_id" 0 (31).
  Json::Value property = Api(kTarget, "get_property", one + "}", "property")["data"];
  EXPECT_EQ(property["owner_name"], "alice");
  EXPECT_EQ(property["owner_id"], 1030);
  EXPECT_EQ(Code(Api(kTarget, "get_space", R"({"repo_id":0,"target_id":"x"})", "error")), 4400);
  Api(kTarget, "get_space", one + "}", "space");
}

TEST_F(TargetEndToEndTest, OwnersAndTargetPrivilegedUsersThroughWebApiCall) {
  Privilege(1030, true);
  const std::string one =
      ids_ + R"(,"target_id":")" + CreatedTarget(1030, "alice")["target_id"].asString() + "\"";

  // Owner get and set (32, 33): bob may neither see nor take it, alice may
  // hand it on.
  EXPECT_EQ(Code(Api(kOwnerApi, "get", one + "}", "error", "1031")), 4454);
  EXPECT_EQ(Api(kOwnerApi, "get", one + "}", "owner", "1030")["data"]["user_name"], "alice");
  EXPECT_EQ(Code(Api(kOwnerApi, "set", one + R"(,"owner_id":1031})", "error", "1031")), 4454);
  Api(kOwnerApi, "set", one + R"(,"owner_id":1032})", "success_null", "1030");
  EXPECT_EQ(Api(kOwnerApi, "get", one + "}", "owner")["data"]["user_uid"], 1032);
}

TEST_F(TargetEndToEndTest, OwnersAndTargetPrivilegedUsersThroughWebApiCallPrivilegedUsers) {
  // alice's target, handed on to carol; she uses the repository no more.
  Privilege(1030, true);
  const std::string one =
      ids_ + R"(,"target_id":")" + CreatedTarget(1030, "alice")["target_id"].asString() + "\"";
  Privilege(1030, false);
  ASSERT_TRUE(
      backup_testing::Call(TargetSetOwner_v1, one + R"(,"owner_id":1032})", false, 1030, "alice")
          .success);

  // Target privileged users (34-36): carol, the owner now, grants bob.
  Api(kTargetUsers, "add", one + R"(,"user_id":[[1031,"user"],[1040,"group"]]})", "success_null",
      "1032");
  Json::Value page = Api(kTargetUsers, "list", one + R"(,"type":"all","privileged_user":true})",
                         "privileged_page");
  EXPECT_EQ(page["data"]["total"], 2);
  EXPECT_EQ(page["data"]["user"][1]["name"], "@team");
  page = Api(kTargetUsers, "list", one + R"(,"type":"local_user","privileged_user":false})",
             "other_page");
  EXPECT_EQ(page["data"]["total"], 4);
  for (const auto &row : page["data"]["user"])
    EXPECT_EQ(row["enable"].asBool(), row["name"] != "bob") << row;
  EXPECT_EQ(
      Code(Api(kTargetUsers, "delete", one + R"(,"user_list":[[1031,"user"]]})", "error", "1031")),
      4454);
  Api(kTargetUsers, "delete", one + R"(,"user_list":[[1031,"user"]]})", "success_null", "1024");
}

TEST_F(TargetEndToEndTest, RepositoryPrivilegedUsersAndDeleteThroughWebApiCall) {
  const std::string &ids = ids_;
  const std::string one = ids + R"(,"target_id":")" + CarolsTargets() + "\"";

  // Repository privileged users (22-24): the creator (root) grants alice;
  // the target then lists her as inherited, not removable there.
  Api(kRepoUsers, "add", ids + R"(,"user_id":[[1030,"user"]]})", "success_null");
  EXPECT_EQ(Code(Api(kRepoUsers, "add", ids + R"(,"user_id":[[1031,"user"]]})", "error", "1031")),
            4454);
  Json::Value page =
      Api(kRepoUsers, "list", ids + R"(,"type":"local_user","privileged_user":true})",
          "privileged_page");
  ASSERT_EQ(page["data"]["user"].size(), 1u);
  EXPECT_EQ(page["data"]["user"][0]["uid"], "1030");
  page = Api(kTargetUsers, "list", one + R"(,"type":"local_user","privileged_user":true})",
             "privileged_page");
  ASSERT_EQ(page["data"]["user"].size(), 1u);
  EXPECT_EQ(page["data"]["user"][0]["removable"], false);
  Api(kRepoUsers, "delete", ids + R"(,"user_list":[[1030,"user"]]})", "success_null");
  page =
      Api(kRepoUsers, "list", ids + R"(,"type":"all","privileged_user":true})", "privileged_page");
  EXPECT_EQ(page["data"]["total"], 0);
}

TEST_F(TargetEndToEndTest, RepositoryPrivilegedUsersAndDeleteThroughWebApiCallDelete) {
  const std::string target = CarolsTargets();
  const std::string one = ids_ + R"(,"target_id":")" + target + "\"";

  // Delete (27): the target and its two tasks.
  Api(kTarget, "delete", one + "}", "success_null");
  EXPECT_FALSE(PathExists("/volume1/backup/" + target));
  EXPECT_EQ(Api(kTarget, "find", kLocal, "target_find")["data"]["target_list"].size(), 1u);
}

}  // namespace
