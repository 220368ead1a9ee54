// The power schedule back-end ("korrautopower", id -3): the appliance's
// weekly power-on and power-off times shown as scheduled tasks. Its store is
// the power schedule file; power-on times are programmed into the board
// controller and power-off times become crontab lines that run the power-off
// feasibility tool.
//
// A task's id encodes its entry: K * 10,000,000 + mask * 10,000 + hour * 100
// + minute, with K 6 (power-on, off), 7 (power-on, on), 8 (power-off, off)
// or 9 (power-off, on). Entries are checked when they are created or edited
// (hours, minutes, at least one weekday, room in the list), so the lists
// only hold entries that can become crontab lines.
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_rewrite.h"
#include "korr/board.h"
#include "korr/schedtask.h"
#include "korr/schedule.h"
#include "scheduler/sched_internal.h"

using korr::sched::TaskPtr;

// The backend's slot functions carry the same names in every backend: they
// are kept in a namespace of their own.
namespace {
namespace power {

constexpr const char kBackendName[] = "korrautopower";
constexpr const char kFeasibleCheck[] = "/usr/korr/bin/korr_poweroff_feasible_check";
constexpr int kKindBase = 10000000;
constexpr int kAllDays = 127;

struct Decoded {
  bool off;
  KORR_AUTO_POWER_SCHED entry;
};

bool OwnsId(int id) {
  return id >= 0 && id / kKindBase >= 6 && id / kKindBase <= 9;
}

bool Decode(int id, Decoded *decoded) {
  if (!OwnsId(id))
    return false;
  const int kind = id / kKindBase;
  decoded->off = kind >= 8;
  decoded->entry.enabled = kind == 7 || kind == 9 ? 1 : 0;
  decoded->entry.weekdayMask = static_cast<uint8_t>((id / 10000) % 1000 & 0xFF);
  decoded->entry.hour = static_cast<uint8_t>((id / 100) % 100);
  decoded->entry.minute = static_cast<uint8_t>(id % 100);
  return true;
}

// The id of an entry of a kind; -1 when the entry cannot have one.
long IdOf(bool off, const KORR_AUTO_POWER_SCHED &entry) {
  if (entry.hour > 99 || entry.minute > 99)
    return -1;
  long kind = (off ? 8 : 6) + (entry.enabled == 1 ? 1 : 0);
  return kind * kKindBase + entry.weekdayMask * 10000L + entry.hour * 100L + entry.minute;
}

KORR_AUTO_POWER_SCHED EntryOf(const KORR_SCHED_TASK &task) {
  KORR_AUTO_POWER_SCHED entry{};
  entry.enabled = task.state == KORR_SCHED_STATE_ENABLED ? 1 : 0;
  for (int day = 0; day < 7; ++day) {
    if (task.week[day] != '0' && task.week[day] != '\0')
      entry.weekdayMask |= static_cast<uint8_t>(1 << day);
  }
  entry.hour = static_cast<uint8_t>(task.runHour);
  entry.minute = static_cast<uint8_t>(task.runMin);
  return entry;
}

// Values an entry can hold: a time of day and at least one weekday.
bool CheckEntryValues(const KORR_SCHED_TASK &task) {
  if (!korr::sched::CheckTaskValues(&task))
    return false;
  if (EntryOf(task).weekdayMask != 0)
    return true;
  korr::io::LogBadArgument(KLIBC_SOURCE_FILE, __LINE__, "a weekday is set");
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return false;
}

int ReadList(bool off, KORR_AUTO_POWER_SCHED *entries) {
  int count = KORRExternalAutoPowerConfGet(off ? 1 : 0, KORR_AUTO_POWER_MAX, entries);
  if (count < 0)
    syslog(LOG_ERR, "%s:%d Get auto poweron conf failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, SCHED_ERR_ARGS);
  return count;
}

int FindEntry(bool off, const KORR_AUTO_POWER_SCHED *entries, int count, long id) {
  for (int i = 0; i < count; ++i) {
    if (IdOf(off, entries[i]) == id)
      return i;
  }
  return -1;
}

// The list an id belongs to, read, and the position of the id's first
// entry in it (-1: none).
struct ListOfId {
  Decoded decoded{};
  KORR_AUTO_POWER_SCHED entries[KORR_AUTO_POWER_MAX] = {};
  int count = 0;
  int found = -1;
};

// 1 read, 0 not an id of this back-end, -1 the list could not be read.
int Locate(int id, ListOfId *list) {
  if (!Decode(id, &list->decoded))
    return 0;
  list->count = ReadList(list->decoded.off, list->entries);
  if (list->count < 0)
    return -1;
  list->found = FindEntry(list->decoded.off, list->entries, list->count, id);
  return 1;
}

// Replaces (task given) or drops (task null) the entry of the id, or adds
// the task's entry when the id has none. 1 changed, 0 nothing to drop or not
// an id of this back-end, -1 failed.
int ChangeList(int id, const KORR_SCHED_TASK *task, bool may_add) {
  ListOfId list;
  int located = Locate(id, &list);
  if (located <= 0)
    return located;
  const Decoded &decoded = list.decoded;
  KORR_AUTO_POWER_SCHED *entries = list.entries;
  int count = list.count;
  const int found = list.found;
  if (task == nullptr) {
    if (found < 0)
      return 0;
    memmove(&entries[found], &entries[found + 1],
            sizeof(entries[0]) * static_cast<size_t>(count - found - 1));
    --count;
  } else if (found >= 0) {
    entries[found] = EntryOf(*task);
  } else if (!may_add) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  } else if (count == KORR_AUTO_POWER_MAX) {
    syslog(LOG_ERR, "%s:%d The power list holds %d entries already", KLIBC_SOURCE_FILE, __LINE__,
           count);
    KLIBC_ERR(KLIBC_ERR_NO_SPACE);
    return -1;
  } else {
    entries[count++] = EntryOf(*task);
  }
  if (KORRAutoPowerConfSet(decoded.off ? 1 : 0, count, entries) < 0) {
    syslog(LOG_ERR, "%s:%d KORRAutoPowerConfSet failed. num:[%d] [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, count, SCHED_ERR_ARGS);
    return -1;
  }
  return 1;
}

int Sync() {
  if (KORRExternalAutoPowerOnSet() < 0) {
    syslog(LOG_ERR, "%s:%d set auto poweron failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  KORR_AUTO_POWER_SCHED entries[KORR_AUTO_POWER_MAX] = {};
  int count = KORRExternalAutoPowerConfGet(1, KORR_AUTO_POWER_MAX, entries);
  if (count < 0) {
    syslog(LOG_ERR, "%s:%d get auto power off failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  // All power-off lines are rewritten at once; an entry that cannot be a
  // line is left out (and reported) without holding back the others.
  bool failed = false;
  std::string lines;
  for (int i = 0; i < count; ++i) {
    if (entries[i].enabled != 1)
      continue;
    KORRSCHEDULE schedule{};
    schedule.weekdayMask = entries[i].weekdayMask;
    schedule.startHour = schedule.endHour = entries[i].hour;
    schedule.minute = entries[i].minute;
    snprintf(schedule.command, sizeof(schedule.command), "%s", kFeasibleCheck);
    if (!korr::sched::ValidScheduleRecord(schedule)) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      syslog(LOG_ERR, "%s:%d KORRScheduleSet Error %d", KLIBC_SOURCE_FILE, __LINE__, KLIBCErrGet());
      failed = true;
      continue;
    }
    lines += korr::sched::ScheduleLine(schedule) + "\n";
  }
  if (!korr::sched::RewriteCrontab(kFeasibleCheck, lines)) {
    syslog(LOG_ERR, "%s:%d Failed to remove line in crontab (0x%x)", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet());
    failed = true;
  } else {
    chmod(KORR_CRONTAB_PATH, 0644);
    if (!korr::sched::HupCron())
      syslog(LOG_ERR, "%s:%d Failed to hup crond", KLIBC_SOURCE_FILE, __LINE__);
  }
  if (failed) {
    syslog(LOG_ERR, "%s:%d Set Power Off Schedule ERROR! [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, SCHED_ERR_ARGS);
    return -1;
  }
  return 0;
}

int GetDefault(KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != pTask);
  return korr::sched::FillDefaults(pTask, "Power", "#schedule:power_on_off#");
}

// Fills the task view of a decoded entry into a record holding defaults.
void FillView(const Decoded &decoded, KORR_SCHED_TASK *task) {
  const KORR_AUTO_POWER_SCHED &entry = decoded.entry;
  task->state = entry.enabled == 1 ? KORR_SCHED_STATE_ENABLED : KORR_SCHED_STATE_DISABLED;
  for (int day = 0; day < 7; ++day)
    task->week[day] = (entry.weekdayMask & (1 << day)) != 0 ? '1' : '0';
  task->week[7] = '\0';
  task->type = entry.weekdayMask == kAllDays ? KORR_SCHED_TYPE_DAILY : KORR_SCHED_TYPE_WEEKLY;
  task->runHour = task->lastWorkHour = entry.hour;
  task->runMin = entry.minute;
  task->repeatHour = 0;
  task->listable = 1;
  task->canEditName = task->canEditOwner = 0;
  task->canRunAppSameTime = task->canRunTaskSameTime = 1;
  task->canRunFromUI = decoded.off ? 1 : 0;
  snprintf(task->app, sizeof(task->app), "KORR.KBV.TaskScheduler.AutoPower");
  snprintf(task->appArgs, sizeof(task->appArgs), "power%s", decoded.off ? "off" : "on");
  snprintf(task->appName, sizeof(task->appName), "#schedule:power_on_off#");
  snprintf(task->action, sizeof(task->action), "%s",
           decoded.off ? "#schedule:power_off#" : "#schedule:power_on#");
  task->backend = KORR_SCHED_BACKEND_POWER;
}

int GetById(int id, KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != pTask);
  pTask->backend = KORR_SCHED_BACKEND_POWER;
  ListOfId list;
  int located = Locate(id, &list);
  if (located <= 0 || list.found < 0)
    return located < 0 ? -1 : 0;
  const Decoded &decoded = list.decoded;
  const int position = list.found;
  if (GetDefault(pTask) < 0) {
    syslog(LOG_ERR, "%s:%d Get default failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  snprintf(pTask->name, sizeof(pTask->name), "Power%s %d", decoded.off ? "off" : "on", position);
  pTask->id = id;
  FillView(decoded, pTask);
  if (KORRSchedNextTriggerTimeGet(pTask) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to obtain next trigger time. id:[%ld]. [0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, static_cast<long>(id), SCHED_ERR_ARGS);
    return -1;
  }
  return 1;
}

int ListTasks(KORR_SCHED_TASK **pTaskList, int (*filter)(KORR_SCHED_TASK *)) {
  SCHED_REQUIRE(((void *)0) != pTaskList);
  KORR_SCHED_TASK *added = nullptr;  // newest first
  int count = 0;
  auto fail = [&]() {
    KORRSchedTaskListFree(&added);
    return -1;
  };
  for (bool off : {false, true}) {
    KORR_AUTO_POWER_SCHED entries[KORR_AUTO_POWER_MAX] = {};
    int entryCount = ReadList(off, entries);
    if (entryCount < 0)
      return fail();
    for (int i = 0; i < entryCount; ++i) {
      TaskPtr task(korr::sched::NewTask());
      if (!task) {
        syslog(LOG_ERR, "%s:%d malloc KORR_SCHED_TASK failed.", KLIBC_SOURCE_FILE, __LINE__);
        return fail();
      }
      if (GetDefault(task.get()) < 0) {
        syslog(LOG_ERR, "%s:%d Get default failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
               SCHED_ERR_ARGS);
        return fail();
      }
      snprintf(task->name, sizeof(task->name), "Power%s task %d", off ? "Off" : "On", i);
      long id = IdOf(off, entries[i]);
      if (id < 0) {
        syslog(LOG_ERR, "%s:%d korrautopower_get_from_psched failed.", KLIBC_SOURCE_FILE, __LINE__);
        return fail();
      }
      task->id = static_cast<int32_t>(id);
      Decoded decoded{off, entries[i]};
      FillView(decoded, task.get());
      if (KORRSchedNextTriggerTimeGet(task.get()) < 0) {
        syslog(LOG_ERR, "%s:%d Get task from Power schedule failed. ", KLIBC_SOURCE_FILE, __LINE__);
        return fail();
      }
      if (filter != nullptr && filter(task.get()) == 0)
        continue;
      task->next = added;
      added = task.release();
      ++count;
    }
  }
  if (count == 0)
    return 0;
  KORR_SCHED_TASK **end = pTaskList;
  while (*end != nullptr)
    end = &(*end)->next;
  *end = added;
  return count;
}

int Create(KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != pTask);
  bool off = strcmp(pTask->appArgs, "poweroff") == 0;
  if (!off && strcmp(pTask->appArgs, "poweron") != 0) {
    syslog(LOG_ERR, "%s:%d Invalid app args for power [%s]", KLIBC_SOURCE_FILE, __LINE__,
           pTask->appArgs);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (!CheckEntryValues(*pTask)) {
    syslog(LOG_ERR, "%s:%d convert task from power schedule failed. [0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, SCHED_ERR_ARGS);
    return -1;
  }
  long id = IdOf(off, EntryOf(*pTask));
  pTask->id = static_cast<int32_t>(id);
  if (pTask->name[0] == '\0')
    snprintf(pTask->name, sizeof(pTask->name), "Power task");
  if (ChangeList(pTask->id, pTask, true) < 0) {
    syslog(LOG_ERR, "%s:%d set task failed. [%ld] [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__, id,
           SCHED_ERR_ARGS);
    return -1;
  }
  if (Sync() < 0) {
    syslog(LOG_ERR, "%s:%d sync power hw failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  return 0;
}

// Replaces the entry of the record's id; the record then carries the id of
// its new values, so saving it again changes the same entry.
int Edit(KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != pTask);
  SCHED_REQUIRE(OwnsId(pTask->id));
  if (!CheckEntryValues(*pTask))
    return -1;
  if (ChangeList(pTask->id, pTask, false) < 0) {
    syslog(LOG_ERR, "%s:%d set task failed. [%ld] [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<long>(pTask->id), SCHED_ERR_ARGS);
    return -1;
  }
  Decoded decoded{};
  Decode(pTask->id, &decoded);
  pTask->id = static_cast<int32_t>(IdOf(decoded.off, EntryOf(*pTask)));
  if (Sync() < 0) {
    syslog(LOG_ERR, "%s:%d sync hw autopower failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  return 0;
}

int Remove(int id) {
  int removed = ChangeList(id, nullptr, false);
  if (removed < 0) {
    syslog(LOG_ERR, "%s:%d set task failed. [%ld] [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<long>(id), SCHED_ERR_ARGS);
    return -1;
  }
  if (removed == 0)
    return 0;
  if (Sync() < 0) {
    syslog(LOG_ERR, "%s:%d sync power hw failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  return 1;
}

int Run(KORR_SCHED_TASK *pTask, int *pStatusCode, char *szComment, size_t cbComment) {
  SCHED_REQUIRE(((void *)0) != pTask);
  SCHED_REQUIRE(((void *)0) != pStatusCode);
  SCHED_REQUIRE(((void *)0) != szComment);
  SCHED_REQUIRE(0 < cbComment);
  szComment[0] = '\0';
  if (strcmp(pTask->appArgs, "poweroff") != 0) {
    *pStatusCode = KORR_SCHED_RUN_OK;
    return 0;
  }
  fflush(nullptr);
  korr::sched::MapRunStatus(system(kFeasibleCheck), pStatusCode, szComment, cbComment);
  return 0;
}

int Init(const char *szName, KORR_SCHED_BACKEND *pBackend) {
  if (korr::sched::StartBackendEntry(szName, pBackend, kBackendName) < 0)
    return -1;
  korr::sched::FillSlots<Sync, Create, Edit, Remove, GetDefault, GetById, Run, ListTasks>(pBackend);
  pBackend->owns_id = [](int id) { return OwnsId(id) ? 1 : 0; };
  return 0;
}

}  // namespace power
}  // namespace

extern "C" int korrautopower_init(const char *szName, KORR_SCHED_BACKEND *pBackend) {
  return power::Init(szName, pBackend);
}
