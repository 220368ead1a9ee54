// "KORR.Backup.Task": actions on stored backup tasks (delete, backup now,
// cancel, relink).
#include <syslog.h>

#include <list>
#include <string>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_jobs.h"
#include "module.h"
#include "request_param.h"
#include "task_loader.h"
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
  // Only a repository that loads and uses the S3 transfer type has a working folder to clean; any
  // other case returns quietly with nothing logged.
  Repository repository;
  if (!repository.load(repository_id) ||
      repository.getTransferType() != Repository::SZV_TRANS_AWS_S3)
    return;
  std::string working_dir = repository.getOptions()->optString("working_dir", "");
  const std::string target_id = task.getTargetId();
  // The two parts are joined as they are, so working_dir "/work/" and target id "t7" give
  // "/work/t7/".
  std::string path = working_dir + target_id + "/";
  // An empty id, "." or "..", and any id holding a slash are refused, so the removed path stays
  // one level below working_dir.
  bool plain_target = !target_id.empty() && target_id != "." && target_id != ".." &&
                      target_id.find('/') == std::string::npos;
  // A refused path and a failed removal end in the same log line, and neither changes the caller's
  // reply.
  if (working_dir.empty() || working_dir.front() != '/' || !plain_target ||
      KORR::Backup::KBKPRemoveFile(path) != 0)
    syslog(LOG_ERR, "%s:%d KBKPRemoveFile() failed, %s.", __FILE__, __LINE__, path.c_str());
}

}  // namespace

extern "C" {

void TaskDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"task_id_list", nullptr};
  if (!ParamValidate(request, kRequired)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  // Demo mode is checked after parameter validation, so a request that lacks task_id_list reports
  // the bad parameter first.
  if (request->IsDemoMode()) {
    response->SetError(WEBAPI_BACKUP_ERR_DEMO_MODE);
    return;
  }
  // The whole list is checked first: a member that is no integer deletes
  // nothing.
  Json::Value list = request->GetParam("task_id_list");
  std::list<int> ids;
  if (!list.isArray()) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  for (const auto &member : list) {
    int id = 0;
    // JsonInt reads a named member, so each bare array element is wrapped as "id" in a throwaway
    // object to reuse the same integer check.
    Json::Value holder(Json::objectValue);
    holder["id"] = member;
    if (!JsonInt(holder, "id", 0, id)) {
      response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
      return;
    }
    ids.push_back(id);
  }
  // Tasks are deleted one by one; the first that fails to load or remove ends the request with an
  // error, and those handled before it stay deleted.
  for (int id : ids) {
    Task task;
    if (!task.load(id)) {
      response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      return;
    }
    int repository_id = task.getRepositoryId();
    if (!task.remove()) {
      response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      return;
    }
    // The cloud folder, delete log, last result, progress file and local cache are cleaned only
    // after the stored task is removed, and their results are not checked.
    RemoveCloudWorkFolder(repository_id, task);
    KORR::Backup::writeLogTaskDelete(task);
    BackupProgress::removeLastBackupResult(id);
    BackupProgress::removeProgressFile(id);
    KORR::Backup::LocalCache::deleteTaskCache(task);
  }
  response->SetSuccess(Json::Value());
}

void TaskBackup_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"task_id", nullptr};
  if (!ParamValidate(request, kRequired)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  if (request->IsDemoMode()) {
    response->SetError(WEBAPI_BACKUP_ERR_DEMO_MODE);
    return;
  }
  int task_id = 0;
  // Zero and negative ids are refused as bad parameters before any load.
  if (!ParamInt(request, "task_id", 0, task_id) || task_id <= 0) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  Task task;
  if (!task.load(task_id)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  // From here every failure records a failed last backup result for the task before replying.
  Repository repository;
  if (!repository.load(task.getRepositoryId())) {
    BackupProgress::setLastBackupResultFailed(task_id);
    KORR::Backup::writeLogBackupStartFailed(task, "Unknown backup destination.");
    response->SetError(4433);
    return;
  }
  std::string detail;
  int code = CheckDestStatus(repository, task, detail);
  if (code != 0) {
    BackupProgress::setLastBackupResultFailed(task_id);
    // A destination status of 4488 is reported as 4455; any other nonzero status passes through
    // unchanged.
    response->SetError(code == 4488 ? 4455 : code);
    return;
  }
  auto manager = TargetManager::factory(repository);
  code = 0;
  if (!manager || !manager->bindTask(task)) {
    code = WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  } else if (!manager->checkBackupTarget(request->GetLoginUID(), task.getTargetId(), 0)) {
    int error = manager->getLastError();
    // Target error 1002 is translated through WebApiTargetErrGet, 1001 becomes 4491, and any other
    // error becomes the generic failure.
    if (error == 1002)
      code = WebApiTargetErrGet(1002, WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    else
      code = manager->getLastError() == 1001 ? 4491 : WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  }
  if (code != 0) {
    BackupProgress::setLastBackupResultFailed(task_id);
    response->SetError(code);
    return;
  }
  KORR::Backup::TaskAddBackupJob(task_id);
  response->SetSuccess(Json::Value());
}

void TaskCancel_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"task_id", nullptr};
  if (!ParamValidate(request, kRequired)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  if (request->IsDemoMode()) {
    response->SetError(WEBAPI_BACKUP_ERR_DEMO_MODE);
    return;
  }
  int task_id = 0;
  // A negative result from the cancel call is reported as a bad parameter, the same as an invalid
  // id.
  if (!ParamInt(request, "task_id", 0, task_id) || task_id < 1 ||
      KORR::Backup::TaskBackupCancel(task_id) < 0) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  response->SetSuccess(Json::Value());
}

void TaskRelink_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", "target_id", nullptr};
  if (!ParamValidate(request, kRequired)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  if (request->IsDemoMode()) {
    response->SetError(WEBAPI_BACKUP_ERR_DEMO_MODE);
    return;
  }
  // After the checks the reply is always no-such-method; repo_id and target_id are used only by
  // the validation above.
  response->SetError(WEBAPI_BACKUP_ERR_NO_SUCH_METHOD);
}

}  // extern "C"
