// The power schedule back-end: entry ids, the task view of entries, list
// changes, the power-off crontab lines and the board controller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korr/board.h"
#include "korr/error.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "korr/testing/sandbox.h"
#include "platform/korrbios.h"
#include "sched_fixture.h"

namespace {

using korr::sched::testing::OtherCrontabLines;
using korr::testing::FakeProgram;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// The program that each power-off crontab line runs and that `run` calls for power-off tasks.
constexpr char kCheck[] = "/usr/korr/bin/korr_poweroff_feasible_check";

// Builds one tab-separated crontab line from the five time fields, run as root. For example,
// "0\t22\t*\t*\t*" gives those fields, then "\troot\t", the check path and "\n".
std::string OffLine(const char *fields) {
  return std::string(fields) + "\troot\t" + kCheck + "\n";
}

// A calloc'd task marked for the power back-end (-3) with id -1, then filled with defaults. Create
// saves it and reads back the id the save assigned.
struct PowerTask {
  PowerTask() : task(static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)))) {
    task->backend = -3;
    task->id = -1;
    KORRSchedTaskGetDefault(task);
  }
  ~PowerTask() { free(task); }
  KORR_SCHED_TASK *operator->() { return task; }
  KORR_SCHED_TASK *task;
};

class PowerBackendTest : public korr::sched::testing::SchedTest {
 protected:
  // Pins TZ to UTC so times do not depend on the host zone. Also writes an empty BIOS device file
  // and an "eup" state of "0" before the back-end is initialised into `backend_`.
  void SetUp() override {
    SchedTest::SetUp();
    setenv("TZ", "UTC0", 1);
    tzset();
    WriteFile(KORR_BIOS_DEVICE, "");
    WriteFile(korr::platform::BiosStateFile(KORR_BIOS_DEVICE, "eup"), "0");
    korrautopower_init("korrautopower", &backend_);
  }
  // Unsetting TZ only takes effect for the C library after tzset() re-reads the environment.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    SchedTest::TearDown();
  }
  // Creates an entry through the core; the task's id.
  static int Create(const char *args, const char *week, int enabled, unsigned hour,
                    unsigned minute) {
    // The save goes through the core, not `backend_`, so the core's dispatch by back-end is
    // exercised. Failure is reported as -1 in place of an id.
    PowerTask task;
    KORRSchedCTaskSetAppArgs(task.task, args);
    KORRSchedCTaskSetWeek(task.task, week);
    KORRSchedCTaskSetEnabled(task.task, enabled);
    task->runHour = hour;
    task->runMin = minute;
    if (KORRSchedTaskSave(task.task) != 0)
      return -1;
    return task->id;
  }
  // Reads up to KORR_AUTO_POWER_MAX stored entries; in these tests 0 gives the power-on entries
  // and 1 the power-off ones. A negative count, an error, yields an empty vector.
  static std::vector<KORR_AUTO_POWER_SCHED> List(int off) {
    std::vector<KORR_AUTO_POWER_SCHED> entries(KORR_AUTO_POWER_MAX);
    int count = KORRExternalAutoPowerConfGet(off, KORR_AUTO_POWER_MAX, entries.data());
    entries.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return entries;
  }
  // Reads the bytes written to the "poweron" state file. At most the record's size is copied, and
  // a shorter file leaves the rest zero.
  static KORR_AUTO_POWER_ON_HW SentRecord() {
    KORR_AUTO_POWER_ON_HW record{};
    std::string bytes = ReadFile(korr::platform::BiosStateFile(KORR_BIOS_DEVICE, "poweron"));
    memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(record)));
    return record;
  }
  KORR_SCHED_BACKEND backend_{};
};

// Only ids from 60000000 to 99999999 are owned. In every expected id here, a leading digit is
// followed by the week mask in three digits, the hour and the minute. Week character i sets bit i,
// so "1111111" at 7:30 gives 7, 127, 07, 30 = 71270730. The leading digit is 7 for enabled
// power-on, 9 for enabled power-off and 8 for disabled power-off.
TEST_F(PowerBackendTest, IdsOfThePowerForm) {
  const std::pair<int, int> owns[] = {{59999999, 0},  {60000000, 1},  {99999999, 1},
                                      {100000000, 0}, {-71270730, 0}, {42, 0}};
  for (auto [id, owned] : owns)
    EXPECT_EQ(backend_.owns_id(id), owned) << id;
  EXPECT_EQ(Create("poweron", "1111111", 1, 7, 30), 71270730);
  EXPECT_EQ(Create("poweroff", "0100010", 1, 23, 5), 90342305);
  EXPECT_EQ(Create("poweroff", "0000001", 0, 0, 0), 80640000);
}

