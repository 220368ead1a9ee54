// Schedule conversions of the platform SDK, over the SDK scheduler's record,
// trigger dates and general back-end.
#include "platform/sched_json.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "korr/error.h"
#include "platform/call_log.h"

namespace {

// Both conversions search this table, so a type missing from it can be neither read nor written.
struct TypeWord {
  int32_t type;
  const char *word;
};
constexpr TypeWord kTypeWords[] = {{KORR_SCHED_TYPE_ONCE, "once"},
                                   {KORR_SCHED_TYPE_DAILY, "daily"},
                                   {KORR_SCHED_TYPE_WEEKLY, "weekly"},
                                   {KORR_SCHED_TYPE_MONTHLY, "monthly"},
                                   {KORR_SCHED_TYPE_YEARLY, "yearly"}};

// An integer member in [low, high]; absent gives `def`.
bool IntIn(const Json::Value &object, const char *key, int low, int high, int def, int *out) {
  if (!object.isMember(key)) {
    *out = def;
    return true;
  }
  const Json::Value &value = object[key];
  // A member that is present but not an integer, or outside [low, high], fails the whole
  // conversion. For example, "hour": 24 fails, and so does "hour": "7".
  if (!value.isInt() || value.asInt() < low || value.asInt() > high)
    return false;
  *out = value.asInt();
  return true;
}

// "YYYY-MM-DD" of a real date.
bool ParseDate(const Json::Value &value, int *year, int *month, int *day) {
  if (!value.isString())
    return false;
  const std::string text = value.asString();
  char tail = 0;
  // The trailing %c matches only when text continues past the day, which makes the count 4 and
  // rejects the text. For example, a one-digit month shifts the day's second digit into %c.
  if (text.size() != 10 || sscanf(text.c_str(), "%4d-%2d-%2d%c", year, month, day, &tail) != 3)
    return false;
  if (*year < 1970 || *month < 1 || *month > 12 || *day < 1)
    return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: the table's 29 for February drops to 28 outside leap years, so a year
  // divisible by 100 but not by 400 gets 28.
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  int last = *month == 2 && !leap ? 28 : kDays[*month - 1];
  return *day <= last;
}

}  // namespace

// pTask is written only after every check has passed, so a false return leaves it unchanged.
bool KORRSchedTaskConvertFromJson_Schedule(const Json::Value &json, KORR_SCHED_TASK *pTask) {
  if (korr::platform::StandInCall("KORRSchedTaskConvertFromJson_Schedule", {}))
    return false;
  if (pTask == nullptr || !json.isObject() || !json["schedule"].isObject())
    return false;
  const Json::Value &schedule = json["schedule"];
  if (!schedule["type"].isString())
    return false;
  const std::string word = schedule["type"].asString();
  int32_t type = -1;
  for (const auto &entry : kTypeWords) {
    if (word == entry.word)
      type = entry.type;
  }
  if (type < 0)
    return false;
  int hour = 0, minute = 0, repeat = 0, last = 0;
  // hour and minute must be present, even though IntIn would default them. last_work_hour defaults
  // to the run hour.
  if (!schedule.isMember("hour") || !schedule.isMember("minute") ||
      !IntIn(schedule, "hour", 0, 23, 0, &hour) || !IntIn(schedule, "minute", 0, 59, 0, &minute) ||
      !IntIn(schedule, "repeat_hour", 0, 23, 0, &repeat) ||
      !IntIn(schedule, "last_work_hour", 0, 23, hour, &last)) {
    return false;
  }
  int year = 0, month = 0, day = 0;
  // once, monthly and yearly need a date. daily and weekly accept one, and without it the start
  // fields stay 0.
  bool needs_date = type == KORR_SCHED_TYPE_ONCE || type == KORR_SCHED_TYPE_MONTHLY ||
                    type == KORR_SCHED_TYPE_YEARLY;
  if (schedule.isMember("date")) {
    if (!ParseDate(schedule["date"], &year, &month, &day))
      return false;
  } else if (needs_date) {
    return false;
  }
  // One '0' or '1' per day, indexed 0 to 6 by the values in week_days; the terminator is copied
  // too. For example, [1,3] gives "0101000", and a repeated day just sets the same character
  // again.
  char week[8] = "0000000";
  if (type == KORR_SCHED_TYPE_WEEKLY) {
    const Json::Value &days = schedule["week_days"];
    if (!days.isArray() || days.empty())
      return false;
    for (const auto &d : days) {
      if (!d.isInt() || d.asInt() < 0 || d.asInt() > 6)
        return false;
      week[d.asInt()] = '1';
    }
  } else if (schedule.isMember("week_days")) {
    return false;
  }
  pTask->type = type;
  memcpy(pTask->week, week, sizeof week);
  pTask->startYear = static_cast<uint32_t>(year);
  pTask->startMonth = static_cast<uint32_t>(month);
  pTask->startDay = static_cast<uint32_t>(day);
  pTask->runHour = static_cast<uint32_t>(hour);
  pTask->runMin = static_cast<uint32_t>(minute);
  pTask->repeatHour = static_cast<uint32_t>(repeat);
  // Without a repeat, the last work hour is forced to the run hour, and any value given is
  // dropped.
  pTask->lastWorkHour = static_cast<uint32_t>(repeat == 0 ? hour : last);
  return true;
}

