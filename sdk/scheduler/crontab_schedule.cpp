// Crontab schedule lines: single lines of "/etc/crontab" that run a command
// as root on chosen weekdays at one or several hours of the day, identified
// by their command field.
//
// A line's command field is its seventh field on, joined by single blanks.
// A line belongs to a command when that field equals the command or begins
// with it followed by a blank (the command with arguments): the line
// "/usr/sbin/ntpdate -b pool" is a line of "/usr/sbin/ntpdate", while
// "/usr/bin/foobar" is not a line of "/usr/bin/foo". Every change goes
// through the copy-and-rename rewrite (file_rewrite.h) or an in-place append,
// and lines of any length are kept as they are.
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "file_rewrite.h"
#include "key_lines.h"
#include "korr/conffile.h"
#include "korr/exec.h"
#include "korr/schedule.h"
#include "sched_internal.h"

using korr::core::FileRewrite;
using korr::core::Guarded;
using korr::core::HoldsLineBreak;
using korr::core::OpenForReading;

namespace {

constexpr int kAllDays = 127;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The fields of a line, split at blanks and tabs.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i]))
      ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i]))
      ++i;
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string Joined(const std::vector<std::string_view> &fields, size_t from) {
  std::string text;
  for (size_t i = from; i < fields.size(); ++i) {
    if (i > from)
      text += ' ';
    text.append(fields[i]);
  }
  return text;
}

// True when the line runs `command` (given with single blanks), alone or
// followed by arguments.
bool IsLineOf(std::string_view line, std::string_view command) {
  if (korr::core::IsCommentLine(line) ||
      line.find(command.substr(0, command.find(' '))) == std::string_view::npos)
    return false;
  std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 7)
    return false;
  const std::string field = Joined(fields, 6);
  return field.starts_with(command) &&
         (field.size() == command.size() || field[command.size()] == ' ');
}

std::string CommandKey(const char *command) {
  return Joined(Fields(command), 0);
}

// The first line of the command; false when there is none or the crontab
// cannot be read (*failed is set then).
bool FindLine(const std::string &command, std::string *found, bool *failed) {
  bool matched = false;
  *failed = !korr::core::ForEachLineOf(KORR_CRONTAB_PATH, [&](std::string_view line) {
    matched = IsLineOf(line, command);
    if (matched)
      found->assign(line.substr(0, line.find_last_not_of("\r\n") + 1));
    return !matched;
  });
  return matched;
}

