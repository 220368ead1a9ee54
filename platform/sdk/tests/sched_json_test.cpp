// Schedule conversions, run-time estimates across clock changes, and removal
// of a scheduled task.
#include "platform/sched_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "korr/korrschedgetter.h"
#include "korr/korrschedsetter.h"
#include "korr/testing/sandbox.h"
#include "platform/json_store.h"

namespace {

using korr::testing::MakeDirs;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// The fixture gives each test an /etc/crontab holding only a SHELL line, and creates
// /usr/korr/etc.
class SchedJsonTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs("/usr/korr/etc");
    WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
  }
  // tzset caches the zone, so TZ is cleared and tzset is called again. This keeps a test's Berlin
  // zone out of the tests that follow.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // Wraps the schedule text as {"schedule": ...}, the member the converters read. A parse failure
  // is recorded as a test failure and yields a null Value.
  static Json::Value Wrapped(const std::string &schedule) {
    Json::Value value;
    EXPECT_TRUE(korr::platform::ParseJson("{\"schedule\":" + schedule + "}", &value)) << schedule;
    return value;
  }
};

// Each form goes into a task and back out, and the text must match the input exactly, including
// repeat_hour and last_work_hour. The yearly date 2028-02-29 shows that a leap day is accepted in
// a leap year.
TEST_F(SchedJsonTest, TheFormConvertsBothWays) {
  const char *forms[] = {
      R"({"type":"daily","hour":3,"minute":30,"repeat_hour":0,"last_work_hour":3})",
      R"({"type":"daily","hour":0,"minute":5,"repeat_hour":6,"last_work_hour":23})",
      R"({"type":"weekly","week_days":[0,6],"hour":23,"minute":59,"repeat_hour":0,"last_work_hour":23})",
      R"({"type":"monthly","date":"2026-01-31","hour":1,"minute":0,"repeat_hour":0,"last_work_hour":1})",
      R"({"type":"yearly","date":"2028-02-29","hour":12,"minute":0,"repeat_hour":0,"last_work_hour":12})",
      R"({"type":"once","date":"2027-07-04","hour":8,"minute":15,"repeat_hour":0,"last_work_hour":8})",
  };
  for (const char *form : forms) {
    KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
    ASSERT_TRUE(KORRSchedTaskConvertFromJson_Schedule(Wrapped(form), task)) << form;
    Json::Value back;
    ASSERT_TRUE(KORRSchedTaskConvertToJson_Schedule(task, back));
    EXPECT_EQ(korr::platform::JsonText(back), korr::platform::JsonText(Wrapped(form)["schedule"]))
        << form;
    KORRSchedTaskFree(task);
  }
}

// Each form is missing a field, out of range (hour 24, minute 60, week day 7, 2027-02-29 in a
// non-leap year) or of the wrong JSON type, or it puts week_days on a daily task. The task is
// compared byte for byte with a copy taken beforehand, so a refused form must leave no field
// partly filled.
TEST_F(SchedJsonTest, AnythingElseIsRefusedAndLeavesTheRecord) {
  const char *bad[] = {
      R"({"hour":3,"minute":0})",
      R"({"type":"hourly","hour":3,"minute":0})",
      R"({"type":"daily","minute":0})",
      R"({"type":"daily","hour":24,"minute":0})",
      R"({"type":"daily","hour":3,"minute":60})",
      R"({"type":"daily","hour":"3","minute":0})",
      R"({"type":"daily","hour":3.5,"minute":0})",
      R"({"type":"daily","hour":3,"minute":0,"repeat_hour":-1})",
      R"({"type":"weekly","hour":3,"minute":0})",
      R"({"type":"weekly","week_days":[],"hour":3,"minute":0})",
      R"({"type":"weekly","week_days":[7],"hour":3,"minute":0})",
      R"({"type":"weekly","week_days":["1"],"hour":3,"minute":0})",
      R"({"type":"daily","week_days":[1],"hour":3,"minute":0})",
      R"({"type":"monthly","hour":3,"minute":0})",
      R"({"type":"once","date":"2027-02-29","hour":3,"minute":0})",
      R"({"type":"once","date":"2027-13-01","hour":3,"minute":0})",
      R"({"type":"once","date":"27-1-1","hour":3,"minute":0})",
      R"([1])",
      R"("daily")",
  };
  for (const char *form : bad) {
    KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
    KORR_SCHED_TASK before = *task;
    EXPECT_FALSE(KORRSchedTaskConvertFromJson_Schedule(Wrapped(form), task)) << form;
    EXPECT_EQ(memcmp(&before, task, sizeof before), 0) << form;
    KORRSchedTaskFree(task);
  }
  // A null task is refused, and so is a null task pointer when converting back to JSON.
  EXPECT_FALSE(KORRSchedTaskConvertFromJson_Schedule(Json::Value(), nullptr));
  Json::Value out;
  EXPECT_FALSE(KORRSchedTaskConvertToJson_Schedule(nullptr, out));
}