bool KORRSchedTaskConvertToJson_Schedule(const KORR_SCHED_TASK *pTask, Json::Value &json) {
  if (korr::platform::StandInCall("KORRSchedTaskConvertToJson_Schedule", {}))
    return false;
  if (pTask == nullptr)
    return false;
  const char *word = nullptr;
  for (const auto &entry : kTypeWords) {
    if (pTask->type == entry.type)
      word = entry.word;
  }
  if (word == nullptr)
    return false;
  json = Json::Value(Json::objectValue);
  json["type"] = word;
  char date[32] = "";
  // The moduli keep each number within its field width. The date member is set only when startYear
  // is non-zero, which matches the zero start that FromJson leaves when no date was given.
  snprintf(date, sizeof date, "%04u-%02u-%02u", pTask->startYear % 10000, pTask->startMonth % 100,
           pTask->startDay % 100);
  if (pTask->startYear != 0)
    json["date"] = date;
  if (pTask->type == KORR_SCHED_TYPE_WEEKLY) {
    json["week_days"] = Json::Value(Json::arrayValue);
    for (int d = 0; d < 7; ++d) {
      // Both '0' and '\0' count as off, so a zeroed week array gives an empty list.
      if (pTask->week[d] != '0' && pTask->week[d] != '\0')
        json["week_days"].append(d);
    }
  }
  json["hour"] = pTask->runHour;
  json["minute"] = pTask->runMin;
  json["repeat_hour"] = pTask->repeatHour;
  json["last_work_hour"] = pTask->lastWorkHour;
  return true;
}

int KORRSchedNextRunEstimate(KORR_SCHED_TASK *pTask, time_t t, KORR_SCHED_DATE *pDate) {
  if (pTask == nullptr || pDate == nullptr)
    return -1;
  // The scheduler answers in wall-clock minutes; a wall time that a change
  // of the clock skips or repeats can map to a moment at or before t, so
  // the search moves on a minute at a time until the run lies after t. Two
  // days of minutes bound the search.
  time_t from = t;
  for (int step = 0; step < 2 * 24 * 60; ++step, from += 60) {
    KORR_SCHED_DATE date{};
    // A result other than 1 from the trigger call is passed straight back to the caller.
    int found = KORRSchedTriggerDateGet(pTask, from, &date);
    if (found != 1)
      return found;
    time_t when = KORRSchedDateToTime(&date);
    if (when == static_cast<time_t>(-1))
      return -1;
    struct tm wall {};
    if (localtime_r(&when, &wall) == nullptr)
      return -1;
    if (when <= t)
      continue;
    // pDate is filled from localtime of the found moment, not copied from the scheduler's date, so
    // it shows the wall time that moment really has.
    pDate->year = wall.tm_year + 1900;
    pDate->month = wall.tm_mon + 1;
    pDate->day = wall.tm_mday;
    pDate->weekday = wall.tm_wday;
    pDate->hour = wall.tm_hour;
    pDate->min = wall.tm_min;
    return 1;
  }
  return 0;
}

