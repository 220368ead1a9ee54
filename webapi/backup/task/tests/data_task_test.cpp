// "KORR.Backup.Task.Data": create, edit and get, in process.
#include <gtest/gtest.h>

#include <string>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "korr/schedtask.h"
#include "korr/testing/sandbox.h"
#include "module.h"
#include "task/data_task.h"
#include "task_fixture.h"

namespace {

using KORR::Backup::Task;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using task_testing::CallTask;
using task_testing::TaskHandlerTest;

// Daily schedule at 02:15, enabled; several creates splice it in after "schedule":, and the get
// below reads its hour 2 back.
constexpr char kDaily[] = R"({"type":"daily","hour":2,"minute":15,"schedule_enable":true})";

// Fixture on top of TaskHandlerTest that adds three static helpers: one builds create parameters,
// one reads a saved schedule's command, one loads a task.
class DataTaskTest : public TaskHandlerTest {
 protected:
  // Builds the parameters by plain concatenation, so `name` goes in unescaped and `more` must
  // begin with a comma; Create(3, "x", R"(,"schedule":{})") gives
  // {"name":"x","repo_id":3,"schedule":{}}.
  static std::string Create(int repo, const std::string &name, const std::string &more = "") {
    return R"({"name":")" + name + R"(","repo_id":)" + std::to_string(repo) + more + "}";
  }
  // Returns the schedule's command, or "(none)" when the load does not return 0; the record is
  // freed on both paths, so a missing schedule is an ordinary answer to compare against.
  static std::string ScheduledCommand(int schedule_id) {
    KORR_SCHED_TASK *record = KORRSchedTaskAlloc();
    std::string command = KORRSchedTaskLoad(schedule_id, record) == 0 ? record->cmd : "(none)";
    KORRSchedTaskFree(record);
    return command;
  }
  // EXPECT rather than ASSERT: a failed load reports the id and hands back a default Task, and the
  // test goes on to fail on the fields it checks next.
  static Task Load(int id) {
    Task task;
    EXPECT_TRUE(task.load(id)) << id;
    return task;
  }
};

// Runs a table of refused or demo-mode calls and checks that none of them stored a task or a
// schedule; then checks that a plain create makes a target whose link key matches the task's.
TEST_F(DataTaskTest, ParametersDemoModeAndHostileTypes) {
  int repo = LocalRepository();
  int task = StoredTask("stored", repo);
  const std::string r = std::to_string(repo);
  const std::string t = std::to_string(task);
  // One call: its handler, its JSON parameters, whether demo mode is on, and the code expected (0
  // for the demo-mode get, which is still answered).
  struct Case {
    task_testing::Handler handler;
    std::string params;
    bool demo;
    int code;
  } cases[] = {
      {DataTaskCreate_v1, "{}", false, 4400},
      {DataTaskCreate_v1, R"({"name":"x"})", false, 4400},
      {DataTaskCreate_v1, Create(repo, "x"), true, 116},
      {DataTaskCreate_v1, Create(0, "x"), false, 4400},
      {DataTaskCreate_v1, R"({"name":"x","repo_id":")" + r + R"("})", false, 4400},
      {DataTaskCreate_v1, R"({"name":3,"repo_id":)" + r + "}", false, 4400},
      {DataTaskCreate_v1, Create(99, "x"), false, 4433},
      {DataTaskCreate_v1, Create(repo, ""), false, 4401},
      {DataTaskCreate_v1, Create(repo, "stored"), false, 4401},
      {DataTaskCreate_v1, Create(repo, "x", R"(,"backup_params":{"backup_meta":"yes"})"), false,
       4400},
      {DataTaskCreate_v1, Create(repo, "x", R"(,"backup_params":{"part_size":1.5})"), false, 4400},
      {DataTaskCreate_v1, Create(repo, "x", R"(,"backup_params":{"task_dir":"../x"})"), false,
       4400},
      {DataTaskCreate_v1, Create(repo, "x", R"(,"source":{"file_list":[1]})"), false, 4401},
      {DataTaskCreate_v1, Create(repo, "x", R"(,"source":{"file_list":["/a/../b"]})"), false, 4401},
      {DataTaskCreate_v1, Create(repo, "x", R"(,"source":{"file_list":["//a"]})"), false, 4401},
      {DataTaskCreate_v1, Create(repo, "x", R"(,"source":{"app_list":[{}]})"), false, 4401},
      {DataTaskCreate_v1, Create(repo, "x", R"(,"schedule":"daily")"), false, 4401},
      {DataTaskCreate_v1, Create(repo, "x", R"(,"schedule":{"type":"daily","hour":25,"minute":0})"),
       false, 4401},
      {DataTaskCreate_v1,
       Create(repo, "x", R"(,"schedule":{"type":"daily","hour":1,"minute":0,"schedule_enable":1})"),
       false, 4400},
      {DataTaskSet_v1, "{}", false, 4400},
      {DataTaskSet_v1, R"({"task_id":)" + t + "}", true, 116},
      {DataTaskSet_v1, R"({"task_id":0})", false, 4400},
      {DataTaskSet_v1, R"({"task_id":")" + t + R"("})", false, 4400},
      {DataTaskSet_v1, R"({"task_id":99})", false, 4401},
      {DataTaskSet_v1, R"({"task_id":)" + t + R"(,"name":["x"]})", false, 4400},
      {DataTaskSet_v1, R"({"task_id":)" + t + R"(,"backup_params":{"trans_delta":0}})", false,
       4400},
      {DataTaskGet_v1, "{}", false, 4400},
      {DataTaskGet_v1, R"({"task_id":-1})", false, 4400},
      {DataTaskGet_v1, R"({"task_id":{}})", false, 4400},
      {DataTaskGet_v1, R"({"task_id":99})", false, 4401},
      {DataTaskGet_v1, R"({"task_id":)" + t + "}", true, 0},
  };
  // Each case is called on its own against the same stored task; on a mismatch the parameters are
  // printed so the failing row can be found.
  for (const auto &c : cases) {
    auto reply = CallTask(c.handler, c.params, c.demo);
    EXPECT_EQ(reply.code, c.code) << c.params;
  }
  // Nothing of the refused creations stayed: one task, no scheduled task.
  std::list<Task> tasks;
  // Only the task that StoredTask made is left, so even the demo-mode create, whose parameters are
  // otherwise valid, stored nothing.
  ASSERT_TRUE(Task::list(tasks));
  EXPECT_EQ(tasks.size(), 1u);
  // A saved and enabled schedule puts a "--run id=" line in the crontab, so its absence means that
  // no refused create wrote a schedule.
  EXPECT_EQ(ReadFile("/etc/crontab").find("--run id="), std::string::npos);

  // Without "task_dir" the task gets a new target of its own.
  auto bare = CallTask(DataTaskCreate_v1, Create(repo, "x"));
  ASSERT_EQ(bare.code, 0);
  Task made;
  ASSERT_TRUE(made.load(bare.data["task_id"].asInt()));
  // The factory result is tested before use in the next ASSERT; a null manager fails the test
  // there and is not dereferenced.
  auto targets = KORR::Backup::TargetManager::factory(repo);
  KORR::Backup::TargetInfo info;
  ASSERT_TRUE(targets && targets->getTargetInfo(made.getTargetId(), info)) << made.getTargetId();
  // The target found under the task's target id holds the same link key as the task.
  EXPECT_EQ(info.linkKey, made.getLinkKey());
}

// Creates a scheduled task, checks what it leaves on disk and reads it back with extra fields;
// then shows that a second task on the same folder is refused without leftovers.
TEST_F(DataTaskTest, CreateWithScheduleThenGet) {
  int repo = LocalRepository();
  auto created = CallTask(DataTaskCreate_v1,
                          Create(repo, "nightly",
                                 R"(,"source":{"file_list":["/backup/docs"],"app_list":["mysql"]},
                                "backup_params":{"task_dir":"nightly","trans_compress":true,
                                                 "bw_limit":"500","max_file_version":3},
                                "schedule":)" +
                                     std::string(kDaily)));
  ASSERT_TRUE(created.success) << created.code;
  const int id = created.data["task_id"].asInt();
  Task task = Load(id);
  // A positive id means a schedule record was saved and linked to the task.
  ASSERT_GT(task.getScheduleId(), 0);
  // The command runs the backup tool with the task id; for task 4 it would be
  // "/usr/korr/bin/korrbackup --backup 4".
  EXPECT_EQ(ScheduledCommand(task.getScheduleId()),
            "/usr/korr/bin/korrbackup --backup " + std::to_string(id));
  // The crontab line carries the schedule id, not the task id.
  EXPECT_NE(ReadFile("/etc/crontab").find("--run id=" + std::to_string(task.getScheduleId())),
            std::string::npos);
  // "task_dir":"nightly" names the target folder under /volume1/backup, and a target.json is
  // written there.
  EXPECT_TRUE(PathExists("/volume1/backup/nightly/target.json"));
  EXPECT_NE(ReadFile("/var/log/korrlog/backup").find("task_create: task [nightly]"),
            std::string::npos);
  // Rsync repositories get the data version only with "backup_params".
  std::string version;
  EXPECT_FALSE(task.getOptions()->optGet(Task::SZK_DATA_VERSION, version));

  auto got = CallTask(DataTaskGet_v1, R"({"task_id":)" + std::to_string(id) +
                                          R"(,"additional":["schedule","next_bkp_time",
                                      "backup_params","last_bkp_result"]})");
  ASSERT_TRUE(got.success);
  EXPECT_EQ(got.data["deststatus"].asString(), "online");
  EXPECT_EQ(got.data["source"]["file_list"][0].asString(), "/backup/docs");
  EXPECT_EQ(got.data["schedule"]["hour"].asInt(), 2);
  EXPECT_TRUE(got.data["schedule"]["schedule_enable"].asBool());
  // The parameters come back as they were sent, with keys in sorted order and "bw_limit" still a
  // string; "task_dir" is not among them.
  EXPECT_EQ(korr::platform::JsonText(got.data["backup_params"]),
            R"({"bw_limit":"500","max_file_version":3,"trans_compress":true})");
  EXPECT_EQ(got.data["last_bkp_result"].asString(), "none");

