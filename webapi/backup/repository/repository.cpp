// "KORR.Backup.Repository": list, get, create, set, delete, find and the
// permission check of stored backup repositories.
#include "repository/repository.h"
#include "handler_start.h"

#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "bkptask/bkptask_jobs.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "korr/volumetab.h"
#include "module.h"
#include "platform/json_store.h"
#include "platform/volume_enum.h"
#include "repository/connect_result.h"
#include "request_param.h"
#include "task/task_loader.h"
#include "task/task_status.h"
#include "util.h"

using KORR::Backup::Repository;
using KORR::Backup::TargetInfo;
using KORR::Backup::TargetManager;
using KORR::Backup::Task;

namespace {

// Prefix of every syslog line in this file; it is followed by a line number that either the caller
// passes in or is written into the call.
constexpr const char *kLogName = "repository";

// The rsync transfer types are the only ones for which RepositoryFind sets the encryption option
// of the task it binds.
bool IsRsync(const std::string &transfer_type) {
  return transfer_type == Repository::SZV_TRANS_RSYNC ||
         transfer_type == Repository::SZV_TRANS_RSYNC_BV;
}

// Maps the manager's destination status code to the "deststatus" text. Any code not listed reads
// "offline", including -1, which RepositoryGet treats as an unreachable destination.
const char *DestStatusText(int status) {
  switch (status) {
    case 1:
    case 2:
      return "online";
    case 4:
      return "online rsync";
    case 5:
      return "online ssh";
    default:
      return "offline";
  }
}

// "local_volume": the mount point of the volume that holds the repository's
// local path; left out (and logged) when it cannot be found.
void AddLocalVolume(TargetManager &manager, Json::Value &entry, int log_line) {
  // An empty local path leaves the key out without a log line; only a failed volume lookup is
  // logged.
  std::string path = manager.getLocalPath();
  if (path.empty())
    return;
  KORR_MOUNT_VOL_INFO info{};
  // log_line identifies the caller in the log, since both RepoList and RepositoryGet can reach
  // this failure.
  if (KORRMountVolInfoGet(path.c_str(), &info) < 0) {
    const char *file = KLIBCErrorGetFile();
    syslog(LOG_ERR, "%s:%d volume get failed [0x%04X %s:%d]", kLogName, log_line, KLIBCErrGet(),
           file != nullptr ? file : "", KLIBCErrorGetLine());
    return;
  }
  entry["local_volume"] = info.szMountPoint;
}

// True for a "share"/"local" repository whose share lies on a USB or eSATA
// volume (never on the USB-station model).
bool SupportsAutoUnmount(const Repository &repository) {
  std::string share;
  // These checks come before any share lookup: only a share repository with local transfer that
  // names its share can qualify.
  if (KLIBCIsPlugmere() != 0 || repository.getTargetType() != Repository::SZV_TARGET_SHARE ||
      repository.getTransferType() != Repository::SZV_TRANS_LOCAL ||
      !repository.getOptions()->optGet(Repository::SZK_REMOTE_SHARE, share)) {
    return false;
  }
  KORRSHARE *record = nullptr;
  // The record is freed on every path after the lookup, the failing one included.
  if (KORRShareGet(share.c_str(), &record) != 0 || record == nullptr) {
    KORRShareFree(record);
    return false;
  }
  bool removable = false;
  KORR_VOLUME_PATH_INFO info{};
  const char *path = record->szPath != nullptr ? record->szPath : "";
  // A path that cannot be parsed leaves removable false, so the key is answered as false rather
  // than left out.
  if (VolumePathParseEx(path, &info) != 0)
    syslog(LOG_ERR, "%s:%d Failed to get vol info. [%s]", kLogName, 32, path);
  else
    removable = info.iLocationType == 4 || info.iLocationType == 8;
  KORRShareFree(record);
  return removable;
}

// Builds one member of RepositoryGet's "target_list". "task_name" and "host_name" are always
// present, and are empty when nothing names the target.
Json::Value TargetObject(const Repository &repository, const TargetInfo &target) {
  Json::Value object(Json::objectValue);
  object["target_id"] = target.targetId;
  object["support_remove"] = target.supportRemove;
  object["support_multi_version"] = target.supportMultiVersion;
  object["support_relink"] = target.supportRelink;
  object["support_edit"] = target.supportEdit;
  object["enable_edit"] = target.enableEdit;
  object["support_property"] = target.supportProperty;
  object["owner_name"] = target.ownerName;
  std::string names;
  // Local tasks that use this target are looked up by repository id and target id, passing the
  // link key only when the target has one. Their names are joined into one string.
  ListToString(GetTaskNameByTarget(repository.getId(), target.targetId,
                                   target.hasLinkKey ? target.linkKey : std::string()),
               names);
  // A local task takes precedence over the names stored with the target, and the host is then
  // reported as "LOCAL HOST" instead of the target's own host name.
  if (!names.empty()) {
    object["task_name"] = names;
    object["host_name"] = "LOCAL HOST";
  } else if (!target.taskName.empty()) {
    object["task_name"] = target.taskName;
    object["host_name"] = target.hostName;
  } else {
    object["task_name"] = "";
    object["host_name"] = "";
  }
  return object;
}

// Reads a JSON array of integers whole; false when it is no array or a
// member is no integer.
bool IntList(const Json::Value &list, std::vector<int> &ids) {
  // Members pushed before a failing one stay in ids; RepoDelete discards the whole vector when
  // this returns false.
  if (!list.isArray())
    return false;
  for (const auto &member : list) {
    // Each member is wrapped under the key "id" so that JsonInt, which reads a named member, can
    // check it. For example, [3, "x"] pushes 3 and then returns false.
    Json::Value holder(Json::objectValue);
    holder["id"] = member;
    int id = 0;
    if (!JsonInt(holder, "id", 0, id))
      return false;
    ids.push_back(id);
  }
  return true;
}

// An unsigned 32-bit JSON integer (a uid).
bool UidOf(const Json::Value &value, uid_t &uid) {
  // The type check refuses a real number such as 5.0 that isUInt alone would accept. isUInt then
  // limits the value to 0..4294967295.
  bool integer = value.type() == Json::intValue || value.type() == Json::uintValue;
  if (!integer || !value.isUInt())
    return false;
  uid = value.asUInt();
  return true;
}

// The share names found at a share destination; the targets of the first
// local share that has some.
Json::Value ShareFinding(const std::list<Repository> &found) {
  // "share_list" is always present, while "target_list" appears only when some local share had at
  // least one target.
  Json::Value finding(Json::objectValue);
  finding["share_list"] = Json::Value(Json::arrayValue);
  bool first_taken = false;
  for (const Repository &repository : found) {
    std::string share = repository.getOptions()->optString(Repository::SZK_REMOTE_SHARE, "");
    // A share reached by a non-local transfer is listed without looking at its targets.
    if (repository.getTransferType() != Repository::SZV_TRANS_LOCAL) {
      finding["share_list"].append(share);
      continue;
    }
    auto manager = TargetManager::factory(repository);
    std::list<TargetInfo> targets;
    // A local share whose targets cannot be listed, or that has none, is left out of "share_list"
    // entirely.
    if (!manager || !manager->listTargets(targets) || targets.empty())
      continue;
    // Only the first local share with targets contributes its target ids; later ones add just
    // their share names.
    if (!first_taken) {
      Json::Value ids(Json::arrayValue);
      for (const auto &target : targets)
        ids.append(target.targetId);
      finding["target_list"] = ids;
      first_taken = true;
    }
    finding["share_list"].append(share);
  }
  return finding;
}

// The volumes found at an image destination and the targets of the first.
Json::Value ImageFinding(const std::list<Repository> &found) {
  Json::Value finding(Json::objectValue);
  finding["volume_list"] = Json::Value(Json::arrayValue);
  finding["target_list"] = Json::Value(Json::arrayValue);
  // With nothing found, the answer holds two empty lists and no "selected".
  if (found.empty())
    return finding;
  for (const Repository &repository : found) {
    std::string volume = repository.getOptions()->optString(Repository::SZK_REMOTE_VOLUME, "");
    finding["volume_list"].append(volume);
  }
  // The first repository found is the preselected volume, and it is the only one whose targets are
  // listed.
  const Repository &selected = found.front();
  finding["selected"] = selected.getOptions()->optString(Repository::SZK_REMOTE_VOLUME, "");
  auto manager = TargetManager::factory(selected);
  // Without a manager, the volume list is dropped and only a "code" is returned, which
  // RepositoryFind records as this connection's result code.
  if (!manager) {
    Json::Value failure(Json::objectValue);
    failure["code"] = WEBAPI_BACKUP_ERR_OPERATION_FAILED;
    return failure;
  }
  std::list<TargetInfo> targets;
  // A listing failure still answers the volumes, with an empty "target_list" and no "code", so
  // RepositoryFind counts it as code 0.
  if (!manager->listTargets(targets)) {
    syslog(LOG_ERR, "%s:%d list target failed", kLogName, 691);
    return finding;
  }
  // "task_name" and "host_name" are added to a target only when it carries them.
  for (const auto &target : targets) {
    Json::Value object(Json::objectValue);
    object["target_id"] = target.targetId;
    object["support_multi_version"] = target.supportMultiVersion;
    if (!target.taskName.empty())
      object["task_name"] = target.taskName;
    if (!target.hostName.empty())
      object["host_name"] = target.hostName;
    finding["target_list"].append(object);
  }
  return finding;
}

// True (logged) when another stored repository of the same types as
// `repository` keeps its data at the destination `repository` describes.
bool UsesAnothersDestination(const Repository &repository) {
  // If the ids cannot be listed or the repository has no options, the answer is false, so the
  // destination is not refused.
  std::list<int> ids;
  if (!Repository::listId(ids) || repository.getOptions() == nullptr)
    return false;
  for (int id : ids) {
    // The repository's own id is skipped so that an edited repository never matches itself. Only
    // stored repositories with the same target and transfer types are compared.
    Repository stored;
    if (id == repository.getId() || !stored.load(id) ||
        stored.getTargetType() != repository.getTargetType() ||
        stored.getTransferType() != repository.getTransferType())
      continue;
    // The comparison is made by a manager built from the candidate repository, which is asked
    // whether the stored one is the same repository.
    auto manager = TargetManager::factory(repository);
    if (manager && manager->isSameRepo(stored)) {
      syslog(LOG_ERR, "%s:%d repository [%s] (id %d) uses that destination", kLogName, __LINE__,
             stored.getName().c_str(), id);
      return true;
    }
  }
  return false;
}

}  // namespace

