// The library's running state: backup jobs, progress and last results,
// restore progress.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/io.h"
#include "base/process_identity.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_restore.h"
#include "bkptask_internal.h"
#include "platform/json_store.h"
#include "taskmgr/taskmgr.h"

namespace KORR::Backup {

namespace {

// The task store's record of the running restore.
constexpr char kRestoreTaskRecord[] = "/var/lib/korrtaskmgr/@system/backup";

using korr::io::ProcessStart;
using korr::platform::JsonStore;

inline constexpr const char *kJobKind = "job";
inline constexpr const char *kRestoreRecord = "restore";
inline constexpr const char *kLastRestoreRecord = "restore_last";

bool OpenFolder(const std::string &path, bool create, JsonStore *store) {
  return store->Open(path, create, 0700);
}

std::string KindPath(const char *kind) {
  return std::string(internal::kStoreRoot) + "/" + kind;
}

bool ReadRecord(const std::string &folder, const std::string &name, Json::Value *record) {
  JsonStore store;
  return OpenFolder(folder, false, &store) && store.Exists(name) && store.Read(name, record) &&
         record->isObject();
}

bool WriteRecord(const std::string &folder, const std::string &name, const Json::Value *record) {
  JsonStore store;
  if (!OpenFolder(folder, true, &store))
    return false;
  internal::StoreLock lock(store);
  if (record == nullptr)
    return !store.Exists(name) || store.Remove(name);
  return store.Write(name, *record, 0600);
}

// The scalars of a record into the hash, as text.
int RecordToHash(const Json::Value &record, KLIBSZHASH **hash) {
  if (hash == nullptr || *hash == nullptr)
    return -1;
  for (const auto &key : record.getMemberNames()) {
    const Json::Value &value = record[key];
    std::string text;
    if (value.isString())
      text = value.asString();
    else if (value.isIntegral())
      text = value.isUInt64() ? std::to_string(value.asUInt64()) : std::to_string(value.asInt64());
    else
      continue;
    if (KLIBCSzHashSetValue(hash, key.c_str(), text.c_str()) < 0)
      return -1;
  }
  return 0;
}

// A job names its process by pid and start: a record whose process is gone,
// or whose pid another process took, names no running job (nor does one
// without a start, which cannot tell).
bool JobProcessAlive(const Json::Value &job) {
  const Json::Value &pid = job["pid"];
  const Json::Value &start = job["pid_start"];
  return pid.isInt() && pid.asInt() > 1 && start.isString() && !start.asString().empty() &&
         ProcessStart(pid.asInt()) == start.asString();
}

int JobState(const Json::Value &job) {
  const Json::Value &state = job["state"];
  return state.isInt() && JobProcessAlive(job) ? state.asInt() : 0;
}

// The record of a job in `state` run by `pid`. While the same process runs
// it, the time the job was first recorded stays, and so does the mark that
// it is finishing; a cancel stays when the tool reports that it is backing
// up (it may not have had its signal yet).
Json::Value JobRecord(const JsonStore &store, const std::string &name, int state, pid_t pid) {
  Json::Value job(Json::objectValue);
  job["state"] = state;
  job["pid"] = static_cast<int>(pid);
  std::string start = ProcessStart(pid);
  job["pid_start"] = start;
  Json::Value before;
  bool same = store.Exists(name) && store.Read(name, &before) && before.isObject() &&
              before["pid"] == job["pid"] && before["pid_start"] == job["pid_start"] &&
              before["time"].isInt64();
  job["time"] = same ? before["time"] : Json::Value(static_cast<Json::Int64>(time(nullptr)));
  if (same && before["state"] == kJobCanceling && state == kJobBackingUp)
    job["state"] = kJobCanceling;
  if (same && before["finishing"].isBool())
    job["finishing"] = before["finishing"];
  return job;
}

bool WriteJob(const std::string &name, int state, pid_t pid) {
  JsonStore store;
  if (!OpenFolder(KindPath(kJobKind), true, &store))
    return false;
  internal::StoreLock lock(store);
  if (state == 0)
    return !store.Exists(name) || store.Remove(name);
  return store.Write(name, JobRecord(store, name, state, pid), 0600);
}

// Ends the task's job when its record is stale: the record goes, and the
// backup counts as failed unless its tool stored a result of its own before
// it ended. The job's record as read, or null when it has none.
Json::Value ReadJobEndingStale(int task_id) {
  const std::string name = std::to_string(task_id);
  JsonStore store;
  if (task_id <= 0 || !OpenFolder(KindPath(kJobKind), false, &store))
    return Json::Value();
  Json::Value job;
  {
    internal::StoreLock lock(store);
    if (!store.Exists(name) || !store.Read(name, &job) || !job.isObject())
      return Json::Value();
    if (JobProcessAlive(job))
      return job;
    store.Remove(name);
  }
  const Json::Int64 since = job["time"].isInt64() ? job["time"].asInt64() : 0;
  Json::Value result;
  bool stored = ReadRecord(KindPath(internal::kResultKind), name, &result) &&
                result["start_time"].isInt64() && result["start_time"].asInt64() >= since &&
                since > 0;
  syslog(LOG_ERR, "%s:%d backup job of task [%d] ended: its process [%d] is gone", __FILE__,
         __LINE__, task_id, job["pid"].isInt() ? job["pid"].asInt() : -1);
  if (!stored)
    LastBackupResultSet(task_id, "failed", static_cast<time_t>(since), time(nullptr));
  return job;
}

// Sends SIGTERM to the job's process only while it is the one the record
// names: the pid is pinned by a pidfd before its start is compared.
bool SignalJob(const Json::Value &job) {
  pid_t pid = job["pid"].asInt();
  // The C library's declaration of pidfd_open differs between header
  // versions: the raw system calls.
  korr::io::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.ok())
    return errno == ESRCH;
  if (!JobProcessAlive(job))
    return true;
  return syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) == 0 || errno == ESRCH;
}

}  // namespace