time_t KORRSchedDateToTime(const KORR_SCHED_DATE *pDate) {
  if (pDate == nullptr)
    return -1;
  struct tm wall {};
  wall.tm_year = pDate->year - 1900;
  wall.tm_mon = pDate->month - 1;
  wall.tm_mday = pDate->day;
  wall.tm_hour = pDate->hour;
  wall.tm_min = pDate->min;
  // timegm reads the fields as UTC, and localtime of that moment gives the offset near it.
  // Example: wall time 02:30 in a zone at +1h gives as_utc 02:30 UTC with offset 3600, so guess is
  // 01:30 UTC, whose local time is 02:30 again, and the check below passes.
  struct tm utc = wall;
  const time_t as_utc = timegm(&utc);
  struct tm local {};
  if (as_utc != static_cast<time_t>(-1) && localtime_r(&as_utc, &local) != nullptr) {
    // The offset near the wall time; right unless a clock change lies between.
    const time_t guess = as_utc - local.tm_gmtoff;
    struct tm back {};
    if (localtime_r(&guess, &back) != nullptr && back.tm_year == utc.tm_year &&
        back.tm_mon == utc.tm_mon && back.tm_mday == utc.tm_mday && back.tm_hour == utc.tm_hour &&
        back.tm_min == utc.tm_min && back.tm_sec == 0) {
      // An hour that comes twice is left to mktime, which picks one.
      struct tm other {};
      // twin is one hour away, across the daylight-saving change. If it shows a different day,
      // hour or minute, the wall time occurs only once and guess is returned.
      const time_t twin = guess + (back.tm_isdst > 0 ? 3600 : -3600);
      if (localtime_r(&twin, &other) == nullptr || other.tm_hour != back.tm_hour ||
          other.tm_mday != back.tm_mday || other.tm_min != back.tm_min)
        return guess;
    }
  }
  // Reached for wall times that are skipped or repeated, or when a conversion above fails.
  // tm_isdst = -1 lets mktime decide whether daylight saving applies.
  wall.tm_isdst = -1;
  return mktime(&wall);
}

std::string KORRSchedTaskGetNextTriggerTime(KORR_SCHED_TASK *pTask) {
  KORR_SCHED_DATE date{};
  // Any result other than 1, whether an error or no run found, gives "N/A".
  if (KORRSchedNextRunEstimate(pTask, time(nullptr), &date) != 1)
    return "N/A";
  char text[64];
  snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", static_cast<unsigned>(date.year),
           static_cast<unsigned>(date.month), static_cast<unsigned>(date.day),
           static_cast<unsigned>(date.hour), static_cast<unsigned>(date.min));
  return text;
}

int KORRSchedTaskRemove(int id) {
  if (korr::platform::StandInCall("KORRSchedTaskRemove", {std::to_string(id)}))
    return -1;
  // A negative id is rejected before the back end is started.
  if (id < 0)
    return -1;
  KORR_SCHED_BACKEND general{};
  // korrschedule_init fills general with the back end's calls, and a missing remove call counts as
  // a failure.
  if (korrschedule_init("korrschedule", &general) < 0 || general.remove == nullptr)
    return -1;
  if (general.remove(id) < 0) {
    // The log carries the error code, file and line recorded by the failing call.
    syslog(LOG_ERR, "%s:%d remove scheduled task [%d] failed. [0x%04X %s:%d]", __FILE__, __LINE__,
           id, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return -1;
  }
  return 0;
}
