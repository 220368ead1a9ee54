// Update routines that move or rewrite system jobs kept as "/etc/crontab"
// lines: scheduled SMART tests become tasks of the task scheduler, power-off
// lines run the feasibility check, the old auto-update script gives way to
// the upgrade fetch command.
//
// A job is always written to its new place before its old line is removed,
// so a failure between the two steps loses no schedule, and every loop over
// crontab lines is bounded.
#include <korr/conffile.h>
#include <korr/disk.h>
#include <korr/ebox.h>
#include <korr/korrschedsetter.h>
#include <korr/schedtask.h>
#include <korr/schedule.h>
#include <korr/sysinfo.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "file_rewrite.h"
#include "update_apps_storage_jobs.h"
#include "update_files.h"

using korr::core::FilePtr;
using korr::core::LineReader;
using korr::core::OpenForReading;

namespace {

constexpr char kSmartTasks[] = "/usr/korr/etc/smarttasks.info";
constexpr char kSmartTest[] = "/usr/korr/bin/korr_smart_test";
constexpr char kSmartctl[] = "/usr/korr/bin/smartctl";
constexpr char kPoweroff[] = "/sbin/poweroff";
constexpr char kFeasibleCheck[] = "/usr/korr/bin/korr_poweroff_feasible_check";
constexpr char kAutoUpdate[] = "/usr/korr/bin/autoupdate.php";
constexpr char kFetchAll[] = "/usr/korr/sbin/korrupgrade --fetch-all";
constexpr char kAutoUpdateKey[] = "runAutoupdateKXM";
constexpr int kAllDays = 0x7F;
// More lines of one command than a crontab can sensibly hold: a loop that
// gets this far is not making progress.
constexpr int kMaxCommandLines = 1024;

struct TaskFree {
  void operator()(KORR_SCHED_TASK *task) const { KORRSchedTaskFree(task); }
};
using TaskPtr = std::unique_ptr<KORR_SCHED_TASK, TaskFree>;

// One scheduled SMART test of the old list.
struct SmartJob {
  std::string disks;
  std::string type;
  int mask = 0;
  int hour = 0;
  int minute = 0;
};

bool IsFieldText(std::string_view text, std::string_view extra) {
  if (text.empty() || text.size() > 15)
    return false;
  for (char c : text) {
    if (!isalnum(static_cast<unsigned char>(c)) && extra.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

bool ParseNumber(std::string_view text, int base, int low, int high, int *value) {
  if (text.empty() || text.size() > 8)
    return false;
  std::string digits(text);
  char *end = nullptr;
  long number = strtol(digits.c_str(), &end, base);
  if (*end != '\0' || number < low || number > high)
    return false;
  *value = static_cast<int>(number);
  return true;
}

// "disks<TAB>type<TAB>mask<TAB>hour:minute". The disks and the type end up
// in a command line, so they are held to disk names and plain words.
bool ParseSmartJob(std::string_view line, SmartJob *job) {
  std::string_view fields[4];
  size_t count = 0;
  while (count < 4) {
    size_t start = line.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
      break;
    line.remove_prefix(start);
    size_t end = line.find_first_of(" \t\r\n");
    fields[count++] = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  if (count != 4 || line.find_first_not_of(" \t\r\n") != std::string_view::npos)
    return false;
  const size_t colon = fields[3].find(':');
  if (!IsFieldText(fields[0], "/,_-") || !IsFieldText(fields[1], "_-") ||
      colon == std::string_view::npos || !ParseNumber(fields[2], 16, 1, kAllDays, &job->mask) ||
      !ParseNumber(fields[3].substr(0, colon), 10, 0, 23, &job->hour) ||
      !ParseNumber(fields[3].substr(colon + 1), 10, 0, 59, &job->minute))
    return false;
  job->disks = fields[0];
  job->type = fields[1];
  return true;
}

std::string SmartTaskName(const std::string &disks) {
  KORR_DISK_PATH_INFO info{};
  const int type = KORRDiskPathParse(disks.c_str(), &info) == 0 ? info.type : 0;
  if (type == KORR_DISK_TYPE_EBOX) {
    char unit[256] = {};
    KORREBoxUnitNameGetByDisk(disks.c_str(), unit, sizeof(unit));
    return "Test on " + std::string(unit) + " disk " + std::to_string(info.index);
  }
  if (type == KORR_DISK_TYPE_ESATA)
    return "Test on eSata";
  if (type == KORR_DISK_TYPE_INTERNAL)
    return "Test on disk " + std::to_string(info.index);
  return "Test on " + disks;
}

// Fills a record reset to the scheduler's defaults with one SMART test.
void FillSmartTask(const SmartJob &job, KORR_SCHED_TASK *task) {
  if (job.mask == kAllDays)
    KORRSchedCTaskSetDaily(task);
  else
    KORRSchedCTaskSetWeekly(task);
  KORRSchedCTaskSetName(task, SmartTaskName(job.disks).c_str());
  KORRSchedCTaskSetEnabled(task, 1);
  KORRSchedCTaskSetOwner(task, 0);
  char week[8] = {};
  for (int day = 0; day < 7; ++day)
    week[day] = (job.mask >> day) & 1 ? '1' : '0';
  KORRSchedCTaskSetWeek(task, week);
  KORRSchedCTaskSetRunHour(task, job.hour);
  KORRSchedCTaskSetRunMin(task, job.minute);
  KORRSchedCTaskSetRepeatHour(task, 0);
  KORRSchedCTaskSetLastWorkHour(task, job.hour);
  KORRSchedCTaskSetSimpleEditForm(task, 0);
  KORRSchedCTaskSetCanEditName(task, 1);
  KORRSchedCTaskSetCanEditOwner(task, 0);
  KORRSchedCTaskSetCanRunAppSameTime(task, 1);
  KORRSchedCTaskSetCanRunFromUI(task, 1);
  KORRSchedCTaskSetListable(task, 1);
  KORRSchedCTaskSetApp(task, "KORR.KBV.TaskScheduler.SMART");
  KORRSchedCTaskSetAppName(task, "#smart:smart_toolbar_smart_test#");
  const std::string args = "{\"selected_disks\":\"" + job.disks +
                           "\",\"test_range\":\"sel\",\"test_style\":\"" + job.type + "\"}";
  KORRSchedCTaskSetAppArgs(task, args.c_str());
  KORRSchedCTaskSetAction(task, job.type == "quick" ? "\"#smart:smart_desc_quick_sel#\""
                                                    : "\"#smart:smart_desc_extend_sel#\"");
  const std::string command =
      std::string(kSmartTest) + " --type=" + job.type + " --disk=sel " + job.disks;
  KORRSchedCTaskSetCommand(task, command.c_str());
}

// Removes the crontab lines of smartctl (with whatever arguments) one by
// one until none is found. A line whose schedule does not parse is removed
// too: only "none left" ends the loop.
bool RemoveSmartctlLines() {
  if (korr::updater::IsMissing(KORR_CRONTAB_PATH))
    return true;
  for (int round = 0; round < kMaxCommandLines; ++round) {
    KORRSCHEDULE schedule{};
    if (KORRScheduleGet(kSmartctl, &schedule) == 0)
      return true;
    if (KORRScheduleRemoveNoHup(kSmartctl) != 0)
      return false;
  }
  return false;
}

std::string WithoutNewline(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return std::string(line);
}

// Converts every line of the open SMART list. *converted gets the lines that
// became tasks; false when any line failed.
bool SmartLinesToTasks(FILE *list, KORR_SCHED_TASK *task, std::set<std::string> *converted) {
  bool ok = true;
  LineReader reader(list);
  std::string_view line;
  while (reader.Next(&line)) {
    if (KORRSchedTaskLoad(-1, task) != 0) {
      syslog(LOG_ERR, "%s:%d Load default task failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
             UPDATE_ERR_ARGS);
      ok = false;
      continue;
    }
    SmartJob job;
    const std::string text = WithoutNewline(line);
    if (text.empty())
      continue;
    if (!ParseSmartJob(text, &job)) {
      syslog(LOG_ERR, "%s:%d skip a malformed line of %s", KLIBC_SOURCE_FILE, __LINE__,
             kSmartTasks);
      continue;
    }
    FillSmartTask(job, task);
    if (KORRSchedTaskSave(task) != 0) {
      syslog(LOG_ERR, "%s:%d Save task failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
             UPDATE_ERR_ARGS);
      ok = false;
      continue;
    }
    converted->insert(text);
  }
  if (reader.Failed()) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return false;
  }
  return ok;
}

}  // namespace

namespace korr::updater {

int DropLinesOf(const char *path, const std::function<bool(std::string_view)> &drop) {
  if (korr::updater::IsMissing(path))
    return 0;
  return korr::updater::EditLines(path,
                                  [&drop](std::string_view line) -> std::optional<std::string> {
                                    if (drop(line))
                                      return std::string();
                                    return std::nullopt;
                                  });
}

}  // namespace korr::updater

extern "C" {

int UpdateSmartTaskToScheduler(void) {
  return korr::core::Guarded(-1, [] {
    FilePtr list = OpenForReading(kSmartTasks);
    if (!list)
      return 0;
    TaskPtr task(KORRSchedTaskAlloc());
    bool ok = task != nullptr;
    if (!ok)
      syslog(LOG_ERR, "%s:%d Failed to new task. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
             UPDATE_ERR_ARGS);
    std::set<std::string> converted;
    ok = ok && SmartLinesToTasks(list.get(), task.get(), &converted);
    list.reset();
    // The crontab lines go only once every test has its task.
    ok = ok && RemoveSmartctlLines();
    if (ok && unlink(kSmartTasks) != 0 && errno != ENOENT)
      ok = false;
    if (ok)
      return 0;
    // Keep the tests that have no task yet, so that a later run neither
    // loses nor repeats one.
    korr::updater::DropLinesOf(kSmartTasks, [&converted](std::string_view line) {
      return converted.count(WithoutNewline(line)) != 0;
    });
    syslog(LOG_ERR, "%s:%d Failed to move smarttasks.info to task scheduler", KLIBC_SOURCE_FILE,
           __LINE__);
    return -1;
  });
}

int UpdatePoweroffSchedule(void) {
  for (int round = 0; round < kMaxCommandLines; ++round) {
    KORRSCHEDULE schedule{};
    const int found = KORRScheduleGet(kPoweroff, &schedule);
    if (found == 0)
      return 0;
    if (found != 1)
      break;
    snprintf(schedule.command, sizeof(schedule.command), "%s", kFeasibleCheck);
    if (KORRScheduleSetNoHup(&schedule, 1) != 0 || KORRScheduleRemoveNoHup(kPoweroff) != 0)
      break;
  }
  syslog(LOG_ERR, "%s:%d Failed to get poweroff task", KLIBC_SOURCE_FILE, __LINE__);
  return -1;
}

int UpdateAutoUpdateSchedule(void) {
  KORRSCHEDULE schedule{};
  if (KORRScheduleGet(kAutoUpdate, &schedule) <= 0)
    return 0;
  snprintf(schedule.command, sizeof(schedule.command), "%s", kFetchAll);
  if (KORRScheduleSet(&schedule, 0) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to set autoupdate schedule. [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, UPDATE_ERR_ARGS);
    return -1;
  }
  if (KORRScheduleRemove(kAutoUpdate) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to remove autoupdate schedule. [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

int UpdateAutoDownloadRemove(void) {
  int result = 0;
  if (KLIBCFileCheckKeyValue(KORR_INFO_FILE, kAutoUpdateKey, "yes", 0) == 1 &&
      KORRScheduleRemove(kFetchAll) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to remove auto download crontab task", KLIBC_SOURCE_FILE,
           __LINE__);
    result = -1;
  }
  if (KLIBCFileExist(KORR_INFO_FILE) == 1 &&
      KLIBCFileRemoveKey(KORR_INFO_FILE, kAutoUpdateKey) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to remove %s in %s", KLIBC_SOURCE_FILE, __LINE__, kAutoUpdateKey,
           KORR_INFO_FILE);
    return -1;
  }
  return result;
}

}  // extern "C"
