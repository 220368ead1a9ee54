// "KORR.Backup.Task.Data": create, edit and describe a data backup task.
#include "task/data_task.h"
#include "handler_start.h"
#include "klib_util.h"

#include <syslog.h>

#include <cstdio>
#include <memory>

#include "bkptask/bkptask_task.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "module.h"
#include "platform/json_store.h"
#include "platform/sched_json.h"
#include "request_param.h"
#include "task/task_entry.h"
#include "task/task_loader.h"
#include "task/task_status.h"
#include "util.h"

using KORR::Backup::BackupProgress;
using KORR::Backup::Repository;
using KORR::Backup::TargetManager;
using KORR::Backup::Task;

namespace {

// Selects which Json reader OfKind uses to check a member of backup_params.
enum class Kind { kText, kBool, kInt };

// One member of backup_params: its request name, a pointer to the Task option key it is stored
// under, and its type.
struct OptionRow {
  const char *member;
  const char *const *key;  // null: "task_dir", the target id
  Kind kind;
};

// The members of "backup_params", in the order they are applied.
const OptionRow kOptionRows[] = {
    {"task_dir", nullptr, Kind::kText},
    {"backup_meta", &Task::SZK_BACKUP_META, Kind::kBool},
    {"backup_thumb", &Task::SZK_BACKUP_THUMB, Kind::kBool},
    {"delete_on_target", &Task::SZK_DELETE_ON_TARGET, Kind::kBool},
    {"multi_version_enable", &Task::SZK_MULTI_VERSION_ENABLE, Kind::kBool},
    {"dest_auto_unmount", &Task::SZK_DEST_AUTO_UNMOUNT, Kind::kBool},
    {"trans_encrypt", &Task::SZK_TRANS_ENCRYPT, Kind::kBool},
    {"trans_compress", &Task::SZK_TRANS_COMPRESS, Kind::kBool},
    {"trans_delta", &Task::SZK_TRANS_DELTA, Kind::kBool},
    {"bw_limit", &Task::SZK_TRANS_BW_LIMIT, Kind::kText},
    {"part_size", &Task::SZK_TRANS_PART_SIZE, Kind::kInt},
    {"is_rrs", &Task::SZK_TRANS_IS_RRS, Kind::kBool},
    {"max_bvs_version", &Task::SZK_MAX_BVS_VERSION, Kind::kInt},
    {"max_file_version", &Task::SZK_MAX_FILE_VERSION, Kind::kInt},
    {"max_data_version", &Task::SZK_MAX_DATA_VERSION, Kind::kInt},
};

// Checks only that the member reads as its kind; the value read is discarded, and the Json helper
// decides what a missing member yields.
bool OfKind(const Json::Value &params, const OptionRow &row) {
  int i = 0;
  bool b = false;
  std::string text;
  switch (row.kind) {
    case Kind::kText:
      return JsonString(params, row.member, "", text);
    case Kind::kBool:
      return JsonBool(params, row.member, false, b);
    case Kind::kInt:
      return JsonInt(params, row.member, 0, i);
  }
  return false;
}

// Appends each member to out and stops with false at the first one that is not a string, leaving
// the strings before it already appended.
bool StringMembers(const Json::Value &array, std::list<std::string> &out) {
  for (const auto &item : array) {
    if (!item.isString())
      return false;
    out.push_back(item.asString());
  }
  return true;
}

using SchedRecord = std::unique_ptr<KORR_SCHED_TASK, KlibSchedFree>;

// The "schedule" of the request as the task's scheduled task. A code, or 0.
int ApplySchedule(const KORR::APIRequest *request, Task &task, SchedRecord &record) {
  // schedule_enable must read as a boolean; otherwise no record is allocated and the request
  // counts as a bad parameter.
  const Json::Value schedule = request->GetParam("schedule");
  bool enabled = false;
  if (!JsonBool(schedule, "schedule_enable", false, enabled)) {
    syslog(LOG_ERR, "%s:%d parameter [schedule] is not valid", __FILE__, __LINE__);
    return WEBAPI_BACKUP_ERR_BAD_PARAM;
  }
  // The record belongs to the caller's unique_ptr and is freed through KlibSchedFree when that
  // pointer leaves scope.
  record.reset(KORRSchedTaskAlloc());
  if (!record) {
    syslog(LOG_ERR, "%s:%d out of memory", __FILE__, __LINE__);
    return WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  }
  Json::Value wrapped(Json::objectValue);
  wrapped["schedule"] = schedule;
  if (!KORRSchedTaskConvertFromJson_Schedule(wrapped, record.get()) ||
      !task.setSchedule(enabled ? 1 : 0, record.get())) {
    syslog(LOG_ERR, "%s:%d schedule of task [%s] not set", __FILE__, __LINE__,
           task.getName().c_str());
    return WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  }
  return 0;
}

// Drops a scheduled task made by a request that then failed.
class ScheduleUndo {
 public:
  // before_ keeps the schedule id the task had when the guard was made, so only an id that appears
  // later counts as new.
  explicit ScheduleUndo(const Task &task) : task_(task), before_(task.getScheduleId()) {}
  // Unless Done was called, a positive schedule id that differs from before_ is removed; the guard
  // holds a reference, so the task must outlive it.
  ~ScheduleUndo() {
    if (!done_ && task_.getScheduleId() > 0 && task_.getScheduleId() != before_)
      KORRSchedTaskRemove(task_.getScheduleId());
  }
  void Done() { done_ = true; }

