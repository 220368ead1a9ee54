// Storage report profiles and scheduled tasks: through a store and back,
// stores without their tables, and the rows an import passes over or
// refuses (a user's own task, a negative id, an empty text, a built-in
// application with another command).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "confbkp/service/confbkp_report_sched.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "platform/diskreport.h"
#include "platform/sched_json.h"
#include "platform/sched_task.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::SyslogListener;

// Parsed in TaskCreate so every task made there gets the same daily 4:00 schedule, the same
// schedule object the task text in RowsPassedOverOrRefused carries.
constexpr char kDailyReport[] =
    R"({"schedule":{"type":"daily","hour":4,"minute":0,"repeat_hour":0,"last_work_hour":4}})";

class ReportSchedTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The crontab starts as this one known line, so RowsPassedOverOrRefused can compare it whole
    // to show the refused rows added nothing.
    WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
  }

  // Builds a task with the daily schedule, name, app and command, enables it, saves it and returns
  // the id the save gave it. An empty app makes it a user's own task rather than one of a built-in
  // application.
  static int TaskCreate(const char *name, const char *app, const char *cmd) {
    KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
    Json::Value schedule;
    Json::Reader().parse(kDailyReport, schedule);
    EXPECT_TRUE(KORRSchedTaskConvertFromJson_Schedule(schedule, task));
    snprintf(task->name, sizeof task->name, "%s", name);
    snprintf(task->app, sizeof task->app, "%s", app);
    KORRSchedCTaskSetCommand(task, cmd);
    // State 1 enables the task, and the crontab count in the first test expects one line for each
    // enabled task.
    task->state = 1;
    EXPECT_EQ(KORRSchedTaskSave(task), 0);
    // The id is read before the free on the next line, since it lives in the task struct.
    int id = task->id;
    KORRSchedTaskFree(task);
    return id;
  }
};