bool LoadRepoByIdParam(Repository &repository, const KORR::APIRequest *request,
                       KORR::APIResponse *response) {
  int repo_id = -1;
  // A missing id takes the default -1, which fails the "< 1" check just as 0 or a negative id
  // does; any of these answers a bad parameter.
  if (!ParamInt(request, "repo_id", -1, repo_id) || repo_id < 1) {
    ReplyBadParam(response, "repo_id");
    return false;
  }
  if (!repository.load(repo_id)) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
               "repository [" + std::to_string(repo_id) + "]: load failed");
    return false;
  }
  return true;
}

// These three comparators order by descending key for std::stable_sort, so repositories with equal
// keys keep the order that Repository::listId gave.
bool RepoIdCompare(const Repository &a, const Repository &b) {
  return a.getId() > b.getId();
}

bool RepoTransTypeCompare(const Repository &a, const Repository &b) {
  return a.getTransferType() > b.getTransferType();
}

bool RepoNameCompare(const Repository &a, const Repository &b) {
  return a.getName() > b.getName();
}

extern "C" {

void RepoList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  const bool local_volume = JsonArrayHas(request->GetParam("additional"), "local_volume");
  std::string sort_by, direction;
  int offset = 0, limit = -1;
  if (!ParamString(request, "sort_by", "id", sort_by) ||
      !ParamString(request, "sort_direction", "desc", direction) ||
      !ParamInt(request, "offset", 0, offset) || !ParamInt(request, "limit", -1, limit)) {
    ReplyBadParam(response, "sort_by, sort_direction, offset or limit");
    return;
  }
  std::list<int> ids;
  if (!Repository::listId(ids)) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED, "repository list failed");
    return;
  }
  std::vector<Repository> repositories;
  for (int id : ids) {
    Repository repository;
    // Ids that fail to load, and repositories without a target type, are dropped before sorting
    // and paging.
    if (repository.load(id) && !repository.getTargetType().empty())
      repositories.push_back(std::move(repository));
  }
  // An unknown sort_by leaves the listId order in place, which the direction step may still
  // reverse.
  if (sort_by == "id")
    std::stable_sort(repositories.begin(), repositories.end(), RepoIdCompare);
  else if (sort_by == "type")
    std::stable_sort(repositories.begin(), repositories.end(), RepoTransTypeCompare);
  else if (sort_by == "name")
    std::stable_sort(repositories.begin(), repositories.end(), RepoNameCompare);
  // "desc" reverses the sorted vector; any other direction keeps it as sorted.
  if (direction == "desc")
    std::reverse(repositories.begin(), repositories.end());

  // Positions counted from 1: start .. end of the sorted list.
  const int64_t n = static_cast<int64_t>(repositories.size());
  // Example: with offset 2, limit 3 and 10 repositories, start is 3 and end is min(3+3-1, 10) = 5,
  // so positions 3..5 (indices 2..4) are answered. A negative offset counts as 0.
  int64_t start = static_cast<int64_t>(std::max(offset, 0)) + 1;
  // With no repositories, start becomes 0 and end becomes 0, and the loop from 1 to 0 answers an
  // empty list.
  if (n < start)
    start = n;
  // A limit of 0 or below answers everything from start to the end of the list.
  int64_t end = limit <= 0 ? n : std::min(start + limit - 1, n);
  std::vector<Repository> page;
  for (int64_t position = std::max<int64_t>(start, 1); position <= end; ++position)
    page.push_back(repositories[position - 1]);

  Json::Value reply(Json::objectValue);
  reply["repo_list"] = Json::Value(Json::arrayValue);
  for (const Repository &repository : page) {
    auto manager = TargetManager::factory(repository);
    Json::Value entry;
    // An entry whose information cannot be read is left out of "repo_list", but it is still
    // counted in "total" and "offset" below.
    if (!manager || !manager->getRepoInfo(repository, entry))
      continue;
    if (local_volume)
      AddLocalVolume(*manager, entry, 269);
    reply["repo_list"].append(entry);
  }
  // "total" is the size of the page, not of the whole list. "offset" is the requested offset plus
  // that size; for example, offset 2 with 3 answered gives 5.
  const auto count = static_cast<uint32_t>(page.size());
  reply["total"] = Json::UInt(count);
  reply["offset"] = Json::UInt(static_cast<uint32_t>(offset) + count);
  response->SetSuccess(reply);
}

