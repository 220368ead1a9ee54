// Update routines that move system jobs out of "/etc/crontab": the crontab
// and the scheduler's task file before and after; a second run changes
// nothing; a failure keeps every schedule somewhere.
#include <gtest/gtest.h>
#include <korr/korrschedgetter.h>
#include <korr/schedtask.h>
#include <korr/testing/sandbox.h>

#include <string>

#include "update_apps_storage_jobs.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

// The SMART test list, which the routine converts and deletes, and the scheduler's own file of
// stored tasks.
constexpr char kSmartTasks[] = "/usr/korr/etc/smarttasks.info";
constexpr char kStoredTasks[] = "/usr/korr/etc/scheduled_tasks";

// Unrelated crontab lines that every routine must keep in place; built once, before the tests run.
const std::string kOtherJobs = korr::updater_tests::OtherCrontabJobs();

class UpdateCronJobsTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The disk kind set here decides the task names: sda gets "Test on disk 1", sde "Test on
    // eSata".
    MakeDirs("/usr/korr/etc");
    // sda-sdd internal, sde eSATA.
    WriteFile("/etc.defaults/korrinfo.conf",
              "internalportcfg=\"0xf\"\nesataportcfg=\"0x10\"\nusbportcfg=\"0x0\"\n");
  }
};

// Deleter, so a loaded task is freed even when an ASSERT returns early.
struct TaskFree {
  void operator()(KORR_SCHED_TASK *task) const { KORRSchedTaskFree(task); }
};

// The fields that differ between expected SMART tasks; ExpectTask checks the rest against fixed
// values.
struct SmartTask {
  const char *name;
  int type;
  const char *week;
  unsigned hour, minute;
  const char *args;
  const char *action;
  const char *command;
};

// Every converted SMART task runs once at its hour: repeatHour 0, and lastWorkHour equal to
// runHour. It is enabled, has owner 0, can be listed and lets only its name be edited.
void ExpectTask(int id, const SmartTask &want) {
  std::unique_ptr<KORR_SCHED_TASK, TaskFree> task(KORRSchedTaskAlloc());
  ASSERT_EQ(KORRSchedTaskLoad(id, task.get()), 0) << id;
  EXPECT_STREQ(task->name, want.name);
  EXPECT_EQ(task->type, want.type) << want.name;
  EXPECT_STREQ(task->week, want.week) << want.name;
  EXPECT_EQ(task->runHour, want.hour) << want.name;
  EXPECT_EQ(task->runMin, want.minute) << want.name;
  EXPECT_EQ(task->repeatHour, 0u);
  EXPECT_EQ(task->lastWorkHour, want.hour);
  EXPECT_EQ(task->state, KORR_SCHED_STATE_ENABLED);
  EXPECT_EQ(task->owner, 0u);
  EXPECT_EQ(task->canEditName, 1);
  EXPECT_EQ(task->canEditOwner, 0);
  EXPECT_EQ(task->simpleEditForm, 0);
  EXPECT_EQ(task->listable, 1);
  EXPECT_STREQ(task->app, "KORR.KBV.TaskScheduler.SMART");
  EXPECT_STREQ(task->appName, "#smart:smart_toolbar_smart_test#");
  EXPECT_STREQ(task->appArgs, want.args);
  EXPECT_STREQ(task->action, want.action);
  EXPECT_STREQ(task->cmd, want.command);
}

// Each list line holds a device, a style, a hexadecimal weekday mask and a time. 7f gives a daily
// task; 41 gives a weekly "1000001" task and crontab days "0,6". ";reboot" and hour 25 are skipped
// and logged.
TEST_F(UpdateCronJobsTest, SmartTestsBecomeSchedulerTasks) {
  WriteFile(kCrontab, kOtherJobs +
                          "30\t3\t*\t*\t*\troot\t/usr/korr/bin/smartctl -t short /dev/sda\n"
                          "0\t1\t*\t*\t0\troot\t/usr/korr/bin/smartctl\n");
  WriteFile(kSmartTasks,
            "/dev/sda\tquick\t7f\t3:30\n"
            "/dev/sde\tquickest\t41\t22:05\n"
            "/dev/sdb;reboot\tquick\t7f\t1:00\n"
            "/dev/sdb\tquick\t7f\t25:00\n");
  SyslogListener syslog;
  // Both runs must leave the same crontab. The first replaces both smartctl lines with one
  // scheduler line per task, ids 1 and 2; the second finds neither list nor smartctl line.
  ExpectInChild([] {
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(UpdateSmartTaskToScheduler(), 0);
      EXPECT_FALSE(PathExists(kSmartTasks));
      EXPECT_EQ(ReadFile(kCrontab), kOtherJobs +
                                        "30\t3\t*\t*\t*\troot\t/tmp/korrschedtask --run id=1\n"
                                        "5\t22\t*\t*\t0,6\troot\t/tmp/korrschedtask --run id=2\n");
    }
    ExpectTask(1, {"Test on disk 1", KORR_SCHED_TYPE_DAILY, "1111111", 3, 30,
                   "{\"selected_disks\":\"/dev/sda\",\"test_range\":\"sel\",\"test_style\":"
                   "\"quick\"}",
                   "#smart:smart_desc_quick_sel#",
                   "/usr/korr/bin/korr_smart_test --type=quick --disk=sel /dev/sda"});
    ExpectTask(2, {"Test on eSata", KORR_SCHED_TYPE_WEEKLY, "1000001", 22, 5,
                   "{\"selected_disks\":\"/dev/sde\",\"test_range\":\"sel\",\"test_style\":"
                   "\"quickest\"}",
                   "#smart:smart_desc_extend_sel#",
                   "/usr/korr/bin/korr_smart_test --type=quickest --disk=sel /dev/sde"});
    // The descriptions are stored in double quotes.
    const std::string stored = ReadFile(kStoredTasks);
    EXPECT_NE(stored.find("\naction=\"#smart:smart_desc_quick_sel#\"\n"), std::string::npos);
    EXPECT_NE(stored.find("\naction=\"#smart:smart_desc_extend_sel#\"\n"), std::string::npos);
    std::unique_ptr<KORR_SCHED_TASK, TaskFree> none(KORRSchedTaskAlloc());
    // There is no third task, because both malformed lines were skipped.
    EXPECT_NE(KORRSchedTaskLoad(3, none.get()), 0);
  });
  EXPECT_TRUE(syslog.Contains("skip a malformed line of /usr/korr/etc/smarttasks.info"));
}

