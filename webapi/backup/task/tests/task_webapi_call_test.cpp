// Task handlers end to end: webapi-call loads the module as the host does;
// every reply is checked against the JSON Schema of its reply table
// (schemas/, Debian's python3-jsonschema), and Debian's cron reads every
// crontab the requests wrote.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "handler_call.h"
#include "korr/testing/cron_peer.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "module.h"
#include "schema_checker.h"
#include "task_fixture.h"

namespace {

using korr::testing::FakeProgram;
using korr::testing::ReadFile;

struct CallResult {
  int status = -1;
  Json::Value reply;
  std::string text;
};

CallResult WebApiCall(const std::string &api, const std::string &method, const std::string &params,
                      bool demo = false) {
  std::vector<std::string> argv{KORR_WEBAPI_CALL,
                                KORR_BACKUP_MODULE,
                                api,
                                "1",
                                method,
                                params,
                                "--uid",
                                "0",
                                "--user",
                                "root"};
  if (demo)
    argv.push_back("--demo");
  CallResult result;
  result.text = korr::testing::RunOutput(argv, &result.status);
  result.reply = task_testing::Json(result.text);
  return result;
}

class TaskWebApiCallTest : public task_testing::TaskHandlerTest {
 protected:
  // "" when the reply matches the schema, else the validator's first error.
  std::string SchemaError(const std::string &schema, const CallResult &result) {
    return checker_.Check({schema, result.text});
  }

  // The creation of the task "docs" on the local repository "nightly".
  std::string Create() {
    const int repo = LocalRepository("nightly");
    return R"({"name":"docs","repo_id":)" + std::to_string(repo) +
           R"(,"source":{"file_list":["/backup/docs"]},"backup_params":{"task_dir":"docs"},
         "schedule":{"type":"weekly","week_days":[1,3],"hour":1,"minute":5,
                     "repeat_hour":6,"last_work_hour":19,"schedule_enable":true}})";
  }

  const std::string data_api = "KORR.Backup.Task.Data";
  const std::string task_api = "KORR.Backup.Task";

  SchemaChecker checker_{
      {"/usr/bin/python3", std::string(KORR_BACKUP_SCHEMAS) + "/validate.py", "--serve"}};
};

// The task's life is three tests, each on a unit of its own, so that no test
// makes more than a few requests; a part that starts from a task creates it
// in process, through the same handler.
TEST_F(TaskWebApiCallTest, TaskLifeThroughTheHostRefusesDemoMode) {
  const std::string create = Create();
  // Every changing call refuses demo mode first.
  for (const auto &[api, method, params] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {data_api, "create", create},
           {data_api, "set", R"({"task_id":1})"},
           {task_api, "backup", R"({"task_id":1})"},
           {task_api, "delete", R"({"task_id_list":[1]})"}}) {
    CallResult demo = WebApiCall(api, method, params, true);
    EXPECT_EQ(SchemaError("error.json", demo), "") << method;
    EXPECT_EQ(demo.reply["error"]["code"].asInt(), 116) << method;
  }
}

TEST_F(TaskWebApiCallTest, TaskLifeThroughTheHost) {
  CallResult created = WebApiCall(data_api, "create", Create());
  ASSERT_EQ(SchemaError("task_id.json", created), "") << created.text;
  EXPECT_NE(SchemaError("task_list.json", created), "");  // the schemas do refuse
  const std::string id = std::to_string(created.reply["data"]["task_id"].asInt());

  CallResult list = WebApiCall(
      task_api, "list",
      R"({"additional":["restore_task","detail","schedule","next_bkp_time","more_next_bkp_time",
                        "progress","last_bkp_time","last_bkp_result"]})");
  ASSERT_EQ(SchemaError("task_list.json", list), "") << list.text;
  const Json::Value &entry = list.reply["data"]["task_list"][0];
  EXPECT_EQ(entry["name"].asString(), "docs");
  EXPECT_EQ(entry["bkp_dest"].asString(), "nightly");
  EXPECT_EQ(entry["more_next_bkp_time"].size(), 5u);
  EXPECT_EQ(entry["schedule"]["week_days"].size(), 2u);

  // Backup now: the detached tool comes to this process once its parents end.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  FakeProgram tool("/usr/korr/bin/korrbackup");
  CallResult backup = WebApiCall(task_api, "backup", R"({"task_id":)" + id + "}");
  while (wait(nullptr) > 0) {
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(SchemaError("null_success.json", backup), "") << backup.text;
  auto calls = tool.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/korr/bin/korrbackup", "--backup", id}));
}

TEST_F(TaskWebApiCallTest, TaskLifeThroughTheHostScheduleAndDelete) {
  backup_testing::Reply created =
      backup_testing::Call(DataTaskCreate_v1, Create(), false, 0, "root");
  ASSERT_TRUE(created.success) << created.code;
  const std::string id = std::to_string(created.data["task_id"].asInt());

  CallResult changed =
      WebApiCall(data_api, "set",
                 R"({"task_id":)" + id +
                     R"(,"schedule":{"type":"monthly","date":"2026-01-31","hour":23,"minute":59,
                          "schedule_enable":true}})");
  EXPECT_EQ(SchemaError("task_id.json", changed), "") << changed.text;

  CallResult got =
      WebApiCall(data_api, "get",
                 R"({"task_id":)" + id +
                     R"(,"additional":["schedule","next_bkp_time","more_next_bkp_time","progress",
                            "backup_params","last_bkp_time","last_bkp_result"]})");
  ASSERT_EQ(SchemaError("data_task_get.json", got), "") << got.text;
  EXPECT_EQ(got.reply["data"]["schedule"]["type"].asString(), "monthly");
  EXPECT_EQ(got.reply["data"]["deststatus"].asString(), "online");

  // The crontab the requests wrote: the task's line is there, cron takes it.
  KORR::Backup::Task task;
  ASSERT_TRUE(task.load(std::stoi(id)));
  const std::string line = "--run id=" + std::to_string(task.getScheduleId());
  EXPECT_NE(ReadFile("/etc/crontab").find("59\t23\t31\t*\t*\troot\t/tmp/korrschedtask " + line),
            std::string::npos);
  std::vector<std::string> refused;
  EXPECT_TRUE(korr::testing::CronReadsTheCrontabs(&refused));
  EXPECT_TRUE(refused.empty()) << refused.front();

  CallResult deleted = WebApiCall(task_api, "delete", R"({"task_id_list":[)" + id + "]}");
  EXPECT_EQ(SchemaError("null_success.json", deleted), "") << deleted.text;
  EXPECT_EQ(ReadFile("/etc/crontab").find(line), std::string::npos);
  CallResult gone = WebApiCall(data_api, "get", R"({"task_id":)" + id + "}");
  EXPECT_EQ(SchemaError("error.json", gone), "") << gone.text;
  EXPECT_EQ(gone.reply["error"]["code"].asInt(), 4401);
  CallResult empty = WebApiCall(task_api, "list", "{}");
  EXPECT_EQ(SchemaError("task_list.json", empty), "") << empty.text;
  EXPECT_EQ(empty.reply["data"]["total"].asInt(), 0);
  EXPECT_TRUE(korr::testing::CronReadsTheCrontabs(&refused));
  EXPECT_TRUE(refused.empty()) << refused.front();
}

}  // namespace
