// Helpers shared by the scheduler's sources: argument checks, the error
// suffix of log lines, bounded text copies, the back-ends' slots and
// defaults, line walks, crontab lines and the cron daemon's signal.
#ifndef KORR_SDK_SCHEDULER_SCHED_INTERNAL_H
#define KORR_SDK_SCHEDULER_SCHED_INTERNAL_H

#include <syslog.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "file_rewrite.h"
#include "internal/argument_check.h"
#include "korr/error.h"
#include "korr/schedtask.h"
#include "korr/schedule.h"
#include "korr/szhash.h"

namespace korr::sched {

// Copies text into a field of `size` bytes, cut to fit, always NUL-ended.
inline void CopyText(char *field, size_t size, const char *text) {
  size_t length = strnlen(text, size - 1);
  memmove(field, text, length);
  field[length] = '\0';
}

struct HashFree {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};
using HashPtr = std::unique_ptr<KLIBSZHASH, HashFree>;

struct TaskFree {
  void operator()(KORR_SCHED_TASK *task) const { KORRSchedTaskFree(task); }
};
using TaskPtr = std::unique_ptr<KORR_SCHED_TASK, TaskFree>;

// A zeroed record, or null after recording 0x0200.
KORR_SCHED_TASK *NewTask();
// The records of one listing, taken one by one from one block of memory
// (listed_records.cpp). Each record reads as a zeroed one field by field
// (numbers 0, texts empty, no next record) and may be filled to the end of
// any field; only the pages a listed task fills are made present. A record
// taken and not kept is given again by the next Take. Kept records are
// released with KORRSchedTaskFree or KORRSchedTaskListFree like any other.
struct ListedBlock;
class ListedRecords {
 public:
  // Room for at most `capacity` records.
  explicit ListedRecords(size_t capacity);
  ~ListedRecords();
  ListedRecords(const ListedRecords &) = delete;
  ListedRecords &operator=(const ListedRecords &) = delete;

  // The next record, or null after recording 0x0200.
  KORR_SCHED_TASK *Take();
  // The record taken last is handed out.
  void Keep();

 private:
  size_t capacity_;
  size_t next_ = 0;
  struct ListedBlock *block_ = nullptr;
};

// Gives back a record of a listing; false when the record is not one.
bool GiveBackListed(KORR_SCHED_TASK *task);

// A back-end's defaults: id -1, the name and app name given, times and
// start date 0, enabled and daily, empty texts, and the table's default for
// every other stored row (the default fill, without the Base64 step).
int FillDefaults(KORR_SCHED_TASK *task, const char *name, const char *app_name);

// Calls visit(line) for each line of text (with its newline when it has
// one) until visit returns false.
template <typename Visit>
void ForEachLine(std::string_view text, Visit &&visit) {
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    if (!visit(text.substr(pos, next - pos)))
      return;
    pos = next;
  }
}

// Calls visit(key, value) for each "key=value" line of a section, both
// trimmed as the configuration files trim them; lines without "=" or with an
// empty key are skipped. Stops when visit returns false.
template <typename Visit>
void ForEachPair(std::string_view lines, Visit &&visit) {
  ForEachLine(lines, [&](std::string_view line) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return true;
    std::string_view key = korr::core::TrimSpace(line.substr(0, equals));
    return key.empty() || visit(key, korr::core::TrimSpace(line.substr(equals + 1)));
  });
}

// KORRSchedTaskFromHash; with `empty`, for a record that reads as empty
// field by field (a listed record), whose empty texts are then left as they
// are, so that pages only they lie on are not touched.
int TaskFromHash(KORR_SCHED_TASK *task, const KLIBSZHASH *hash, bool empty);

// Reads the schedule of a task file section (its "key=value" lines) into
// the record: every stored row is checked as a full read checks it, but of
// the texts only "week" is copied and the command is not decoded. False
// when the section is not a readable task.
bool ScheduleFromSection(std::string_view lines, KORR_SCHED_TASK *task);

// True when the task's values can be scheduled: hours 0 to 23, minutes 0 to
// 59, a known state and type, and for the types that use them a start day
// 1 to 31 and start month 1 to 12. CheckTaskValues also records 0x0D00 and
// logs when they cannot.
bool TaskValuesInRange(const KORR_SCHED_TASK &task);
bool CheckTaskValues(const KORR_SCHED_TASK *task);

// Crontab helpers: the day-of-week field of a weekday mask ("*" for every
// day), the line of a schedule record, the record check of the setters.
std::string WeekdayField(int mask);
std::string ScheduleLine(const KORRSCHEDULE &schedule);
bool ValidScheduleRecord(const KORRSCHEDULE &schedule);

// Rewrites "/etc/crontab": drops every line holding `owned`, keeps the others
// byte for byte and in order, and appends `appended` (whole lines).
bool RewriteCrontab(std::string_view owned, std::string_view appended);

// A back-end slot that runs Fn at the C boundary (no exception escapes).
template <auto Fn>
struct GuardedSlot;
template <typename... Args, int (*Fn)(Args...)>
struct GuardedSlot<Fn> {
  static int Call(Args... args) {
    return korr::core::Guarded(-1, [&] { return Fn(args...); });
  }
};

// A back-end slot that reads tasks and works out their next trigger times:
// the local zone is read again once per call, as the date helpers use the
// zone loaded and do not read it for every date.
template <auto Fn>
struct ZoneReadingSlot;
template <typename... Args, int (*Fn)(Args...)>
struct ZoneReadingSlot<Fn> {
  static int Call(Args... args) {
    tzset();
    return GuardedSlot<Fn>::Call(args...);
  }
};

// Fills every slot of a back-end entry but owns_id.
template <auto Sync, auto Create, auto Edit, auto Remove, auto GetDefault, auto GetById, auto Run,
          auto List>
void FillSlots(KORR_SCHED_BACKEND *backend) {
  backend->sync = GuardedSlot<Sync>::Call;
  backend->create = GuardedSlot<Create>::Call;
  backend->edit = GuardedSlot<Edit>::Call;
  backend->remove = GuardedSlot<Remove>::Call;
  backend->get_default = GuardedSlot<GetDefault>::Call;
  backend->get_by_id = ZoneReadingSlot<GetById>::Call;
  backend->run = GuardedSlot<Run>::Call;
  backend->list = ZoneReadingSlot<List>::Call;
}

// The checks of a back-end's init function: both arguments given and the
// name the back-end's own. Sets the entry's name; 0 or -1.
int StartBackendEntry(const char *szName, KORR_SCHED_BACKEND *pBackend, const char *name);

// Sends SIGHUP to the cron daemon named in "/var/run/crond.pid" when that
// file exists. False when it exists and the signal could not be sent (the
// pid file must name a process above 1).
bool HupCron();

// The run slots' wait-status mapping: status code and comment from the raw
// wait status of the command's shell (-1: it did not run).
void MapRunStatus(int raw, int *status_code, char *comment, size_t comment_size);

}  // namespace korr::sched

// Argument checks in the SDK's words (internal/argument_check.h), code
// 0x0D00.
#define SCHED_REQUIRE(condition) \
  KLIBC_CHECK_ARGUMENT_AS(#condition, condition, KLIBC_ERR_BAD_PARAMETERS, -1)
#define SCHED_REQUIRE_OR(condition, failure) \
  KLIBC_CHECK_ARGUMENT_AS(#condition, condition, KLIBC_ERR_BAD_PARAMETERS, failure)

// The SDK error suffix "[0x%04X %s:%d]" of a log line.
#define SCHED_ERR_ARGS KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

#endif  // KORR_SDK_SCHEDULER_SCHED_INTERNAL_H