TEST_F(PowerBackendTest, EntriesShowAsTasks) {
  ASSERT_EQ(Create("poweron", "1111111", 1, 7, 30), 71270730);
  ASSERT_EQ(Create("poweroff", "0100010", 1, 23, 5), 90342305);
  PowerTask task;
  // Loading one entry gives the name "Poweroff 0", while the list below names the same kind of
  // entry "PowerOff task 0".
  ASSERT_EQ(KORRSchedTaskLoad(90342305, task.task), 0);
  EXPECT_STREQ(task->name, "Poweroff 0");
  EXPECT_EQ(task->backend, -3);
  EXPECT_EQ(task->type, 2);
  EXPECT_STREQ(task->week, "0100010");
  EXPECT_EQ(task->runHour, 23u);
  EXPECT_EQ(task->lastWorkHour, 23u);
  EXPECT_EQ(task->runMin, 5u);
  EXPECT_EQ(task->canRunFromUI, 1);
  EXPECT_EQ(task->canEditName, 0);
  EXPECT_STREQ(task->app, "KORR.KBV.TaskScheduler.AutoPower");
  EXPECT_STREQ(task->appArgs, "poweroff");
  EXPECT_STREQ(task->appName, "#schedule:power_on_off#");
  EXPECT_STREQ(task->action, "#schedule:power_off#");
  // The next trigger time is filled as 16 characters of text.
  EXPECT_EQ(strlen(task->nextTriggerTime), 16u);

  KORR_SCHED_TASK *list = nullptr;
  // The list holds the power-off entry first, then the power-on one with type 1, which cannot be
  // run from the UI.
  ASSERT_EQ(backend_.list(&list, nullptr), 2);
  EXPECT_STREQ(list->name, "PowerOff task 0");
  EXPECT_EQ(list->id, 90342305);
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->name, "PowerOn task 0");
  EXPECT_EQ(list->next->type, 1);
  EXPECT_EQ(list->next->canRunFromUI, 0);
  KORRSchedTaskListFree(&list);

  // An id neither back-end has: the record is the power back-end's.
  PowerTask missing;
  KLIBCErrSet(0);
  // 71270731 falls in the power range, so the power back-end answers and stamps -3 even though no
  // such entry exists.
  EXPECT_EQ(KORRSchedTaskGetById(71270731, missing.task), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_EQ(missing->backend, -3);
  // 12 is outside that range and goes to the general back-end, which marks the record -2 with
  // state 2, the value the state enumeration names "NotExisted".
  EXPECT_EQ(KORRSchedTaskGetById(12, missing.task), -1);
  EXPECT_EQ(missing->backend, -2);
  EXPECT_EQ(missing->state, 2);
}

TEST_F(PowerBackendTest, SyncProgramsPowerOnAndWritesPowerOffLines) {
  StartCron();
  // The crontab already has an old power-off line and a comment line.
  WriteFile("/etc/crontab", OtherCrontabLines() + OffLine("0\t1\t*\t*\t*") + "# keep\n");
  ASSERT_EQ(Create("poweron", "0000010", 1, 6, 45), 70320645);
  ASSERT_EQ(Create("poweroff", "1111111", 1, 22, 0), 91272200);
  ASSERT_EQ(Create("poweroff", "0100010", 0, 23, 5), 80342305);
  ASSERT_EQ(Create("poweroff", "0010100", 1, 1, 30), 90200130);
  // After syncing, the old power-off line is gone and the comment line is kept. Only the two
  // enabled power-off entries get lines, in creation order. "0010100" sets bits 2 and 4, so the
  // day field is "2,4"; all seven days give "*". The disabled 80342305 gets no line.
  EXPECT_EQ(Crontab(), OtherCrontabLines() + "# keep\n" + OffLine("0\t22\t*\t*\t*") +
                           OffLine("30\t1\t*\t*\t2,4"));
  // Only power-on entries reach the board: one record, whose mask 0x20 is bit 5 from "0000010".
  KORR_AUTO_POWER_ON_HW sent = SentRecord();
  EXPECT_EQ(sent.count, 1);
  EXPECT_EQ(sent.items[0].hour, 6);
  EXPECT_EQ(sent.items[0].minute, 45);
  EXPECT_EQ(sent.items[0].weekdayMask, 0x20);
  EXPECT_GE(Hups(), 1);  // signals sent close together may arrive as one
}

TEST_F(PowerBackendTest, EditingReplacesTheEntryOfItsId) {
  ASSERT_EQ(Create("poweron", "0000010", 1, 6, 45), 70320645);
  ASSERT_EQ(Create("poweron", "1000000", 1, 9, 0), 70010900);
  PowerTask task;
  ASSERT_EQ(KORRSchedTaskLoad(70320645, task.task), 0);
  // Changing the week to "0111110" makes mask 0x3E. The first entry changes in place, so the list
  // still has two entries, in the same order.
  KORRSchedCTaskSetWeek(task.task, "0111110");
  ASSERT_EQ(KORRSchedTaskSave(task.task), 0);
  std::vector<KORR_AUTO_POWER_SCHED> on = List(0);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0].weekdayMask, 0x3E);
  EXPECT_EQ(on[1].weekdayMask, 0x01);
  PowerTask old;
  // The id the entry had before the edit is still answered with 0 here.
  EXPECT_EQ(backend_.get_by_id(70320645, old.task), 0);

  // Saving the same record again changes the same entry.
  EXPECT_EQ(task->id, 70620645);
  task->runHour = 7;
  ASSERT_EQ(KORRSchedTaskSave(task.task), 0);
  on = List(0);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0].hour, 7);

  // A task of the general back-end cannot be edited as a power entry.
  task->id = 5;
  KLIBCErrSet(0);
  EXPECT_EQ(backend_.edit(task.task), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(List(0).size(), 2u);
}

