// "KORR.Backup.Target": targets inside a repository: create, set, delete,
// find, the candidate folder of a new one, a target's property and space.
#include <sys/stat.h>
#include <syslog.h>

#include <list>
#include <string>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "handler_start.h"
#include "module.h"
#include "repository/privileged_user_list.h"
#include "request_param.h"
#include "task/task_loader.h"
#include "task/task_status.h"
#include "util.h"

using KORR::Backup::Repository;
using KORR::Backup::TargetInfo;
using KORR::Backup::TargetManager;
using KORR::Backup::TargetProperty;
using KORR::Backup::Task;

namespace {

constexpr const char *kLogName = "target";
constexpr int WEBAPI_BACKUP_ERR_TASK_BUSY = 4425;
constexpr int WEBAPI_BACKUP_ERR_DEST_STATUS = 4455;
// What the link key holds until the library gives the target's own.
constexpr const char *kLinkKeyPlaceholder = "link key";

bool IsRsync(const std::string &transfer_type) {
  return transfer_type == Repository::SZV_TRANS_RSYNC ||
         transfer_type == Repository::SZV_TRANS_RSYNC_BV;
}

// The start of a handler on one target: "repo_id" and "target_id" present
// (and, with refuse_demo, no demo login), read as an integer and a string
// (4400 for a wrong type); false when answered.
bool TargetHandlerStart(const KORR::APIRequest *request, KORR::APIResponse *response,
                        bool refuse_demo, int &repo_id, std::string &target_id) {
  static const char *const kRequired[] = {"repo_id", "target_id", nullptr};
  if (!HandlerStart(request, response, kRequired, refuse_demo))
    return false;
  if (ParamInt(request, "repo_id", -1, repo_id) && ParamString(request, "target_id", "", target_id))
    return true;
  ReplyBadParam(response, "repo_id or target_id");
  return false;
}

// True when an entry of any kind stands under the target's name in the
// manager's destination on this unit (none for another server's).
bool StandsUnderName(const TargetManager &manager, const std::string &target_id) {
  const std::string folder = manager.getLocalPath();
  struct stat st;
  return !folder.empty() && !target_id.empty() && target_id != "." && target_id != ".." &&
         target_id.find('/') == std::string::npos &&
         lstat((folder + "/" + target_id).c_str(), &st) == 0;
}

// True when the target under the name is the one of its tasks `ids` (the
// link-key check of the version list, for one of them); the manager gets
// that task bound, so that the removal compares the folder it removes with
// it again. A target that is not there at all is left to the removal.
// False: logged and 4401 answered.
bool IsTasksTarget(TargetManager &manager, int repo_id, const std::string &target_id,
                   const std::list<int> &ids, KORR::APIResponse *response) {
  TargetInfo info;
  const bool readable = manager.getTargetInfo(target_id, info);
  // A folder that stands under the name but does not read as the target
  // (another's, or moved there) is refused before any task goes.
  if (!readable && StandsUnderName(manager, target_id)) {
    syslog(LOG_ERR, "%s:%d target [%s] refused: it is not the target of task [%d]", kLogName,
           __LINE__, target_id.c_str(), ids.front());
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return false;
  }
  for (int id : ids) {
    Task task;
    if (readable && !CheckLinkKey(repo_id, target_id, id))
      continue;
    if (task.load(id)) {
      manager.bindTask(task);
      return true;
    }
  }
  if (!readable)
    return true;
  syslog(LOG_ERR, "%s:%d target [%s] refused: it is not the target of task [%d]", kLogName,
         __LINE__, target_id.c_str(), ids.front());
  response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
  return false;
}

// True when the restore running now reads the target (the restore of one
// of its tasks, or one from the target without a task): logged and 4425
// answered, as a version delete answers for a version a restore reads.
bool IsRestoredFrom(int repo_id, const std::string &target_id, KORR::APIResponse *response) {
  if (!IsTargetRestoring(repo_id, target_id))
    return false;
  syslog(LOG_ERR, "%s:%d target [%s] not removed: a restore reads it", kLogName, __LINE__,
         target_id.c_str());
  response->SetError(WEBAPI_BACKUP_ERR_TASK_BUSY);
  return true;
}

// Removes the target's tasks (none may be busy: 4425 answered, false; nor
// may the target be another task's: 4401, false); `text` gets their names
// for the backup log.
bool RemoveTargetTasks(TargetManager &manager, int repo_id, const std::string &target_id,
                       KORR::APIResponse *response, std::string &text) {
  std::list<std::string> names = GetTaskNameByTarget(repo_id, target_id, "");
  if (names.empty())
    return true;
  std::list<int> ids = GetTaskIdByTarget(repo_id, target_id);
  if (!ids.empty()) {
    for (int id : ids) {
      std::string status;
      if (IsTaskBusy(id, status)) {
        syslog(LOG_ERR, "%s:%d target [%s] not removed: its task [%d] is busy (%s)", kLogName,
               __LINE__, target_id.c_str(), id, status.c_str());
        response->SetError(WEBAPI_BACKUP_ERR_TASK_BUSY);
        return false;
      }
    }
    if (!IsTasksTarget(manager, repo_id, target_id, ids, response))
      return false;
    bool failed = false;
    for (int id : GetTaskIdByTarget(repo_id, target_id)) {
      Task task;
      if (!task.load(id)) {
        syslog(LOG_ERR, "%s:%d load task id %d fail", kLogName, __LINE__, id);
        failed = true;
        continue;
      }
      if (!task.remove()) {
        syslog(LOG_ERR, "%s:%d task: %s delete fail", kLogName, __LINE__, task.getName().c_str());
        failed = true;
        continue;
      }
      KORR::Backup::writeLogTaskDelete(task);
      KORR::Backup::BackupProgress::removeLastBackupResult(id);
      KORR::Backup::BackupProgress::removeProgressFile(id);
    }
    if (failed)
      syslog(LOG_ERR, "%s:%d task delete fail", kLogName, __LINE__);
  }
  ListToString(names, text);
  return true;
}

// The log text of a target no task uses: its id and what the manager
// knows of it.
std::string TargetText(TargetManager &manager, const std::string &target_id) {
  std::string text = "id: " + target_id;
  TargetInfo info;
  if (!manager.getTargetInfo(target_id, info))
    return text;
  if (!info.ownerName.empty())
    text += ", task-owner: " + info.ownerName;
  if (!info.taskName.empty())
    text += ", task-name: " + info.taskName;
  if (!info.hostName.empty())
    text += ", source-host: " + info.hostName;
  return text;
}

}  // namespace