  // The same target with another link key: refused, nothing left behind.
  Task other;
  auto refused = CallTask(DataTaskCreate_v1, Create(repo, "other",
                                                    R"(,"backup_params":{"task_dir":"nightly"},
                                                   "schedule":)" +
                                                        std::string(kDaily)));
  EXPECT_EQ(refused.code, 4411);
  std::list<Task> tasks;
  ASSERT_TRUE(Task::list(tasks));
  // Still one task: the refused create stored nothing.
  EXPECT_EQ(tasks.size(), 1u);
  // The schedule id that follows the first one has no record, so the refused create left no
  // schedule either.
  EXPECT_EQ(ScheduledCommand(task.getScheduleId() + 1), "(none)");
}

// Deletes the newest task, which has a schedule and a stored result, then checks that the next
// task gets a larger id and neither the schedule nor the result.
TEST_F(DataTaskTest, ANewTaskNeverInheritsADeletedTasksIdScheduleOrResult) {
  int repo = LocalRepository();
  auto first = CallTask(
      DataTaskCreate_v1,
      Create(repo, "a", R"(,"backup_params":{"task_dir":"a"},"schedule":)" + std::string(kDaily)));
  auto newest = CallTask(
      DataTaskCreate_v1,
      Create(repo, "b", R"(,"backup_params":{"task_dir":"b"},"schedule":)" + std::string(kDaily)));
  ASSERT_TRUE(first.success && newest.success);
  const int newest_id = newest.data["task_id"].asInt();
  const int newest_schedule = Load(newest_id).getScheduleId();
  // Seeds a "success" result with times 100 and 200, so the later "none" shows that the result was
  // not carried over to the new task.
  ASSERT_TRUE(KORR::Backup::LastBackupResultSet(newest_id, "success", 100, 200));
  ASSERT_TRUE(
      CallTask(TaskDelete_v1, R"({"task_id_list":[)" + std::to_string(newest_id) + "]}").success);
  EXPECT_EQ(ScheduledCommand(newest_schedule), "(none)");
  EXPECT_EQ(ReadFile("/etc/crontab").find("--run id=" + std::to_string(newest_schedule)),
            std::string::npos);

  auto next =
      CallTask(DataTaskCreate_v1, Create(repo, "c", R"(,"backup_params":{"task_dir":"c"})"));
  ASSERT_TRUE(next.success);
  const int next_id = next.data["task_id"].asInt();
  EXPECT_GT(next_id, newest_id);
  auto got = CallTask(DataTaskGet_v1, R"({"task_id":)" + std::to_string(next_id) +
                                          R"(,"additional":["schedule","last_bkp_result"]})");
  EXPECT_TRUE(got.data["schedule"].isNull());
  EXPECT_EQ(got.data["last_bkp_result"].asString(), "none");
}

