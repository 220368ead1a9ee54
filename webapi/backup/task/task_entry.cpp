// The task entry of the task list and of a single task.
#include "task/task_entry.h"

#include <syslog.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "bkptask/bkptask_task.h"
#include "klib_util.h"
#include "korr/error.h"
#include "korr/korrschedgetter.h"
#include "korr/schedtask.h"
#include "korr/share.h"
#include "korr/volume.h"
#include "platform/fs_kind.h"
#include "platform/sched_json.h"
#include "task/task_status.h"

using KORR::Backup::Repository;
using KORR::Backup::Task;

namespace {

// Size of the path buffers handed to the share library; paths that would not fit are dropped
// rather than cut short.
constexpr int kPathBuffer = 4096;
// Share status bits: either one marks the share as encrypted in the entry, and only both together
// switch the folder to the share's encrypted path.
constexpr uint32_t kShareEncrypted = 0x1;
constexpr uint32_t kShareEncryptedData = 0x2;

// The share as a backup folder sees it.
TaskEntryCache::Share LookUpShare(const std::string &name) {
  // Starts with found and absent both false, so every early return below reports a share that
  // cannot be used; only the failed lookup can set absent.
  TaskEntryCache::Share found;
  KORRSHARE *raw = nullptr;
  if (KORRShareGet(name.c_str(), &raw) < 0) {
    // absent is true only for that one library error code; any other failure leaves both flags
    // false, and FolderToJson then drops the folder instead of marking it missing.
    found.absent = KLIBCErrGet() == 0x1400;
    return found;
  }
  // Hands the record to the deleter so each return path below frees it.
  std::unique_ptr<KORRSHARE, KlibShareFree> share(raw);
  char bin[kPathBuffer] = "";
  if (share->szPath == nullptr || KORRShareBinPathGet(share->szPath, bin, kPathBuffer - 1) < 0)
    return found;
  // Joins the bin path and the share name, e.g. bin "/b" and name "docs" give "/b/docs".
  std::string folder = std::string(bin) + "/" + name;
  // Folders longer than 4094 bytes are refused, so the text and its terminator still fit the
  // buffer size minus one given to the encrypted path lookup.
  if (folder.size() > kPathBuffer - 2)
    return found;
  found.status = share->status;
  // Only a share with both bits is read through its encrypted path; one bit alone keeps the plain
  // folder.
  if ((share->status & (kShareEncrypted | kShareEncryptedData)) ==
      (kShareEncrypted | kShareEncryptedData)) {
    char encrypted_path[kPathBuffer] = "";
    if (KLIBShareEncryptPathGet(folder.c_str(), encrypted_path, kPathBuffer - 1) != 0)
      return found;
    folder = encrypted_path;
  }
  found.folder = folder;
  // found is set last, so a share cached with found false never carries a folder.
  found.found = true;
  return found;
}

// The object of a backup folder "/SHARE[/REST]"; false drops it.
bool FolderToJson(const std::string &path, TaskEntryCache &cache, Json::Value &folder) {
  // The path must start with '/'; SourceToJson checks that before calling.
  folder = Json::Value(Json::objectValue);
  folder["folderPath"] = path;
  // Splits "/SHARE/REST": for "/docs/a/b" end is 5, name "docs" and rest "/a/b"; for "/docs" end
  // is npos, name "docs" and rest empty.
  size_t end = path.find('/', 1);
  const std::string name = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  const std::string rest = end == std::string::npos ? "" : path.substr(end);
  // Goes through the cache, so folders of one share across all tasks of a listing cost one library
  // query.
  const TaskEntryCache::Share &share = cache.ShareOf(name);
  // A share that does not exist still yields an object marked missing; any other lookup failure
  // returns false and the caller leaves the folder out.
  if (!share.found) {
    if (!share.absent)
      return false;
    folder["missing"] = true;
    return true;
  }
  // "encryptedShare" is true for either bit, "dataEncryped" only for both.
  const uint32_t bits = share.status & (kShareEncrypted | kShareEncryptedData);
  folder["encryptedShare"] = bits != 0;
  folder["dataEncryped"] = bits == (kShareEncrypted | kShareEncryptedData);
  const std::string full = share.folder + rest;
  // Keeps the joined path below the buffer size; a longer one drops the folder.
  if (full.size() >= kPathBuffer)
    return false;
  folder["fullPath"] = full;
  // Here missing means the path inside an existing share cannot be accessed.
  folder["missing"] = access(full.c_str(), F_OK) != 0;
  int fs_type = KORRGetFSType(full.c_str(), 0);
  // Image file systems are checked before remote ones; everything else counts as internal.
  folder["fileSystem"] = KORRFSIsImageFS(fs_type)    ? "image"
                         : KORRFSIsRemoteFS(fs_type) ? "remote"
                                                     : "internal";
  return true;
}

// Appends the decimal digits of `value`, zeros in front up to `width`.
void AppendPadded(std::string &text, unsigned value, size_t width) {
  char digits[16];
  // to_chars writes no terminator, so the length comes from the returned end pointer.
  const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const size_t count = static_cast<size_t>(end - digits);
  // Pads only; a wider value is kept whole, e.g. value 7 width 2 gives "07", value 12345 width 4
  // gives "12345".
  if (count < width)
    text.append(width - count, '0');
  text.append(digits, count);
}

// "%04u-%02u-%02u %02u:%02u" of the run's date and time (the text snprintf
// writes, without its cost for each of thousands of runs).
std::string RunText(const KORR_SCHED_DATE &date) {
  std::string text;
  // 16 is the length of "YYYY-MM-DD HH:MM", so the usual text needs one allocation.
  text.reserve(16);
  AppendPadded(text, static_cast<unsigned>(date.year), 4);
  text += '-';
  AppendPadded(text, static_cast<unsigned>(date.month), 2);
  text += '-';
  AppendPadded(text, static_cast<unsigned>(date.day), 2);
  text += ' ';
  AppendPadded(text, static_cast<unsigned>(date.hour), 2);
  text += ':';
  AppendPadded(text, static_cast<unsigned>(date.min), 2);
  return text;
}

// Every backup path goes to file_list, those starting with '/' that FolderToJson accepts also to
// folder_list, and every app id to app_list with its display name, or the id itself when unknown,
// at the same index of app_name_list.
Json::Value SourceToJson(const Task &task, const std::string &language, TaskEntryCache &cache) {
  Json::Value source(Json::objectValue);
  // The four lists exist even when empty, so the client always finds arrays.
  source["file_list"] = Json::Value(Json::arrayValue);
  source["folder_list"] = Json::Value(Json::arrayValue);
  source["app_list"] = Json::Value(Json::arrayValue);
  source["app_name_list"] = Json::Value(Json::arrayValue);
  for (const auto &path : task.getBackupFolderTryDec()) {
    source["file_list"].append(path);
    Json::Value folder;
    if (!path.empty() && path.front() == '/' && FolderToJson(path, cache, folder))
      source["folder_list"].append(std::move(folder));
  }
  // App names are looked up in the request's language.
  KORR::Backup::AppInfo apps(language);
  for (const auto &id : task.getBackupApp()) {
    source["app_list"].append(id);
    Json::Value info;
    source["app_name_list"].append(apps.BackupAppGet(id, info) ? info["name"].asString() : id);
  }
  return source;
}

}  // namespace