// An empty list still removes smartctl lines, whether tab- or space-separated.
TEST_F(UpdateCronJobsTest, EmptySmartListOnlyClearsTheCrontab) {
  // Every line of smartctl goes, with or without arguments; another program
  // whose name begins the same stays.
  const std::string other = "0\t2\t*\t*\t0\troot\t/usr/korr/bin/smartctl_log --rotate\n";
  WriteFile(kCrontab, kOtherJobs + "0\t1\t*\t*\t0\troot\t/usr/korr/bin/smartctl\n" + other +
                          "15 4 * * 1 root /usr/korr/bin/smartctl -t long -d sat /dev/sdb\n");
  WriteFile(kSmartTasks, "");
  ASSERT_EQ(UpdateSmartTaskToScheduler(), 0);
  EXPECT_EQ(ReadFile(kCrontab), kOtherJobs + other);
  EXPECT_FALSE(PathExists(kSmartTasks));
  // No task was made, so the scheduler's task file is never written.
  EXPECT_FALSE(PathExists(kStoredTasks));
}

TEST_F(UpdateCronJobsTest, FailedSmartConversionKeepsEverySchedule) {
  const std::string crontab = kOtherJobs + "0\t1\t*\t*\t0\troot\t/usr/korr/bin/smartctl\n";
  WriteFile(kCrontab, crontab);
  WriteFile(kSmartTasks, "/dev/sda\tquick\t7f\t3:30\n");
  // A folder in place of the task file makes task creation fail.
  MakeDirs(kStoredTasks);  // the scheduler cannot read its task file
  SyslogListener syslog;
  ExpectInChild([&] {
    // Returns -1 with the list and the crontab as they were, so the old smartctl line keeps its
    // schedule.
    EXPECT_EQ(UpdateSmartTaskToScheduler(), -1);
    EXPECT_EQ(ReadFile(kSmartTasks), "/dev/sda\tquick\t7f\t3:30\n");
    EXPECT_EQ(ReadFile(kCrontab), crontab);
  });
  EXPECT_TRUE(syslog.Contains("Failed to new task."));
  EXPECT_TRUE(syslog.Contains("Failed to move smarttasks.info to task scheduler"));
}

// Only the command changes; each line keeps its times. The second run finds no /sbin/poweroff
// line.
TEST_F(UpdateCronJobsTest, PoweroffLinesRunTheFeasibilityCheck) {
  WriteFile(kCrontab, kOtherJobs +
                          "0\t23\t*\t*\t1,2\troot\t/sbin/poweroff\n"
                          "30\t1\t*\t*\t*\troot\t/sbin/poweroff\n");
  const std::string expected =
      kOtherJobs +
      "0\t23\t*\t*\t1,2\troot\t/usr/korr/bin/korr_poweroff_feasible_check\n"
      "30\t1\t*\t*\t*\troot\t/usr/korr/bin/korr_poweroff_feasible_check\n";
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(UpdatePoweroffSchedule(), 0);
    EXPECT_EQ(ReadFile(kCrontab), expected);
  }
}

// The script's line keeps its times and only the command is replaced; the second run finds nothing
// to replace.
TEST_F(UpdateCronJobsTest, AutoUpdateScriptGivesWayToTheFetchCommand) {
  WriteFile(kCrontab, kOtherJobs + "15\t4\t*\t*\t3\troot\t/usr/korr/bin/autoupdate.php\n");
  const std::string expected =
      kOtherJobs + "15\t4\t*\t*\t3\troot\t/usr/korr/sbin/korrupgrade --fetch-all\n";
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(UpdateAutoUpdateSchedule(), 0);
    EXPECT_EQ(ReadFile(kCrontab), expected);
  }
}

// runAutoupdateKXM is removed from the info file in all three cases, but the fetch line goes only
// when it was "yes". Once the key is gone, a repeated run changes nothing.
TEST_F(UpdateCronJobsTest, AutoDownloadLineGoesWhereItWasOn) {
  constexpr char kCronInfo[] = "/etc/korrinfo.conf";
  const std::string fetch = "15\t4\t*\t*\t3\troot\t/usr/korr/sbin/korrupgrade --fetch-all\n";
  struct Case {
    const char *info;
    bool removes_line;
  } cases[] = {
      {"a=\"1\"\nrunAutoupdateKXM=\"yes\"\nb=\"2\"\n", true},
      {"a=\"1\"\nrunAutoupdateKXM=\"no\"\nb=\"2\"\n", false},
      {"a=\"1\"\nb=\"2\"\n", false},
  };
  for (const Case &c : cases) {
    WriteFile(kCrontab, kOtherJobs + fetch);
    WriteFile(kCronInfo, c.info);
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(UpdateAutoDownloadRemove(), 0) << c.info;
      EXPECT_EQ(ReadFile(kCronInfo), "a=\"1\"\nb=\"2\"\n");
      EXPECT_EQ(ReadFile(kCrontab), c.removes_line ? kOtherJobs : kOtherJobs + fetch) << c.info;
    }
  }
}

}  // namespace
