// Loading tasks and repositories from a request.
#include "task/task_loader.h"

#include <syslog.h>

#include "handler_start.h"
#include "platform/json_store.h"

#include "request_param.h"
#include "util.h"

using KORR::Backup::Repository;
using KORR::Backup::TargetInfo;
using KORR::Backup::TargetManager;
using KORR::Backup::Task;

namespace {

// Both rsync transfer types count; CheckDestStatus and LoadTaskAndRepositoryByRequest use it.
bool IsRsync(const std::string &transfer_type) {
  return transfer_type == Repository::SZV_TRANS_RSYNC ||
         transfer_type == Repository::SZV_TRANS_RSYNC_BV;
}

// Lists every stored task and calls keep for those of that repository and target, in list order; a
// failed listing calls it for none, so callers get an empty list.
template <typename Keep>
void ForTasksOfTarget(int repository_id, const std::string &target_id, Keep keep) {
  std::list<Task> tasks;
  if (!Task::list(tasks))
    return;
  for (const Task &task : tasks) {
    if (task.getRepositoryId() == repository_id && task.getTargetId() == target_id)
      keep(task);
  }
}

}  // namespace

bool SetRepositoryByJson(Repository &repository, const Json::Value &json, bool &complete,
                         bool set_types) {
  if (!json.isObject())
    return false;
  // Types are set before the manager is made from the repository, so it sees the new types.
  if (set_types) {
    const Json::Value *transfer = FindMember(json, "transfer_type");
    const Json::Value *target = FindMember(json, "target_type");
    if (transfer == nullptr || target == nullptr || !transfer->isString() || !target->isString())
      return false;
    if (!repository.setTransferType(transfer->asString()) ||
        !repository.setTargetType(target->asString()))
      return false;
    // The rsync-compatible option follows the transfer type: on for one rsync type, off for the
    // other, untouched for the rest.
    if (repository.getTransferType() == Repository::SZV_TRANS_RSYNC)
      repository.setOption(Repository::SZK_REMOTE_RSYNC_COMPATIBLE, true);
    else if (repository.getTransferType() == Repository::SZV_TRANS_RSYNC_BV)
      repository.setOption(Repository::SZK_REMOTE_RSYNC_COMPATIBLE, false);
  }
  auto manager = TargetManager::factory(repository);
  if (!manager)
    return false;
  // Which options are read and whether `complete` is set both come from the manager made for this
  // repository.
  return manager->setRepositoryOptions(repository, json, complete);
}

bool SetRepositoryByRequest(Repository &repository, const KORR::APIRequest *request, bool &complete,
                            bool set_types) {
  return SetRepositoryByJson(repository, request->GetParam("", Json::Value()), complete, set_types);
}

bool LoadRepositoryByRequest(Repository &repository, const KORR::APIRequest *request,
                             KORR::APIResponse *response) {
  // repo_id wins whenever present, even if connection parameters are given too.
  if (request->HasParam("repo_id")) {
    int repo_id = -1;
    if (!ParamInt(request, "repo_id", -1, repo_id)) {
      ReplyBadParam(response, "repo_id");
      return false;
    }
    if (repository.load(repo_id))
      return true;
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
               "repository [" + std::to_string(repo_id) + "]: load failed");
    return false;
  }
  bool complete = false;
  // Without repo_id the repository counts only when the parameters set it and are complete;
  // partial parameters are refused.
  if (SetRepositoryByRequest(repository, request, complete, true) && complete)
    return true;
  ReplyError(response, WEBAPI_BACKUP_ERR_BAD_PARAM,
             "neither repo_id nor a complete repository description given");
  return false;
}

bool StartOnStoredTask(const KORR::APIRequest *request, KORR::APIResponse *response,
                       bool refuse_demo, int &task_id, Task *task, Repository *repository,
                       std::source_location where) {
  // Null-terminated list of the parameters HandlerStart requires.
  static const char *const kRequired[] = {"task_id", nullptr};
  if (!HandlerStart(request, response, kRequired, refuse_demo))
    return false;
  if (!ParamInt(request, "task_id", 0, task_id) || task_id < 1) {
    ReplyBadParam(response, "task_id", where);
    return false;
  }
  // Without a task pointer only the id is checked; with one, the repository is loaded after the
  // task, from the task's repository id.
  if (task == nullptr ||
      (task->load(task_id) && (repository == nullptr || repository->load(task->getRepositoryId()))))
    return true;
  ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
             "task [" + std::to_string(task_id) +
                 "]: " + (repository == nullptr ? "load failed" : "task or repository load failed"),
             where);
  return false;
}