// Five runs from t as the task entry lists them: each from the run before.
std::vector<std::pair<std::string, time_t>> FiveRuns(KORR_SCHED_TASK *task, time_t t) {
  // Each estimate is turned back into a time_t with mktime and becomes the start of the next
  // estimate. The loop stops early when the estimate does not return 1, so a result shorter than
  // five means the schedule ran out.
  std::vector<std::pair<std::string, time_t>> runs;
  for (int i = 0; i < 5; ++i) {
    KORR_SCHED_DATE date{};
    if (KORRSchedNextRunEstimate(task, t, &date) != 1)
      break;
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", date.year, date.month, date.day,
             date.hour, date.min);
    struct tm wall {};
    wall.tm_year = date.year - 1900;
    wall.tm_mon = date.month - 1;
    wall.tm_mday = date.day;
    wall.tm_hour = date.hour;
    wall.tm_min = date.min;
    // -1 lets mktime decide whether summer time applies to that wall time.
    wall.tm_isdst = -1;
    t = mktime(&wall);
    runs.emplace_back(text, t);
  }
  return runs;
}

time_t Local(int year, int month, int day, int hour, int minute) {
  struct tm wall {};
  wall.tm_year = year - 1900;
  wall.tm_mon = month - 1;
  wall.tm_mday = day;
  wall.tm_hour = hour;
  wall.tm_min = minute;
  wall.tm_isdst = -1;
  return mktime(&wall);
}