// Seeds a result, then checks which edits count as modifications: a reordered folder list does
// not, while a new name and delete_on_target do; then a schedule edit and two refused edits.
TEST_F(DataTaskTest, EditMarksModificationsAndKeepsTheScheduledCommand) {
  int repo = LocalRepository();
  auto created =
      CallTask(DataTaskCreate_v1, Create(repo, "edit",
                                         R"(,"source":{"file_list":["/backup/a","/backup/b"]},
                                "backup_params":{"task_dir":"edit"},"schedule":)" +
                                             std::string(kDaily)));
  ASSERT_TRUE(created.success);
  const int id = created.data["task_id"].asInt();
  // Has no closing brace; each call appends its own members and the "}".
  const std::string set = R"({"task_id":)" + std::to_string(id);
  const int schedule_id = Load(id).getScheduleId();
  // With "success" in place, any edit counted as a modification shows up as "modified".
  ASSERT_TRUE(KORR::Backup::LastBackupResultSet(id, "success", 100, 200));

  // The same folders in another order and the same name: nothing modified,
  // no edit entry.
  ASSERT_TRUE(CallTask(DataTaskSet_v1,
                       set + R"(,"name":"edit","source":{"file_list":["/backup/b","/backup/a"]}})")
                  .success);
  // Both lists hold the same folders, and StrListEqual ignores order, so the result stays
  // "success".
  EXPECT_EQ(KORR::Backup::BackupProgress::getLastBackupResult(id), "success");
  EXPECT_EQ(ReadFile("/var/log/korrlog/backup").find("task_edit"), std::string::npos);

  // A new name is logged; turning delete-on-target on for a local share
  // clears the destination id and marks the result modified.
  ASSERT_TRUE(CallTask(DataTaskSet_v1,
                       set + R"(,"name":"renamed","backup_params":{"delete_on_target":true}})")
                  .success);
  EXPECT_NE(ReadFile("/var/log/korrlog/backup").find("task_edit"), std::string::npos);
  EXPECT_EQ(KORR::Backup::BackupProgress::getLastBackupResult(id), "modified");
  std::string dest_id = "unset";
  // dest_id starts as "unset", so a read that wrote nothing could not pass; the key must be
  // present and empty.
  EXPECT_TRUE(Load(id).getOptions()->optGet(Task::SZK_KXM4_DEST_ID, dest_id));
  EXPECT_EQ(dest_id, "");
  EXPECT_EQ(Load(id).getName(), "renamed");

  // A new schedule edits the same scheduled task; its command stays.
  ASSERT_TRUE(CallTask(DataTaskSet_v1,
                       set + R"(,"schedule":{"type":"weekly","week_days":[1],"hour":5,"minute":0,
                                         "schedule_enable":false}})")
                  .success);
  EXPECT_EQ(Load(id).getScheduleId(), schedule_id);
  EXPECT_EQ(ScheduledCommand(schedule_id),
            "/usr/korr/bin/korrbackup --backup " + std::to_string(id));
  // With schedule_enable false the crontab line is removed, while the record and its command stay.
  EXPECT_EQ(ReadFile("/etc/crontab").find("--run id=" + std::to_string(schedule_id)),
            std::string::npos);

  // Another task's target refuses (4411); a name of another task 4401.
  ASSERT_TRUE(
      CallTask(DataTaskCreate_v1, Create(repo, "other", R"(,"backup_params":{"task_dir":"other"})"))
          .success);
  EXPECT_EQ(CallTask(DataTaskSet_v1, set + R"(,"backup_params":{"task_dir":"other"}})").code, 4411);
  EXPECT_EQ(CallTask(DataTaskSet_v1, set + R"(,"name":"other"})").code, 4401);
  EXPECT_EQ(Load(id).getTargetId(), "edit");
}