int BackupTaskStatusGet(int task_id) {
  return internal::AtEdge(0, [&] { return JobState(ReadJobEndingStale(task_id)); });
}

int TaskBackupCancel(int task_id) {
  return internal::AtEdge(-1, [&] {
    Json::Value job = ReadJobEndingStale(task_id);
    if (JobState(job) == 0) {
      syslog(LOG_ERR, "%s:%d backup of task [%d] not canceled: no backup of it runs", __FILE__,
             __LINE__, task_id);
      return -1;
    }
    // Canceling, only while the record still names the same process and
    // its backup has not passed its end (decided under the lock that the
    // tool takes to finish).
    const std::string name = std::to_string(task_id);
    JsonStore store;
    if (!OpenFolder(KindPath(kJobKind), false, &store))
      return -1;
    {
      internal::StoreLock lock(store);
      Json::Value now;
      if (!store.Read(name, &now) || now["pid"] != job["pid"] ||
          now["pid_start"] != job["pid_start"]) {
        syslog(LOG_ERR, "%s:%d backup of task [%d] not canceled: it had ended", __FILE__, __LINE__,
               task_id);
        return -1;
      }
      if (now["finishing"] == true) {
        syslog(LOG_ERR, "%s:%d backup of task [%d] not canceled: it had finished", __FILE__,
               __LINE__, task_id);
        return -1;
      }
      now["state"] = kJobCanceling;
      if (!store.Write(name, now, 0600))
        return -1;
    }
    return SignalJob(job) ? 0 : -1;
  });
}

bool BackupJobStateSet(int task_id, int state, pid_t pid) {
  return internal::AtEdge(
      false, [&] { return task_id > 0 && WriteJob(std::to_string(task_id), state, pid); });
}

bool BackupJobFinishing(int task_id, pid_t pid) {
  return internal::AtEdge(false, [&] {
    const std::string name = std::to_string(task_id);
    JsonStore store;
    if (task_id <= 0 || !OpenFolder(KindPath(kJobKind), false, &store))
      return false;
    internal::StoreLock lock(store);
    Json::Value job;
    if (!store.Exists(name) || !store.Read(name, &job) || !job.isObject() ||
        job["pid"] != Json::Value(static_cast<int>(pid)) || job["state"] == kJobCanceling)
      return false;
    job["finishing"] = true;
    return store.Write(name, job, 0600);
  });
}

namespace {

// Legacy jobs share the job folder under a prefixed record name; a name
// that cannot be a record has no job.
bool LegacyRecordName(const std::string &task_name, std::string *name) {
  *name = "legacy." + task_name;
  return JsonStore::IsRecordName(*name);
}

}  // namespace

