/*
 * Tests how the task loader turns request JSON into a loaded Task and Repository, using a sandbox
 * store. LoadTaskAndRepositoryByRequest either loads both or fails, sometimes answering 4400 or
 * 4401. SetRepositoryByJson fills a repository from JSON, and CheckDestStatus maps a destination's
 * status and error number to a reply code. The target lookups find tasks by repository, target id
 * and link key. Destination answers come from faults injected with KORR::Backup::SetFaults; these
 * stay in force until replaced, so each case sets every fault field it relies on.
 */
#include "task/task_loader.h"

#include <gtest/gtest.h>

#include "bkptask/bkptask_fault.h"
#include "korr/testing/sandbox.h"
#include "platform/json_store.h"
#include "request_param.h"

namespace {

using KORR::Backup::Repository;
using KORR::Backup::Task;
using korr::testing::SandboxTest;

// The helpers report failures with EXPECT rather than ASSERT because they return values, and
// gtest's ASSERT macros only work in functions returning void.
class TaskLoaderTest : public SandboxTest {
 protected:
  // A stored repository of the given transfer type (no destination needed).
  static int StoredRepository(const char *transfer, const char *target) {
    Repository repository;
    EXPECT_TRUE(repository.setTransferType(transfer));
    EXPECT_TRUE(repository.setTargetType(target));
    EXPECT_TRUE(repository.save());
    return repository.getId();
  }
  // Stores a task bound to the given repository, target id and link key, and returns the id the
  // store assigned to it.
  static int StoredTask(const std::string &name, int repo_id, const std::string &target_id,
                        const std::string &link_key) {
    Task task;
    task.setName(name);
    task.setRepositoryId(repo_id);
    EXPECT_TRUE(task.setTargetId(target_id));
    task.setLinkKey(link_key);
    EXPECT_TRUE(task.save());
    return task.getId();
  }
  // A typo in a case's JSON literal shows as a failed expectation that names the text.
  static Json::Value Parse(const std::string &text) {
    Json::Value value;
    EXPECT_TRUE(korr::platform::ParseJson(text, &value)) << text;
    return value;
  }
  // Every request is version 1 of the "create" method, so cases differ only in their parameters.
  static KORR::APIRequest Request(const std::string &params) {
    return KORR::APIRequest("KORR.Backup.Task", 1, "create", Parse(params));
  }
};

TEST_F(TaskLoaderTest, LoadTaskAndRepositoryByRequest) {
  int rsync = StoredRepository(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE);
  int s3 = StoredRepository(Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD);
  int task_id = StoredTask("daily", rsync, "daily_1", "");
  struct Case {
    std::string params;
    bool result;
    int answer;   // 0: the response is not answered
    int encrypt;  // -1: option not set, else its value
  };
  const std::string rsync_id = std::to_string(rsync);
  // The "enc_port" cases trace the option: 0 stores false, 22 stores true, no key leaves it unset,
  // and an S3 repository ignores the key. Wrong JSON types fail without an answer, except
  // "repo_id": as a string it counts as absent and is answered 4400, like a request with no
  // repository.
  const Case cases[] = {
      // The creation path needs "target_id"; nothing answered.
      {R"({"task_id":0})", false, 0, -1},
      {R"({"task_id":-4,"repo_id":)" + rsync_id + "}", false, 0, -1},
      {R"({"target_id":"t","repo_id":)" + rsync_id + R"(,"enc_port":0})", true, 0, 0},
      {R"({"target_id":"t","repo_id":)" + rsync_id + R"(,"enc_port":22})", true, 0, 1},
      {R"({"target_id":"t","repo_id":)" + rsync_id + "}", true, 0, -1},
      // "enc_port" is for rsync destinations only.
      {R"({"target_id":"t","repo_id":)" + std::to_string(s3) + R"(,"enc_port":1})", true, 0, -1},
      // No repository id and no types: 4400; an unknown id: 4401.
      {R"({"target_id":"t"})", false, 4400, -1},
      {R"({"target_id":"t","transfer_type":"local"})", false, 4400, -1},
      {R"({"target_id":"t","repo_id":99})", false, 4401, -1},
      // Incomplete connection parameters: 4400.
      {R"({"target_id":"t","transfer_type":"local","target_type":"share","volume":"/nowhere"})",
       false, 4400, -1},
      // Values of the wrong type never throw.
      {R"({"task_id":"2"})", false, 0, -1},
      {R"({"task_id":1.5})", false, 0, -1},
      {R"({"target_id":7,"repo_id":1})", false, 0, -1},
      {R"({"target_id":"t","repo_id":"1"})", false, 4400, -1},
      {R"({"target_id":"t","repo_id":)" + rsync_id + R"(,"enc_port":"1"})", false, 0, -1},
      {R"({"target_id":"t","transfer_type":["rsync"],"target_type":{}})", false, 4400, -1},
      // A target id that would be a path.
      {R"({"target_id":"../x","repo_id":)" + rsync_id + "}", false, 0, -1},
      // A stored task and its repository; a task that is not there.
      {R"({"task_id":)" + std::to_string(task_id) + "}", true, 0, -1},
      {R"({"task_id":42,"target_id":"t"})", false, 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params);
    // Each case gets a fresh request, response, task and repository, so nothing loaded in one case
    // leaks into the next.
    KORR::APIRequest request = Request(c.params);
    KORR::APIResponse response;
    Task task;
    Repository repository;
    EXPECT_EQ(LoadTaskAndRepositoryByRequest(task, repository, &request, &response), c.result);
    // Some failures leave the response unanswered for the caller to fill; the table's 0 marks
    // those, and only answered cases compare the code.
    EXPECT_EQ(response.Answered(), c.answer != 0);
    if (c.answer != 0) {
      EXPECT_EQ(response.ErrorCode(), c.answer);
    }
    bool encrypt = false;
    // optGet reports whether the option exists; the result is folded to -1, 0 or 1 to match the
    // table.
    bool has = task.getOptions()->optGet(Task::SZK_TRANS_ENCRYPT, encrypt);
    EXPECT_EQ(has ? static_cast<int>(encrypt) : -1, c.encrypt);
    if (c.result) {
      EXPECT_GE(repository.getId(), 1);
      // Only the creation path takes "target_id" from the request; a loaded task keeps its stored
      // one.
      if (c.params.find("task_id") == std::string::npos) {
        EXPECT_EQ(task.getTargetId(), "t");
      }
    }
  }
  // The stored task's repository is loaded with it.
  KORR::APIRequest request = Request(R"({"task_id":)" + std::to_string(task_id) + "}");
  KORR::APIResponse response;
  Task task;
  Repository repository;
  ASSERT_TRUE(LoadTaskAndRepositoryByRequest(task, repository, &request, &response));
  EXPECT_EQ(task.getName(), "daily");
  EXPECT_EQ(repository.getId(), rsync);
}

TEST_F(TaskLoaderTest, SetRepositoryByJsonSetsTypesAndRsyncCompatibility) {
  struct Case {
    const char *transfer;
    int compatible;  // -1: not set
    bool result;     // rsync types take their parameters; S3 has no share manager
  };
  // Rsync records remote rsync compatibility as true and the other rsync type as false; S3 against
  // a share target fails and leaves the option unset.
  for (const Case &c :
       {Case{Repository::SZV_TRANS_RSYNC, 1, true}, Case{Repository::SZV_TRANS_RSYNC_BV, 0, true},
        Case{Repository::SZV_TRANS_AWS_S3, -1, false}}) {
    Repository repository;
    bool complete = true;
    Json::Value json(Json::objectValue);
    json["transfer_type"] = c.transfer;
    json["target_type"] = Repository::SZV_TARGET_SHARE;
    // No connection parameters: never complete.
    EXPECT_EQ(SetRepositoryByJson(repository, json, complete, true), c.result) << c.transfer;
    // A success must still report incomplete, because the JSON carries no connection parameters;
    // after a failure "complete" is not checked.
    EXPECT_TRUE(!c.result || !complete) << c.transfer;
    // The transfer type is set even when the call fails, as the S3 case shows.
    EXPECT_EQ(repository.getTransferType(), c.transfer);
    bool compatible = false;
    bool has = repository.getOptions()->optGet(Repository::SZK_REMOTE_RSYNC_COMPATIBLE, compatible);
    EXPECT_EQ(has ? static_cast<int>(compatible) : -1, c.compatible) << c.transfer;
  }
  Repository repository;
  bool complete = false;
  EXPECT_FALSE(SetRepositoryByJson(repository, Parse(R"({"transfer_type":"warp",
      "target_type":"share"})"),
                                   complete, true));
  // Both an unknown transfer type and a JSON value that is not an object make the call fail.
  EXPECT_FALSE(SetRepositoryByJson(repository, Json::Value("text"), complete, true));
  // Without the types, a repository without types has no manager.
  EXPECT_FALSE(SetRepositoryByJson(repository, Parse("{}"), complete, false));
}