// Calls StrListEqual and IsTaskNameAvailable directly, then checks that a create on an rsync
// repository is refused and that a task without its repository reads "offline".
TEST_F(DataTaskTest, HelpersAndTheTypeNotServedHere) {
  // Lists compare as multisets, where order is ignored but counts matter: {"a","b","a"} equals
  // {"a","a","b"}, but {"a","b"} differs from {"a","b","b"}.
  EXPECT_TRUE(StrListEqual({"a", "b", "a"}, {"a", "a", "b"}));
  EXPECT_FALSE(StrListEqual({"a", "b"}, {"a", "b", "b"}));
  EXPECT_FALSE(StrListEqual({"a", "b"}, {"a", "c"}));
  EXPECT_TRUE(StrListEqual({}, {}));

  // A task with repository -1 does not hold its name: "detached" below stays available.
  StoredTask("detached", -1);
  StoredTask("Taken", BareRepository());
  EXPECT_TRUE(IsTaskNameAvailable("detached", ""));
  EXPECT_FALSE(IsTaskNameAvailable("Taken", ""));
  // Names compare case-sensitively, so "taken" is free while "Taken" is not.
  EXPECT_TRUE(IsTaskNameAvailable("taken", ""));
  // The second argument is the name being replaced, so a task may keep its own name.
  EXPECT_TRUE(IsTaskNameAvailable("Taken", "Taken"));
  EXPECT_FALSE(IsTaskNameAvailable("", ""));

  // An rsync repository: its manager refuses the task here, so the
  // destination check answers 4401, and no task remains.
  int rsync = BareRepository();
  auto reply = CallTask(DataTaskCreate_v1, Create(rsync, "far", R"(,"backup_params":{})"));
  EXPECT_EQ(reply.code, 4401);
  std::list<Task> tasks;
  ASSERT_TRUE(Task::list(tasks));
  EXPECT_EQ(tasks.size(), 2u);

  // A task whose repository is gone: "offline".
  Task orphan;
  orphan.setName("orphan");
  orphan.setRepositoryId(77);
  ASSERT_TRUE(orphan.save());
  auto got = CallTask(DataTaskGet_v1, R"({"task_id":)" + std::to_string(orphan.getId()) + "}");
  ASSERT_TRUE(got.success);
  EXPECT_EQ(got.data["deststatus"].asString(), "offline");
}

}  // namespace