 private:
  const Task &task_;
  int before_;
  bool done_ = false;
};

}  // namespace

// Every row is checked first, so a mistyped member fails before the task changes; then task_dir
// sets the target id, then each keyed option present in params is written.
bool SetTaskOptionByJson(const Json::Value &params, Task &task) {
  for (const auto &row : kOptionRows) {
    if (!OfKind(params, row))
      return false;
  }
  std::string target_id;
  if (params.isMember("task_dir")) {
    JsonString(params, "task_dir", "", target_id);
    if (!task.setTargetId(target_id))
      return false;
  }
  for (const auto &row : kOptionRows) {
    if (row.key == nullptr || !params.isMember(row.member))
      continue;
    const Json::Value &value = params[row.member];
    // Text options are stored as strings with a false flag; bool and int options are stored as the
    // Json value itself.
    if (row.kind == Kind::kText)
      task.setOption(*row.key, value.asString(), false);
    else
      task.setOption(*row.key, value);
  }
  return true;
}

bool SetTaskSourceByJson(Task &task, const Json::Value &source) {
  if (!source.isObject())
    return true;
  if (source["file_list"].isArray()) {
    std::list<std::string> folders;
    // file_list is applied before app_list is read, so a bad app_list returns false with the new
    // folders already set on the task in memory.
    if (!StringMembers(source["file_list"], folders) || !task.setBackupFolderDec(folders)) {
      syslog(LOG_ERR, "%s:%d failed to set backup folders.", __FILE__, __LINE__);
      return false;
    }
  }
  if (source["app_list"].isArray()) {
    std::list<std::string> apps;
    if (!StringMembers(source["app_list"], apps) || !task.setBackupApp(apps)) {
      syslog(LOG_ERR, "%s:%d failed to set backup applications.", __FILE__, __LINE__);
      return false;
    }
  }
  return true;
}

// The lists are copies, so sorting leaves the callers' lists untouched; order is ignored but
// counts matter: {"a","b"} equals {"b","a"}, while {"a","a"} does not equal {"a","b"}.
bool StrListEqual(std::list<std::string> a, std::list<std::string> b) {
  if (a.size() != b.size())
    return false;
  a.sort();
  b.sort();
  return a == b;
}

// An empty name is never available and the current name always is; otherwise a failed listing, or
// a stored task with repository id 0 or more holding the name, makes it taken.
bool IsTaskNameAvailable(const std::string &name, const std::string &current) {
  if (name.empty())
    return false;
  if (name == current)
    return true;
  std::list<Task> tasks;
  if (!Task::list(tasks))
    return false;
  for (const auto &task : tasks) {
    if (task.getRepositoryId() >= 0 && task.getName() == name)
      return false;
  }
  return true;
}

