// The general schedule back-end ("korrschedule", id -2): ordinary tasks, one
// section of the task file per task, and one "/etc/crontab" line per enabled
// task that starts the task runner with the task's id.
//
// Every read uses the working file "/tmp/scheduled_tasks" (a lookup by id
// that finds none while the stored file holds tasks makes it first as a copy
// of the stored file, under the change lock); it is trusted only
// when it is a regular, root-owned file with one link that neither group nor
// others may write (it lies in a folder everyone can write). Anything else at
// its name is replaced, under the change lock, by a copy of the stored file
// (base/fixed_tmp.h) and never read. A change and its crontab
// sync are made under one exclusive lock (waited for at most kLockSeconds), on the working file's
// text (or, when it is missing, on the stored file's, so that a change never drops the stored
// tasks), and is written first to the stored file "/usr/korr/etc/scheduled_tasks" and then to the
// working file, each by copy and rename. Task ids come from the section names. Every change ends by
// putting the changed task's crontab line in place (the other tasks' lines stay as they are); the
// sync slot rewrites all of this back-end's lines from the task file.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fixed_tmp.h"
#include "base/io.h"
#include "file_rewrite.h"
#include "internal/fixed_lock.h"
#include "korr/conffile.h"
#include "korr/filelock.h"
#include "korr/schedtask.h"
#include "korr/schedule.h"
#include "korr/user.h"
#include "scheduler/sched_internal.h"

using korr::sched::HashPtr;
using korr::sched::TaskPtr;

namespace {

constexpr const char kBackendName[] = "korrschedule";
constexpr const char *kWorkingFile = korr::io::kTmpScheduledTasks.path;
constexpr const char kStoredFile[] = "/usr/korr/etc/scheduled_tasks";
// A change holds the lock for a file rewrite and a crontab sync: a holder
// past this is stuck, and the change fails rather than wait for ever.
constexpr int kLockSeconds = 30;
constexpr const char kTaskRunner[] = "/tmp/korrschedtask";
constexpr int kHashPool = 4096;

// ---- reading the task file ---------------------------------------------

enum class Source { kRead, kMissing, kUntrusted, kFailed };

// The bytes of a task file read whole. Each thread keeps one block between
// calls, grown as needed and read into without being cleared first (the
// task file of 1,000 tasks is half a megabyte); a read while the block is
// in use (a list filter that reads tasks itself) gets a block of its own.
class TaskText {
 public:
  TaskText() : shared_(!held_) { held_ = held_ || shared_; }
  ~TaskText() {
    if (shared_)
      held_ = false;
  }
  TaskText(const TaskText &) = delete;
  TaskText &operator=(const TaskText &) = delete;

  // Room for size bytes, their contents undefined; the text is emptied.
  char *Room(size_t size) {
    Block &block = shared_ ? kept_ : own_;
    if (block.capacity < size) {
      block.bytes = std::make_unique_for_overwrite<char[]>(size);
      block.capacity = size;
    }
    size_ = 0;
    return block.bytes.get();
  }
  void SetSize(size_t size) { size_ = size; }
  std::string_view view() const {
    return size_ == 0 ? std::string_view()
                      : std::string_view((shared_ ? kept_ : own_).bytes.get(), size_);
  }

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
  };
  static thread_local Block kept_;
  static thread_local bool held_;
  bool shared_;
  Block own_;
  size_t size_ = 0;
};

thread_local TaskText::Block TaskText::kept_;
thread_local bool TaskText::held_ = false;