int TaskLegacyJobStatusGet(const std::string &task_name) {
  return internal::AtEdge(0, [&] {
    Json::Value job;
    std::string name;
    if (!LegacyRecordName(task_name, &name) || !ReadRecord(KindPath(kJobKind), name, &job))
      return 0;
    return JobState(job);
  });
}

bool LegacyJobStateSet(const std::string &task_name, int state, pid_t pid) {
  return internal::AtEdge(false, [&] {
    std::string name;
    return LegacyRecordName(task_name, &name) && WriteJob(name, state, pid);
  });
}

int KBKPTaskBackupProgressGet(int task_id, KLIBSZHASH **hash) {
  return internal::AtEdge(-1, [&] {
    Json::Value record;
    if (task_id <= 0 || !ReadRecord(internal::kProgressFolder, std::to_string(task_id), &record))
      return -1;
    return RecordToHash(record, hash);
  });
}

bool BackupProgressSet(int task_id, const Json::Value &record) {
  return internal::AtEdge(false, [&] {
    return task_id > 0 && record.isObject() &&
           WriteRecord(internal::kProgressFolder, std::to_string(task_id), &record);
  });
}

int KBKPTaskLastBackupResultGet(int task_id, KLIBSZHASH **hash) {
  return internal::AtEdge(-1, [&] {
    Json::Value record;
    if (task_id <= 0 ||
        !ReadRecord(KindPath(internal::kResultKind), std::to_string(task_id), &record))
      return -1;
    Json::Value fields(Json::objectValue);
    for (const char *key : {"result", "start_time", "end_time"}) {
      if (record.isMember(key))
        fields[key] = record[key];
    }
    return RecordToHash(fields, hash);
  });
}

bool LastBackupResultSet(int task_id, const std::string &result, time_t start, time_t end) {
  return internal::AtEdge(false, [&] {
    if (task_id <= 0)
      return false;
    Json::Value record(Json::objectValue);
    record["result"] = result;
    record["time"] = static_cast<Json::Int64>(end);
    record["start_time"] = static_cast<Json::Int64>(start);
    record["end_time"] = static_cast<Json::Int64>(end);
    return WriteRecord(KindPath(internal::kResultKind), std::to_string(task_id), &record);
  });
}

bool BackupProgress::setLastBackupResultModified(int task_id) {
  return internal::AtEdge(false, [&] {
    if (task_id <= 0)
      return false;
    Json::Value record;
    if (!ReadRecord(KindPath(internal::kResultKind), std::to_string(task_id), &record))
      record = Json::Value(Json::objectValue);
    record["result"] = "modified";
    return WriteRecord(KindPath(internal::kResultKind), std::to_string(task_id), &record);
  });
}

bool BackupProgress::isBackingup() {
  return internal::AtEdge(false, [] {
    JsonStore store;
    if (!OpenFolder(KindPath(kJobKind), false, &store))
      return false;
    for (const auto &name : store.Names()) {
      Json::Value job;
      if (store.Read(name, &job) && job.isObject() && JobState(job) == kJobBackingUp)
        return true;
    }
    return false;
  });
}

bool RestoreProgress::isRestoring() {
  return internal::AtEdge(false, [] {
    if (RestoreLockBusy())
      return true;
    std::unique_ptr<KXM::Task> task(KXM::TaskMgr("@system").getTask("backup"));
    if (!task)
      return false;
    pid_t pid = task->getCreatePid();
    // A restore's worker and a configuration restore name themselves in the
    // record's "pid", with the start that tells them from a later process
    // that took the number.
    Json::Value start;
    if (pid <= 0) {
      pid = task->getIntProperty("pid", -1);
      start = task->getProperty("pid_start");
    }
    if (pid <= 0 || task->isFinished())
      return false;
    return start.isString() ? korr::io::IsRecordedProcess(pid, start.asString())
                            : korr::io::MayBeRecordedProcess(pid, kRestoreTaskRecord);
  });
}

bool RestoreProgress::isBuiltInRestoring() {
  RestoreProgress progress;
  return isRestoring() && progress.import() && progress.getIsBuiltIn();
}