TEST_F(PowerBackendTest, RemovingDropsTheFirstOfTwoAlikeEntries) {
  // The first and third entries are alike (mask 2, 8:00), so both match id 70020800. Only the
  // first of them is dropped, leaving masks 1 then 2.
  const KORR_AUTO_POWER_SCHED on[] = {{1, 2, 8, 0}, {1, 1, 8, 0}, {1, 2, 8, 0}};
  ASSERT_EQ(KORRAutoPowerConfSet(0, 3, on), 3);
  EXPECT_EQ(backend_.remove(70020800), 1);
  std::vector<KORR_AUTO_POWER_SCHED> left = List(0);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].weekdayMask, 1);
  EXPECT_EQ(left[1].weekdayMask, 2);
  // An id whose entry is absent (mask 4) and an id outside the power range both remove nothing and
  // return 0.
  EXPECT_EQ(backend_.remove(70040800), 0);
  EXPECT_EQ(backend_.remove(12), 0);
}

TEST_F(PowerBackendTest, BadEntriesAreRefusedAndSkipped) {
  SyslogListener syslog;
  // App args other than "poweron" and "poweroff" are refused and logged. So are an empty week,
  // hour 24 and minute 60.
  EXPECT_EQ(Create("reboot", "1111111", 1, 1, 0), -1);
  EXPECT_TRUE(syslog.Contains("Invalid app args for power [reboot]"));
  EXPECT_EQ(Create("poweroff", "0000000", 1, 1, 0), -1);
  EXPECT_EQ(Create("poweroff", "1111111", 1, 24, 0), -1);
  EXPECT_EQ(Create("poweroff", "1111111", 1, 1, 60), -1);
  EXPECT_TRUE(List(1).empty());

  // An entry already in the file that cannot be a line is skipped; the
  // others still get theirs, and the sync reports the failure.
  const KORR_AUTO_POWER_SCHED off[] = {{1, 0, 3, 0}, {1, 4, 4, 4}};
  ASSERT_EQ(KORRAutoPowerConfSet(1, 2, off), 2);
  EXPECT_EQ(backend_.sync(), -1);
  EXPECT_EQ(Crontab(), OtherCrontabLines() + OffLine("4\t4\t*\t*\t2"));
  EXPECT_TRUE(syslog.Contains("Set Power Off Schedule ERROR!"));

  // A full list takes no further entry.
  std::vector<KORR_AUTO_POWER_SCHED> full(KORR_AUTO_POWER_MAX, KORR_AUTO_POWER_SCHED{1, 1, 1, 1});
  ASSERT_EQ(KORRAutoPowerConfSet(0, KORR_AUTO_POWER_MAX, full.data()), KORR_AUTO_POWER_MAX + 2);
  KLIBCErrSet(0);
  EXPECT_EQ(Create("poweron", "0100000", 1, 2, 2), -1);
  EXPECT_EQ(List(0).size(), static_cast<size_t>(KORR_AUTO_POWER_MAX));
}

TEST_F(PowerBackendTest, RunChecksOnlyPowerOffTasks) {
  FakeProgram check(kCheck);
  PowerTask task;
  strcpy(task->appArgs, "poweron");
  int code = 0;
  // The comment buffer is pre-filled so the test can see `run` overwrite it.
  char comment[8] = "stale";
  // A power-on task returns code 3 with an empty comment and never starts the check.
  ASSERT_EQ(backend_.run(task.task, &code, comment, sizeof(comment)), 0);
  EXPECT_EQ(code, 3);
  EXPECT_STREQ(comment, "");
  EXPECT_TRUE(check.Calls().empty());

  // For power-off, the check's exit code decides the result: exit 1 gives code 7 with comment "1",
  // and exit 0 gives code 3. Both runs call the check, so two calls are recorded.
  strcpy(task->appArgs, "poweroff");
  check.ExitCode(1);
  ASSERT_EQ(backend_.run(task.task, &code, comment, sizeof(comment)), 0);
  EXPECT_EQ(code, 7);
  EXPECT_STREQ(comment, "1");
  check.ExitCode(0);
  ASSERT_EQ(backend_.run(task.task, &code, comment, sizeof(comment)), 0);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(check.Calls().size(), 2u);
}

}  // namespace
