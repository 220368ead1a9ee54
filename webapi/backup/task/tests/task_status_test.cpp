#include "task/task_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "korr/testing/sandbox.h"
#include "platform/json_store.h"
#include "taskmgr/taskmgr.h"

namespace {

using KORR::Backup::RestoreProgress;

class TaskStatusTest : public korr::testing::SandboxTest {
 protected:
  static Json::Value Parse(const std::string &text) {
    Json::Value value;
    EXPECT_TRUE(korr::platform::ParseJson(text, &value)) << text;
    return value;
  }
  // A restore run by this process: the task store's record names it.
  static void Restoring(int task_id, bool is_lun, bool built_in) {
    KXM::Task record("@system", "backup");
    ASSERT_TRUE(record.setCreatePid(getpid()));
    RestoreProgress progress;
    ASSERT_TRUE(progress.setStart(getpid()));
    ASSERT_TRUE(progress.setTaskId(task_id));
    ASSERT_TRUE(progress.setIsLun(is_lun));
    ASSERT_TRUE(progress.setIsBuiltIn(built_in));
  }
  static pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0)
      _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
  }
};

TEST_F(TaskStatusTest, BackupProgressToJson) {
  const Json::Int64 now = time(nullptr);
  struct Case {
    std::string record;  // empty: no record
    std::string expected;
  };
  const std::string ten_ago = std::to_string(now - 10);
  const std::string running = std::to_string(now - 1000);
  const Case cases[] = {
      {"", R"({"progress":0,"avg_speed":0,"total_size":0,"processed_size":0,
               "transmitted_size":0,"step":"prebackup"})"},
      // Ended 10 seconds ago: the defaults.
      {R"({"end_time":")" + ten_ago + R"(","total_size":"100","processed_size":"50",
           "stage":"backup"})",
       R"({"progress":0,"avg_speed":0,"total_size":0,"processed_size":0,"transmitted_size":0,
           "step":"prebackup"})"},
      // Processed past the total: total is processed * 1.01.
      {R"({"start_time":")" + running + R"(","total_size":"100","processed_size":"150",
           "stage":"backup"})",
       R"({"progress":99,"avg_speed":"0","total_size":151,"processed_size":"150",
           "transmitted_size":0,"step":"backup"})"},
      // No processed size: the transmitted one stands in.
      {R"({"start_time":")" + running + R"(","total_size":"4096","transmitted_size":"2048"})",
       R"({"progress":50,"avg_speed":"2","total_size":"4096","processed_size":"2048",
           "transmitted_size":"2048","step":"prebackup"})"},
      {R"({"start_time":")" + running + R"(","total_size":"0","processed_size":"0"})",
       R"({"progress":0,"avg_speed":"0","total_size":"0","processed_size":0,
           "transmitted_size":0,"step":"prebackup"})"},
      // Numbers past 64 bits and words read as 0.
      {R"({"total_size":"x","processed_size":"18446744073709551615"})",
       R"({"progress":99,"avg_speed":"0","total_size":18446744073709551615,
           "processed_size":"18446744073709551615","transmitted_size":0,"step":"prebackup"})"},
  };
  int task_id = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.record);
    if (!c.record.empty()) {
      ASSERT_TRUE(KORR::Backup::BackupProgressSet(task_id, Parse(c.record)));
    }
    Json::Value progress;
    EXPECT_EQ(BackupProgressToJson(task_id, progress), 0);
    Json::Value expected = Parse(c.expected);
    // The average speed depends on the clock only through the record's own
    // start; give it no say where the case sets none.
    if (c.record.find("start_time") == std::string::npos &&
        c.record.find("end_time") == std::string::npos)
      expected["avg_speed"] = progress["avg_speed"];
    // Compared as text: a number made here and one parsed differ in type.
    EXPECT_EQ(korr::platform::JsonText(progress), korr::platform::JsonText(expected));
    ++task_id;
  }
}

TEST_F(TaskStatusTest, LastBackupTimeAndResult) {
  EXPECT_EQ(LastBackupResultGet(3), "none");
  Json::Value output;
  EXPECT_EQ(LastBackupTimeToJson(3, output), 1);
  EXPECT_EQ(output, Parse(R"({"start_time":"","end_time":""})"));

  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_TRUE(KORR::Backup::LastBackupResultSet(3, "done", 1796086800, 0));
  EXPECT_EQ(LastBackupResultGet(3), "done");
  EXPECT_EQ(LastBackupTimeToJson(3, output), 1);
  EXPECT_EQ(output, Parse(R"({"start_time":"2026-12-01 01:00","end_time":""})"));
  ASSERT_TRUE(KORR::Backup::BackupProgress::setLastBackupResultFailed(3));
  EXPECT_EQ(LastBackupResultGet(3), "failed");
}

TEST_F(TaskStatusTest, StatusWordsFromJobsAndRestores) {
  std::string status;
  EXPECT_EQ(TaskStatusGet(1), "none");
  EXPECT_FALSE(IsTaskBusy(1, status));
  EXPECT_EQ(status, "none");
  struct Case {
    int state;
    bool alive;
    const char *word;
  };
  for (const Case &c :
       {Case{1, true, "waiting"}, Case{2, true, "backup"}, Case{3, true, "canceling"},
        Case{7, true, "none"}, Case{2, false, "none"}}) {
    ASSERT_TRUE(KORR::Backup::BackupJobStateSet(1, c.state, c.alive ? getpid() : DeadPid()));
    EXPECT_EQ(TaskStatusGet(1), c.word) << c.state << " " << c.alive;
    EXPECT_EQ(IsTaskBusy(1, status), std::string(c.word) != "none");
  }
  ASSERT_TRUE(KORR::Backup::BackupJobStateSet(1, 0, 0));

  // A data restore of task 2: its status is "restore", task 1's is not.
  EXPECT_FALSE(IsDataRestoring());
  Restoring(2, false, true);
  EXPECT_TRUE(IsDataRestoring());
  EXPECT_FALSE(IsLunRestoring());
  EXPECT_TRUE(IsTaskBusy(2, status));
  EXPECT_EQ(status, "restore");
  EXPECT_EQ(TaskStatusGet(1), "none");
  // A LUN restore is not a data restore.
  Restoring(2, true, true);
  EXPECT_TRUE(IsLunRestoring());
  EXPECT_FALSE(IsDataRestoring());
  EXPECT_EQ(TaskStatusGet(2), "none");
  // A restore driven from elsewhere is not built in.
  Restoring(2, false, false);
  EXPECT_FALSE(IsDataRestoring());
  // The restoring process ended: nothing restores.
  Restoring(2, true, true);
  KXM::Task record("@system", "backup");
  ASSERT_TRUE(record.setCreatePid(DeadPid()));
  EXPECT_FALSE(RestoreProgress::isRestoring());
  EXPECT_FALSE(IsLunRestoring());
}

}  // namespace