bool RestoreProgress::import() {
  return internal::AtEdge(false, [&] {
    Json::Value record;
    return ReadRecord(internal::kStoreRoot, kRestoreRecord, &record) && Load(record);
  });
}

bool RestoreProgress::Load(const Json::Value &record) {
  korr::platform::JsonFields fields(record);
  pid_t pid = fields.Int("pid", -1);
  int task_id = fields.Int("task_id", -1);
  std::string task_name = fields.String("task_name");
  bool is_lun = fields.Bool("is_lun", false);
  bool from_other = fields.Bool("from_other", false);
  bool built_in = fields.Bool("built_in", true);
  int stage = fields.Int("stage", 0);
  int result = fields.Int("result", 0);
  if (!fields.ok()) {
    syslog(LOG_ERR, "%s:%d restore progress is unreadable: field [%s] has the wrong type", __FILE__,
           __LINE__, fields.bad_field().c_str());
    return false;
  }
  pid_ = pid;
  task_id_ = task_id;
  task_name_ = task_name;
  is_lun_ = is_lun;
  from_other_ = from_other;
  built_in_ = built_in;
  stage_ = stage;
  result_ = result;
  record_ = record;
  return true;
}

bool RestoreProgress::Store(const char *field, const Json::Value &value, bool fresh) {
  return internal::AtEdge(false, [&] {
    JsonStore store;
    if (!OpenFolder(internal::kStoreRoot, true, &store))
      return false;
    internal::StoreLock lock(store);
    Json::Value record(Json::objectValue);
    if (!fresh && store.Exists(kRestoreRecord) &&
        (!store.Read(kRestoreRecord, &record) || !record.isObject()))
      record = Json::Value(Json::objectValue);
    record[field] = value;
    return store.Write(kRestoreRecord, record, 0600);
  });
}

bool RestoreProgress::setStart(pid_t pid) {
  pid_ = pid;
  std::string start = ProcessStart(pid);
  record_ = Json::Value(Json::objectValue);
  record_["pid"] = static_cast<int>(pid);
  if (!start.empty())
    record_["pid_start"] = start;
  return Store("pid", static_cast<int>(pid), true) && (start.empty() || Store("pid_start", start));
}

bool RestoreProgress::isWorkerAlive() const {
  const Json::Value &start = record_["pid_start"];
  return pid_ > 1 && start.isString() && korr::io::IsRecordedProcess(pid_, start.asString());
}
bool RestoreProgress::setTaskId(int task_id) {
  task_id_ = task_id;
  return Store("task_id", task_id);
}
bool RestoreProgress::setTaskName(const std::string &name) {
  task_name_ = name;
  return Store("task_name", name);
}
bool RestoreProgress::setIsLun(bool is_lun) {
  is_lun_ = is_lun;
  return Store("is_lun", is_lun);
}
bool RestoreProgress::setIsRestoreFromOther(bool from_other) {
  from_other_ = from_other;
  return Store("from_other", from_other);
}
bool RestoreProgress::setIsBuiltIn(bool built_in) {
  built_in_ = built_in;
  return Store("built_in", built_in);
}
bool RestoreProgress::setStage(int stage) {
  stage_ = stage;
  return Store("stage", stage);
}
bool RestoreProgress::setResult(int result) {
  result_ = result;
  return Store("result", result);
}
bool RestoreProgress::setEnd() {
  if (!Store("end_time", static_cast<Json::Int64>(time(nullptr))))
    return false;
  // The last result outlives the next start; the record itself no longer
  // names a process, whose pid may soon be another's.
  return internal::AtEdge(false, [] {
    JsonStore store;
    if (!OpenFolder(internal::kStoreRoot, true, &store))
      return false;
    internal::StoreLock lock(store);
    Json::Value record;
    if (!store.Read(kRestoreRecord, &record) || !record.isObject() ||
        !store.Write(kLastRestoreRecord, record, 0600))
      return false;
    record.removeMember("pid");
    record.removeMember("pid_start");
    return store.Write(kRestoreRecord, record, 0600);
  });
}

bool RestoreProgress::loadLastResult() {
  return internal::AtEdge(false, [&] {
    Json::Value record;
    return ReadRecord(internal::kStoreRoot, kLastRestoreRecord, &record) && Load(record);
  });
}

}  // namespace KORR::Backup