// The expected first runs are worked out as follows. Hourly at :30 starting from 00:45 gives
// 01:30, and the next 02:30 does not exist that day. Daily 02:30 starting from the 27th at noon
// gives the 28th, before the gap. Hourly on the hour starting from 01:10 on the autumn day gives
// 02:00, the hour that repeats. Weekly on day 0 starting from Friday the 20th gives Sunday the
// 22nd.
TEST_F(SchedJsonTest, FiveRunsAcrossAClockChangeAreDistinctAndRising) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    const char *schedule;
    time_t from;
    const char *first;
  } cases[] = {
      // Summer time begins 2026-03-29 02:00 -> 03:00; autumn 2026-10-25 03:00 -> 02:00.
      {R"({"type":"daily","hour":0,"minute":30,"repeat_hour":1,"last_work_hour":23})",
       Local(2026, 3, 29, 0, 45), "2026-03-29 01:30"},
      {R"({"type":"daily","hour":2,"minute":30})", Local(2026, 3, 27, 12, 0), "2026-03-28 02:30"},
      {R"({"type":"daily","hour":0,"minute":0,"repeat_hour":1,"last_work_hour":23})",
       Local(2026, 10, 25, 1, 10), "2026-10-25 02:00"},
      {R"({"type":"weekly","week_days":[0],"hour":2,"minute":30})", Local(2026, 3, 20, 0, 0),
       "2026-03-22 02:30"},
  };
  for (const auto &c : cases) {
    KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
    ASSERT_TRUE(KORRSchedTaskConvertFromJson_Schedule(Wrapped(c.schedule), task));
    auto runs = FiveRuns(task, c.from);
    ASSERT_EQ(runs.size(), 5u) << c.schedule;
    EXPECT_EQ(runs[0].first, c.first) << c.schedule;
    for (size_t i = 1; i < runs.size(); ++i) {
      // The labels are zero-padded and of fixed width, so comparing the strings orders them by
      // wall time. Both the label and the time_t must rise strictly, so the repeated autumn hour
      // cannot yield two identical labels.
      EXPECT_GT(runs[i].first, runs[i - 1].first) << c.schedule;
      EXPECT_GT(runs[i].second, runs[i - 1].second) << c.schedule;
    }
    KORRSchedTaskFree(task);
  }
  // A run that already happened is not the next one; "once" runs no more.
  KORR_SCHED_TASK *once = KORRSchedTaskAlloc();
  ASSERT_TRUE(KORRSchedTaskConvertFromJson_Schedule(
      Wrapped(R"({"type":"once","date":"2026-05-01","hour":8,"minute":0})"), once));
  KORR_SCHED_DATE date{};
  // An estimate made exactly at the run time returns 0, because that run is not the next one. An
  // estimate made one minute earlier returns 1.
  EXPECT_EQ(KORRSchedNextRunEstimate(once, Local(2026, 5, 1, 8, 0), &date), 0);
  EXPECT_EQ(KORRSchedNextRunEstimate(once, Local(2026, 5, 1, 7, 59), &date), 1);
  EXPECT_EQ(KORRSchedTaskGetNextTriggerTime(once), "N/A");
  KORRSchedTaskFree(once);
}

// KORRSchedDateToTime must agree with mktime at every quarter hour of the three days around each
// change, including the skipped hour and the repeated hour. That is 96 times a day over six days,
// 576 checks.
TEST_F(SchedJsonTest, LocalTimesConvertAsMktimeDoes) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Every 15 minutes of the days around both changes of 2026.
  for (int month : {3, 10}) {
    for (int day = month == 3 ? 28 : 24; day <= (month == 3 ? 30 : 26); ++day) {
      for (int minute = 0; minute < 24 * 60; minute += 15) {
        // The fields are given in declaration order, with the fourth left at zero.
        KORR_SCHED_DATE date{2026, month, day, 0, minute / 60, minute % 60};
        EXPECT_EQ(KORRSchedDateToTime(&date), Local(2026, month, day, minute / 60, minute % 60))
            << month << "-" << day << " " << minute;
      }
    }
  }
}

// Saving adds a crontab line carrying "--run id=" and the task's id, read after the save. Removing
// the task takes that line out, and loading the id afterwards fails. Removing an id that is
// already gone still returns 0, while -1 is rejected.
TEST_F(SchedJsonTest, RemovingAScheduledTaskTakesItsCrontabLine) {
  KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
  ASSERT_TRUE(KORRSchedTaskConvertFromJson_Schedule(
      Wrapped(R"({"type":"daily","hour":4,"minute":0})"), task));
  KORRSchedCTaskSetCommand(task, "/usr/korr/bin/korrbackup --backup 1");
  ASSERT_EQ(KORRSchedTaskSave(task), 0);
  const std::string line = "--run id=" + std::to_string(task->id);
  EXPECT_NE(ReadFile("/etc/crontab").find(line), std::string::npos);
  EXPECT_EQ(KORRSchedTaskRemove(task->id), 0);
  EXPECT_EQ(ReadFile("/etc/crontab").find(line), std::string::npos);
  EXPECT_LT(KORRSchedTaskLoad(task->id, task), 0);
  EXPECT_EQ(KORRSchedTaskRemove(task->id), 0);  // gone already
  EXPECT_EQ(KORRSchedTaskRemove(-1), -1);
  KORRSchedTaskFree(task);
}

}  // namespace
