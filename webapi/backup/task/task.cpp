// "KORR.Backup.Task": the task list and actions on stored backup tasks
// (delete, backup now, cancel, relink).
#include <syslog.h>

#include <algorithm>
#include <ctime>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "confbkp/import_task_mgr.h"
#include "handler_start.h"
#include "korr/exec.h"
#include "module.h"
#include "request_param.h"
#include "task/lun_task.h"
#include "task/task_entry.h"
#include "task/task_loader.h"
#include "task/task_status.h"
#include "util.h"

using KORR::Backup::BackupProgress;
using KORR::Backup::Repository;
using KORR::Backup::TargetManager;
using KORR::Backup::Task;

namespace {

// The S3 working folder of the task's target: "working_dir" followed by the
// target id and "/". Only an absolute working folder and a target id of one
// component make a path; anything else removes nothing.
void RemoveCloudWorkFolder(int repository_id, const Task &task) {
  // Only S3 repositories have a working folder to remove; an unreadable repository removes
  // nothing, silently.
  Repository repository;
  if (!repository.load(repository_id) ||
      repository.getTransferType() != Repository::SZV_TRANS_AWS_S3)
    return;
  std::string working_dir = repository.getOptions()->optString("working_dir", "");
  const std::string target_id = task.getTargetId();
  // No separator is added: working_dir "/w/" and target "t1" give "/w/t1/".
  std::string path = working_dir + target_id + "/";
  bool plain_target = !target_id.empty() && target_id != "." && target_id != ".." &&
                      target_id.find('/') == std::string::npos;
  // A refused path is logged with the same message as a failed removal.
  if (working_dir.empty() || working_dir.front() != '/' || !plain_target ||
      KORR::Backup::KBKPRemoveFile(path) != 0)
    syslog(LOG_ERR, "%s:%d KBKPRemoveFile() failed, %s.", __FILE__, __LINE__, path.c_str());
}

// The restore progress record, or false (logged) when it cannot be read.
bool ImportRestore(KORR::Backup::RestoreProgress &progress) {
  if (progress.import())
    return true;
  syslog(LOG_ERR, "%s:%d Failed to import progress", __FILE__, __LINE__);
  return false;
}

}  // namespace

// Larger ids first: ids 1,3,2 sort to 3,2,1; a later "desc" reversal turns that into 1,2,3.
bool TaskCompareById(const Task &a, const Task &b) {
  return a.getId() > b.getId();
}

// Names greater by bytes come first, in the same way as ids.
bool TaskCompareByName(const Task &a, const Task &b) {
  // Bytes over the shorter length; on a tie the longer name is greater.
  return a.getName().compare(b.getName()) > 0;
}