TEST_F(TaskLoaderTest, CheckDestStatusByStatusAndTransferType) {
  struct Type {
    const char *transfer;
    const char *target;
  };
  const Type rsync{Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE};
  const Type rsync_bv{Repository::SZV_TRANS_RSYNC_BV, Repository::SZV_TARGET_SHARE};
  const Type cloud{Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD};
  const Type image{Repository::SZV_TRANS_IMAGE_REMOTE, Repository::SZV_TARGET_IMAGE};
  const Type local{Repository::SZV_TRANS_LOCAL, Repository::SZV_TARGET_SHARE};
  struct Case {
    Type type;
    int status;
    int error;
    int code;
  };
  // Traced rules: statuses 0, 1, 3, 4 and 5 give 0 whatever the error. Statuses 2 and 6 map the
  // error number with 4401 as default, 44 giving 4441 and 1002 giving 4459. Status -1 maps by
  // transfer type: local always gives 4455, the image type gives 4455 where the others give 4401,
  // and rsync and cloud turn 44 into 4441 and 28 into 4401.
  const Case cases[] = {
      // Usable statuses, whatever the error number says.
      {rsync, 0, 44, 0},
      {rsync, 1, 44, 0},
      {cloud, 3, 44, 0},
      {local, 4, 44, 0},
      {image, 5, 44, 0},
      // 2 and 6: the general mapping with the default 4401.
      {rsync, 2, 44, 4441},
      {local, 6, 1002, 4459},
      {cloud, 2, 28, 4401},
      {image, 6, 9999, 4401},
      // -1 by type.
      {rsync, -1, 44, 4441},
      {rsync_bv, -1, 28, 4401},
      {cloud, -1, 44, 4441},
      {cloud, -1, 28, 4401},
      {image, -1, 44, 4441},
      {image, -1, 28, 4455},
      {local, -1, 44, 4455},
      {local, -1, 28, 4455},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.type.transfer) + " status " + std::to_string(c.status) + " error " +
                 std::to_string(c.error));
    Json::Value faults;
    // A bind error of 0 lets the manager take the task, so each case reaches the destination
    // status.
    faults["bindTask"]["error"] = 0;
    faults["getDestStatus"]["status"] = c.status;
    faults["getDestStatus"]["error"] = c.error;
    ASSERT_TRUE(KORR::Backup::SetFaults(faults));
    Repository repository;
    ASSERT_TRUE(repository.setTransferType(c.type.transfer));
    ASSERT_TRUE(repository.setTargetType(c.type.target));
    // The detail is written only on the rsync 4455 path tested below; every table case must leave
    // this value as it was.
    std::string detail = "untouched";
    EXPECT_EQ(CheckDestStatus(repository, Task(), detail), c.code);
    EXPECT_EQ(detail, "untouched");
  }

  // An rsync destination whose error maps to 4455: the detail maps each
  // name of the status text to its code.
  Json::Value faults;
  faults["bindTask"]["error"] = 0;
  faults["getDestStatus"]["status"] = -1;
  faults["getDestStatus"]["error"] = 25;
  // Each number in the status text is mapped like an error number, so 44 becomes 4441 and 28
  // becomes 4401, and the non-number "x" is dropped.
  faults["getDestStatus"]["text"] = R"({"ssh":44,"rsync":28,"odd":"x"})";
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  Repository repository;
  ASSERT_TRUE(repository.setTransferType(Repository::SZV_TRANS_RSYNC));
  ASSERT_TRUE(repository.setTargetType(Repository::SZV_TARGET_SHARE));
  std::string detail;
  EXPECT_EQ(CheckDestStatus(repository, Task(), detail), 4455);
  EXPECT_EQ(Parse(detail), Parse(R"({"ssh":4441,"rsync":4401})"));
  // A status text that is not JSON gives an empty object.
  faults["getDestStatus"]["text"] = "no route";
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  EXPECT_EQ(CheckDestStatus(repository, Task(), detail), 4455);
  EXPECT_EQ(detail, "{}");

  // A manager that cannot take the task: 4401.
  faults["bindTask"]["error"] = 1002;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  EXPECT_EQ(CheckDestStatus(repository, Task(), detail), 4401);
  // A null value clears every injected fault; the same repository then gives 4401, as does a
  // default repository with no types.
  ASSERT_TRUE(KORR::Backup::SetFaults(Json::Value()));
  EXPECT_EQ(CheckDestStatus(repository, Task(), detail), 4401);
  EXPECT_EQ(CheckDestStatus(Repository(), Task(), detail), 4401);
}