void RepositoryGet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  const Json::Value additional = request->GetParam("additional");
  Repository repository;
  if (request->HasParam("repo_id")) {
    if (!LoadRepoByIdParam(repository, request, response))
      return;
  } else {
    bool complete = false;
    // Without repo_id, the repository is described by the request's own parameters and need not be
    // stored.
    if (!SetRepositoryByRequest(repository, request, complete, true)) {
      ReplyError(response, WEBAPI_BACKUP_ERR_BAD_PARAM,
                 "neither repo_id nor a repository description given");
      return;
    }
  }
  auto manager = TargetManager::factory(repository);
  Json::Value reply;
  if (!manager || !manager->getRepoInfo(repository, reply)) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED, "repository information not read");
    return;
  }
  // "skip_status" answers only the manager's repository information, without asking for the
  // destination status.
  if (JsonArrayHas(additional, "skip_status")) {
    response->SetSuccess(reply);
    return;
  }
  reply["deststatus"] = "offline";
  reply["desterror"] = 0;
  // When "remoteshell" is true, a task with the encryption option set is bound to the manager
  // before the status is read. A failure to bind answers an error instead of an offline status.
  if (reply.isMember("remoteshell") && reply["remoteshell"].isBool() &&
      reply["remoteshell"].asBool()) {
    Task task;
    task.setOption(Task::SZK_TRANS_ENCRYPT, true);
    if (!manager->bindTask(task)) {
      ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
                 "remote shell check: task not bound");
      return;
    }
  }
  std::string text;
  // The text that getDestStatus fills in is not used here; only the returned code and the
  // manager's last error are.
  const int status = manager->getDestStatus(text);
  reply["deststatus"] = DestStatusText(status);
  const int error = manager->getLastError();
  // An unreachable destination still answers success. The library error, unless it is 0 or -1, is
  // mapped into "desterror" with 4455 as the fallback, and "target_list" is empty.
  if (status == -1) {
    if (error != 0 && error != -1)
      reply["desterror"] = WebApiErrGet(error, static_cast<WEBAPI_BACKUP_ERR>(4455));
    reply["target_list"] = Json::Value(Json::arrayValue);
    response->SetSuccess(reply);
    return;
  }
  if (JsonArrayHas(additional, "target_list")) {
    reply["target_list"] = Json::Value(Json::arrayValue);
    // The targets are enumerated through a second manager built from the same repository. When
    // that manager is missing or invalid, the first manager's last error is the one mapped.
    auto lister = TargetManager::factory(repository);
    if (!lister || !lister->isValid()) {
      ReplyError(response, WebApiErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED),
                 "target list: no valid target manager");
      return;
    }
    std::list<TargetInfo> targets;
    if (!lister->enumTargets(targets)) {
      const int failure = lister->getLastError();
      ReplyError(response, WebApiErrGet(failure, WEBAPI_BACKUP_ERR_OPERATION_FAILED),
                 "target list failed: backup library error [" + std::to_string(failure) + "]");
      return;
    }

    for (const auto &target : targets)
      reply["target_list"].append(TargetObject(repository, target));
  }
  if (JsonArrayHas(additional, "repo_space")) {
    reply["space"] = 0;
    reply["space"] = Json::Int64(manager->getRepoSpace());
  }
  if (JsonArrayHas(additional, "support_auto_unmount"))
    reply["support_auto_unmount"] = SupportsAutoUnmount(repository);
  if (JsonArrayHas(additional, "local_volume"))
    AddLocalVolume(*manager, reply, 519);
  std::string creator, host;
  // "host" and "creator" are added only when the manager can give the creator.
  if (manager->getCreator(creator, host)) {
    reply["host"] = host;
    reply["creator"] = creator;
  }
  response->SetSuccess(reply);
}

void RepositoryCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"transfer_type", "target_type", nullptr};
  if (!HandlerStart(request, response, kRequired, true))
    return;
  std::string name;
  if (!ParamString(request, "name", "", name)) {
    ReplyBadParam(response, "name");
    return;
  }
  Repository repository;
  repository.setName(name);
  bool complete = false;
  if (!SetRepositoryByRequest(repository, request, complete, true)) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED, "repository description not valid");
    return;
  }
  // A destination already used by another stored repository is refused with 4495 before the
  // library is asked to create anything.
  if (UsesAnothersDestination(repository)) {
    response->SetError(4495);
    return;
  }
  // The repository is created on behalf of the login user. The answered id is read from the
  // repository after RepoCreate succeeds, and the creation is logged only then.
  KORR::Backup::TM_ERROR_CODE error = -1;
  if (!KORR::Backup::RepoCreate(repository, request->GetLoginUID(), error)) {
    ReplyError(response, WebApiErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED),
               "repository create failed: backup library error [" + std::to_string(error) + "]");
    return;
  }
  KORR::Backup::writeLogRepositoryCreate(repository);
  Json::Value reply(Json::objectValue);
  reply["repo_id"] = repository.getId();
  response->SetSuccess(reply);
}

void RepositorySet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", nullptr};
  if (!HandlerStart(request, response, kRequired, true))
    return;
  Repository repository;
  if (!LoadRepoByIdParam(repository, request, response))
    return;
  const bool named = request->HasParam("name");
  // The copy taken before any change serves both the same-destination test and the edit log.
  const Repository before = repository;
  std::string old_name;
  if (named) {
    std::string name;
    if (!ParamString(request, "name", "", name)) {
      ReplyBadParam(response, "name");
      return;
    }
    // old_name is set only when the name actually changes, so an unchanged name writes no edit
    // log.
    if (name != repository.getName())
      old_name = repository.getName();
    repository.setName(name);
  }
  // A rename alone is saved too: the connection parameters need not be
  // complete when a name was given.
  bool complete = false;
  if (!SetRepositoryByRequest(repository, request, complete, false)) {
    ReplyError(response, 4453, "repository description not valid");
    return;
  }
  // A repository to be stored on the destination of another is refused, as
  // a new one there is; one that stays where it was is not.
  const bool saves = named || complete;
  auto manager = TargetManager::factory(repository);
  // The check against other repositories' destinations is skipped when nothing is to be saved, and
  // when the manager judges the edited repository to be the same as the stored one.
  if (saves && (!manager || !manager->isSameRepo(before)) && UsesAnothersDestination(repository)) {
    response->SetError(4495);
    return;
  }
  std::string detail;
  // The destination status is checked even when nothing is to be saved, so an unreachable
  // destination answers its error even for a request that changes nothing.
  const int code = CheckDestStatus(repository, Task(), detail);
  if (code != 0) {
    Json::Value data;
    Json::Value errors;
    // For 4455, the detail text is passed back as "errorlist" when it parses as JSON; otherwise
    // only the code is answered.
    if (code == 4455 && !detail.empty() && korr::platform::ParseJson(detail, &errors))
      data["errorlist"] = errors;
    syslog(LOG_ERR, "%s:%d repository [%d]: destination not ready", kLogName, __LINE__,
           repository.getId());
    response->SetError(code, data);
    return;
  }
  // When neither a name nor a complete description was given, nothing is saved, yet the answer is
  // still a success with the id.
  if (saves && !repository.save()) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
               "repository [" + std::to_string(repository.getId()) + "]: save failed");
    return;
  }
  // Only a rename writes the edit log.
  if (!old_name.empty())
    KORR::Backup::writeLogRepositoryEdit(before, repository);
  Json::Value reply(Json::objectValue);
  reply["repo_id"] = repository.getId();
  response->SetSuccess(reply);
}

void RepoDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id_list", nullptr};
  if (!HandlerStart(request, response, kRequired, true))
    return;
  // The whole list is read first: a member that is no integer removes
  // nothing.
  std::vector<int> ids;
  bool remove_data = false;
  // Either value failing answers one bad-parameter error before any repository is touched.
  if (!IntList(request->GetParam("repo_id_list"), ids) ||
      !ParamBool(request, "remove_repo_data", false, remove_data)) {
    ReplyBadParam(response, "repo_id_list or remove_repo_data");
    return;
  }
  // Ids are handled one at a time, and each is removed before the next is loaded, so a later
  // failure leaves the earlier ids of the list removed.
  for (int id : ids) {
    // Negative ids are skipped without an error.
    if (id < 0)
      continue;
    Repository repository;
    if (!repository.load(id)) {
      ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
                 "repository [" + std::to_string(id) + "]: load failed");
      return;
    }
    std::string status;
    std::list<Task> tasks;
    // A failure to list tasks counts as busy with an empty status, which answers 4425.
    bool busy = !Task::list(tasks);
    for (const Task &task : tasks) {
      if (busy)
        break;
      // The scan stops at the first busy task of this repository, and status then holds what
      // IsTaskBusy reported for it.
      if (task.getRepositoryId() == id)
        busy = IsTaskBusy(task.getId(), status);
    }
    if (busy) {
      syslog(LOG_ERR, "%s:%d delete tasks in repo fail", kLogName, 356);
      // A busy "restore" answers 4421, a busy "backup" answers 4420, and any other status, empty
      // included, answers 4425.
      response->SetError(status == "restore" ? 4421 : status == "backup" ? 4420 : 4425);
      return;
    }
    // The data is removed last, at a destination that may be gone (its
    // share renamed or its volume unmounted): it is reached first, so that
    // a delete that cannot remove it removes nothing, tasks included.
    if (remove_data) {
      auto manager = TargetManager::factory(repository);
      std::list<TargetInfo> targets;
      if (!manager || !manager->enumTargets(targets)) {
        // With no manager, the backup library's bad-parameter code is mapped in place of a last
        // error.
        const int error = manager ? manager->getLastError() : KORR::Backup::kErrBadParam;
        ReplyError(response, WebApiErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED),
                   "repository [" + std::to_string(id) +
                       "]: its data cannot be reached: backup library error [" +
                       std::to_string(error) + "]");
        return;
      }
      // A restore from a target alone has no task to be busy: the target
      // it reads holds the whole delete back, as a busy task does.
      for (const TargetInfo &target : targets) {
        if (!IsTargetRestoring(id, target.targetId))
          continue;
        syslog(LOG_ERR, "%s:%d repository [%d] not removed: a restore reads its target [%s]",
               kLogName, __LINE__, id, target.targetId.c_str());
        response->SetError(4425);
        return;
      }
    }
    // A task that stays keeps the repository (and its data): a stored task
    // never names a repository that is gone, and the delete can be asked
    // again.
    int kept = 0;
    // The task list read for the busy check is reused here, and each task of this repository is
    // reloaded by its id before removal.
    for (const Task &listed : tasks) {
      if (listed.getRepositoryId() != id)
        continue;
      Task task;
      // A task that fails to load is only logged and does not hold the repository back.
      if (!task.load(listed.getId())) {
        syslog(LOG_ERR, "%s:%d load task id %d fail", kLogName, 289, listed.getId());
        continue;
      }
      if (!task.remove()) {
        syslog(LOG_ERR, "%s:%d task: %s delete delete fail", kLogName, 294, task.getName().c_str());
        // kept records the first task whose removal failed, and the loop still tries the remaining
        // tasks.
        if (kept == 0)
          kept = task.getId();
        continue;
      }
      // The log, last result, progress file and local cache of a task are removed only after the
      // task itself is removed.
      KORR::Backup::writeLogTaskDelete(task);
      KORR::Backup::BackupProgress::removeLastBackupResult(task.getId());
      KORR::Backup::BackupProgress::removeProgressFile(task.getId());
      KORR::Backup::LocalCache::deleteTaskCache(task);
    }
    if (kept != 0) {
      ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
                 "repository [" + std::to_string(id) + "] not removed: its task [" +
                     std::to_string(kept) + "] was not removed");
      return;
    }
    KORR::Backup::TM_ERROR_CODE error = 0;
    if (!KORR::Backup::RepoRemove(id, error, remove_data)) {
      ReplyError(response, WebApiErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED),
                 "repository [" + std::to_string(id) + "]: remove failed: backup library error [" +
                     std::to_string(error) + "]");
      return;
    }

    // The delete log and the removal of this id's cache follow only a successful RepoRemove.
    KORR::Backup::writeLogRepositoryDelete(repository);
    KORR::Backup::BasicCache::removeCache(id);
  }
  response->SetSuccess(Json::Value());
}

