// Next trigger time of a task and the scheduler's date helpers.
//
// The next run is worked out in the appliance's local time from the task's
// type, start date, weekday mask and the run times of a day (run hour and
// then every repeat hour up to the last work hour, all at run min). A day
// that may still run takes its first run time after the current minute;
// otherwise the next run day is found by type and normalised through the C
// library (day 32 or 30 February become the matching later date).
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "file_rewrite.h"
#include "korr/schedtask.h"
#include "sched_internal.h"

using korr::core::Guarded;

namespace {

constexpr int kMaxRunTimes = 32;
constexpr size_t kWeekTextSize = 4096;

std::vector<int> RunTimesOfDay(const KORR_SCHED_TASK &task) {
  std::vector<int> times{static_cast<int>(task.runHour * 100 + task.runMin)};
  if (task.repeatHour == 0)
    return times;
  unsigned last = std::max(task.runHour, task.lastWorkHour);
  for (unsigned hour = task.runHour + task.repeatHour;
       hour <= last && static_cast<int>(times.size()) < kMaxRunTimes; hour += task.repeatHour)
    times.push_back(static_cast<int>(hour * 100 + task.runMin));
  return times;
}

bool FromTm(const struct tm &tm, KORR_SCHED_DATE *date) {
  date->year = tm.tm_year + 1900;
  date->month = tm.tm_mon + 1;
  date->day = tm.tm_mday;
  date->weekday = tm.tm_wday;
  date->hour = tm.tm_hour;
  date->min = tm.tm_min;
  return true;
}

// The fields (seconds 0) as mktime with tm_isdst -1 and then localtime_r
// give them, without mktime's reading of the zone on every call: the fields
// normalised as a UTC calendar, shifted by the zone's offset near them, are
// kept when the zone shows exactly that time at the moment found. Either
// moment of a time that comes twice shows the same fields. False (mktime
// decides) for a time a clock change skips, one near a change, or a failure.
bool LocalWallTimeWithoutClockChange(const struct tm &fields, struct tm *local) {
  struct tm utc = fields;
  utc.tm_sec = 0;
  const time_t as_utc = timegm(&utc);
  struct tm near {};
  if (as_utc == static_cast<time_t>(-1) || localtime_r(&as_utc, &near) == nullptr)
    return false;
  const time_t guess = as_utc - near.tm_gmtoff;
  return localtime_r(&guess, local) != nullptr && local->tm_year == utc.tm_year &&
         local->tm_mon == utc.tm_mon && local->tm_mday == utc.tm_mday &&
         local->tm_hour == utc.tm_hour && local->tm_min == utc.tm_min && local->tm_sec == 0;
}

int LocalTimeFailed(int line) {
  KLIBCErrSetEx(KLIBC_ERR_OPERATION_FAILED, KLIBC_SOURCE_FILE, line);
  syslog(LOG_ERR, "%s:%d localtime failed. %m", KLIBC_SOURCE_FILE, line);
  return -1;
}

// Whether the task may still run on `today` (a date on or after its start).
// Before the start date, *date is set to the first run and kBeforeStart
// comes back.
enum class Today { kMayRun, kNot, kBeforeStart };

Today DecideToday(const KORR_SCHED_TASK &task, const KORR_SCHED_DATE &today,
                  KORR_SCHED_DATE *date) {
  switch (task.type) {
    case KORR_SCHED_TYPE_DAILY:
      return Today::kMayRun;
    case KORR_SCHED_TYPE_WEEKLY:
      return task.week[today.weekday] != '0' ? Today::kMayRun : Today::kNot;
    case KORR_SCHED_TYPE_ONCE:
    case KORR_SCHED_TYPE_MONTHLY:
    case KORR_SCHED_TYPE_YEARLY:
      break;
    default:
      return Today::kNot;
  }
  KORR_SCHED_DATE start{};
  start.year = static_cast<int32_t>(task.startYear);
  start.month = static_cast<int32_t>(task.startMonth);
  start.day = static_cast<int32_t>(task.startDay);
  int order = KORRSchedDateCompare(&today, &start);
  if (order < 0) {
    *date = start;
    date->hour = static_cast<int32_t>(task.runHour);
    date->min = static_cast<int32_t>(task.runMin);
    return Today::kBeforeStart;
  }
  if (order == 0)
    return Today::kMayRun;
  if (task.type == KORR_SCHED_TYPE_MONTHLY && today.day == start.day)
    return Today::kMayRun;
  if (task.type == KORR_SCHED_TYPE_YEARLY && today.month == start.month && today.day == start.day)
    return Today::kMayRun;
  return Today::kNot;
}

// Moves *date (today) to the next day the task runs on; false for a task
// that never runs again.
bool NextRunDay(const KORR_SCHED_TASK &task, KORR_SCHED_DATE *date) {
  const int32_t startMonth = static_cast<int32_t>(task.startMonth);
  const int32_t startDay = static_cast<int32_t>(task.startDay);
  switch (task.type) {
    case KORR_SCHED_TYPE_DAILY:
      date->day += 1;
      return true;
    case KORR_SCHED_TYPE_WEEKLY:
      for (int j = 1; j <= 7; ++j) {
        if (task.week[(date->weekday + j) % 7] != '0') {
          date->day += j;
          return true;
        }
      }
      date->day += 8;
      return true;
    case KORR_SCHED_TYPE_MONTHLY:
      if (date->day >= startDay)
        date->month += 1;
      date->day = startDay;
      return true;
    case KORR_SCHED_TYPE_YEARLY:
      if (startMonth < date->month || (startMonth == date->month && startDay <= date->day))
        date->year += 1;
      date->month = startMonth;
      date->day = startDay;
      return true;
    default:
      return false;
  }
}

int TriggerDate(KORR_SCHED_TASK *pTask, time_t now, KORR_SCHED_DATE *pDate) {
  SCHED_REQUIRE(((void *)0) != pTask);
  SCHED_REQUIRE(NULL != pDate);
  KORR_SCHED_DATE today{};
  if (KORRSchedTimeToDate(now, &today) < 0) {
    syslog(LOG_ERR, "%s:%d get date failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  Today decision = DecideToday(*pTask, today, pDate);
  if (decision == Today::kBeforeStart)
    return 1;
  if (decision == Today::kMayRun) {
    const int current = today.hour * 100 + today.min;
    for (int time : RunTimesOfDay(*pTask)) {
      if (time > current) {
        *pDate = today;
        pDate->hour = time / 100;
        pDate->min = time % 100;
        return 1;
      }
    }
  }
  *pDate = today;
  if (!NextRunDay(*pTask, pDate))
    return 0;
  if (KORRSchedDateNormalize(pDate) < 0) {
    syslog(LOG_ERR, "%s:%d date normalization failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  pDate->hour = static_cast<int32_t>(pTask->runHour);
  pDate->min = static_cast<int32_t>(pTask->runMin);
  return 1;
}

bool AllOf(std::string_view text, const char *allowed) {
  return std::all_of(text.begin(), text.end(), [allowed](char c) {
    return isdigit(static_cast<unsigned char>(c)) || strchr(allowed, c) != nullptr;
  });
}

bool AllDigits(std::string_view text) {
  return !text.empty() && AllOf(text, "");
}

int Number(std::string_view digits) {
  return static_cast<int>(strtol(std::string(digits).c_str(), nullptr, 10));
}

}  // namespace

extern "C" {

int KORRSchedNextTriggerTimeGet(KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != pTask);
  KORR_SCHED_DATE date{};
  int found = KORRSchedTriggerDateGet(pTask, time(nullptr), &date);
  if (found < 0) {
    syslog(LOG_ERR, "%s:%d get trigger date failed. [%ld] [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, static_cast<long>(pTask->id), SCHED_ERR_ARGS);
    return -1;
  }
  if (found == 0) {
    snprintf(pTask->nextTriggerTime, sizeof(pTask->nextTriggerTime), "N/A");
    return 0;
  }
  snprintf(pTask->nextTriggerTime, sizeof(pTask->nextTriggerTime), "%04u-%02u-%02u %02u:%02u",
           static_cast<unsigned>(date.year), static_cast<unsigned>(date.month),
           static_cast<unsigned>(date.day), static_cast<unsigned>(date.hour),
           static_cast<unsigned>(date.min));
  return 0;
}

int KORRSchedTriggerDateGet(KORR_SCHED_TASK *pTask, time_t now, KORR_SCHED_DATE *pDate) {
  return Guarded(-1, [&] { return TriggerDate(pTask, now, pDate); });
}

int KORRSchedDateNormalize(KORR_SCHED_DATE *pDate) {
  SCHED_REQUIRE(((void *)0) != pDate);
  // The calendar fields are ints: a year or month at the far end of the
  // range has no calendar time.
  if (pDate->year < INT_MIN + 1900 || pDate->month == INT_MIN) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  struct tm tm {};
  tm.tm_year = pDate->year - 1900;
  tm.tm_mon = pDate->month - 1;
  tm.tm_mday = pDate->day;
  tm.tm_hour = pDate->hour;
  tm.tm_min = pDate->min;
  // Let the C library decide whether summer time applies to the local time
  // asked for: a fixed flag would shift the time by an hour, and a date
  // computed late in the evening by a day.
  tm.tm_isdst = -1;
  struct tm local {};
  if (LocalWallTimeWithoutClockChange(tm, &local)) {
    FromTm(local, pDate);
    return 0;
  }
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) || localtime_r(&t, &local) == nullptr)
    return LocalTimeFailed(__LINE__);
  FromTm(local, pDate);
  return 0;
}

int KORRSchedTimeToDate(time_t t, KORR_SCHED_DATE *pDate) {
  SCHED_REQUIRE(((void *)0) != pDate);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr)
    return LocalTimeFailed(__LINE__);
  FromTm(local, pDate);
  return 0;
}

int KORRSchedDateCompare(const KORR_SCHED_DATE *pDate1, const KORR_SCHED_DATE *pDate2) {
  SCHED_REQUIRE(((void *)0) != pDate1);
  SCHED_REQUIRE(NULL != pDate2);
  if (pDate1->year != pDate2->year)
    return pDate1->year < pDate2->year ? -1 : 1;
  if (pDate1->month != pDate2->month)
    return pDate1->month < pDate2->month ? -1 : 1;
  if (pDate1->day != pDate2->day)
    return pDate1->day < pDate2->day ? -1 : 1;
  return 0;
}

// "YYYY/M/D" to "YYYY/MM/DD" with a month of 1 to 12; the day is not
// range-checked.
int KORRSchedDateParse(const char *szDateOrg, KORR_SCHED_DATE *pDate) {
  SCHED_REQUIRE(((void *)0) != szDateOrg);
  SCHED_REQUIRE(NULL != pDate);
  const std::string_view text(szDateOrg);
  const size_t first = text.find('/');
  const size_t second = first == std::string_view::npos ? first : text.find('/', first + 1);
  const bool good = text.size() >= 8 && text.size() <= 10 && AllOf(text, "/") && first == 4 &&
                    second != std::string_view::npos && second - first >= 2 &&
                    second - first <= 3 && AllDigits(text.substr(second + 1));
  const int month = good ? Number(text.substr(first + 1, second - first - 1)) : 0;
  if (!good || month < 1 || month > 12) {
    syslog(LOG_ERR, "%s:%d Bad date format: [%s]", KLIBC_SOURCE_FILE, __LINE__, szDateOrg);
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  pDate->year = Number(text.substr(0, first));
  pDate->month = month;
  pDate->day = Number(text.substr(second + 1));
  return 0;
}

// "H:MM" or "HH:MM", a time of the day (hour 0 to 23, minute 0 to 59).
int KORRSchedTimeParse(const char *szTimeOrg, KORR_SCHED_DATE *pDate) {
  SCHED_REQUIRE(((void *)0) != szTimeOrg);
  SCHED_REQUIRE(NULL != pDate);
  const std::string_view text(szTimeOrg);
  const size_t colon = text.find(':');
  // One or two digits of the hour, ":", then the minute's digits: 3 to 5
  // characters in all ("8:5" is 08:05). Only a time of no day is refused.
  const bool good = text.size() >= 3 && text.size() <= 5 && AllOf(text, ":") &&
                    (colon == 1 || colon == 2) && AllDigits(text.substr(colon + 1)) &&
                    Number(text.substr(0, colon)) <= 23 && Number(text.substr(colon + 1)) <= 59;
  if (!good) {
    syslog(LOG_ERR, "%s:%d Bad time format: [%s]", KLIBC_SOURCE_FILE, __LINE__, szTimeOrg);
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  pDate->hour = Number(text.substr(0, colon));
  pDate->min = Number(text.substr(colon + 1));
  return 0;
}

const char *KORRSchedWeekNamesGet(const char *szWeek, const char **names, unsigned count) {
  static char text[kWeekTextSize];
  if (szWeek == nullptr || names == nullptr || strnlen(szWeek, count) < count)
    return nullptr;
  size_t used = 0;
  text[0] = '\0';
  for (unsigned i = 0; i < count; ++i) {
    if (szWeek[i] == '0' || names[i] == nullptr)
      continue;
    int n = snprintf(text + used, sizeof(text) - used, "%s%s", used == 0 ? "" : ",", names[i]);
    used = std::min(sizeof(text) - 1, used + static_cast<size_t>(std::max(n, 0)));
  }
  return text;
}

const char *KORRSchedWeekFromNames(const char *szList, const char **names, int count) {
  static char text[kWeekTextSize];
  if (szList == nullptr || names == nullptr || *szList == '\0' || count < 0 ||
      static_cast<size_t>(count) >= sizeof(text))
    return nullptr;
  std::string_view parts[kWeekTextSize / 2];
  size_t used = 0;
  std::string_view rest(szList);
  for (size_t comma; (comma = rest.find(',')) != std::string_view::npos;
       rest.remove_prefix(comma + 1)) {
    if (used < std::size(parts) - 1)
      parts[used++] = rest.substr(0, comma);
  }
  parts[used++] = rest;
  for (int i = 0; i < count; ++i) {
    bool named = names[i] != nullptr &&
                 std::find(parts, parts + used, std::string_view(names[i])) != parts + used;
    text[i] = named ? '1' : '0';
  }
  text[count] = '\0';
  return text;
}

void KORRSchedRandomSeed(void) {
  static bool seeded = false;
  if (seeded)
    return;
  seeded = true;
  srand(static_cast<unsigned>(time(nullptr) + getpid()));
}

}  // extern "C"
