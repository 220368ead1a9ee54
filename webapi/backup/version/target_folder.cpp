// "KORR.Backup.Target.Folder": one folder of a backup target as the
// repository's transfer agent sees it.
#include <syslog.h>

#include <list>
#include <string>
#include <utility>

#include "module.h"
#include "request_param.h"
#include "task/task_loader.h"
#include "util.h"

using KORR::Backup::FileInfo;
using KORR::Backup::Repository;
using KORR::Backup::Task;
using KORR::Backup::TransferAgent;

namespace {

constexpr const char *kLogName = "target_folder";

void BadParam(KORR::APIResponse *response) {
  // A shared loader may have answered already; its answer stands.
  if (!response->Answered())
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
}

}  // namespace

// Loads the task and repository, builds and configures the transfer agent, then lists node. Each
// step before the listing refuses with 4400 unless the loader already answered, and only a failed
// listing answers 4401.
extern "C" void TargetFolderList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Task task;
  Repository repository;
  if (!LoadTaskAndRepositoryByRequest(task, repository, request, response)) {
    syslog(LOG_ERR, "%s:%d task and repo load failed", kLogName, __LINE__);
    BadParam(response);
    return;
  }
  const std::string target_id = task.getTargetId();
  auto agent = TransferAgent::factory(repository);
  if (!agent || !agent->isValid()) {
    syslog(LOG_ERR, "%s:%d invalid ta", kLogName, __LINE__);
    BadParam(response);
    return;
  }
  if (!agent->setTransferOption(task)) {
    syslog(LOG_ERR, "%s:%d set transfer option failed", kLogName, __LINE__);
    BadParam(response);
    return;
  }
  // The target id is checked only after the agent is built and configured, so a task without one
  // gets this far before its 4400.
  if (target_id.empty()) {
    syslog(LOG_ERR, "%s:%d empty target id", kLogName, __LINE__);
    BadParam(response);
    return;
  }
  std::string node;
  // A missing node lists the empty path, which the agent takes as the repository's own folder.
  if (!ParamString(request, "node", "", node)) {
    BadParam(response);
    return;
  }
  std::list<FileInfo> entries;
  if (!agent->listDir(node, entries)) {
    syslog(LOG_ERR, "%s:%d list dir failed", kLogName, __LINE__);
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  Json::Value reply(Json::arrayValue);
  for (const auto &entry : entries) {
    Json::Value object(Json::objectValue);
    // Each path joins node with the entry's relative path, so node pc/docs and entry a.txt give
    // pc/docs/a.txt; name is the relative path alone.
    object["path"] = KORR::Backup::Path::join(node, entry.getRpath());
    object["name"] = entry.getRpath();
    object["type"] = entry.isDirType() ? "dir" : "file";
    reply.append(std::move(object));
  }
  response->SetSuccess(reply);
}