bool LoadTaskAndRepositoryByRequest(Task &task, Repository &repository,
                                    const KORR::APIRequest *request, KORR::APIResponse *response) {
  int task_id = -1;
  if (!ParamInt(request, "task_id", -1, task_id)) {
    syslog(LOG_ERR, "%s:%d task id of the wrong type", "util", __LINE__);
    return false;
  }
  // Ids above 0 load a stored task and its repository; anything else builds a new task for a
  // target.
  if (task_id > 0) {
    if (!task.load(task_id)) {
      syslog(LOG_ERR, "%s:%d task[%d]: load failed", "util", __LINE__, task_id);
      return false;
    }
    if (!repository.load(task.getRepositoryId())) {
      syslog(LOG_ERR, "%s:%d repo[%d]: load failed", "util", __LINE__, task.getRepositoryId());
      return false;
    }
    return true;
  }
  std::string target_id;
  if (!request->HasParam("target_id") || !ParamString(request, "target_id", "", target_id)) {
    syslog(LOG_ERR, "%s:%d init failed", "util", __LINE__);
    return false;
  }
  // The only failure here that answers the response.
  if (!LoadRepositoryByRequest(repository, request, response)) {
    syslog(LOG_ERR, "%s:%d repo load failed", "util", __LINE__);
    return false;
  }
  // enc_port matters only for rsync repositories: 1 or more turns transfer encryption on, 0 or
  // below turns it off.
  if (request->HasParam("enc_port") && IsRsync(repository.getTransferType())) {
    int enc_port = 0;
    if (!ParamInt(request, "enc_port", 0, enc_port)) {
      syslog(LOG_ERR, "%s:%d enc_port of the wrong type", "util", __LINE__);
      return false;
    }
    task.setOption(Task::SZK_TRANS_ENCRYPT, enc_port >= 1);
  }
  if (task.setTargetId(target_id))
    return true;
  syslog(LOG_ERR, "%s:%d target[%s] set failed", "util", __LINE__, target_id.c_str());
  return false;
}

int CheckDestStatus(const Repository &repository, const Task &task, std::string &detail) {
  auto manager = TargetManager::factory(repository);
  // A manager that cannot be made or bound to the task gives the general failure code.
  if (!manager || !manager->bindTask(task))
    return WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  std::string text;
  int status = manager->getDestStatus(text);
  // Statuses 2 and 6 return the manager's mapped last error; any status other than -1 counts as
  // usable.
  if (status == 2 || status == 6)
    return WebApiErrGet(manager->getLastError(), WEBAPI_BACKUP_ERR_OPERATION_FAILED);
  if (status != -1)
    return 0;
  const auto kDestError = static_cast<WEBAPI_BACKUP_ERR>(4455);
  if (IsRsync(repository.getTransferType())) {
    int code = WebApiErrGet(manager->getLastError(), WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    // Only the destination error goes on to build the detail; any other mapped error is returned
    // as it is.
    if (code != kDestError)
      return code;
    // The status text maps names to library numbers; the detail maps the
    // same names to codes. Members that are not integers are left out.
    Json::Value numbers;
    Json::Value codes(Json::objectValue);
    if (korr::platform::ParseJson(text, &numbers) && numbers.isObject()) {
      for (const auto &name : numbers.getMemberNames()) {
        const Json::Value &number = numbers[name];
        // Keeps integer members that fit an int, so {"a": 3, "b": "x", "c": 1.5} gives {"a": code
        // of 3}.
        if ((number.type() == Json::intValue || number.type() == Json::uintValue) && number.isInt())
          codes[name] = WebApiErrGet(number.asInt(), WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      }
    }
    // detail is set only on this path; other returns leave it as given.
    detail = korr::platform::JsonText(codes);
    return kDestError;
  }
  // Cloud targets report the mapped last error, image-remote ones the last error with the
  // destination code as fallback, the rest the destination code.
  if (repository.getTargetType() == Repository::SZV_TARGET_CLOUD)
    return WebApiErrGet(manager->getLastError(), WEBAPI_BACKUP_ERR_OPERATION_FAILED);
  if (repository.getTransferType() == Repository::SZV_TRANS_IMAGE_REMOTE)
    return WebApiErrGet(manager->getLastError(), kDestError);
  return kDestError;
}

bool CheckLinkKey(int repository_id, const std::string &target_id, int task_id) {
  // Nothing to check for a negative task id or an empty target; load or target lookup failures
  // count as a mismatch.
  if (task_id < 0 || target_id.empty())
    return true;
  Task task;
  Repository repository;
  if (!task.load(task_id) || !repository.load(repository_id))
    return false;
  auto manager = TargetManager::factory(repository);
  TargetInfo info;
  if (!manager || !manager->bindTask(task) || !manager->getTargetInfo(target_id, info))
    return false;
  // A target without a link key accepts any task.
  if (!info.hasLinkKey)
    return true;
  return info.linkKey == task.getLinkKey();
}

std::list<int> GetTaskIdByTarget(int repository_id, const std::string &target_id) {
  std::list<int> ids;
  ForTasksOfTarget(repository_id, target_id,
                   [&](const Task &task) { ids.push_back(task.getId()); });
  return ids;
}

std::list<std::string> GetTaskNameByTarget(int repository_id, const std::string &target_id,
                                           const std::string &link_key) {
  std::list<std::string> names;
  ForTasksOfTarget(repository_id, target_id, [&](const Task &task) {
    // An empty link key keeps every task of the target.
    if (link_key.empty() || link_key == task.getLinkKey())
      names.push_back(task.getName());
  });
  return names;
}

void AnswerManagerError(const TargetManager &manager, KORR::APIResponse *response,
                        std::source_location where) {
  std::string text;
  // The raw error number stays in the message even when the table maps it; the text suffix appears
  // only when non-empty.
  const int error = manager.getLastError(text);
  ReplyError(
      response, WebApiErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED),
      "backup library error [" + std::to_string(error) + "]" + (text.empty() ? "" : ": " + text),
      where);
}