// A number of at most three digits within [low, high].
bool InRange(std::string_view digits, int low, int high) {
  if (digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const int value = std::stoi(std::string(digits));
  return value >= low && value <= high;
}

// One time field of a crontab line: a comma list of "*", N or N-M (N not
// above M), each with an optional "/step", every number within [low, high];
// or one of the cron daemon's names when there are any.
bool ValidTimeField(std::string_view field, int low, int high,
                    std::initializer_list<std::string_view> names = {}) {
  for (std::string_view name : names) {
    if (strncasecmp(std::string(field).c_str(), std::string(name).c_str(), name.size() + 1) == 0)
      return true;
  }
  if (field.empty())
    return false;
  for (size_t start = 0; start <= field.size();) {
    const size_t comma = std::min(field.find(',', start), field.size());
    const std::string_view item = field.substr(start, comma - start);
    const size_t slash = item.find('/');
    const std::string_view range = item.substr(0, slash);
    if (slash != std::string_view::npos && !InRange(item.substr(slash + 1), 1, high))
      return false;
    const size_t dash = range.find('-');
    if (range != "*") {
      const std::string_view first = range.substr(0, dash);
      if (!InRange(first, low, high))
        return false;
      if (dash != std::string_view::npos) {
        const std::string_view last = range.substr(dash + 1);
        if (!InRange(last, low, high) ||
            std::stoi(std::string(last)) < std::stoi(std::string(first)))
          return false;
      }
    }
    start = comma + 1;
  }
  return true;
}

// A crontab line the cron daemon takes and this file's matching finds again:
// five time fields in range, then the user and the command.
bool ValidCrontabLine(std::string_view line) {
  const std::vector<std::string_view> fields = Fields(line);
  return fields.size() >= 7 && ValidTimeField(fields[0], 0, 59) &&
         ValidTimeField(fields[1], 0, 23) && ValidTimeField(fields[2], 1, 31) &&
         ValidTimeField(fields[3], 1, 12,
                        {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct",
                         "nov", "dec"}) &&
         ValidTimeField(fields[4], 0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"});
}

bool ValidSchedule(const KORRSCHEDULE &s) {
  return (s.weekdayMask & kAllDays) != 0 && s.startHour >= 0 && s.startHour <= 23 &&
         s.endHour >= 0 && s.endHour <= 23 && s.endHour >= s.startHour && s.repeatHours >= 0 &&
         s.repeatHours <= 23 && s.minute >= 0 && s.minute <= 59 &&
         memchr(s.command, '\0', sizeof(s.command)) != nullptr && !HoldsLineBreak(s.command);
}

bool CheckSchedule(const KORRSCHEDULE *pSchedule, const char *function) {
  if (pSchedule == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    syslog(LOG_ERR, "%s(%d): PKORRSCHEDULE is NULL", function, __LINE__);
    return false;
  }
  if (ValidSchedule(*pSchedule))
    return true;
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  syslog(LOG_ERR, "%s(%d): time or command error %d,%d,%d,%d,%.1023s", function, __LINE__,
         pSchedule->startHour, pSchedule->minute, pSchedule->repeatHours, pSchedule->endHour,
         pSchedule->command);
  return false;
}

// Opens the crontab and starts its rewrite.
bool BeginCrontab(FileRewrite *rewrite) {
  korr::core::FilePtr source = OpenForReading(KORR_CRONTAB_PATH);
  if (!source) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  return rewrite->Begin(std::move(source));
}

// Replaces the command's first line by `line` (or drops it when line is
// null), or appends `line` when the command has none. *changed tells whether
// the file was rewritten.
bool RewriteCommandLine(const std::string &command, const char *line, bool *changed) {
  *changed = false;
  FileRewrite rewrite(KORR_CRONTAB_PATH);
  if (!BeginCrontab(&rewrite))
    return false;
  bool found = false;
  const std::string_view head = std::string_view(command).substr(0, command.find(' '));
  bool copied = rewrite.CopyLinesHolding(head, [&](std::string_view text) {
    if (found || !IsLineOf(text, command))
      return rewrite.Write(text);
    found = true;
    return line == nullptr || (rewrite.Write(line) && rewrite.Write("\n"));
  });
  if (!copied)
    return false;
  if (!found && line == nullptr)
    return true;  // nothing to remove: the file stays as it is
  if (!found && !(rewrite.EndLine() && rewrite.Write(line) && rewrite.Write("\n")))
    return false;
  *changed = true;
  return rewrite.Commit();
}

std::string HourField(const KORRSCHEDULE &s) {
  if (s.repeatHours != 0 && s.startHour != s.endHour)
    return std::to_string(s.startHour) + "-" + std::to_string(s.endHour) + "/" +
           std::to_string(s.repeatHours);
  return std::to_string(s.startHour);
}

}  // namespace

namespace korr::sched {

std::string WeekdayField(int mask) {
  if ((mask & kAllDays) == kAllDays)
    return "*";
  std::string field;
  for (int day = 0; day < 7; ++day) {
    if ((mask & (1 << day)) == 0)
      continue;
    if (!field.empty())
      field += ',';
    field += std::to_string(day);
  }
  return field;
}

std::string ScheduleLine(const KORRSCHEDULE &s) {
  return std::to_string(s.minute) + "\t" + HourField(s) + "\t*\t*\t" + WeekdayField(s.weekdayMask) +
         "\troot\t" + s.command;
}

bool ValidScheduleRecord(const KORRSCHEDULE &s) {
  return ValidSchedule(s);
}

bool HupCron() {
  if (!KLIBCFileExist(KORR_CROND_PID_PATH))
    return true;
  // Only a daemon's pid: never 1 (init) nor a process group.
  if (KLIBCReadPidFile(KORR_CROND_PID_PATH) <= 1) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  return KLIBCProcSignalByPidFile(KORR_CROND_PID_PATH, SIGHUP) == 0;
}

bool RewriteCrontab(std::string_view owned, std::string_view appended) {
  FileRewrite rewrite(KORR_CRONTAB_PATH);
  if (!BeginCrontab(&rewrite))
    return false;
  bool copied = rewrite.CopyLinesHolding(owned, [](std::string_view) { return true; });
  return copied && (appended.empty() || (rewrite.EndLine() && rewrite.Write(appended))) &&
         rewrite.Commit();
}

}  // namespace korr::sched

namespace {

int CrontabUpdate(const char *szCommand, const char *szLine, int bHup) {
  if (szCommand == nullptr || (szLine != nullptr && HoldsLineBreak(szLine))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A line with a time out of range would make the cron daemon refuse the
  // whole file.
  if (szLine != nullptr && !ValidCrontabLine(szLine)) {
    syslog(LOG_ERR, "%s (%d) Refused crontab line [%.1023s]", KLIBC_SOURCE_FILE, __LINE__, szLine);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const std::string command = CommandKey(szCommand);
  if (command.empty()) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  bool changed = false;
  if (!RewriteCommandLine(command, szLine, &changed)) {
    syslog(LOG_ERR,
           szLine != nullptr ? "%s (%d) Failed to set line in crontab (0x%x)"
                             : "%s (%d) Failed to remove line in crontab (0x%x)",
           KLIBC_SOURCE_FILE, __LINE__, KLIBCErrGet());
    return -1;
  }
  chmod(KORR_CRONTAB_PATH, 0644);
  if (bHup == 1 && !korr::sched::HupCron())
    syslog(LOG_ERR, "%s:%d Failed to hup cornd", KLIBC_SOURCE_FILE, __LINE__);
  return 0;
}

int SetNoHup(const KORRSCHEDULE *pSchedule, int bAppend) {
  if (!CheckSchedule(pSchedule, __func__))
    return -1;
  const std::string line = korr::sched::ScheduleLine(*pSchedule);
  if (bAppend != 0) {
    if (KLIBCFileAddLine(KORR_CRONTAB_PATH, nullptr, line.c_str(), KLIBC_FILE_INSERT_AFTER) < 1) {
      syslog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", KLIBC_SOURCE_FILE, __LINE__,
             KLIBCErrGet());
      return -1;
    }
    return 0;
  }
  if (KORRCrontabUpdate(pSchedule->command, line.c_str(), 0) < 0) {
    syslog(LOG_ERR, "%s(%d): fail to set the schedule to /etc/crontab", __func__, __LINE__);
    return -1;
  }
  return 0;
}

// ---- reading a line back ---------------------------------------------------
//
// A line is read into a record only when the record runs at exactly the
// times the cron daemon runs the line; any other line is refused (code
// 0x4000), never read as another schedule. The record holds one minute, an
// hour or every repeat-th hour from a start to an end hour, and weekdays:
// so the day-of-month and month fields must name every day, the minute
// field one minute, and the hours an even run.

// The values one time field names, in the cron daemon's grammar: a comma
// list of "*", N or N-M, each with an optional "/S" after "*" or N-M.
struct TimeField {
  uint64_t values = 0;  // bit v: the field names value v
  bool one_item = false;
  int first = 0, last = 0, step = 1;  // of the only item, when one_item
  int exceeded = -1;                  // a number outside the field's range
};

// A number of one to three digits.
bool ReadNumber(std::string_view text, int *value) {
  if (text.empty() || text.size() > 3 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  *value = std::stoi(std::string(text));
  return true;
}

// False for a field the grammar does not take or whose numbers lie outside
// [low, high] (field->exceeded then holds one of them).
bool ReadTimeField(std::string_view text, int low, int high, TimeField *field) {
  *field = TimeField{};
  size_t items = 0;
  for (size_t start = 0; start <= text.size(); ++items) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    const size_t slash = item.find('/');
    const std::string_view range = item.substr(0, slash);
    int first = low, last = high, step = 1;
    if (range != "*") {
      const size_t dash = range.find('-');
      if (!ReadNumber(range.substr(0, dash), &first))
        return false;
      last = first;
      if (dash != std::string_view::npos && !ReadNumber(range.substr(dash + 1), &last))
        return false;
      // A step after a single number is refused: cron daemons differ on
      // what it means.
      if (dash == std::string_view::npos && slash != std::string_view::npos)
        return false;
    }
    if (slash != std::string_view::npos && (!ReadNumber(item.substr(slash + 1), &step) || step < 1))
      return false;
    for (int number : {first, last}) {
      if (number < low || number > high) {
        field->exceeded = number;
        return false;
      }
    }
    if (last < first) {  // a range that ends before it starts
      field->exceeded = last;
      return false;
    }
    for (int value = first; value <= last; value += step)
      field->values |= uint64_t{1} << value;
    field->first = first;
    field->last = last;
    field->step = step;
  }
  field->one_item = items == 1;
  return true;
}

uint64_t AllValues(int low, int high) {
  return ((uint64_t{1} << (high - low + 1)) - 1) << low;
}

// Logs why a field is refused ("<what>. : <field>") and records 0x4000.
bool Refuse(const char *what, const char *text) {
  syslog(LOG_ERR, "%s:%d %s. : %s", KLIBC_SOURCE_FILE, __LINE__, what, text);
  KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
  return false;
}

// The minute field: exactly one minute.
bool ReadMinute(const std::string &text, KORRSCHEDULE *schedule) {
  TimeField field;
  if (!ReadTimeField(text, 0, 59, &field)) {
    if (field.exceeded < 0)
      return Refuse("minute field format error", text.c_str());
    syslog(LOG_ERR, "%s:%d minute field exceeded. : %d", KLIBC_SOURCE_FILE, __LINE__,
           field.exceeded);
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return false;
  }
  if (__builtin_popcountll(field.values) != 1)
    return Refuse("minute field names more than one minute", text.c_str());
  schedule->minute = __builtin_ctzll(field.values);
  return true;
}

// The hour field: one hour, or a start hour, a repeat and an end hour. A
// single "*", N-M or "*"/N-M with a step keeps its own ends ("8-21/4" has
// the end hour 21); a list must be an even run of hours ("8,11,14" is
// 8-14/3).
bool ReadHours(const std::string &text, KORRSCHEDULE *schedule) {
  TimeField field;
  const bool plain = text.find_first_not_of("0123456789") == std::string::npos;
  if ((plain && text.size() > 2) || !ReadTimeField(text, 0, 23, &field)) {
    if (field.exceeded < 0)
      return Refuse("hour field format error", text.c_str());
    syslog(LOG_ERR, "%s:%d hour field exceeded.", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return false;
  }
  int start = field.first, end = field.last, repeat = field.step;
  if (!field.one_item) {
    std::vector<int> hours;
    for (int hour = 0; hour <= 23; ++hour) {
      if (field.values & (uint64_t{1} << hour))
        hours.push_back(hour);
    }
    start = hours.front();
    end = hours.back();
    repeat = hours.size() > 1 ? hours[1] - hours[0] : 1;
    for (size_t i = 1; i < hours.size(); ++i) {
      if (hours[i] - hours[i - 1] != repeat)
        return Refuse("hour field is no even run of hours", text.c_str());
    }
  }
  if (repeat > end - start) {  // a single hour
    end = start;
    repeat = 0;
  }
  schedule->startHour = start;
  schedule->endHour = end;
  schedule->repeatHours = repeat;
  return true;
}

// The weekday field: any days, 7 being Sunday as well as 0; a day's name
// stands alone.
bool ReadWeekdays(const std::string &text, KORRSCHEDULE *schedule) {
  static const char *const kNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (int day = 0; day < 7; ++day) {
    if (strcasecmp(text.c_str(), kNames[day]) == 0) {
      schedule->weekdayMask = 1 << day;
      return true;
    }
  }
  TimeField field;
  if (!ReadTimeField(text, 0, 7, &field)) {
    if (field.exceeded < 0)
      return Refuse("wday field format error", text.c_str());
    syslog(LOG_ERR, "%s:%d wday field exceeded. : %d", KLIBC_SOURCE_FILE, __LINE__, field.exceeded);
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return false;
  }
  const int sunday = (field.values >> 7) & 1;
  schedule->weekdayMask = static_cast<int>(field.values & kAllDays) | sunday;
  return true;
}

// Day of month and month: every day of every month. A day-of-month field
// that does not start with "*" would make the daemon run on those days or
// the weekdays, so only "*" (with step 1) passes.
bool ReadEveryDay(const std::string &days, const std::string &months) {
  TimeField day, month;
  if (days.starts_with('*') && ReadTimeField(days, 1, 31, &day) && day.values == AllValues(1, 31) &&
      ReadTimeField(months, 1, 12, &month) && month.values == AllValues(1, 12))
    return true;
  syslog(LOG_ERR, "%s:%d day of month or month field names not every day. : %s %s",
         KLIBC_SOURCE_FILE, __LINE__, days.c_str(), months.c_str());
  KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
  return false;
}

int ScheduleGet(const char *szCommand, KORRSCHEDULE *pSchedule) {
  if (szCommand == nullptr || pSchedule == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string line;
  bool failed = false;
  if (!FindLine(CommandKey(szCommand), &line, &failed)) {
    if (failed) {
      syslog(LOG_ERR, "%s:%d fail to get schedule line from /etc/crontab. [0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, SCHED_ERR_ARGS);
      return -1;
    }
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return 0;
  }
  std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 7) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  KORRSCHEDULE read{};
  if (!ReadMinute(std::string(fields[0]), &read) || !ReadHours(std::string(fields[1]), &read) ||
      !ReadEveryDay(std::string(fields[2]), std::string(fields[3])) ||
      !ReadWeekdays(std::string(fields[4]), &read))
    return -1;
  const std::string command = Joined(fields, 6);
  pSchedule->weekdayMask = read.weekdayMask;
  pSchedule->startHour = read.startHour;
  pSchedule->endHour = read.endHour;
  pSchedule->repeatHours = read.repeatHours;
  pSchedule->minute = read.minute;
  pSchedule->runsPerDay =
      read.repeatHours == 0 ? 1 : (read.endHour - read.startHour) / read.repeatHours + 1;
  korr::sched::CopyText(pSchedule->command, sizeof(pSchedule->command), command.c_str());
  return 1;
}

int Remove(const char *szCommand, int bHup, const char *function) {
  if (szCommand == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KORRCrontabUpdate(szCommand, nullptr, bHup) < 0) {
    syslog(LOG_ERR, "%s(%d): fail to remove schedule to /etc/crontab", function, __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int KORRCrontabUpdate(const char *szCommand, const char *szLine, int bHup) {
  return Guarded(-1, [&] { return CrontabUpdate(szCommand, szLine, bHup); });
}

int KORRScheduleSetNoHup(PKORRSCHEDULE pSchedule, int bAppend) {
  return Guarded(-1, [&] { return SetNoHup(pSchedule, bAppend); });
}

int KORRScheduleSet(PKORRSCHEDULE pSchedule, int bAppend) {
  if (!CheckSchedule(pSchedule, __func__) || KORRScheduleSetNoHup(pSchedule, bAppend) < 0)
    return -1;
  if (!korr::sched::HupCron())
    syslog(LOG_ERR, "%s:%d Failed to hup crond", KLIBC_SOURCE_FILE, __LINE__);
  return 0;
}

int KORRScheduleRemove(const char *szCommand) {
  return Guarded(-1, [&] { return Remove(szCommand, 1, __func__); });
}

int KORRScheduleRemoveNoHup(const char *szCommand) {
  return Guarded(-1, [&] { return Remove(szCommand, 0, __func__); });
}

int KORRScheduleGet(const char *szCommand, PKORRSCHEDULE pSchedule) {
  return Guarded(-1, [&] { return ScheduleGet(szCommand, pSchedule); });
}

}  // extern "C"