TEST_F(TaskLoaderTest, TasksOfATargetAndLinkKeys) {
  int repo = StoredRepository(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE);
  int other = StoredRepository(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE);
  int a = StoredTask("a", repo, "t", "k1");
  StoredTask("b", repo, "t2", "k1");
  int c = StoredTask("c", repo, "t", "k2");
  StoredTask("d", other, "t", "k1");
  // Matches need both the repository and the exact target id: "b" has another target, "d" another
  // repository, and "T" matches nothing, so case matters. Ids come in ascending order.
  EXPECT_EQ(GetTaskIdByTarget(repo, "t"), (std::list<int>{a, c}));
  EXPECT_EQ(GetTaskIdByTarget(repo, "T"), std::list<int>{});
  // An empty link key matches every key; otherwise a key must match in full, so "k" finds neither
  // "k1" nor "k2".
  EXPECT_EQ(GetTaskNameByTarget(repo, "t", ""), (std::list<std::string>{"a", "c"}));
  EXPECT_EQ(GetTaskNameByTarget(repo, "t", "k2"), (std::list<std::string>{"c"}));
  EXPECT_EQ(GetTaskNameByTarget(repo, "t", "k"), std::list<std::string>{});

  // Nothing to compare: true without loading anything.
  EXPECT_TRUE(CheckLinkKey(99, "", 5));
  EXPECT_TRUE(CheckLinkKey(99, "t", -1));
  // Unknown task or repository: false.
  EXPECT_FALSE(CheckLinkKey(repo, "t", 77));
  EXPECT_FALSE(CheckLinkKey(99, "t", a));
  // Other transfer types cannot look the target up here.
  EXPECT_FALSE(CheckLinkKey(repo, "t", a));
}

}  // namespace