extern "C" {

void DataTaskCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"name", "repo_id", nullptr};
  if (!HandlerStart(request, response, kRequired, true))
    return;
  int repo_id = 0;
  std::string name;
  if (!ParamInt(request, "repo_id", 0, repo_id) || repo_id < 1 ||
      !ParamString(request, "name", "", name)) {
    ReplyBadParam(response, "repo_id or name");
    return;
  }
  Repository repository;
  if (!repository.load(repo_id)) {
    ReplyError(response, 4433, "repository [" + std::to_string(repo_id) + "]: load failed");
    return;
  }
  if (repository.getTargetType() == Repository::SZV_TARGET_IMAGE &&
      !KORR::Backup::isTmpVolumeForApp()) {
    ReplyError(response, 4498, "no volume for the temporary files of an image backup");
    return;
  }
  Task task;
  // The guard is made before the first early return, so every later failure drops a schedule that
  // ApplySchedule may have created.
  ScheduleUndo undo(task);
  task.setName(name);
  if (!IsTaskNameAvailable(task.getName(), "")) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED, "task name is empty or taken");
    return;
  }
  if (request->HasParam("source") && !SetTaskSourceByJson(task, request->GetParam("source"))) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  task.setRepositoryId(repo_id);
  const Json::Value params = request->GetParam("backup_params");
  // Options apply only when backup_params is an object; any other value is ignored rather than
  // refused.
  if (request->HasParam("backup_params") && params.isObject()) {
    if (!SetTaskOptionByJson(params, task)) {
      ReplyBadParam(response, "backup_params");
      return;
    }
    // Rsync repositories get the data version option only when backup_params was applied.
    if (repository.getTransferType() == Repository::SZV_TRANS_RSYNC ||
        repository.getTransferType() == Repository::SZV_TRANS_RSYNC_BV)
      task.setOption(Task::SZK_DATA_VERSION, "kxm_3_1", false);
  }
  SchedRecord record;
  // The flag is kept because the schedule's command can be written only after TaskCreate gives the
  // task its id, for example "--backup 12" for id 12.
  const bool scheduled = request->HasParam("schedule");
  if (scheduled) {
    if (int code = ApplySchedule(request, task, record); code != 0) {
      response->SetError(code);
      return;
    }
  }
  std::string detail;
  if (int code = CheckDestStatus(repository, task, detail); code != 0) {
    ReplyError(response, code,
               "repository [" + std::to_string(repo_id) + "]: destination not ready");
    return;
  }
  int error = 0;
  if (!KORR::Backup::TaskCreate(task, request->GetLoginUID(), error)) {
    ReplyError(response, WebApiTargetErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED),
               "task create failed: backup library error [" + std::to_string(error) + "]");
    return;
  }
  // The task now exists, so the guard stops removing its schedule.
  undo.Done();
  if (scheduled) {
    char command[4095];
    snprintf(command, sizeof command, "/usr/korr/bin/korrbackup --backup %d", task.getId());
    if (KORRSchedCTaskSetCommand(record.get(), command) < 0 ||
        KORRSchedTaskSave(record.get()) < 0) {
      // If the schedule command cannot be set or saved, the new task is removed again and the
      // request fails.
      task.remove();
      ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
                 "task [" + std::to_string(task.getId()) + "]: scheduled command not saved");
      return;
    }
  }
  KORR::Backup::writeLogTaskCreate(task);
  // The target is linked only after the task is stored; a failed bind here still leaves the reply
  // successful.
  if (auto manager = TargetManager::factory(repo_id); manager && manager->bindTask(task))
    manager->setTargetTask(task.getTargetId(), task);
  Json::Value reply(Json::objectValue);
  reply["task_id"] = task.getId();
  response->SetSuccess(reply);
}

