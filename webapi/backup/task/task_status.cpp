// Task status, progress and last result.
#include "task/task_status.h"

#include <syslog.h>

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "bkptask/bkptask_progress.h"
#include "korr/szhash.h"

using KORR::Backup::RestoreProgress;

namespace {

// Deleter so a hash is freed on every return path.
struct HashFree {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};
using Hash = std::unique_ptr<KLIBSZHASH, HashFree>;

Hash HashAlloc() {
  Hash hash(KLIBCSzHashAlloc(1024));
  // The failure is logged here, so callers only check for null.
  if (!hash)
    syslog(LOG_ERR, "%s:%d Out of memory", __FILE__, __LINE__);
  return hash;
}

const char *Get(const Hash &hash, const char *key) {
  return KLIBCSzHashGetValue(hash.get(), key);
}

// Decimal text as a number; anything else reads as 0.
uint64_t ToU64(const char *text) {
  if (text == nullptr)
    return 0;
  char *end = nullptr;
  uint64_t value = strtoull(text, &end, 10);
  return end == text ? 0 : value;
}
int64_t ToI64(const char *text) {
  if (text == nullptr)
    return 0;
  char *end = nullptr;
  int64_t value = strtoll(text, &end, 10);
  return end == text ? 0 : value;
}
// Progress fields hold strings from the library or numbers written here; both read as a number,
// anything else as 0.
uint64_t ToU64(const Json::Value &value) {
  if (value.isString())
    return ToU64(value.asCString());
  return value.isUInt64() ? value.asUInt64() : 0;
}

}  // namespace

// An import failure is logged and counts as not a LUN restore.
bool IsLunRestoring() {
  RestoreProgress progress;
  if (!RestoreProgress::isRestoring())
    return false;
  if (!progress.import()) {
    syslog(LOG_ERR, "%s:%d Failed to import progress", __FILE__, __LINE__);
    return false;
  }
  return progress.getIsLun();
}

bool IsDataRestoring() {
  return RestoreProgress::isBuiltInRestoring() && !IsLunRestoring();
}

// INT_MIN when no data restore; -1 when no restore runs or its progress cannot be read; otherwise
// the restoring task id.
int RestoringTaskIdGet() {
  if (!IsDataRestoring())
    return INT_MIN;
  RestoreProgress progress;
  int restoring_id = -1;
  if (RestoreProgress::isRestoring()) {
    if (progress.import())
      restoring_id = progress.getTaskId();
    else
      syslog(LOG_ERR, "%s:%d Failed to import progress", __FILE__, __LINE__);
  }
  return restoring_id;
}

// A repository id below 1 in the progress matches any repository; an empty target id never
// matches.
bool IsTargetRestoring(int repo_id, const std::string &target_id) {
  RestoreProgress progress;
  if (target_id.empty() || !RestoreProgress::isRestoring() || !progress.import())
    return false;
  const int restored_repo = progress.getRepositoryId();
  return progress.getTargetId() == target_id && (restored_repo < 1 || restored_repo == repo_id);
}

std::string TaskStatusGet(int task_id) {
  return TaskStatusWith(task_id, RestoringTaskIdGet());
}

// The restore check comes first, so a task being restored reads "restore" whatever its backup
// state; states other than the three listed read "none".
std::string TaskStatusWith(int task_id, int restoring_id) {
  if (restoring_id == task_id)
    return "restore";
  switch (KORR::Backup::BackupTaskStatusGet(task_id)) {
    case KORR::Backup::kJobBackingUp:
      return "backup";
    case KORR::Backup::kJobCanceling:
      return "canceling";
    case KORR::Backup::kJobWaiting:
      return "waiting";
    default:
      return "none";
  }
}

// Busy means any status other than "none", a restore included.
bool IsTaskBusy(int task_id, std::string &status) {
  status = TaskStatusGet(task_id);
  return status != "none";
}