extern "C" {

void TaskList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  using KORR::Backup::RestoreProgress;
  int offset = 0;
  int limit = -1;
  std::string sort_by;
  std::string sort_direction;
  // Defaults: offset 0, no limit, sort by task_id, "desc"; a present value of the wrong type
  // rejects the request.
  if (!ParamInt(request, "offset", 0, offset) || !ParamInt(request, "limit", -1, limit) ||
      !ParamString(request, "sort_by", "task_id", sort_by) ||
      !ParamString(request, "sort_direction", "desc", sort_direction)) {
    ReplyBadParam(response, "offset, limit, sort_by or sort_direction");
    return;
  }
  const Json::Value additional = request->GetParam("additional", Json::Value(Json::arrayValue));
  auto wants = [&](const char *word) { return JsonArrayHas(additional, word); };
  // The local times of the entries (run times, last backup times) are worked
  // out in the zone read once here, not once per conversion.
  tzset();

  const bool is_restoring = RestoreProgress::isRestoring();
  bool restore_from_other = false;
  if (is_restoring) {
    RestoreProgress progress;
    // True only while restoring and when the record imports and names another source.
    restore_from_other = ImportRestore(progress) && progress.getIsRestoreFromOther();
  }

  std::list<Task> tasks;
  if (!Task::list(tasks)) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED, "task list failed");
    return;
  }
  // An unknown sort_by keeps the order Task::list gave.
  if (sort_by == "task_id")
    tasks.sort(TaskCompareById);
  else if (sort_by == "name")
    tasks.sort(TaskCompareByName);
  // Any value other than "desc" keeps the sorted order.
  if (sort_direction == "desc")
    tasks.reverse();

  // Page: positions start..end (from 1) of the sorted list.
  const long n = static_cast<long>(tasks.size());
  // offset 2, limit 2, five tasks: start 3, end 4, so positions 3 and 4 stay. Offset 10 clamps
  // start to 5 and keeps the last task. A limit of 0 or less keeps everything from start on.
  long start = static_cast<long>(std::max(offset, 0)) + 1;
  if (n < start)
    start = n;
  long end = limit <= 0 ? n : std::min(start + static_cast<long>(limit) - 1, n);
  long position = 0;
  for (auto it = tasks.begin(); it != tasks.end();) {
    ++position;
    // erase returns the next iterator, so the loop advances in both branches.
    it = position < start || position > end ? tasks.erase(it) : std::next(it);
  }
  // Counted before repositories are checked, so tasks skipped below still count here.
  const long paged = static_cast<long>(tasks.size());

  Json::Value reply(Json::objectValue);
  reply["is_data_restoring"] = IsDataRestoring();
  reply["is_restoring"] = is_restoring;
  bool restore_cancel = false;
  {
    RestoreProgress progress;
    // A separate import: result 4 with a live worker marks a cancel in progress.
    restore_cancel =
        ImportRestore(progress) && progress.getResult() == 4 && progress.isWorkerAlive();
  }
  reply["is_restore_cancel"] = restore_cancel;
  reply["is_backing_up"] = KORR::Backup::BackupProgress::isBackingup() ||
                           KORR::Backup::ImportTaskMgr::IsConfigBackingup();
  reply["task_list"] = Json::Value(Json::arrayValue);
  // The pseudo-entry with task_id -1 appears only for a LUN restore from another source, and only
  // when asked for.
  if (wants("restore_task") && IsLunRestoring() && restore_from_other) {
    Json::Value restore(Json::objectValue);
    restore["task_id"] = -1;
    restore["status"] = "restore";
    restore["data_type"] = "lun";
    Json::Value progress(Json::objectValue);
    LunRestoreProgressToJson(progress);
    restore["progress"] = progress;
    reply["restore_task"] = restore;
  }

  // Repositories are loaded once per request; a task whose repository is
  // gone is detached from it, one whose record cannot be read only skipped.
  std::list<int> repository_ids;
  // If listing fails, a task with an unloadable repository is only skipped, never detached.
  const bool ids_listed = Repository::listId(repository_ids);
  const std::set<int> stored_ids(repository_ids.begin(), repository_ids.end());
  std::map<int, Repository> repositories;
  TaskEntryCache cache;
  const std::string language = request->GetUILanguage();
  const bool detail = wants("detail");
  const bool schedule = wants("schedule");
  const bool next_bkp_time = wants("next_bkp_time");
  const bool more_next_bkp_time = wants("more_next_bkp_time");
  const bool progress_part = wants("progress");
  const bool last_bkp_time = wants("last_bkp_time");
  const bool last_bkp_result = wants("last_bkp_result");
  Json::Value &task_list = reply["task_list"];
  for (auto &task : tasks) {
    const int repository_id = task.getRepositoryId();
    // Detached tasks are left out of the list.
    if (repository_id < 0)
      continue;
    auto found = repositories.find(repository_id);
    // Only successful loads are cached, so a failing repository is retried for each of its tasks.
    if (found == repositories.end()) {
      Repository repository;
      if (!repository.load(repository_id)) {
        if (ids_listed && stored_ids.count(repository_id) == 0) {
          syslog(LOG_ERR, "%s:%d found an illegal task, mark its repo id to -1. [%d]", __FILE__,
                 __LINE__, task.getId());
          // Detaching is saved, so later requests skip the task at the id check.
          task.setRepositoryId(-1);
          task.save();
        } else {
          syslog(LOG_ERR, "%s:%d task [%d]: repository [%d] unreadable, skipped", __FILE__,
                 __LINE__, task.getId(), repository_id);
        }
        continue;
      }
      found = repositories.emplace(repository_id, repository).first;
    }
    const Repository &repository = found->second;
    Json::Value entry(Json::objectValue);
    TaskToJson(task, entry, detail, schedule, next_bkp_time, more_next_bkp_time, language,
               &repository, &cache);
    // Backup progress is added only to entries that TaskToJson marked as backing up.
    if (progress_part && entry["status"].asString() == "backup") {
      Json::Value progress(Json::objectValue);
      BackupProgressToJson(task.getId(), progress);
      entry["progress"] = std::move(progress);
    }
    // Replaces any bkp_dest from TaskToJson with the repository name.
    if (detail)
      entry["bkp_dest"] = repository.getName();
    LastBackupPartsToJson(task.getId(), last_bkp_time, last_bkp_result, entry);
    task_list.append(std::move(entry));
  }

  // LUN tasks are appended after paging and sorting, so every one of them appears on each page.
  int lun_count = LunTaskListGet(task_list, additional);
  // A failed LUN listing discards the whole reply, data tasks included.
  if (lun_count < 0) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED, "LUN task list failed");
    return;
  }
  // Offset 2 with 2 paged tasks replies 4.
  reply["offset"] = static_cast<Json::UInt>(static_cast<long>(std::max(offset, 0)) + paged);
  // The paged count plus every LUN section, unreadable ones included.
  reply["total"] = static_cast<int>(paged + lun_count);
  response->SetSuccess(reply);
}

void TaskDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"task_id_list", nullptr};
  if (!HandlerStart(request, response, kRequired, true))
    return;
  // The whole list is checked first: a member that is no integer deletes
  // nothing.
  Json::Value list = request->GetParam("task_id_list");
  std::list<int> ids;
  if (!list.isArray()) {
    ReplyBadParam(response, "task_id_list");
    return;
  }
  for (const auto &member : list) {
    int id = 0;
    Json::Value holder(Json::objectValue);
    // Each member is wrapped in an object so JsonInt can check it like a named parameter.
    holder["id"] = member;
    if (!JsonInt(holder, "id", 0, id)) {
      ReplyBadParam(response, "task_id_list");
      return;
    }
    ids.push_back(id);
  }
  // Tasks are deleted in list order; a failure stops there, and tasks removed before it stay
  // removed.
  for (int id : ids) {
    Task task;
    if (!task.load(id)) {
      ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
                 "task [" + std::to_string(id) + "]: load failed");
      return;
    }
    // Taken before remove, which the cleanup below needs.
    int repository_id = task.getRepositoryId();
    if (!task.remove()) {
      ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
                 "task [" + std::to_string(id) + "]: delete failed");
      return;
    }
    // Cleanup runs only after a successful remove; its failures are logged or ignored, and the
    // reply stays success.
    RemoveCloudWorkFolder(repository_id, task);
    KORR::Backup::writeLogTaskDelete(task);
    BackupProgress::removeLastBackupResult(id);
    BackupProgress::removeProgressFile(id);
    KORR::Backup::LocalCache::deleteTaskCache(task);
  }
  response->SetSuccess(Json::Value());
}

void TaskBackup_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  int task_id = 0;
  Task task;
  if (!StartOnStoredTask(request, response, true, task_id, &task))
    return;
  Repository repository;
  // Each failure records a failed last result before replying, so the list shows it.
  if (!repository.load(task.getRepositoryId())) {
    BackupProgress::setLastBackupResultFailed(task_id);
    KORR::Backup::writeLogBackupStartFailed(task, "Unknown backup destination.");
    ReplyError(response, 4433,
               "task [" + std::to_string(task_id) + "]: repository [" +
                   std::to_string(task.getRepositoryId()) + "] load failed");
    return;
  }
  std::string detail;
  int code = CheckDestStatus(repository, task, detail);
  if (code != 0) {
    BackupProgress::setLastBackupResultFailed(task_id);
    // 4488 from the destination check is reported as 4455; other codes pass through.
    ReplyError(response, code == 4488 ? 4455 : code,
               "task [" + std::to_string(task_id) + "]: destination not ready");
    return;
  }
  auto manager = TargetManager::factory(repository);
  code = 0;
  // A missing manager or a failed bind gives the generic failure; the target check runs as the
  // logged-in user.
  if (!manager || !manager->bindTask(task)) {
    code = WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  } else if (!manager->checkBackupTarget(request->GetLoginUID(), task.getTargetId(), 0)) {
    int error = manager->getLastError();
    // 1002 is translated by WebApiTargetErrGet and 1001 becomes 4491; anything else is the generic
    // failure.
    if (error == 1002)
      code = WebApiTargetErrGet(1002, WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    else
      code = manager->getLastError() == 1001 ? 4491 : WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  }
  if (code != 0) {
    BackupProgress::setLastBackupResultFailed(task_id);
    ReplyError(response, code, "task [" + std::to_string(task_id) + "]: target check failed");
    return;
  }
  // The job is only queued; success does not wait for the backup.
  KORR::Backup::TaskAddBackupJob(task_id);
  response->SetSuccess(Json::Value());
}

void TaskCancel_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  int task_id = 0;
  if (!StartOnStoredTask(request, response, true, task_id))
    return;
  // A negative cancel result is reported as a bad parameter.
  if (KORR::Backup::TaskBackupCancel(task_id) < 0) {
    ReplyError(response, WEBAPI_BACKUP_ERR_BAD_PARAM,
               "task [" + std::to_string(task_id) + "]: cancel failed");
    return;
  }
  response->SetSuccess(Json::Value());
}

void TaskRelink_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", "target_id", nullptr};
  // Required parameters are still checked before the fixed "not supported" reply.
  if (!HandlerStart(request, response, kRequired, true))
    return;
  ReplyError(response, WEBAPI_BACKUP_ERR_NO_SUCH_METHOD, "relink is not supported");
}

}  // extern "C"