// Reads a task file whole. A file that is not the system's own (not
// regular, not root's, with more than one link, or writable by group or
// others) is not read (0x0700): kUntrusted. A FIFO is never waited on.
Source ReadTaskFile(const char *path, TaskText *text) {
  text->SetSize(0);
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT)
    return Source::kMissing;
  const int open_error = errno;
  struct stat status {};
  if (fd < 0 && fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      !korr::io::IsSystemsOwn(status, korr::io::FixedKind::kFile, 0644)) {
    KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
    syslog(LOG_ERR, "%s:%d Untrusted task file [%s] ignored", KLIBC_SOURCE_FILE, __LINE__, path);
    return Source::kUntrusted;
  }
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    errno = open_error;
    syslog(LOG_ERR, "%s:%d Cannot open task file [%s]. %m", KLIBC_SOURCE_FILE, __LINE__, path);
    return Source::kFailed;
  }
  korr::io::UniqueFd owner = korr::io::MakeFd(fd);
  if (fstat(fd, &status) != 0) {
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return Source::kFailed;
  }
  if (!korr::io::IsSystemsOwn(status, korr::io::FixedKind::kFile, 0644)) {
    KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
    syslog(LOG_ERR, "%s:%d Untrusted task file [%s] ignored", KLIBC_SOURCE_FILE, __LINE__, path);
    return Source::kUntrusted;
  }
  const size_t size = static_cast<size_t>(status.st_size);
  ssize_t got = korr::io::ReadUpTo(fd, text->Room(size), size);
  if (got < 0) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return Source::kFailed;
  }
  text->SetSize(static_cast<size_t>(got));
  return Source::kRead;
}

bool IsHeader(std::string_view line) {
  if (line.empty() || line[0] != '[')
    return false;
  size_t end = line.find_last_not_of(" \t\r\n");
  return end != std::string_view::npos && line[end] == ']';
}

std::string_view HeaderName(std::string_view line) {
  return line.substr(1, line.find_last_not_of(" \t\r\n") - 1);
}

// Calls visit(name, lines) for each section of the text, in file order,
// with the text between its header and the next one; stops when visit
// returns false (and gives false then).
template <typename Visit>
bool ForEachSection(std::string_view text, Visit &&visit) {
  std::string_view name;
  size_t body = std::string_view::npos;
  bool going = true;
  korr::sched::ForEachLine(text, [&](std::string_view line) {
    if (!IsHeader(line))
      return true;
    const size_t at = static_cast<size_t>(line.data() - text.data());
    if (body != std::string_view::npos && !visit(name, text.substr(body, at - body)))
      return going = false;
    name = HeaderName(line);
    body = at + line.size();
    return true;
  });
  return going && (body == std::string_view::npos || visit(name, text.substr(body)));
}

// The key=value pairs of a section's lines (lines without "=" are
// skipped), into a hash made on first use and emptied for each section, so
// that a walk over many sections reuses one.
bool SectionPairs(std::string_view lines, HashPtr *hash) {
  if (*hash)
    KLIBCSzHashRemoveAll(hash->get());
  else
    hash->reset(KLIBCSzHashAlloc(kHashPool));
  if (!*hash)
    return false;
  KLIBSZHASH *raw = hash->release();
  bool stored = true;
  std::string key_text;
  std::string value_text;
  korr::sched::ForEachPair(lines, [&](std::string_view key, std::string_view value) {
    key_text.assign(key);
    value_text.assign(value);
    stored = KLIBCSzHashSetValue(&raw, key_text.c_str(), value_text.c_str()) >= 0;
    return stored;
  });
  hash->reset(raw);
  return stored;
}

// Fills a record from one section and computes its next trigger time;
// `pairs` is the hash the section is read through.
// With `empty`, the record reads as empty field by field and its empty
// texts are not written.
bool TaskFromSection(std::string_view lines, KORR_SCHED_TASK *task, long id, HashPtr *pairs,
                     bool empty = false) {
  if (!SectionPairs(lines, pairs) || korr::sched::TaskFromHash(task, pairs->get(), empty) < 0) {
    syslog(LOG_ERR, "%s:%d Init task from hash failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return false;
  }
  if (KORRSchedNextTriggerTimeGet(task) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to obtain next trigger time. id:[%ld]. [0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, id, SCHED_ERR_ARGS);
    return false;
  }
  return true;
}

// ---- ids ----------------------------------------------------------------

bool SectionId(std::string_view name, long *id) {
  std::string text(name);
  char *end = nullptr;
  errno = 0;
  *id = strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0;
}

// The first free id: 1 when none is taken or 1 is free, else the first id
// after a gap, else the largest id + 1.
long NextFreeId(std::string_view text) {
  std::vector<long> ids;
  ForEachSection(text, [&](std::string_view name, std::string_view) {
    long id = 0;
    if (SectionId(name, &id))
      ids.push_back(id);
    return true;
  });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty() || ids.front() >= 2)
    return 1;
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    if (ids[i + 1] > ids[i] + 1)
      return ids[i] + 1;
  }
  return ids.back() + 1;
}