void DataTaskSet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  int task_id = 0;
  Task task;
  Repository repository;
  if (!StartOnStoredTask(request, response, true, task_id, &task, &repository))
    return;
  auto manager = TargetManager::factory(task.getRepositoryId());
  // The manager is bound before any change, so a changed target id can be attached later in the
  // same request.
  if (!manager || !manager->bindTask(task)) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
               "task [" + std::to_string(task_id) + "]: no target manager");
    return;
  }
  ScheduleUndo undo(task);
  bool modified = false;
  if (request->HasParam("source")) {
    // The source lists are copied before the change and compared after it, so modified is set only
    // when the folders or apps differ in content.
    const auto folders = task.getBackupFolder();
    const auto apps = task.getBackupApp();
    if (!SetTaskSourceByJson(task, request->GetParam("source"))) {
      response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      return;
    }
    modified =
        !StrListEqual(folders, task.getBackupFolder()) || !StrListEqual(apps, task.getBackupApp());
  }
  // before is taken after the source change but before the rename and options, and it feeds the
  // edit log.
  Task before = task;
  bool renamed = false;
  if (request->HasParam("name")) {
    std::string name;
    if (!ParamString(request, "name", "", name)) {
      ReplyBadParam(response, "name");
      return;
    }
    // renamed is set before the availability check; keeping the current name passes the check and
    // leaves renamed false.
    renamed = name != task.getName();
    if (!IsTaskNameAvailable(name, task.getName())) {
      ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED, "task name is empty or taken");
      return;
    }
    task.setName(name);
  }
  const Json::Value params = request->GetParam("backup_params");
  if (request->HasParam("backup_params") && params.isObject()) {
    // The old target id and delete_on_target are read before the new options, so their changes can
    // be detected afterwards.
    const std::string target_id = task.getTargetId();
    bool delete_on_target = false;
    task.getOptions()->optGet(Task::SZK_DELETE_ON_TARGET, delete_on_target);
    if (!SetTaskOptionByJson(params, task)) {
      ReplyBadParam(response, "backup_params");
      return;
    }
    bool now_delete = false;
    task.getOptions()->optGet(Task::SZK_DELETE_ON_TARGET, now_delete);
    // Only switching delete_on_target from off to on marks the task modified; for a local share
    // repository it also clears the KXM4 destination id.
    if (!delete_on_target && now_delete) {
      modified = true;
      if (repository.getTargetType() == Repository::SZV_TARGET_SHARE &&
          repository.getTransferType() == Repository::SZV_TRANS_LOCAL)
        task.setOption(Task::SZK_KXM4_DEST_ID, "", false);
    }
    // A changed target id must attach through the manager with the task's link key; a failure ends
    // the request before save.
    if (task.getTargetId() != target_id) {
      if (!manager->attachTarget(task.getTargetId(), task.getLinkKey())) {
        const int error = manager->getLastError();
        ReplyError(response, WebApiTargetErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED),
                   "task [" + std::to_string(task_id) +
                       "]: target not attached: backup library error [" + std::to_string(error) +
                       "]");
        return;
      }
      modified = true;
    }
  }
  SchedRecord record;
  if (request->HasParam("schedule")) {
    if (int code = ApplySchedule(request, task, record); code != 0) {
      response->SetError(code);
      return;
    }
  }
  if (!task.save()) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
               "task [" + std::to_string(task_id) + "]: save failed");
    return;
  }
  undo.Done();
  // The edit log is written only on a rename; other edits are not logged here.
  if (renamed)
    KORR::Backup::writeLogTaskEdit(before, task);
  // A source change, a newly enabled delete_on_target or a new target id marks the last result as
  // modified.
  if (modified)
    BackupProgress::setLastBackupResultModified(task_id);
  if (auto again = TargetManager::factory(task.getRepositoryId()); again && again->bindTask(task))
    again->setTargetTask(task.getTargetId(), task);
  Json::Value reply(Json::objectValue);
  reply["task_id"] = task_id;
  response->SetSuccess(reply);
}

void DataTaskGet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  int task_id = 0;
  Task task;
  if (!StartOnStoredTask(request, response, false, task_id, &task))
    return;
  const Json::Value additional = request->GetParam("additional");
  auto wants = [&](const char *word) { return JsonArrayHas(additional, word); };
  Json::Value entry(Json::objectValue);
  TaskToJson(task, entry, true, wants("schedule"), wants("next_bkp_time"),
             wants("more_next_bkp_time"), request->GetUILanguage());
  entry["deststatus"] = "offline";
  if (auto manager = TargetManager::factory(task.getRepositoryId())) {
    if (!manager->bindTask(task)) {
      ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
                 "task [" + std::to_string(task_id) + "]: not bound to its target manager");
      return;
    }
    std::string text;
    // Status 3 and any unlisted value fall through to offline, the same as when no manager can be
    // made.
    switch (manager->getDestStatus(text)) {
      case 1:
      case 2:
        entry["deststatus"] = "online";
        break;
      case 4:
        entry["deststatus"] = "online rsync";
        break;
      case 5:
        entry["deststatus"] = "online ssh";
        break;
      case 6:
        entry["deststatus"] = "target broken";
        break;
      default:
        entry["deststatus"] = "offline";
    }
  }
  // Progress is added only when requested and the task's status reads "backup".
  if (wants("progress") && entry["status"].asString() == "backup") {
    Json::Value progress(Json::objectValue);
    BackupProgressToJson(task_id, progress);
    entry["progress"] = progress;
  }
  if (wants("backup_params")) {
    entry["backup_params"] = Json::Value();
    Json::Value options;
    if (korr::platform::ParseJson(task.getOptions()->optToJsonString(), &options) &&
        options.isObject()) {
      Json::Value params(Json::objectValue);
      for (const auto &row : kOptionRows) {
        // Only keyed rows are copied back, so task_dir never appears here and options named by no
        // row are left out; unparsable options leave backup_params null.
        if (row.key != nullptr && options.isMember(*row.key))
          params[row.member] = options[*row.key];
      }
      entry["backup_params"] = params;
    }
  }
  if (wants("last_bkp_time")) {
    Json::Value times(Json::objectValue);
    // The times are copied only when the lookup returns a positive value.
    if (LastBackupTimeToJson(task_id, times) > 0) {
      entry["last_bkp_time"] = times["start_time"];
      entry["last_bkp_end_time"] = times["end_time"];
    }
  }
  if (wants("last_bkp_result"))
    entry["last_bkp_result"] = LastBackupResultGet(task_id);
  response->SetSuccess(entry);
}

}  // extern "C"