void RepositoryFind_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"connect_list", nullptr};
  if (!HandlerStart(request, response, kRequired, true))
    return;
  const Json::Value connect_list = request->GetParam("connect_list");
  if (!connect_list.isArray()) {
    ReplyBadParam(response, "connect_list");
    return;
  }
  Json::Value reply(Json::objectValue);
  reply["result_list"] = Json::Value(Json::arrayValue);
  std::vector<int> codes;
  // Each element appends exactly one member to "result_list" and one code to codes, so the two
  // stay aligned in element order.
  for (const auto &element : connect_list) {
    // An element that is no object, or whose "enc_port" is no integer,
    // describes no repository.
    int enc_port = 0;
    Repository repository;
    bool complete = false;
    if (!element.isObject() || !JsonInt(element, "enc_port", 0, enc_port) ||
        !SetRepositoryByJson(repository, element, complete, true)) {
      ReplyBadParam(response, "connect_list");
      return;
    }
    // The request-level parameters are then applied over the description taken from the element.
    if (!SetRepositoryByRequest(repository, request, complete, false)) {
      ReplyError(response, 4453, "repository description not valid");
      return;
    }
    Task task;
    // For rsync, encryption is on only when the element has an "enc_port" above 0. Other transfer
    // types bind a task without setting the option.
    if (IsRsync(repository.getTransferType()))
      task.setOption(Task::SZK_TRANS_ENCRYPT, element.isMember("enc_port") && enc_port > 0);
    auto manager = TargetManager::factory(repository);
    if (!manager || !manager->bindTask(task)) {
      ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
                 "no target manager for a connection");
      return;
    }
    Json::Value failure(Json::objectValue);
    failure["code"] = WEBAPI_BACKUP_ERR_OPERATION_FAILED;
    std::list<Repository> found;
    if (!manager->listRepos(found)) {
      int code = WebApiErrGet(manager->getLastError(), WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      // A network error marked as not worth retrying ends the whole request. Any other listing
      // failure is recorded as this connection's result, and the loop goes on.
      if (isNoRetryNetworkError(code)) {
        ReplyError(response, code, "repository list of a connection failed");
        return;
      }
      failure["code"] = code;
      reply["result_list"].append(failure);
      codes.push_back(code);
      continue;
    }
    // A target type that is neither share nor image answers the failure object with its
    // operation-failed code.
    Json::Value result = failure;
    if (repository.getTargetType() == Repository::SZV_TARGET_SHARE)
      result = ShareFinding(found);
    else if (repository.getTargetType() == Repository::SZV_TARGET_IMAGE)
      result = ImageFinding(found);
    reply["result_list"].append(result);
    // A result without "code" counts as 0 for DecideConnectResults.
    codes.push_back(result.isMember("code") ? result["code"].asInt() : 0);
  }
  int code = 0;
  // DecideConnectResults judges all collected codes at once. When it refuses, the code it sets is
  // answered in place of the list.
  if (DecideConnectResults(codes, &code))
    response->SetSuccess(reply);
  else
    ReplyError(response, code, "no connection answered");
}

