// "KORR.Backup.Task" "list" and the task entry: paging and sorting, the
// repair of tasks whose repository is gone, the optional parts of entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "korr/share.h"
#include "korr/testing/sandbox.h"
#include "module.h"
#include "task/task_entry.h"
#include "task_fixture.h"

namespace {

using KORR::Backup::Repository;
using KORR::Backup::Task;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;
using task_testing::CallTask;
using task_testing::TaskHandlerTest;

// Collects each entry's "task_id" in reply order, so a case can compare a whole page against one
// expected vector.
std::vector<int> Ids(const Json::Value &list) {
  std::vector<int> ids;
  for (const auto &entry : list)
    ids.push_back(entry["task_id"].asInt());
  return ids;
}

// Adds nothing to the shared fixture; each test stores its own repositories and tasks through the
// fixture's helpers.
class TaskListTest : public TaskHandlerTest {};

TEST_F(TaskListTest, PagingAndSorting) {
  int repo = BareRepository();
  // Ids 1..10; names give another order, ids 4 and 7 share a name.
  const char *names[] = {"j", "c", "h", "same", "a", "i", "same", "b", "g", "f"};
  // StoredTask is called in array order, so each task's id is its array position plus one: "j" is
  // 1, "a" is 5, and the two "same" tasks are 4 and 7.
  for (const char *name : names)
    StoredTask(name, repo);
  // Each case pairs request parameters with the expected page of ids and the "offset" the reply
  // reports. That offset is the clamped start plus the entries returned: offset 2 with limit 3
  // gives ids 3 to 5 and reports 5. A negative offset starts at 0. Limit 0 returns everything
  // after the start. An offset at or past the end still returns the last task and reports the
  // requested offset plus one, so offset 25 reports 26.
  struct Case {
    const char *params;
    std::vector<int> ids;
    unsigned offset;
  } cases[] = {
      {"{}", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
      {R"({"sort_direction":"asc"})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10},
      {R"({"sort_by":"name","sort_direction":"asc"})", {4, 7, 1, 6, 3, 9, 10, 2, 8, 5}, 10},
      {R"({"sort_by":"name"})", {5, 8, 2, 10, 9, 3, 6, 1, 7, 4}, 10},
      {R"({"offset":2,"limit":3})", {3, 4, 5}, 5},
      {R"({"offset":10})", {10}, 11},
      {R"({"offset":25,"limit":2})", {10}, 26},
      {R"({"offset":-3,"limit":2})", {1, 2}, 2},
      {R"({"limit":0,"offset":7})", {8, 9, 10}, 10},
      {R"({"sort_by":"other"})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10},
      {R"({"sort_by":"other","sort_direction":"x"})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
  };
  // Orders traced from the names: with no parameters the ids ascend, and "asc" reverses them.
  // Sorting by name without a direction gives a, b, c, f, g, h, i, j, then the tied "same" pair as
  // 7 before 4; "asc" reverses that whole list, ties included. An unknown "sort_by" gives
  // descending ids, unless an unknown direction is also given, which gives ascending ids.
  for (const auto &c : cases) {
    auto reply = CallTask(TaskList_v1, c.params);
    ASSERT_TRUE(reply.success) << c.params;
    EXPECT_EQ(Ids(reply.data["task_list"]), c.ids) << c.params;
    EXPECT_EQ(reply.data["offset"].asUInt(), c.offset) << c.params;
    // "total" is checked against the length of the returned page here, not against the ten stored
    // tasks.
    EXPECT_EQ(reply.data["total"].asInt(), static_cast<int>(c.ids.size())) << c.params;
    // No job or restore is started in this test, so both flags stay false on every page.
    EXPECT_FALSE(reply.data["is_restoring"].asBool());
    EXPECT_FALSE(reply.data["is_backing_up"].asBool());
  }
}

TEST_F(TaskListTest, HostileTypesAnswer4400) {
  for (const char *params :
       {R"({"offset":"2"})", R"({"limit":1.5})", R"({"offset":[1]})", R"({"sort_by":3})",
        R"({"sort_direction":null})", R"({"limit":true})"}) {
    // Each name is valid but its JSON type is not taken: a string or array where a number goes, a
    // fraction, a boolean, a null, or a number where a word goes. Each must be answered 4400
    // rather than read as a default.
    auto reply = CallTask(TaskList_v1, params);
    EXPECT_EQ(reply.code, 4400) << params;
  }
  // "additional" of another type only switches nothing on.
  EXPECT_TRUE(CallTask(TaskList_v1, R"({"additional":"schedule"})").success);
}

TEST_F(TaskListTest, OnlyATaskWhoseRepositoryIsGoneIsDetached) {
  int gone_repo = BareRepository();
  int broken_repo = BareRepository();
  int kept_repo = BareRepository();
  int gone = StoredTask("gone", gone_repo);
  int broken = StoredTask("broken", broken_repo);
  int kept = StoredTask("kept", kept_repo);
  Repository repository;
  ASSERT_TRUE(repository.load(gone_repo));
  // Removing the first repository's record makes it absent, which is the only case that detaches
  // its task.
  ASSERT_TRUE(repository.remove());
  // A record that cannot be read now (a passing read error) is not absent.
  WriteFile("/usr/korr/etc/bkptask/repo/" + std::to_string(broken_repo), "{\"name\":3}", 0600);

  // The listener is opened before the listing so it can see the line the repair logs.
  SyslogListener syslog;
  auto reply = CallTask(TaskList_v1, "{}");
  ASSERT_TRUE(reply.success);
  // Neither the detached task nor the one whose repository record fails to read appears on the
  // page.
  EXPECT_EQ(Ids(reply.data["task_list"]), std::vector<int>{kept});
  EXPECT_EQ(reply.data["total"].asInt(), 3);  // the page counts them all
  // The log line may arrive after the reply, so it is polled until it shows up.
  EXPECT_TRUE(korr::testing::Eventually([&] {
    return syslog.Contains("found an illegal task, mark its repo id to -1. [" +
                           std::to_string(gone) + "]");
  }));
  Task task;
  ASSERT_TRUE(task.load(gone));
  // The repair is stored: reloading the task shows its repository id rewritten to -1.
  EXPECT_EQ(task.getRepositoryId(), -1);
  ASSERT_TRUE(task.load(broken));
  // The unreadable record changes nothing stored, so this task keeps its repository id and can
  // come back.
  EXPECT_EQ(task.getRepositoryId(), broken_repo);

  // Readable again: the task is back, with its repository.
  repository = Repository();
  repository.setName("again");
  ASSERT_TRUE(repository.setTransferType(Repository::SZV_TRANS_RSYNC));
  WriteFile("/usr/korr/etc/bkptask/repo/" + std::to_string(broken_repo),
            R"({"name":"again","transfer_type":"rsync","target_type":"share"})", 0600);
  reply = CallTask(TaskList_v1, "{}");
  // Rewriting the record as readable JSON is enough: the next listing shows the task again, in id
  // order before "kept".
  EXPECT_EQ(Ids(reply.data["task_list"]), (std::vector<int>{broken, kept}));
}

TEST_F(TaskListTest, EntriesCarryTheAskedParts) {
  int repo = LocalRepository("nightly");
  // The package INFO file supplies a display name, so the app list shows "Database" for "mysql",
  // while "absent", with no such file, keeps its own name.
  WriteFile("/var/packages/mysql/INFO", "displayname=\"Database\"\n");
  korr::testing::MakeDirs("/volume1/backup/sub");
  // Shares: "backup" exists, "sealed" is encrypted with its data, "gone" is not.
  {
    // A share record with status 3 is written straight into the share database; its folder is
    // later listed with an "@sealed@" path and "dataEncryped" set.
    KORRSHAREDB *db = KORRShareDBOpen();
    ASSERT_NE(db, nullptr);
    std::string empty, name = "sealed", path = "/volume1/sealed";
    KORRSHARE share{};
    share.szName = name.data();
    share.szPath = path.data();
    // The record's string fields point into local std::string buffers, which outlive the write and
    // the closing of the database at the end of this block.
    share.szComment = share.szInvalidUsers = share.szWriteList = share.szReadList = empty.data();
    share.status = 3;
    ASSERT_EQ(KORRShareDBSet(db, nullptr, &share), 0);
    KORRShareDBClose(db);
  }
  Task task;
  task.setName("full");
  task.setRepositoryId(repo);
  ASSERT_TRUE(task.setTargetId("full"));
  ASSERT_TRUE(
      task.setBackupFolderDec({"/backup", "/backup/sub", "/backup/none", "/gone/x", "/sealed/a"}));
  task.setBackupApp({"mysql", "absent"});
  task.setOption(Task::SZK_MULTI_VERSION_ENABLE, true);
  KORR_SCHED_TASK *record = KORRSchedTaskAlloc();
  KORRSchedCTaskSetRunHour(record, 3);
  ASSERT_TRUE(task.setSchedule(1, record));
  KORRSchedTaskFree(record);
  ASSERT_TRUE(task.save());
  // Gives "full" a stored last result, so "last_bkp_result" and "last_bkp_time" have values to
  // show.
  ASSERT_TRUE(KORR::Backup::LastBackupResultSet(task.getId(), "success", 1700000000, 1700000600));

  Task off;
  off.setName("off");
  off.setRepositoryId(repo);
  ASSERT_TRUE(off.setTargetId("off"));
  record = KORRSchedTaskAlloc();
  // A schedule stored with 0 as the first argument is listed with "schedule_enable" false, an
  // empty next time and an empty list of later times.
  ASSERT_TRUE(off.setSchedule(0, record));
  KORRSchedTaskFree(record);
  ASSERT_TRUE(off.save());
  int plain = StoredTask("plain", repo, "plain");

  // "full" backs up now.
  ASSERT_TRUE(KORR::Backup::BackupJobStateSet(task.getId(), KORR::Backup::kJobBackingUp, getpid()));
  Json::Value progress(Json::objectValue);
  progress["start_time"] = static_cast<Json::Int64>(time(nullptr) - 10);
  // Processed size is past the total, so the entry reports processed times 1.01 as the total (150
  // gives 151) and caps progress at 99.
  progress["processed_size"] = "150";
  progress["total_size"] = "100";
  ASSERT_TRUE(KORR::Backup::BackupProgressSet(task.getId(), progress));

  auto reply = CallTask(TaskList_v1,
                        R"({"additional":["restore_task","detail","schedule","next_bkp_time",
                        "more_next_bkp_time","progress","last_bkp_time","last_bkp_result"]})");
  ASSERT_TRUE(reply.success);
  EXPECT_TRUE(reply.data["is_backing_up"].asBool());
  // No restore runs, so "restore_task" is left out even though it was asked for.
  EXPECT_FALSE(reply.data.isMember("restore_task"));
  const Json::Value &list = reply.data["task_list"];
  ASSERT_EQ(list.size(), 3u);
  // Entries come in ascending id order: "full", then "off", then "plain".
  const Json::Value &full = list[0];
  EXPECT_EQ(full["type"].asString(), "share:local");
  EXPECT_EQ(full["status"].asString(), "backup");
  EXPECT_EQ(full["progress"]["total_size"].asUInt64(), 151u);
  EXPECT_EQ(full["progress"]["progress"].asInt(), 99);
  EXPECT_TRUE(full["task_multi_version"].asBool());
  EXPECT_EQ(full["bkp_dest"].asString(), "nightly");
  EXPECT_EQ(full["last_bkp_result"].asString(), "success");
  EXPECT_FALSE(full["last_bkp_time"].asString().empty());
  const Json::Value &folders = full["source"]["folder_list"];
  ASSERT_EQ(folders.size(), 5u);
  EXPECT_EQ(folders[0]["fullPath"].asString(), "/volume1/backup");
  EXPECT_FALSE(folders[0]["missing"].asBool());
  EXPECT_EQ(folders[0]["fileSystem"].asString(), "internal");
  EXPECT_FALSE(folders[0]["encryptedShare"].asBool());
  EXPECT_EQ(folders[1]["fullPath"].asString(), "/volume1/backup/sub");
  EXPECT_TRUE(folders[2]["missing"].asBool());
  // A folder whose share does not exist carries only its path and the missing flag.
  EXPECT_EQ(korr::platform::JsonText(folders[3]), R"({"folderPath":"/gone/x","missing":true})");
  EXPECT_EQ(folders[4]["fullPath"].asString(), "/volume1/@sealed@/a");
  EXPECT_TRUE(folders[4]["dataEncryped"].asBool());
  EXPECT_EQ(korr::platform::JsonText(full["source"]["app_name_list"]), R"(["Database","absent"])");
  EXPECT_TRUE(full["schedule"]["schedule_enable"].asBool());
  EXPECT_EQ(full["schedule"]["hour"].asInt(), 3);
  // Run hour 3 puts every next backup time at 03:00 of some day.
  const std::regex when("\\d{4}-\\d\\d-\\d\\d 03:00");
  EXPECT_TRUE(std::regex_match(full["next_bkp_time"].asString(), when)) << full["next_bkp_time"];
  ASSERT_EQ(full["more_next_bkp_time"].size(), 5u);
  EXPECT_EQ(full["more_next_bkp_time"][0], full["next_bkp_time"]);
  // The times share one fixed-width format, so comparing them as strings checks that they strictly
  // ascend.
  for (Json::ArrayIndex i = 1; i < 5; ++i)
    EXPECT_GT(full["more_next_bkp_time"][i].asString(),
              full["more_next_bkp_time"][i - 1].asString());

  const Json::Value &disabled = list[1];
  EXPECT_FALSE(disabled["schedule"]["schedule_enable"].asBool());
  EXPECT_EQ(disabled["next_bkp_time"].asString(), "");
  EXPECT_EQ(korr::platform::JsonText(disabled["more_next_bkp_time"]), "[]");
  EXPECT_EQ(disabled["last_bkp_result"].asString(), "none");
  // Progress is written only for a task whose job is running.
  EXPECT_FALSE(disabled.isMember("progress"));
  EXPECT_EQ(list[2]["task_id"].asInt(), plain);
  // "plain" was stored by StoredTask without a schedule, so its schedule is null and no next time
  // is written.
  EXPECT_TRUE(list[2]["schedule"].isNull());
  EXPECT_FALSE(list[2].isMember("next_bkp_time"));

  // Without "additional": only the fixed keys.
  reply = CallTask(TaskList_v1, "{}");
  for (const char *key : {"source", "schedule", "progress", "bkp_dest", "last_bkp_result"})
    EXPECT_FALSE(reply.data["task_list"][0].isMember(key)) << key;
}

// Each listing reads the local zone again: a process that serves for long
// shows times in the zone set since.
TEST_F(TaskListTest, TimesAreShownInTheZoneOfTheRequest) {
  const int task = StoredTask("timed", BareRepository());
  ASSERT_TRUE(KORR::Backup::LastBackupResultSet(task, "success", 1700000000, 1700000600));
  // In POSIX TZ form "AAA3" is three hours behind UTC and "BBB-5" five hours ahead, so the two
  // expected start times differ by eight hours.
  setenv("TZ", "AAA3", 1);
  tzset();
  auto reply = CallTask(TaskList_v1, R"({"additional":["last_bkp_time"]})");
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.data["task_list"][0]["last_bkp_time"].asString(), "2023-11-14 19:13");
  // No tzset follows on purpose: the listing must pick up the changed zone itself, or it would
  // still show the first zone's time.
  setenv("TZ", "BBB-5", 1);
  reply = CallTask(TaskList_v1, R"({"additional":["last_bkp_time"]})");
  unsetenv("TZ");
  tzset();
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.data["task_list"][0]["last_bkp_time"].asString(), "2023-11-15 03:13");
  // The end time is stored 600 seconds after the start, so it reads ten minutes later in the same
  // zone.
  EXPECT_EQ(reply.data["task_list"][0]["last_bkp_end_time"].asString(), "2023-11-15 03:23");
}

TEST_F(TaskListTest, EntryOfATaskWithoutItsRepository) {
  Task task;
  task.setName("orphan");
  task.setRepositoryId(42);
  ASSERT_TRUE(task.save());
  Json::Value entry(Json::objectValue);
  // Builds one entry directly, with every boolean switch off, for a task whose repository id 42
  // names no stored repository.
  TaskToJson(task, entry, false, false, false, false, "enu");
  // Without a repository, the type keys are left out rather than filled, while the fixed keys take
  // their defaults.
  EXPECT_FALSE(entry.isMember("type"));
  EXPECT_FALSE(entry.isMember("transfer_type"));
  EXPECT_FALSE(entry.isMember("target_type"));
  EXPECT_FALSE(entry["task_multi_version"].asBool());
  EXPECT_EQ(entry["status"].asString(), "none");
  EXPECT_EQ(entry["data_type"].asString(), "data");
}

}  // namespace