// ---- changing one section -----------------------------------------------

// Serialises changes of the task file between processes. The lock file
// lies in the named locks' folder and is taken as the system's own only;
// the wait for another holder is bounded (0x0400 past it).
class TaskFileLock {
 public:
  TaskFileLock()
      : fd_(korr::core::LockFixedTmpPath(korr::io::kTmpScheduledTasksLock, true, kLockSeconds)) {
    if (fd_ < 0)
      syslog(LOG_ERR, "%s:%d Failed to lock [%s] within %d s. [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, korr::io::kTmpScheduledTasksLock.path, kLockSeconds, SCHED_ERR_ARGS);
  }
  ~TaskFileLock() {
    if (fd_ >= 0)
      close(fd_);
  }
  TaskFileLock(const TaskFileLock &) = delete;
  TaskFileLock &operator=(const TaskFileLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Puts a copy of the stored file (or an empty file when there is none) in
// place of a working file that is not the system's own, then reads it. The
// caller holds the change lock.
Source ReplaceWorkingFile(TaskText *text) {
  TaskText stored;
  const Source source = ReadTaskFile(kStoredFile, &stored);
  if (source != Source::kRead && source != Source::kMissing)
    return Source::kFailed;
  const std::string_view copy = stored.view();
  korr::io::UniqueFd fd(korr::io::OpenFixedTmpPath(
      korr::io::kTmpScheduledTasks, O_RDONLY,
      [&](int fresh) { return korr::io::WriteAll(fresh, copy) && fsync(fresh) == 0; }));
  if (!fd.ok()) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    syslog(LOG_ERR, "%s:%d Cannot replace task file [%s]. %m", KLIBC_SOURCE_FILE, __LINE__,
           kWorkingFile);
    return Source::kFailed;
  }
  fd.reset();
  const Source again = ReadTaskFile(kWorkingFile, text);
  return again == Source::kUntrusted ? Source::kFailed : again;
}

// Reads the working file; one that is not the system's own is replaced
// first, under the change lock (taken here unless `locked`).
Source ReadWorkingFile(TaskText *text, bool locked) {
  const Source source = ReadTaskFile(kWorkingFile, text);
  if (source != Source::kUntrusted)
    return source;
  if (locked)
    return ReplaceWorkingFile(text);
  TaskFileLock lock;
  return lock.held() ? ReplaceWorkingFile(text) : Source::kFailed;
}

// The text a change starts from: the working file, or the stored one when
// the working file is missing, or nothing. `locked`: the caller holds the
// change lock.
bool ReadBase(TaskText *text, bool locked) {
  Source source = ReadWorkingFile(text, locked);
  if (source == Source::kMissing)
    source = ReadTaskFile(kStoredFile, text);
  return source == Source::kRead || source == Source::kMissing;
}

// The text of a section: its header and one "%s=%s\n" line per pair.
bool SectionText(const char *name, KLIBSZHASH *pairs, std::string *text) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&buffer, &size);
  if (stream == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  bool written = KLIBCSzHash2File(stream, name, pairs, nullptr) == 0;
  written = fclose(stream) == 0 && written;
  if (written)
    text->assign(buffer, size);
  free(buffer);
  return written;
}

// The base text with section `name` replaced by `section` (or dropped when
// it is null); a missing section is appended. *found tells whether the
// section was there. Comment lines inside the old section are kept.
std::string EditedText(std::string_view base, std::string_view name, const std::string *section,
                       bool *found) {
  std::string text;
  text.reserve(base.size() + (section != nullptr ? section->size() : 0) + 1);
  *found = false;
  bool inside = false;
  korr::sched::ForEachLine(base, [&](std::string_view line) {
    if (IsHeader(line)) {
      inside = HeaderName(line) == name;
      if (inside) {
        *found = true;
        if (section != nullptr)
          text += *section;
        return true;
      }
    }
    if (!inside || line[0] == '#' || line[0] == ';')
      text.append(line);
    return true;
  });
  if (!*found && section != nullptr) {
    if (!text.empty() && text.back() != '\n')
      text += '\n';
    text += *section;
  }
  return text;
}

// Replaces a task file by `text`: a new copy beside it (mkstemp), written,
// synced and renamed over it; a failure leaves the file as it was.
bool InstallText(const char *path, const std::string &text) {
  std::string temporary = std::string(path) + ".XXXXXX";
  int fd = korr::io::MakeTemporaryCopy(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  bool written = korr::io::WriteAll(fd, text) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), path) != 0) {
    KLIBC_ERR(written ? KLIBC_ERR_RENAME_FAILED : KLIBC_ERR_WRITE_FAILED);
    unlink(temporary.c_str());
    return false;
  }
  // The rename lasts through a power cut only once the folder is synced.
  if (!korr::io::SyncParentFolder(path)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  return true;
}

