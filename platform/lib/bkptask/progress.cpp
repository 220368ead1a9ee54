// The library's running state: backup jobs, progress and last results,
// restore progress.
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_restore.h"
#include "bkptask_internal.h"
#include "korr/exec.h"
#include "platform/json_store.h"
#include "taskmgr/taskmgr.h"

namespace KORR::Backup {

namespace {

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
  JsonStore::Lock lock(store);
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

// When the process started (clock ticks after boot, field 22 of its stat
// line), as text; empty when there is no such process. With the pid it
// names one process: a pid used again by another has another start.
std::string ProcessStart(pid_t pid) {
  if (pid <= 0)
    return "";
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat))
    return "";
  // The command name may hold blanks and parentheses: fields count from
  // the last ")".
  size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field))
      return "";
  }
  return field;
}

bool LivePid(const Json::Value &pid) {
  return pid.isInt() && pid.asInt() > 0 && KLIBCProcAlive(pid.asInt()) == 1;
}

}  // namespace

int BackupTaskStatusGet(int task_id) {
  return internal::AtEdge(0, [&] {
    Json::Value job;
    if (task_id <= 0 || !ReadRecord(KindPath(kJobKind), std::to_string(task_id), &job))
      return 0;
    const Json::Value &state = job["state"];
    return LivePid(job["pid"]) && state.isInt() ? state.asInt() : 0;
  });
}

int TaskBackupCancel(int task_id) {
  return internal::AtEdge(-1, [&] {
    Json::Value job;
    if (task_id <= 0 || !ReadRecord(KindPath(kJobKind), std::to_string(task_id), &job) ||
        !LivePid(job["pid"]))
      return -1;
    pid_t pid = job["pid"].asInt();
    if (!BackupJobStateSet(task_id, kJobCanceling, pid))
      return -1;
    return kill(pid, SIGTERM) == 0 || errno == ESRCH ? 0 : -1;
  });
}

bool BackupJobStateSet(int task_id, int state, pid_t pid) {
  return internal::AtEdge(false, [&] {
    if (task_id <= 0)
      return false;
    Json::Value job(Json::objectValue);
    job["state"] = state;
    job["pid"] = static_cast<int>(pid);
    return WriteRecord(KindPath(kJobKind), std::to_string(task_id), state == 0 ? nullptr : &job);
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
    const Json::Value &state = job["state"];
    return LivePid(job["pid"]) && state.isInt() ? state.asInt() : 0;
  });
}

bool LegacyJobStateSet(const std::string &task_name, int state, pid_t pid) {
  return internal::AtEdge(false, [&] {
    std::string name;
    if (!LegacyRecordName(task_name, &name))
      return false;
    Json::Value job(Json::objectValue);
    job["state"] = state;
    job["pid"] = static_cast<int>(pid);
    return WriteRecord(KindPath(kJobKind), name, state == 0 ? nullptr : &job);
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
      if (store.Read(name, &job) && job.isObject() && job["state"].isInt() &&
          job["state"].asInt() == kJobBackingUp && LivePid(job["pid"]))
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
    // A configuration restore names itself in the record's "pid".
    if (pid <= 0)
      pid = task->getIntProperty("pid", -1);
    return pid > 0 && !task->isFinished() && KLIBCProcAlive(pid) == 1;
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
    JsonStore::Lock lock(store);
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
  return pid_ > 1 && start.isString() && !start.asString().empty() &&
         ProcessStart(pid_) == start.asString();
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
    JsonStore::Lock lock(store);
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