void RepositoryPermissionCheck_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", "repo_action", nullptr};
  if (!HandlerStart(request, response, kRequired, false))
    return;
  int repo_id = -1;
  std::string action_name;
  if (!ParamInt(request, "repo_id", -1, repo_id) ||
      !ParamString(request, "repo_action", "", action_name)) {
    ReplyBadParam(response, "repo_id or repo_action");
    return;
  }
  Repository repository;
  // Unlike LoadRepoByIdParam, no range check is made here, so an id below 1 fails only at load.
  if (!repository.load(repo_id)) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
               "repository [" + std::to_string(repo_id) + "]: load failed");
    return;
  }
  // The position of the name in this array is the action code passed to checkPermission, from
  // "backup" as 0 up to "edit_permission" as 4.
  static const char *const kActions[] = {"backup", "restore", "delete", "list", "edit_permission"};
  int action = -1;
  for (int i = 0; i < 5; ++i) {
    if (action_name == kActions[i])
      action = i;
  }
  if (action < 0) {
    ReplyBadParam(response, "repo_action");
    return;
  }
  auto manager = TargetManager::factory(repository);
  if (!manager) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
               "repository [" + std::to_string(repo_id) + "]: no target manager");
    return;
  }
  const Json::Value users = request->GetParam("user_id");
  // An array of objects, each with "uid" and "name", asks about several users at once. One bad
  // element answers a bad parameter and no result at all.
  if (request->HasParam("user_id") && users.isArray()) {
    // Every element is checked before any is asked about.
    std::vector<std::pair<uid_t, std::string>> asked;
    for (const auto &user : users) {
      uid_t uid = 0;
      std::string name;
      if (!user.isObject() || !UidOf(user["uid"], uid) || !JsonString(user, "name", "", name)) {
        ReplyBadParam(response, "user_id");
        return;
      }
      asked.emplace_back(uid, name);
    }
    // The result is built only by appending, so an empty "user_id" array answers a null value
    // rather than an empty array.
    Json::Value result;
    for (const auto &[uid, name] : asked) {
      Json::Value entry(Json::objectValue);
      // The uid is answered as a decimal string, while "allow" is the manager's boolean.
      entry["uid"] = std::to_string(uid);
      entry["name"] = name;
      entry["allow"] = manager->checkPermission(uid, action);
      result.append(entry);
    }
    response->SetSuccess(result);
    return;
  }
  // A "user_id" that is not an array must be an unsigned 32-bit JSON integer; without "user_id",
  // the login user is the one checked.
  uid_t uid = request->GetLoginUID();
  if (request->HasParam("user_id") && !UidOf(users, uid)) {
    ReplyBadParam(response, "user_id");
    return;
  }

  Json::Value result(Json::objectValue);
  result["allow"] = manager->checkPermission(uid, action);
  response->SetSuccess(result);
}

}  // extern "C"