extern "C" {

void TargetCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", "name", "source", nullptr};
  if (!HandlerStart(request, response, kRequired, true))
    return;
  int repo_id = -1;
  if (!ParamInt(request, "repo_id", -1, repo_id)) {
    ReplyBadParam(response, "repo_id");
    return;
  }
  auto manager = TargetManager::factory(repo_id);
  if (!manager || !manager->isValid()) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  // A target is made for its creator, only where she may back up.
  if (!PermitLoginUser(*manager, request, response, KORR::Backup::kActionBackup))
    return;
  std::string link_key = kLinkKeyPlaceholder;
  std::string target_id = manager->createTarget("fake", link_key, request->GetLoginUID());
  // A target without a key of its own could be taken by any task that
  // knows the placeholder.
  if (target_id.empty() || link_key.empty() || link_key == kLinkKeyPlaceholder) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  Json::Value reply(Json::objectValue);
  reply["target_id"] = target_id;
  reply["secret"] = link_key;
  response->SetSuccess(reply);
}

void TargetSet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  int repo_id = -1;
  std::string target_id;
  if (!TargetHandlerStart(request, response, true, repo_id, target_id))
    return;
  Json::Value reply(Json::objectValue);
  reply["repo_id"] = repo_id;
  reply["target_id"] = target_id;
  response->SetSuccess(reply);
}

void TargetDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  int repo_id = -1;
  std::string target_id;
  if (!TargetHandlerStart(request, response, true, repo_id, target_id))
    return;
  auto manager = TargetManager::factory(repo_id);
  Repository repository;
  if (!repository.load(repo_id) || !manager || !manager->isValid()) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  std::string text;
  if (IsRestoredFrom(repo_id, target_id, response) ||
      !RemoveTargetTasks(*manager, repo_id, target_id, response, text))
    return;
  if (text.empty())
    text = TargetText(*manager, target_id);
  KORR::Backup::writeLogTargetDelete(text, repository);
  if (!manager->removeTarget(target_id)) {
    AnswerManagerError(*manager, response);
    KORR::Backup::writeLogTargetDeleteFailed(text, repository);
    return;
  }
  KORR::Backup::BasicCache::removeCache(repo_id, target_id);
  response->SetSuccess(Json::Value());
}

