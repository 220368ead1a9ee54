// Scheduled task record: freeing records and lists, the range check of its
// schedule values, and the accessors.
//
// Every accessor checks its pointers first, in the order the callers know
// (output or value before the record), logs the failed condition and
// records 0x0D00; it changes nothing then.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "korr/korrschedgetter.h"
#include "korr/korrschedsetter.h"
#include "sched_internal.h"

namespace korr::sched {

// Unlike KORRSchedTaskAlloc, gives a zeroed record with no back-end defaults and no log line. On
// failure only the out-of-memory code is recorded.
KORR_SCHED_TASK *NewTask() {
  auto *task = static_cast<KORR_SCHED_TASK *>(calloc(1, sizeof(KORR_SCHED_TASK)));
  if (task == nullptr)
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
  return task;
}

// Upper bounds apply to every type; lower bounds on the start date apply only to dated types. For
// example, a monthly task with month 0 and day 15 passes, a yearly one with month 0 fails, and a
// daily one with day 0 passes.
bool TaskValuesInRange(const KORR_SCHED_TASK &task) {
  // Once, monthly and yearly tasks use a start day, so for them the day must be 1 to 31.
  const bool dated = task.type == KORR_SCHED_TYPE_ONCE || task.type == KORR_SCHED_TYPE_MONTHLY ||
                     task.type == KORR_SCHED_TYPE_YEARLY;
  // A monthly task does not use its month, so only once and yearly tasks need a month of 1 to 12.
  const bool monthly = task.type == KORR_SCHED_TYPE_MONTHLY;
  // A start date that is not used (0 in the defaults) still stays within a
  // date's fields, so that no date computation can overflow.
  return task.state >= KORR_SCHED_STATE_DISABLED && task.state <= KORR_SCHED_STATE_NOT_EXISTED &&
         task.type >= KORR_SCHED_TYPE_ONCE && task.type <= KORR_SCHED_TYPE_YEARLY &&
         task.runHour <= 23 && task.runMin <= 59 && task.repeatHour <= 23 &&
         task.lastWorkHour <= 23 && task.startYear <= 9999 && task.startMonth <= 12 &&
         task.startDay <= 31 && (!dated || task.startDay >= 1) &&
         (!dated || monthly || task.startMonth >= 1);
}

// The checked form, for callers that need the log line and the 0x0D00 code. The record is left
// unchanged either way.
bool CheckTaskValues(const KORR_SCHED_TASK *task) {
  if (TaskValuesInRange(*task))
    return true;
  korr::io::LogBadArgument(KLIBC_SOURCE_FILE, __LINE__,
                           "task times, dates, state and type in range");
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return false;
}

}  // namespace korr::sched

extern "C" {

// Records from a listing go back to their block through GiveBackListed; any other record is
// released with free. A null record records 0x0D00 and returns -1.
int KORRSchedTaskFree(KORR_SCHED_TASK *pTask) {
  if (pTask == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (!korr::sched::GiveBackListed(pTask))
    free(pTask);
  return 0;
}

// Walks the next chain, reading each record's next before releasing it, and leaves *ppTaskList
// null at the end. Each record goes through KORRSchedTaskFree, so listed ones return to their
// block. A null ppTaskList does nothing.
void KORRSchedTaskListFree(KORR_SCHED_TASK **ppTaskList) {
  if (ppTaskList == nullptr)
    return;
  while (*ppTaskList != nullptr) {
    KORR_SCHED_TASK *first = *ppTaskList;
    *ppTaskList = first->next;
    KORRSchedTaskFree(first);
  }
}

// The type numbers 0 to 4 written here are the same numbers the TEST rows compare against: once,
// daily, weekly, monthly, yearly.
#define TYPE_SETTER(Name, value)                        \
  int KORRSchedCTaskSet##Name(KORR_SCHED_TASK *pTask) { \
    SCHED_REQUIRE(((void *)0) != pTask);                \
    pTask->type = (value);                              \
    return 0;                                           \
  }

// Only exactly 1 stores 1; any other value, such as 2 or -1, stores 0. SetEnabled writes the state
// field, so through it state can only become 0 or 1.
#define FLAG_SETTER(Name, field)                                   \
  int KORRSchedCTaskSet##Name(KORR_SCHED_TASK *pTask, int value) { \
    SCHED_REQUIRE(((void *)0) != pTask);                           \
    pTask->field = value == 1 ? 1 : 0;                             \
    return 0;                                                      \
  }

// The value is converted to the field's type with no range check. TaskValuesInRange is where times
// and dates are bounded.
#define NUMBER_SETTER(Name, field)                                 \
  int KORRSchedCTaskSet##Name(KORR_SCHED_TASK *pTask, int value) { \
    SCHED_REQUIRE(((void *)0) != pTask);                           \
    pTask->field = static_cast<decltype(pTask->field)>(value);     \
    return 0;                                                      \
  }

// The text is checked before the record, and it is cut to the field's size less one, with a NUL at
// the end.
#define TEXT_SETTER(Name, field)                                           \
  int KORRSchedCTaskSet##Name(KORR_SCHED_TASK *pTask, const char *szVal) { \
    SCHED_REQUIRE(((void *)0) != szVal);                                   \
    SCHED_REQUIRE(NULL != pTask);                                          \
    korr::sched::CopyText(pTask->field, sizeof(pTask->field), szVal);      \
    return 0;                                                              \
  }

