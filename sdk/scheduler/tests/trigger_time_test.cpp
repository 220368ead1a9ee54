// Next trigger times under a zone with summer time, and the date helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/schedtask.h"
#include "korr/testing/sandbox.h"

namespace {

// Central European time: summer time from the last Sunday of March to the
// last Sunday of October.
constexpr char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Computes next trigger times for a table of tasks under a fixed zone with summer time, and checks
// the date helpers. TriggerTimeTest sets TZ for each test and unsets it afterwards. NextRun builds
// a zeroed task from a Case, asks KORRSchedTriggerDateGet for the run after the moment Local
// gives, and formats the date or returns "N/A" or "failed". NormalizeByMktime supplies the
// reference that KORRSchedDateNormalize must match at every quarter hour around each clock change
// ClockChanges finds in 2011 and 2026, in several zones. Further tests cover date and time
// parsing, day-only comparison and weekday name lists.
time_t Local(int year, int month, int day, int hour, int min) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  // -1 lets mktime choose summer or winter time for these fields, as the local clock shows them.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// type uses the record's numbering (0 once, 1 daily, 2 weekly, 3 monthly, 4 yearly), and week's
// first character is Sunday, matching tm_wday. The start date matters for once, monthly and yearly
// tasks. The day's run times are runHour, then every repeatHour hours up to lastWorkHour, all at
// runMin.
struct Case {
  const char *what;
  int type;
  const char *week;
  unsigned start[3];  // year, month, day
  unsigned runHour, runMin, repeatHour, lastWorkHour;
  int now[5];  // local year, month, day, hour, minute
  const char *expected;
};

// Wednesday 13 August 2014, 10:30 unless a case says otherwise.
const Case kCases[] = {
    {"daily, earlier",
     1,
     "1111111",
     {0, 0, 0},
     9,
     0,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-08-14 09:00"},
    {"daily, now is past",
     1,
     "1111111",
     {0, 0, 0},
     10,
     30,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-08-14 10:30"},
    {"daily, later",
     1,
     "1111111",
     {0, 0, 0},
     10,
     31,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-08-13 10:31"},
    {"repeated", 1, "1111111", {0, 0, 0}, 8, 15, 3, 20, {2014, 8, 13, 10, 30}, "2014-08-13 11:15"},
    {"repeated, last run passed",
     1,
     "1111111",
     {0, 0, 0},
     8,
     15,
     3,
     20,
     {2014, 8, 13, 20, 16},
     "2014-08-14 08:15"},
    {"last work hour below",
     1,
     "1111111",
     {0, 0, 0},
     8,
     15,
     3,
     5,
     {2014, 8, 13, 10, 30},
     "2014-08-14 08:15"},
    {"weekly, Monday",
     2,
     "0100000",
     {0, 0, 0},
     7,
     0,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-08-18 07:00"},
    {"weekly, no day",
     2,
     "0000000",
     {0, 0, 0},
     7,
     0,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-08-21 07:00"},
    {"weekly, today later",
     2,
     "0001000",
     {0, 0, 0},
     11,
     0,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-08-13 11:00"},
    {"monthly, 31st",
     3,
     "1111111",
     {2014, 1, 31},
     10,
     0,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-08-31 10:00"},
    {"monthly, 31st after its run",
     3,
     "1111111",
     {2014, 1, 31},
     10,
     0,
     0,
     0,
     {2014, 8, 31, 10, 30},
     "2014-10-01 10:00"},
    {"monthly, start ahead",
     3,
     "1111111",
     {2014, 9, 31},
     10,
     0,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-09-31 10:00"},
    {"yearly, leap day",
     4,
     "1111111",
     {2012, 2, 29},
     6,
     0,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2015-03-01 06:00"},
    {"yearly, later this year",
     4,
     "1111111",
     {2010, 12, 24},
     18,
     0,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-12-24 18:00"},
    {"once, ahead",
     0,
     "1111111",
     {2014, 8, 20},
     9,
     5,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-08-20 09:05"},
    {"once, past", 0, "1111111", {2014, 8, 12}, 9, 5, 0, 0, {2014, 8, 13, 10, 30}, "N/A"},
    {"once, today after its run",
     0,
     "1111111",
     {2014, 8, 13},
     9,
     5,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "N/A"},
    {"once, today before its run",
     0,
     "1111111",
     {2014, 8, 13},
     11,
     5,
     0,
     0,
     {2014, 8, 13, 10, 30},
     "2014-08-13 11:05"},
    {"month end to a new year",
     1,
     "1111111",
     {0, 0, 0},
     1,
     0,
     0,
     0,
     {2014, 12, 31, 23, 0},
     "2015-01-01 01:00"},
    // Computed at 23:30 in summer time: still the next day.
    {"late evening in summer",
     1,
     "1111111",
     {0, 0, 0},
     9,
     0,
     0,
     0,
     {2014, 8, 13, 23, 30},
     "2014-08-14 09:00"},
    {"weekly late in summer",
     2,
     "0000100",
     {0, 0, 0},
     9,
     0,
     0,
     0,
     {2014, 8, 13, 23, 30},
     "2014-08-14 09:00"},
    {"across the change to winter",
     1,
     "1111111",
     {0, 0, 0},
     2,
     30,
     0,
     0,
     {2014, 10, 25, 23, 30},
     "2014-10-26 02:30"},
};

class TriggerTimeTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // tzset makes localtime_r and mktime use kZone whatever the host's zone is.
    setenv("TZ", kZone, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// Fields the Case does not set stay 0 from calloc.
std::string NextRun(const Case &c) {
  KORR_SCHED_TASK *task = static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)));
  task->type = c.type;
  strcpy(task->week, c.week);
  task->startYear = c.start[0];
  task->startMonth = c.start[1];
  task->startDay = c.start[2];
  task->runHour = c.runHour;
  task->runMin = c.runMin;
  task->repeatHour = c.repeatHour;
  task->lastWorkHour = c.lastWorkHour;
  KORR_SCHED_DATE date{};
  int found =
      KORRSchedTriggerDateGet(task, Local(c.now[0], c.now[1], c.now[2], c.now[3], c.now[4]), &date);
  free(task);
  if (found < 0)
    return "failed";
  if (found == 0)
    return "N/A";
  char text[64];
  snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d", date.year, date.month, date.day,
           date.hour, date.min);
  return text;
}

TEST_F(TriggerTimeTest, NextRunOfEachKind) {
  for (const Case &c : kCases)
    EXPECT_EQ(NextRun(c), c.expected) << c.what;
}

TEST_F(TriggerTimeTest, TheFieldShowsTheNextRunOrNotAvailable) {
  KORR_SCHED_TASK *task = static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)));
  task->type = 1;
  ASSERT_EQ(KORRSchedNextTriggerTimeGet(task), 0);
  // A daily task always has a next run, and "YYYY-MM-DD HH:MM" is 16 characters.
  EXPECT_EQ(strlen(task->nextTriggerTime), 16u);
  // A once task that starts in 2001 lies in the past, so the field reads N/A.
  task->type = 0;
  task->startYear = 2001;
  task->startMonth = 1;
  task->startDay = 1;
  ASSERT_EQ(KORRSchedNextTriggerTimeGet(task), 0);
  EXPECT_STREQ(task->nextTriggerTime, "N/A");
  free(task);
  EXPECT_EQ(KORRSchedNextTriggerTimeGet(nullptr), -1);
}

TEST_F(TriggerTimeTest, NormalisingKeepsTheLocalTimeAskedFor) {
  // The fields are year, month, day, weekday, hour and minute. Day 32 of August becomes Monday 1
  // September (weekday 1), with the time kept.
  KORR_SCHED_DATE date{2014, 8, 32, 0, 23, 30};
  ASSERT_EQ(KORRSchedDateNormalize(&date), 0);
  EXPECT_EQ(date.month, 9);
  EXPECT_EQ(date.day, 1);
  EXPECT_EQ(date.weekday, 1);
  EXPECT_EQ(date.hour, 23);
  EXPECT_EQ(date.min, 30);
  // 2015 is not a leap year, so 30 February is two days past the 28th: 2 March.
  KORR_SCHED_DATE february{2015, 2, 30, 0, 0, 0};
  ASSERT_EQ(KORRSchedDateNormalize(&february), 0);
  EXPECT_EQ(february.month, 3);
  EXPECT_EQ(february.day, 2);
  KORR_SCHED_DATE month13{2014, 13, 1, 0, 0, 0};
  ASSERT_EQ(KORRSchedDateNormalize(&month13), 0);
  EXPECT_EQ(month13.year, 2015);
  EXPECT_EQ(month13.month, 1);

  // Fields at the far end of their range have no calendar time.
  for (KORR_SCHED_DATE far :
       {KORR_SCHED_DATE{2014, INT32_MIN, 1, 0, 0, 0}, KORR_SCHED_DATE{INT32_MIN, 1, 1, 0, 0, 0}}) {
    // Shifting an INT32_MIN month or year to tm's base (month - 1, year - 1900) would overflow, so
    // both are refused with KLIBC_ERR_BAD_PARAMETERS.
    KLIBCErrSet(0);
    EXPECT_EQ(KORRSchedDateNormalize(&far), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  }
}

// The date as mktime (summer time left to it) and localtime_r give it.
int NormalizeByMktime(KORR_SCHED_DATE *date) {
  struct tm tm {};
  tm.tm_year = date->year - 1900;
  tm.tm_mon = date->month - 1;
  tm.tm_mday = date->day;
  tm.tm_hour = date->hour;
  tm.tm_min = date->min;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  struct tm local {};
  // Returns -1 when mktime or localtime_r fails, the result KORRSchedDateNormalize must also give.
  if (t == static_cast<time_t>(-1) || localtime_r(&t, &local) == nullptr)
    return -1;
  *date = KORR_SCHED_DATE{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                          local.tm_wday,        local.tm_hour,    local.tm_min};
  return 0;
}

// Puts the result and all fields in one string, so a mismatch prints both sides whole.
std::string Text(int result, const KORR_SCHED_DATE &date) {
  char text[96];
  snprintf(text, sizeof text, "%d: %d-%d-%d (%d) %d:%d", result, date.year, date.month, date.day,
           date.weekday, date.hour, date.min);
  return text;
}

// The moments of the year at which the zone's offset changes.
std::vector<time_t> ClockChanges(int year) {
  std::vector<time_t> changes;
  struct tm first {};
  first.tm_year = year - 1900;
  first.tm_mday = 1;
  // Starts at 1 January 00:00 UTC. The offset is sampled every 900 seconds for 366 days, and a
  // sample whose tm_gmtoff differs from the one before is recorded, up to a quarter hour after the
  // change itself.
  const time_t start = timegm(&first);
  struct tm before {};
  localtime_r(&start, &before);
  for (time_t t = start + 900; t < start + 366 * 86400; t += 900) {
    struct tm now {};
    localtime_r(&t, &now);
    if (now.tm_gmtoff != before.tm_gmtoff)
      changes.push_back(t);
    before = now;
  }
  return changes;
}

TEST_F(TriggerTimeTest, NormalisingGivesWhatMktimeGivesAroundClockChanges) {
  // Changes at 02:00 and 03:00, at midnight (the day starts at 01:00 or
  // twice), at 24:00, by half an hour, and a day left out (30 December 2011).
  const char *zones[] = {
      kZone,         "Europe/Berlin", "America/Havana", "America/Santiago", "Australia/Lord_Howe",
      "Pacific/Apia"};
  for (const char *zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    std::vector<time_t> changes = ClockChanges(2011);
    for (time_t change : ClockChanges(2026))
      changes.push_back(change);
    // A zone with fewer than three changes across the two years fails here.
    EXPECT_GE(changes.size(), 3u) << zone;
    for (time_t change : changes) {
      struct tm around {};
      // One day before the change; the loop below covers 288 quarter hours over three days.
      const time_t day_before = change - 86400;
      localtime_r(&day_before, &around);
      // Every quarter hour of the three days around the change; also as day
      // + 31 of the month before and as hour + 24 of the day before.
      for (int minute = 0; minute < 3 * 24 * 60; minute += 15) {
        const int year = around.tm_year + 1900;
        const int month = around.tm_mon + 1;
        // Each form is compared with mktime's reading of that same form, not with the first form:
        // day + 31 of the month before lands on the same date only when that month has 31 days.
        const KORR_SCHED_DATE asked[] = {
            {year, month, around.tm_mday, 0, minute / 60, minute % 60},
            {year, month - 1, around.tm_mday + 31, 0, minute / 60, minute % 60},
            {year, month, around.tm_mday - 1, 0, 24 + minute / 60, minute % 60},
        };
        for (const KORR_SCHED_DATE &date : asked) {
          KORR_SCHED_DATE expected = date;
          KORR_SCHED_DATE normalised = date;
          const int expected_result = NormalizeByMktime(&expected);
          const int result = KORRSchedDateNormalize(&normalised);
          // ASSERT stops at the first mismatch instead of reporting thousands.
          ASSERT_EQ(Text(result, normalised), Text(expected_result, expected))
              << zone << " " << Text(0, date);
        }
      }
    }
  }
}

TEST_F(TriggerTimeTest, DatesCompareByDayOnly) {
  // a and b differ only in hour and minute, which the comparison ignores.
  KORR_SCHED_DATE a{2014, 8, 13, 3, 23, 59};
  KORR_SCHED_DATE b{2014, 8, 13, 3, 0, 0};
  KORR_SCHED_DATE c{2014, 9, 1, 1, 0, 0};
  EXPECT_EQ(KORRSchedDateCompare(&a, &b), 0);
  // Order is decided by year, then month, then day.
  EXPECT_EQ(KORRSchedDateCompare(&a, &c), -1);
  EXPECT_EQ(KORRSchedDateCompare(&c, &a), 1);
  KLIBCErrSet(0);
  EXPECT_EQ(KORRSchedDateCompare(nullptr, &a), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(TriggerTimeTest, DateAndTimeTexts) {
  KORR_SCHED_DATE date{};
  // One-digit months and days are accepted.
  ASSERT_EQ(KORRSchedDateParse("2014/8/3", &date), 0);
  EXPECT_EQ(date.year, 2014);
  EXPECT_EQ(date.month, 8);
  EXPECT_EQ(date.day, 3);
  ASSERT_EQ(KORRSchedDateParse("2014/08/13", &date), 0);
  EXPECT_EQ(date.day, 13);
  // Refused: a two-digit year, dashes, a missing second slash, an empty day, a three-digit month,
  // and months outside 1 to 12.
  for (const char *bad : {"14/08/13", "2014-08-13", "2014/0813", "2014/8/", "2014/123/1",
                          "2014/20/1", "2014/0/1", "2014/13/01"}) {
    KLIBCErrSet(0);
    EXPECT_EQ(KORRSchedDateParse(bad, &date), -1) << bad;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT) << bad;
  }
  // Digits and ":", 3 to 5 characters, ":" after one or two digits; a time
  // outside a day is refused.
  const struct {
    const char *text;
    int hour, min;  // -1: refused
  } times[] = {
      {"8:5", 8, 5},    {"08:05", 8, 5},   {"8:05", 8, 5},   {"08:5", 8, 5},    {"12:3", 12, 3},
      {"1:2", 1, 2},    {"0:0", 0, 0},     {"00:00", 0, 0},  {"23:59", 23, 59}, {"24:30", -1, 0},
      {"12:60", -1, 0}, {"9:60", -1, 0},   {"99:99", -1, 0}, {"8:123", -1, 0},  {"1:2:3", -1, 0},
      {"", -1, 0},      {"123", -1, 0},    {"12", -1, 0},    {"12:", -1, 0},    {":30", -1, 0},
      {"123:4", -1, 0}, {"12:345", -1, 0}, {"8.05", -1, 0},  {" 8:05", -1, 0},  {"8:-5", -1, 0},
  };
  for (const auto &time : times) {
    KLIBCErrSet(0);
    date = KORR_SCHED_DATE{};
    // An hour of -1 marks a text that must fail with KLIBC_ERR_BAD_CONTENT; every other text must
    // give its hour and minute.
    if (time.hour < 0) {
      EXPECT_EQ(KORRSchedTimeParse(time.text, &date), -1) << time.text;
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT) << time.text;
      continue;
    }
    ASSERT_EQ(KORRSchedTimeParse(time.text, &date), 0) << time.text;
    EXPECT_EQ(date.hour, time.hour) << time.text;
    EXPECT_EQ(date.min, time.min) << time.text;
  }
  // A null text fails as well.
  EXPECT_EQ(KORRSchedDateParse(nullptr, &date), -1);
}

TEST_F(TriggerTimeTest, WeekdayNames) {
  const char *names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Each '1' adds names[i], joined by commas; an all-zero mask gives an empty text, and a mask
  // shorter than count gives null.
  EXPECT_STREQ(KORRSchedWeekNamesGet("0100010", names, 7), "Mon,Fri");
  EXPECT_STREQ(KORRSchedWeekNamesGet("0000000", names, 7), "");
  EXPECT_EQ(KORRSchedWeekNamesGet("0101", names, 7), nullptr);
  // Unknown names are ignored, and the mask follows the order of names rather than the list's
  // order; an empty or null list gives null.
  EXPECT_STREQ(KORRSchedWeekFromNames("Fri,Mon,Noday", names, 7), "0100010");
  EXPECT_STREQ(KORRSchedWeekFromNames("Sun", names, 7), "1000000");
  EXPECT_EQ(KORRSchedWeekFromNames("", names, 7), nullptr);
  EXPECT_EQ(KORRSchedWeekFromNames(nullptr, names, 7), nullptr);
}

}  // namespace