// Frees the list read by Schedule; by_id_ only points into it, so those pointers die with the
// cache.
TaskEntryCache::~TaskEntryCache() {
  KORRSchedTaskListFree(&schedules_);
}

// The first call reads the whole list once and indexes it by id; later calls only search the
// index.
KORR_SCHED_TASK *TaskEntryCache::Schedule(int id) {
  if (!listed_) {
    // Set before the read, so a failing back end is not asked again for each task of the listing.
    listed_ = true;
    KORR_SCHED_BACKEND general{};
    if (korrschedule_init("korrschedule", &general) == 0 && general.list != nullptr &&
        general.list(&schedules_, nullptr) >= 0) {
      // A duplicate id keeps the last record of the list.
      for (KORR_SCHED_TASK *task = schedules_; task != nullptr; task = task->next)
        by_id_[task->id] = task;
    }
  }
  auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : found->second;
}

// Asked once per cache; the result, INT_MIN when no data restore runs, is reused for every entry.
int TaskEntryCache::RestoringTaskId() {
  if (!restore_checked_) {
    restore_checked_ = true;
    restoring_id_ = RestoringTaskIdGet();
  }
  return restoring_id_;
}

// Failed lookups are cached too, so a missing share is queried once per cache.
const TaskEntryCache::Share &TaskEntryCache::ShareOf(const std::string &name) {
  auto found = shares_.find(name);
  if (found == shares_.end())
    found = shares_.emplace(name, LookUpShare(name)).first;
  // std::map references stay valid across later inserts, so the returned reference outlives
  // further ShareOf calls.
  return found->second;
}