// Writes 1 when the field equals the value and 0 otherwise. IsNew tests id -1, the same test
// KORRSchedTaskSave uses to choose create over edit.
#define TEST(Name, field, value)                                      \
  int KORRSchedCTask##Name(int *pVal, const KORR_SCHED_TASK *pTask) { \
    SCHED_REQUIRE(((void *)0) != pVal);                               \
    SCHED_REQUIRE(NULL != pTask);                                     \
    *pVal = pTask->field == (value) ? 1 : 0;                          \
    return 0;                                                         \
  }

#define NUMBER_GETTER(Name, field)                                       \
  int KORRSchedCTaskGet##Name(int *pVal, const KORR_SCHED_TASK *pTask) { \
    SCHED_REQUIRE(((void *)0) != pVal);                                  \
    SCHED_REQUIRE(NULL != pTask);                                        \
    *pVal = static_cast<int>(pTask->field);                              \
    return 0;                                                            \
  }

// cbBuf must be at least 1 because CopyText keeps one byte for the NUL. For example, cbBuf 4 with
// the name "backup" gives "bac".
#define TEXT_GETTER(Name, field)                                                         \
  int KORRSchedCTaskGet##Name(char *szBuf, size_t cbBuf, const KORR_SCHED_TASK *pTask) { \
    SCHED_REQUIRE(((void *)0) != szBuf);                                                 \
    SCHED_REQUIRE(0 < cbBuf);                                                            \
    SCHED_REQUIRE(NULL != pTask);                                                        \
    korr::sched::CopyText(szBuf, cbBuf, pTask->field);                                   \
    return 0;                                                                            \
  }

// Of the texts, only the next trigger time has a getter and no setter among these rows.
TYPE_SETTER(Once, 0)
TYPE_SETTER(Daily, 1)
TYPE_SETTER(Weekly, 2)
TYPE_SETTER(Monthly, 3)
TYPE_SETTER(Yearly, 4)
FLAG_SETTER(Enabled, state)
FLAG_SETTER(Listable, listable)
FLAG_SETTER(CanEditName, canEditName)
FLAG_SETTER(CanEditOwner, canEditOwner)
FLAG_SETTER(SimpleEditForm, simpleEditForm)
FLAG_SETTER(CanRunAppSameTime, canRunAppSameTime)
FLAG_SETTER(CanRunTaskSameTime, canRunTaskSameTime)
FLAG_SETTER(CanRunFromUI, canRunFromUI)
FLAG_SETTER(CanDeleteFromUI, canDeleteFromUI)
FLAG_SETTER(CanEditFromUI, canEditFromUI)
NUMBER_SETTER(Owner, owner)
NUMBER_SETTER(StartYear, startYear)
NUMBER_SETTER(StartMonth, startMonth)
NUMBER_SETTER(StartDay, startDay)
NUMBER_SETTER(RunHour, runHour)
NUMBER_SETTER(RunMin, runMin)
NUMBER_SETTER(RepeatHour, repeatHour)
NUMBER_SETTER(LastWorkHour, lastWorkHour)
NUMBER_SETTER(ID, id)
NUMBER_SETTER(Backend, backend)
TEXT_SETTER(EditDialog, editDialog)
TEXT_SETTER(EditForm, editForm)
TEXT_SETTER(Name, name)
TEXT_SETTER(AppArgs, appArgs)
TEXT_SETTER(AppName, appName)
TEXT_SETTER(App, app)
TEXT_SETTER(Week, week)
TEXT_SETTER(Command, cmd)
TEXT_SETTER(Action, action)
TEST(IsOnce, type, 0)
TEST(IsDaily, type, 1)
TEST(IsWeekly, type, 2)
TEST(IsMonthly, type, 3)
TEST(IsYearly, type, 4)
TEST(IsNew, id, -1)
TEST(IsEnabled, state, 1)
TEST(IsListable, listable, 1)
TEST(CanEditName, canEditName, 1)
TEST(CanEditOwner, canEditOwner, 1)
TEST(IsSimpleEditForm, simpleEditForm, 1)
TEST(CanRunAppSameTime, canRunAppSameTime, 1)
TEST(CanRunTaskSameTime, canRunTaskSameTime, 1)
TEST(CanRunFromUI, canRunFromUI, 1)
TEST(CanDeleteFromUI, canDeleteFromUI, 1)
TEST(CanEditFromUI, canEditFromUI, 1)
NUMBER_GETTER(Owner, owner)
NUMBER_GETTER(StartYear, startYear)
NUMBER_GETTER(StartMonth, startMonth)
NUMBER_GETTER(StartDay, startDay)
NUMBER_GETTER(RunHour, runHour)
NUMBER_GETTER(RunMin, runMin)
NUMBER_GETTER(RepeatHour, repeatHour)
NUMBER_GETTER(LastWorkHour, lastWorkHour)
NUMBER_GETTER(ID, id)
NUMBER_GETTER(Backend, backend)
TEXT_GETTER(Name, name)
TEXT_GETTER(AppArgs, appArgs)
TEXT_GETTER(AppName, appName)
TEXT_GETTER(EditForm, editForm)
TEXT_GETTER(EditDialog, editDialog)
TEXT_GETTER(App, app)
TEXT_GETTER(Week, week)
TEXT_GETTER(Command, cmd)
TEXT_GETTER(Action, action)
TEXT_GETTER(NextTriggerTime, nextTriggerTime)

}  // extern "C"