// Writes (task given) or removes (task null) the section of `id`; the
// caller holds the lock. 1 changed, 0 nothing to remove, -1 failed. With
// `assign_id`, the task first gets the next free id (and a name when it has
// none). *written receives the section's new lines (empty when removed).
int WriteSection(long id, KORR_SCHED_TASK *task, bool assign_id, std::string *written) {
  TaskText read;
  if (!ReadBase(&read, true))
    return -1;
  const std::string_view base = read.view();
  if (assign_id) {
    id = NextFreeId(base);
    if (task->name[0] == '\0')
      snprintf(task->name, sizeof(task->name), "Task %ld", id);
    task->id = static_cast<int32_t>(id);
  }
  char name[32];
  snprintf(name, sizeof(name), "%ld", id);
  std::string section;
  if (task != nullptr) {
    HashPtr hash(KLIBCSzHashAlloc(kHashPool));
    if (!hash) {
      syslog(LOG_ERR, "%s:%d KLIBCSzHashAlloc failed.[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
             SCHED_ERR_ARGS);
      return -1;
    }
    KLIBSZHASH *raw = hash.release();
    int converted = KORRSchedTaskToHash(&raw, task);
    hash.reset(raw);
    if (converted < 0) {
      syslog(LOG_ERR, "%s:%d Init hash from task failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, SCHED_ERR_ARGS);
      return -1;
    }
    if (!SectionText(name, hash.get(), &section)) {
      syslog(LOG_ERR, "%s:%d Save section [%s] to [%s] failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, name, kWorkingFile, SCHED_ERR_ARGS);
      return -1;
    }
  }
  bool found = false;
  std::string text = EditedText(base, name, task != nullptr ? &section : nullptr, &found);
  if (task == nullptr && !found)
    return 0;
  for (const char *path : {kStoredFile, kWorkingFile}) {
    if (!InstallText(path, text)) {
      syslog(LOG_ERR, "%s:%d Copy sched conf failed. [%s] -> [%s] [0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, "task file", path, SCHED_ERR_ARGS);
      return -1;
    }
  }
  *written = std::move(section);
  return 1;
}

// ---- crontab ------------------------------------------------------------

// The crontab line of an enabled task; empty when the task cannot have one.
std::string CrontabLine(const KORR_SCHED_TASK &task) {
  std::string line = std::to_string(task.runMin) + "\t";
  if (task.repeatHour != 0) {
    const unsigned last = std::max(task.runHour, task.lastWorkHour);
    for (unsigned hour = task.runHour; hour <= last; hour += task.repeatHour) {
      if (hour != task.runHour)
        line += ',';
      line += std::to_string(hour);
    }
  } else {
    line += std::to_string(task.runHour);
  }
  line += "\t";
  switch (task.type) {
    case KORR_SCHED_TYPE_ONCE:
    case KORR_SCHED_TYPE_YEARLY:
      line += std::to_string(task.startDay) + "\t" + std::to_string(task.startMonth) + "\t*\t";
      break;
    case KORR_SCHED_TYPE_MONTHLY:
      line += std::to_string(task.startDay) + "\t*\t*\t";
      break;
    case KORR_SCHED_TYPE_WEEKLY: {
      std::string days;
      for (int day = 0; day < 7; ++day) {
        if (task.week[day] != '0' && task.week[day] != '\0') {
          if (!days.empty())
            days += ',';
          days += std::to_string(day);
        }
      }
      if (days.empty())
        return {};  // cron refuses an empty day-of-week field
      line += "*\t*\t" + days + "\t";
      break;
    }
    default:
      line += "*\t*\t*\t";
  }
  line += "root\t";
  line += kTaskRunner;
  line += " --run id=" + std::to_string(task.id) + "\n";
  return line;
}

// The crontab line of one section of the task file and the task's id;
// empty when the task is not enabled or has no valid schedule (logged).
// Only the fields of a schedule are read.
std::string SectionLine(std::string_view section, KORR_SCHED_TASK *task) {
  task->state = KORR_SCHED_STATE_DISABLED;  // a state without a name runs nothing
  task->type = KORR_SCHED_TYPE_ONCE;
  if (!korr::sched::ScheduleFromSection(section, task) || task->state != KORR_SCHED_STATE_ENABLED)
    return {};
  std::string line = korr::sched::TaskValuesInRange(*task) ? CrontabLine(*task) : "";
  if (line.empty())
    syslog(LOG_ERR, "%s:%d task [%ld] has no valid schedule; no crontab line written",
           KLIBC_SOURCE_FILE, __LINE__, static_cast<long>(task->id));
  return line;
}

void HupAfterChange() {
  if (!korr::sched::HupCron())
    syslog(LOG_ERR, "%s:%d Failed to hup crond.", KLIBC_SOURCE_FILE, __LINE__);
}

// Rewrites this back-end's crontab lines from the text of the task file:
// one line per enabled task, in id order.
int SyncText(std::string_view text) {
  TaskPtr task(korr::sched::NewTask());
  if (!task) {
    syslog(LOG_ERR, "%s:%d get task list failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  std::vector<std::pair<int32_t, std::string>> lines;
  ForEachSection(text, [&](std::string_view, std::string_view section) {
    std::string line = SectionLine(section, task.get());
    if (!line.empty())
      lines.emplace_back(task->id, std::move(line));
    return true;
  });
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::string appended;
  for (const auto &line : lines)
    appended += line.second;
  if (!korr::sched::RewriteCrontab(kTaskRunner, appended)) {
    syslog(LOG_ERR, "%s:%d sync task list failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  HupAfterChange();
  return 0;
}

// The task id of one of this back-end's crontab lines ("... <runner>
// --run id=<id>" and the line end); false for any other line.
bool RunnerLineId(std::string_view line, long *id) {
  static const std::string kHead = std::string(kTaskRunner) + " --run id=";
  const size_t at = line.find(kHead);
  if (at == std::string_view::npos)
    return false;
  std::string_view rest = korr::core::TrimSpace(line.substr(at + kHead.size()));
  long number = 0;
  for (char c : rest) {
    if (c < '0' || c > '9' || number > 99999999)
      return false;
    number = number * 10 + (c - '0');
  }
  *id = number;
  return !rest.empty();
}

// Puts the crontab line of the task of `id` in place after a change of its
// section: its old line is dropped and `line` (when not empty) takes the
// place a whole sync would give it, before the first line of a larger id.
// The other lines are right already and stay as they are.
int SyncTask(long id, std::string_view line) {
  korr::core::FileRewrite rewrite(KORR_CRONTAB_PATH);
  korr::core::FilePtr source = korr::core::OpenForReading(KORR_CRONTAB_PATH);
  if (!source) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
  } else if (rewrite.Begin(std::move(source))) {
    bool placed = line.empty();
    bool copied = rewrite.CopyLinesHolding(kTaskRunner, [&](std::string_view text) {
      long other = 0;
      if (!RunnerLineId(text, &other))
        return rewrite.Write(text);
      if (other == id)
        return true;
      if (!placed && other > id) {
        placed = true;
        if (!rewrite.Write(line))
          return false;
      }
      return rewrite.Write(text);
    });
    if (copied && (placed || (rewrite.EndLine() && rewrite.Write(line))) && rewrite.Commit()) {
      HupAfterChange();
      return 0;
    }
  }
  syslog(LOG_ERR, "%s:%d sync task list failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
         SCHED_ERR_ARGS);
  return -1;
}

// The crontab line of a section just written (or none for a removed one)
// put in place.
int SyncSection(long id, std::string_view section) {
  std::string line;
  if (!section.empty()) {
    TaskPtr task(korr::sched::NewTask());
    if (!task)
      return -1;
    line = SectionLine(section, task.get());
  }
  return SyncTask(id, line);
}

int Sync() {
  TaskFileLock lock;
  if (!lock.held())
    return -1;
  TaskText text;
  const Source source = ReadWorkingFile(&text, true);
  if (source != Source::kRead && source != Source::kMissing) {
    syslog(LOG_ERR, "%s:%d get task list failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  return SyncText(text.view());
}

// ---- slots ----------------------------------------------------------------

int ListTasks(KORR_SCHED_TASK **pTaskList, int (*filter)(KORR_SCHED_TASK *)) {
  SCHED_REQUIRE(((void *)0) != pTaskList);
  TaskText text;
  Source source = ReadWorkingFile(&text, false);
  if (source == Source::kMissing)
    return 0;
  if (source != Source::kRead)
    return -1;
  size_t sections = 0;
  ForEachSection(text.view(), [&](std::string_view, std::string_view) {
    ++sections;
    return true;
  });
  korr::sched::ListedRecords records(sections);
  KORR_SCHED_TASK *added = nullptr;  // newest first
  int count = 0;
  HashPtr pairs;
  bool failed = !ForEachSection(text.view(), [&](std::string_view name, std::string_view lines) {
    KORR_SCHED_TASK *task = records.Take();
    if (task == nullptr) {
      syslog(LOG_ERR, "%s:%d malloc KORR_SCHED_TASK failed. key:[%.*s]", KLIBC_SOURCE_FILE,
             __LINE__, static_cast<int>(name.size()), name.data());
      return false;
    }
    long id = 0;
    SectionId(name, &id);
    if (!TaskFromSection(lines, task, id, &pairs, true))
      return true;  // an unreadable section is skipped
    if (filter != nullptr && filter(task) == 0)
      return true;
    task->backend = KORR_SCHED_BACKEND_GENERAL;
    task->next = added;
    records.Keep();
    added = task;
    ++count;
    return true;
  });
  if (failed || count == 0) {
    KORRSchedTaskListFree(&added);
    return failed ? -1 : 0;
  }
  KORR_SCHED_TASK **end = pTaskList;
  while (*end != nullptr)
    end = &(*end)->next;
  *end = added;
  return count;
}

// Reads the working file; when it is missing while the stored file holds
// tasks (a change cut off between its two renames, before the working file's
// first one), it is made first as a copy of the stored file, under the
// change lock, so that a lookup by id finds what a change would start from.
Source ReadWorkingFileOrStoredCopy(TaskText *text) {
  const Source source = ReadWorkingFile(text, false);
  // Only root makes the working file (another user's would not be trusted).
  if (source != Source::kMissing || geteuid() != 0)
    return source;
  TaskText stored;
  if (ReadTaskFile(kStoredFile, &stored) != Source::kRead || stored.view().empty())
    return source;
  TaskFileLock lock;
  if (!lock.held())
    return source;  // read as it stands, as before
  // A change may have ended meanwhile: only a working file still missing is
  // made, from the stored file as it is now.
  const Source again = ReadWorkingFile(text, true);
  if (again != Source::kMissing || ReadTaskFile(kStoredFile, &stored) != Source::kRead ||
      stored.view().empty())
    return again;
  if (!InstallText(kWorkingFile, std::string(stored.view()))) {
    syslog(LOG_ERR, "%s:%d Copy sched conf failed. [%s] -> [%s] [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, kStoredFile, kWorkingFile, SCHED_ERR_ARGS);
    return Source::kFailed;
  }
  return ReadWorkingFile(text, true);
}

int GetById(int id, KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != pTask);
  pTask->state = KORR_SCHED_STATE_NOT_EXISTED;
  pTask->backend = KORR_SCHED_BACKEND_GENERAL;
  TaskText text;
  Source source = ReadWorkingFileOrStoredCopy(&text);
  if (source == Source::kMissing)
    return 0;
  if (source != Source::kRead) {
    syslog(LOG_ERR, "%s:%d Get section [%d] from [%s] failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, id, kWorkingFile, SCHED_ERR_ARGS);
    return -1;
  }
  const std::string wanted = std::to_string(id);
  int found = 0;
  ForEachSection(text.view(), [&](std::string_view name, std::string_view lines) {
    if (name != wanted)
      return true;
    HashPtr pairs;
    found = TaskFromSection(lines, pTask, id, &pairs) ? 1 : -1;
    return false;
  });
  return found;
}

int GetDefault(KORR_SCHED_TASK *pTask) {
  SCHED_REQUIRE(((void *)0) != pTask);
  TaskText base;
  if (!ReadBase(&base, false)) {
    syslog(LOG_ERR, "%s:%d Get next id failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  const std::string name = "Task " + std::to_string(NextFreeId(base.view()));
  return korr::sched::FillDefaults(pTask, name.c_str(), "");
}

// Stores a new task (giving it the next free id) or the task of its id,
// then puts its crontab line in place.
int Store(KORR_SCHED_TASK *pTask, bool create) {
  SCHED_REQUIRE(((void *)0) != pTask);
  if (!korr::sched::CheckTaskValues(pTask))
    return -1;
  // Held through the sync, so that the crontab follows the last change.
  TaskFileLock lock;
  if (!lock.held())
    return -1;
  std::string section;
  if (WriteSection(pTask->id, pTask, create, &section) < 0) {
    if (create)
      pTask->id = -1;  // nothing was stored: the record stays new
    syslog(LOG_ERR, "%s:%d set task failed. [%ld] [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<long>(pTask->id), SCHED_ERR_ARGS);
    return -1;
  }
  if (SyncSection(pTask->id, section) < 0) {
    syslog(LOG_ERR, "%s:%d sync crontab failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  return 0;
}

int Create(KORR_SCHED_TASK *pTask) {
  return Store(pTask, true);
}

int Edit(KORR_SCHED_TASK *pTask) {
  return Store(pTask, false);
}

int Remove(int id) {
  TaskFileLock lock;
  if (!lock.held())
    return -1;
  std::string section;
  int removed = WriteSection(id, nullptr, false, &section);
  if (removed < 0) {
    syslog(LOG_ERR, "%s:%d set task failed. [%ld] [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<long>(id), SCHED_ERR_ARGS);
    return -1;
  }
  if (removed == 0)
    return 0;
  if (SyncSection(id, section) < 0) {
    syslog(LOG_ERR, "%s:%d sync crontab failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SCHED_ERR_ARGS);
    return -1;
  }
  return 1;
}

// ---- running ----------------------------------------------------------------

// Takes the owner's identity for good: groups first, then every user id.
// Fails unless the process then cannot become root again.
bool BecomeOwner(uid_t owner) {
  KORRUSER *user = nullptr;
  if (KORRUserGetByUID(owner, &user) < 0) {
    syslog(LOG_ERR, "%s:%d Get uid [%u] failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<unsigned>(owner), SCHED_ERR_ARGS);
    return false;
  }
  const gid_t gid = user->gid;
  bool ok = true;
  if (setresuid(0, 0, 0) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to change to ROOT. %m", KLIBC_SOURCE_FILE, __LINE__);
    ok = false;
  }
  if (setresgid(gid, gid, gid) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to set egid: [%u] %m", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<unsigned>(gid));
    ok = false;
  }
  if (initgroups(user->szName, gid) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to initgroups: [%u] %m", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<unsigned>(gid));
    ok = false;
  }
  if (setresuid(owner, owner, owner) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to set euid: [%u] %m", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<unsigned>(owner));
    ok = false;
  }
  KORRUserFree(user);
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  ok = ok && getresuid(&ruid, &euid, &suid) == 0 && ruid == owner && euid == owner &&
       suid == owner && getresgid(&rgid, &egid, &sgid) == 0 && rgid == gid && egid == gid &&
       sgid == gid;
  // The owner may be root itself; otherwise root must be out of reach.
  if (ok && owner != 0 && (setuid(0) == 0 || seteuid(0) == 0))
    ok = false;
  if (!ok)
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
  return ok;
}

int Run(KORR_SCHED_TASK *pTask, int *pStatusCode, char *szComment, size_t cbComment) {
  SCHED_REQUIRE(((void *)0) != pTask);
  SCHED_REQUIRE(((void *)0) != pStatusCode);
  SCHED_REQUIRE(((void *)0) != szComment);
  SCHED_REQUIRE(0 < cbComment);
  szComment[0] = '\0';
  void *page =
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    *pStatusCode = KORR_SCHED_RUN_NOT_RUN;
    return 0;
  }
  int *shared = static_cast<int *>(page);
  *shared = -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    munmap(page, sizeof(int));
    *pStatusCode = KORR_SCHED_RUN_NOT_RUN;
    return 0;
  }
  if (pid == 0) {
    if (pTask->owner == getuid() || BecomeOwner(pTask->owner)) {
      *shared = system(pTask->cmd);
    } else {
      syslog(LOG_ERR, "%s:%d Failed to set user real context. uid:[%u] [0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, static_cast<unsigned>(pTask->owner), SCHED_ERR_ARGS);
    }
    _exit(0);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  const int raw = *shared;
  munmap(page, sizeof(int));
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *pStatusCode = KORR_SCHED_RUN_NOT_RUN;
    return 0;
  }
  korr::sched::MapRunStatus(raw, pStatusCode, szComment, cbComment);
  return 0;
}

int Init(const char *szName, KORR_SCHED_BACKEND *pBackend) {
  if (korr::sched::StartBackendEntry(szName, pBackend, kBackendName) < 0)
    return -1;
  korr::sched::FillSlots<Sync, Create, Edit, Remove, GetDefault, GetById, Run, ListTasks>(pBackend);
  pBackend->owns_id = nullptr;  // any id may be this back-end's
  return 0;
}

}  // namespace

namespace korr::sched {

void MapRunStatus(int raw, int *status_code, char *comment, size_t comment_size) {
  int number = 0;
  if (raw == 0) {
    *status_code = KORR_SCHED_RUN_OK;
    return;
  }
  if (raw == -1) {
    *status_code = KORR_SCHED_RUN_NOT_RUN;
    return;
  }
  if (WIFEXITED(raw)) {
    *status_code = KORR_SCHED_RUN_FAILED;
    number = WEXITSTATUS(raw);
  } else if (WIFSTOPPED(raw)) {
    *status_code = KORR_SCHED_RUN_STOPPED;
    number = WSTOPSIG(raw);
  } else {
    *status_code = KORR_SCHED_RUN_KILLED;
    number = WTERMSIG(raw);
  }
  snprintf(comment, comment_size, "%d", number);
}

}  // namespace korr::sched

extern "C" int korrschedule_init(const char *szName, KORR_SCHED_BACKEND *pBackend) {
  return Init(szName, pBackend);
}