void TargetFind_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"transfer_type", "target_type", nullptr};
  if (!HandlerStart(request, response, kRequired, true))
    return;
  Repository repository;
  bool complete = false;
  if (!SetRepositoryByRequest(repository, request, complete, true)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  auto manager = TargetManager::factory(repository);
  Task task;
  if (IsRsync(repository.getTransferType())) {
    int port = 0;
    if (!ParamInt(request, "enc_port", 0, port)) {
      response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
      return;
    }
    task.setOption(Task::SZK_TRANS_ENCRYPT, Json::Value(port > 0));
  }
  if (!manager || !manager->bindTask(task)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  std::list<TargetInfo> targets;
  if (!manager->listTargets(targets)) {
    AnswerManagerError(*manager, response);
    return;
  }
  Json::Value list(Json::arrayValue);
  for (const auto &target : targets) {
    Json::Value entry(Json::objectValue);
    entry["target_id"] = target.targetId;
    entry["support_multi_version"] = target.supportMultiVersion;
    if (!target.taskName.empty())
      entry["task_name"] = target.taskName;
    if (!target.hostName.empty())
      entry["host_name"] = target.hostName;
    list.append(entry);
  }
  Json::Value reply(Json::objectValue);
  reply["target_list"] = list;
  response->SetSuccess(reply);
}

void TargetGetCandidateDir_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Json::Value reply(Json::objectValue);
  reply["deststatus"] = 0;
  reply["candidate_dir"] = "";
  std::shared_ptr<TargetManager> manager;
  if (request->HasParam("repo_id")) {
    int repo_id = -1;
    if (!ParamInt(request, "repo_id", -1, repo_id)) {
      response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
      return;
    }
    manager = TargetManager::factory(repo_id);
  } else {
    Repository repository;
    bool complete = false;
    if (!SetRepositoryByRequest(repository, request, complete, true)) {
      response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
      return;
    }
    manager = TargetManager::factory(repository);
  }
  if (!manager) {
    response->SetSuccess(reply);
    return;
  }
  if (!manager->isValid()) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  std::string status_text;
  int status = manager->getDestStatus(status_text);
  if (status == -1) {
    response->SetError(WEBAPI_BACKUP_ERR_DEST_STATUS);
    return;
  }
  reply["deststatus"] = status;
  std::string folder;
  if (!manager->getCandidateDir(folder)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  reply["candidate_dir"] = folder;
  response->SetSuccess(reply);
}

void TargetGetProperty_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  int repo_id = -1;
  std::string target_id;
  if (!TargetHandlerStart(request, response, false, repo_id, target_id))
    return;
  Repository repository;
  std::shared_ptr<TargetManager> manager;
  if (!repository.load(repo_id) || !(manager = TargetManager::factory(repository))) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  TargetProperty property;
  if (!manager->getTargetProperty(target_id, property)) {
    AnswerManagerError(*manager, response);
    return;
  }
  Json::Value reply(Json::objectValue);
  reply["task_name"] = property.taskName;
  reply["host_name"] = property.hostName;
  reply["source_ip"] = property.sourceIp;
  reply["owner_name"] = property.ownerName;
  reply["bkp_folder"] = property.bkpFolder;
  reply["bkp_app"] = property.bkpApp;
  reply["enable_thum"] = property.enableThumb;
  reply["used_size"] = static_cast<Json::Int64>(property.usedSize);
  reply["support_change_owner"] = property.supportChangeOwner;
  reply["support_edit_white_list"] = property.supportEditWhiteList;
  reply["owner_id"] = static_cast<Json::UInt>(property.ownerId);
  response->SetSuccess(reply);
}

void TargetSpaceGet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  int repo_id = -1;
  std::string target_id;
  if (!TargetHandlerStart(request, response, false, repo_id, target_id))
    return;
  if (repo_id <= 0) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  Repository repository;
  if (!repository.load(repo_id)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  Json::Value reply(Json::objectValue);
  reply["space"] = 0;
  auto manager = TargetManager::factory(repository);
  if (!manager) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  int64_t space = manager->getTargetSpace(target_id);
  if (space < 0) {
    AnswerManagerError(*manager, response);
    return;
  }
  reply["space"] = static_cast<Json::Int64>(space);
  response->SetSuccess(reply);
}

}  // extern "C"
