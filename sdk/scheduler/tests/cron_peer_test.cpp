// The real peer: Debian's cron daemon reads the "/etc/crontab" that the
// scheduler wrote (tasks of every kind, power-off times, schedule lines) and
// must find no line it refuses. It logs a refused line as "bad ..." and then
// ignores the whole file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "korr/board.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "korr/schedule.h"
#include "korr/testing/cron_peer.h"
#include "korr/testing/sandbox.h"
#include "platform/korrbios.h"
#include "sched_fixture.h"

namespace {

using korr::testing::WriteFile;

class CronPeerTest : public korr::sched::testing::SchedTest {};

// Each task starts from the general back-end's defaults with id -1, so saving creates it. Because
// 2030 is not a leap year, the start date of 29 February names no real day; it is paired with the
// day's last minute.
void SaveTask(void (*shape)(KORR_SCHED_TASK *)) {
  KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
  ASSERT_NE(task, nullptr);
  KORRSchedCTaskSetStartYear(task, 2030);
  KORRSchedCTaskSetStartMonth(task, 2);
  KORRSchedCTaskSetStartDay(task, 29);
  KORRSchedCTaskSetRunHour(task, 23);
  KORRSchedCTaskSetRunMin(task, 59);
  KORRSchedCTaskSetCommand(task, "/usr/bin/backup --all");
  // The shape runs after the common fields, so it may override them, as the first shape does with
  // the run hour.
  shape(task);
  EXPECT_EQ(KORRSchedTaskSave(task), 0);
  KORRSchedTaskFree(task);
}

void SavePower(const char *args, const char *week, unsigned hour, unsigned minute) {
  // Built with calloc rather than KORRSchedTaskAlloc, so the defaults come from the back-end set
  // below. Hour and minute are then written straight into the fields.
  KORR_SCHED_TASK *task = static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)));
  task->backend = -3;
  KORRSchedTaskGetDefault(task);
  KORRSchedCTaskSetAppArgs(task, args);
  KORRSchedCTaskSetWeek(task, week);
  task->runHour = hour;
  task->runMin = minute;
  EXPECT_EQ(KORRSchedTaskSave(task), 0);
  free(task);
}

TEST_F(CronPeerTest, TheCronDaemonAcceptsEveryLineWritten) {
  WriteFile(KORR_BIOS_DEVICE, "");

  SaveTask([](KORR_SCHED_TASK *t) {
    KORRSchedCTaskSetRunHour(t, 0);
    KORRSchedCTaskSetRepeatHour(t, 5);
    KORRSchedCTaskSetLastWorkHour(t, 23);
  });
  SaveTask([](KORR_SCHED_TASK *t) { KORRSchedCTaskSetOnce(t); });
  SaveTask([](KORR_SCHED_TASK *t) { KORRSchedCTaskSetMonthly(t); });
  SaveTask([](KORR_SCHED_TASK *t) { KORRSchedCTaskSetYearly(t); });
  SaveTask([](KORR_SCHED_TASK *t) {
    KORRSchedCTaskSetWeekly(t);
    KORRSchedCTaskSetWeek(t, "1000001");
  });
  SaveTask([](KORR_SCHED_TASK *t) {
    KORRSchedCTaskSetWeekly(t);
    KORRSchedCTaskSetWeek(t, "0000000");
  });
  SaveTask([](KORR_SCHED_TASK *t) { KORRSchedCTaskSetEnabled(t, 0); });
  SavePower("poweroff", "1111111", 22, 0);
  SavePower("poweroff", "0100010", 23, 5);
  SavePower("poweron", "0111110", 7, 30);
  KORRSCHEDULE schedule{0x42, 8, 4, 20, 30, 0, "/usr/korr/bin/job --quiet"};
  // A second argument of 0 replaces the command's existing line in place, while 1 appends another
  // line.
  ASSERT_EQ(KORRScheduleSetNoHup(&schedule, 0), 0);
  KORRSCHEDULE daily{127, 3, 0, 3, 0, 0, "/usr/korr/bin/daily"};
  ASSERT_EQ(KORRScheduleSetNoHup(&daily, 1), 0);

  std::vector<std::string> refused;
  EXPECT_TRUE(korr::testing::CronReadsTheCrontabs(&refused));
  // The streamed front() is evaluated only when the check fails, so it is read only from a
  // non-empty list.
  EXPECT_TRUE(refused.empty()) << refused.front();
  std::string crontab = Crontab();
  EXPECT_NE(crontab.find("/tmp/korrschedtask --run id=5"), std::string::npos);
  EXPECT_EQ(crontab.find("/tmp/korrschedtask --run id=6"), std::string::npos);  // no weekday
  // The power-off week "0100010" has its second and sixth characters set, which the writer emits
  // as the weekday field 1,5.
  EXPECT_NE(crontab.find("1,5\troot\t/usr/korr/bin/korr_poweroff_feasible_check"),
            std::string::npos);
}

}  // namespace