TEST_F(ReportSchedTest, TasksOfBuiltInApplicationsTravelThroughAStoreAndBack) {
  int builtIn =
      TaskCreate("weekly report", "korr_disk_report", "/usr/korr/bin/korrdiskreport --run");
  int own = TaskCreate("my script", "", "/volume1/scripts/mine.sh");
  ASSERT_GE(builtIn, 0);
  ASSERT_GE(own, 0);
  // Only the scheduler part is exported, so the store holds no other tables' rows.
  Handle handle = ExportAndOpen({"scheduler"});
  ASSERT_NE(handle, nullptr);
  // The user's own task never reaches the store.
  std::string rows = StoreRows("confbkp_scheduler_table");
  EXPECT_EQ(rows.find("mine.sh"), std::string::npos) << rows;
  // Each row is "id|{json}". rfind with position 0 tests for a prefix, so the built-in task's row
  // must come first in the text.
  EXPECT_EQ(rows.rfind(std::to_string(builtIn) + "|{", 0), 0u) << rows;
  EXPECT_NE(rows.find("korrdiskreport --run"), std::string::npos);

  // Removing the built-in task leaves only the user's own command, so the import has to make it
  // again rather than find it in place.
  ASSERT_EQ(KORRSchedTaskRemove(builtIn), 0);
  EXPECT_EQ(TaskCommands(), std::vector<std::string>{"/volume1/scripts/mine.sh"});
  ASSERT_EQ(Import(handle.get(), "scheduler"), 0);
  std::vector<std::string> commands = TaskCommands();
  // Two commands means the user's task was left alone and the built-in one was added back, not
  // duplicated.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_NE(std::find(commands.begin(), commands.end(), "/usr/korr/bin/korrdiskreport --run"),
            commands.end());
  // cron runs it: the crontab has a line for each enabled task.
  std::string crontab = ReadFile("/etc/crontab");
  size_t lines = 0;
  // Searching again from at + 1 moves past the match just counted, so each cron line counts once.
  // Two enabled tasks exist, hence the expected 2.
  for (size_t at = crontab.find("--run id="); at != std::string::npos;
       at = crontab.find("--run id=", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << crontab;
}

TEST_F(ReportSchedTest, ProfilesTravelThroughAStoreAndBack) {
  ASSERT_EQ(KorrDarProfileSaveByJson("monthly", R"({"type":"volume","volumes":["/volume1"]})"), 0);
  ASSERT_EQ(KorrDarProfileSaveByJson("daily", R"({"type":"share"})"), 0);
  Handle handle = ExportAndOpen({"diskreport"});
  ASSERT_NE(handle, nullptr);
  // Rows come out as "name|json" with a newline after each, and daily is listed first though it
  // was saved second.
  EXPECT_EQ(
      StoreRows("confbkp_storage_report_table"),
      "daily|{\"type\":\"share\"}\nmonthly|{\"type\":\"volume\",\"volumes\":[\"/volume1\"]}\n");
  std::string before = ReadFile(KORR_DISKREPORT_PROFILES);
  // With the profiles file gone, only the import can produce a file equal to the one read before.
  unlink(KORR_DISKREPORT_PROFILES);
  ASSERT_EQ(Import(handle.get(), "diskreport"), 0);
  EXPECT_EQ(ReadFile(KORR_DISKREPORT_PROFILES), before);

  // A profile the platform refuses is logged and the next is saved.
  Handle mixed = StoreWith(
      "INSERT INTO confbkp_storage_report_table VALUES('bad/name','{}');"
      "INSERT INTO confbkp_storage_report_table VALUES('','{}');"
      "INSERT INTO confbkp_storage_report_table VALUES('weekly','{\"type\":\"user\"}');");
  ASSERT_NE(mixed, nullptr);
  SyslogListener syslog;
  ASSERT_EQ(Import(mixed.get(), "diskreport"), 0);
  EXPECT_TRUE(syslog.Contains("Save config failed, profile=[bad/name]"));
  char json[256] = "";
  EXPECT_EQ(KorrDarProfileToJson("weekly", json, sizeof json), 0);
  EXPECT_STREQ(json, "{\"type\":\"user\"}");
}

// With both tables dropped, each import still returns 0 and neither save function is recorded as
// called.
TEST_F(ReportSchedTest, StoresWithoutTheTablesImportNothing) {
  Handle handle =
      StoreWith("DROP TABLE confbkp_scheduler_table; DROP TABLE confbkp_storage_report_table;");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Import(handle.get(), "scheduler"), 0);
  EXPECT_EQ(Import(handle.get(), "diskreport"), 0);
  EXPECT_TRUE(Calls("KORRSchedTaskSaveFromJson").empty());
  EXPECT_TRUE(Calls("KorrDarProfileSaveByJson").empty());
}

// Row -3 has a negative id, row 4 an empty text, row 5 the built-in app with another command. None
// reaches the save, only row 5 is logged, and no task or cron line appears.
TEST_F(ReportSchedTest, RowsPassedOverOrRefused) {
  const std::string task =
      R"({"id":7,"name":"x","owner":0,"state":1,"app":"korr_disk_report","cmd":"CMD",)"
      R"("schedule":{"type":"daily","hour":4,"minute":0,"repeat_hour":0,"last_work_hour":4}})";
  auto with = [&](const char *cmd) {
    std::string text = task;
    // 3 is the length of the "CMD" placeholder, which is replaced by the given command.
    text.replace(text.find("CMD"), 3, cmd);
    return text;
  };
  // The task text carries id 7 while the rows use their own ids, and the log line names the row id
  // 5.
  Handle handle = StoreWith("INSERT INTO confbkp_scheduler_table VALUES('-3','" +
                            with("/usr/korr/bin/korrdiskreport --run") +
                            "');INSERT INTO confbkp_scheduler_table VALUES('4','');"
                            "INSERT INTO confbkp_scheduler_table VALUES('5','" +
                            with("/bin/sh -c id") + "');");
  ASSERT_NE(handle, nullptr);
  SyslogListener syslog;
  ASSERT_EQ(Import(handle.get(), "scheduler"), 0);
  EXPECT_TRUE(Calls("KORRSchedTaskSaveFromJson").empty());
  EXPECT_TRUE(syslog.Contains("Save config failed, id=[5]"));
  EXPECT_TRUE(TaskCommands().empty());
  EXPECT_EQ(ReadFile("/etc/crontab"), "SHELL=/bin/sh\n");
}

}  // namespace