int BackupProgressToJson(int task_id, Json::Value &progress) {
  Hash hash = HashAlloc();
  if (!hash)
    return -1;
  // Defaults come first so the caller gets every key even when the library fills nothing or the
  // stale-result return fires.
  progress["progress"] = 0;
  progress["avg_speed"] = 0;
  progress["total_size"] = 0;
  progress["processed_size"] = 0;
  progress["transmitted_size"] = 0;
  progress["step"] = "prebackup";
  // The library may replace the hash through the pointer, so ownership is released for the call
  // and taken back from whatever it leaves.
  KLIBSZHASH *raw = hash.release();
  KORR::Backup::KBKPTaskBackupProgressGet(task_id, &raw);
  hash.reset(raw);
  time_t now = time(nullptr);
  int64_t end_time = ToI64(Get(hash, "end_time"));
  // A backup that ended more than 5 seconds ago reports the defaults, not its last numbers.
  if (end_time > 0 && now - end_time > 5)
    return 0;
  if (const char *total = Get(hash, "total_size"))
    progress["total_size"] = total;
  const char *processed = Get(hash, "processed_size");
  progress["processed_size"] = processed != nullptr ? processed : "0";
  if (const char *transmitted = Get(hash, "transmitted_size"))
    progress["transmitted_size"] = transmitted;
  // When nothing is processed the transmitted size stands in, e.g. processed "0" and transmitted
  // "500" give processed_size "500".
  if (ToU64(progress["processed_size"]) == 0)
    progress["processed_size"] = progress["transmitted_size"];
  if (const char *stage = Get(hash, "stage"))
    progress["step"] = stage;
  uint64_t processed_bytes = ToU64(progress["processed_size"]);
  uint64_t total = ToU64(progress["total_size"]);
  // A processed size above the total raises the total to 1% above it, e.g. processed 200 and total
  // 100 give total 202 and progress 99.
  if (processed_bytes > total) {
    // Saturated: a size near 2^64 times 1.01 does not fit.
    double grown = static_cast<double>(processed_bytes) * 1.01;
    total = grown >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(grown);
    progress["total_size"] = static_cast<Json::UInt64>(total);
  }
  // Speed is bytes per whole second since start, e.g. 1000 bytes in 4 s gives "250"; none when
  // elapsed is 0 or negative.
  int64_t elapsed = now - ToI64(Get(hash, "start_time"));
  if (elapsed > 0) {
    progress["avg_speed"] =
        std::to_string(static_cast<long long>(processed_bytes / static_cast<uint64_t>(elapsed)));
  }
  if (total != 0) {
    // processed * 100 could wrap for sizes near 2^64; divide first then.
    uint64_t percent = processed_bytes <= UINT64_MAX / 100 ? processed_bytes * 100 / total
                                                           : processed_bytes / (total / 100 + 1);
    progress["progress"] = static_cast<Json::UInt64>(percent);
  }
  return 0;
}

namespace {

// The task's last result as the library gives it; null when out of memory.
Hash LastResultHash(int task_id) {
  Hash hash = HashAlloc();
  if (!hash)
    return hash;
  KLIBSZHASH *raw = hash.release();
  KORR::Backup::KBKPTaskLastBackupResultGet(task_id, &raw);
  hash.reset(raw);
  return hash;
}

// The local "%F %H:%M" text of the time under `key`; empty when there is
// none or it is 0.
std::string TimeText(const Hash &hash, const char *key) {
  // A missing or unreadable time reads 0 and gives empty text.
  time_t when = static_cast<time_t>(ToI64(Get(hash, key)));
  if (when == 0)
    return "";
  struct tm local;
  char text[512];
  if (localtime_r(&when, &local) == nullptr || strftime(text, sizeof text, "%F %H:%M", &local) == 0)
    return "";
  return text;
}

// The start and end times under the names given.
void TimesToJson(const Hash &hash, Json::Value &output, const char *start_name,
                 const char *end_name) {
  output[start_name] = TimeText(hash, "start_time");
  output[end_name] = TimeText(hash, "end_time");
}

// No hash and no "result" key both read "none".
std::string ResultWord(const Hash &hash) {
  const char *result = hash ? Get(hash, "result") : nullptr;
  return result != nullptr ? result : "none";
}

}  // namespace

// Returns -1 with empty times only when the hash cannot be allocated; otherwise 1, with empty
// times when the library has none.
int LastBackupTimeToJson(int task_id, Json::Value &output) {
  Hash hash = LastResultHash(task_id);
  if (!hash) {
    output["start_time"] = "";
    output["end_time"] = "";
    return -1;
  }
  TimesToJson(hash, output, "start_time", "end_time");
  return 1;
}

std::string LastBackupResultGet(int task_id) {
  return ResultWord(LastResultHash(task_id));
}

// One library read serves both parts; with result asked, an allocation failure still writes
// "none".
void LastBackupPartsToJson(int task_id, bool times, bool result, Json::Value &entry) {
  if (!times && !result)
    return;
  Hash hash = LastResultHash(task_id);
  if (times && hash)
    TimesToJson(hash, entry, "last_bkp_time", "last_bkp_end_time");
  if (result)
    entry["last_bkp_result"] = ResultWord(hash);
}