bool ScheduleToJson(KORR_SCHED_TASK *record, long schedule_id, Json::Value &entry,
                    bool next_bkp_time, bool has_more, bool more) {
  int enabled = 0;
  // enabled stays 0 when the call does not set it, so an unknown state counts as disabled.
  KORRSchedCTaskIsEnabled(&enabled, record);
  Json::Value schedule;
  if (!KORRSchedTaskConvertToJson_Schedule(record, schedule)) {
    syslog(LOG_ERR, "%s:%d schedule[%ld] to json failed", __FILE__, __LINE__, schedule_id);
    return false;
  }
  schedule["schedule_enable"] = enabled != 0;
  entry["schedule"] = std::move(schedule);
  if (next_bkp_time)
    entry["next_bkp_time"] = enabled == 1 ? KORRSchedTaskGetNextTriggerTime(record) : "";
  if (!has_more)
    return true;
  // With has_more the array is always present, empty when more is false or the schedule is
  // disabled.
  Json::Value &runs = entry["more_next_bkp_time"] = Json::Value(Json::arrayValue);
  if (!more || enabled == 0)
    return true;
  time_t t = time(nullptr);
  // Each estimate starts from the moment of the previous one; the loop stops early when no further
  // run is estimated.
  for (int i = 0; i < 5; ++i) {
    KORR_SCHED_DATE date{};
    if (KORRSchedNextRunEstimate(record, t, &date) != 1)
      break;
    runs.append(RunText(date));
    t = KORRSchedDateToTime(&date);  // the run's moment, as mktime gives it
  }
  return true;
}

void TaskToJson(const Task &task, Json::Value &entry, bool detail, bool schedule,
                bool next_bkp_time, bool more_next_bkp_time, const std::string &language,
                const Repository *repository, TaskEntryCache *cache) {
  // A local cache serves a single task; its use also marks below that the schedule is read from
  // the task, not from the listing's index.
  TaskEntryCache own;
  if (cache == nullptr)
    cache = &own;
  entry["task_id"] = task.getId();
  entry["data_type"] = "data";
  entry["name"] = task.getName();
  entry["repo_id"] = task.getRepositoryId();
  entry["target_id"] = task.getTargetId();
  entry["status"] = TaskStatusWith(task.getId(), cache->RestoringTaskId());
  Repository loaded;
  // Loaded only when none is passed; a failed load leaves the three type keys out.
  if (repository == nullptr && loaded.load(task.getRepositoryId()))
    repository = &loaded;
  if (repository != nullptr) {
    // Target type T and transfer type X give "T:X".
    entry["type"] = repository->getTargetType() + ":" + repository->getTransferType();
    entry["transfer_type"] = repository->getTransferType();
    entry["target_type"] = repository->getTargetType();
  }
  entry["task_multi_version"] = task.getMultiVersion();
  if (detail)
    entry["source"] = SourceToJson(task, language, *cache);
  if (!schedule)
    return;
  // With schedule asked the key is always present, null when the task has no schedule id or its
  // record cannot be read or converted.
  entry["schedule"] = Json::Value();
  const long schedule_id = task.getScheduleId();
  if (schedule_id < 0)
    return;
  // The listing's scheduled tasks are read once; a single task reads its own.
  std::unique_ptr<KORR_SCHED_TASK, KlibSchedFree> own_record;
  KORR_SCHED_TASK *record =
      cache == &own ? nullptr : cache->Schedule(static_cast<int>(schedule_id));
  if (cache == &own) {
    own_record.reset(KORRSchedTaskAlloc());
    if (own_record && task.getSchedule(own_record.get()))
      record = own_record.get();
  }
  if (record == nullptr) {
    syslog(LOG_ERR, "%s:%d get schedule[%ld] failed", __FILE__, __LINE__, schedule_id);
    return;
  }
  // has_more is passed true, so the entry always gets "more_next_bkp_time", filled only when
  // more_next_bkp_time is set.
  ScheduleToJson(record, schedule_id, entry, next_bkp_time, true, more_next_bkp_time);
}
