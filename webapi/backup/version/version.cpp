// "KORR.Backup.Version": the versions of a backup target (list, summary,
// create, delete) and browsing a folder of one version.
#include "version/version.h"
#include "handler_start.h"

#include <syslog.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "module.h"
#include "request_param.h"
#include "task/task_loader.h"
#include "util.h"

using KORR::Backup::BrowseInfo;
using KORR::Backup::ListOption;
using KORR::Backup::Repository;
using KORR::Backup::Task;
using KORR::Backup::TransferAgent;
using KORR::Backup::VersionInfo;
using KORR::Backup::VersionManager;

namespace {

constexpr const char *kLogName = "version";

constexpr int kErrVersionList = 4428;
constexpr int kErrLinkKey = 4430;
constexpr int kErrTaskLoad = 4437;
constexpr WEBAPI_BACKUP_ERR kErrSummary = static_cast<WEBAPI_BACKUP_ERR>(4430);
// The library's number for a version it does not know.
constexpr int kErrUnknownVersion = 6;

const char *StatusWord(int status) {
  static const char *const kWords[] = {"none",    "backup", "success", "failed",
                                       "partial", "cancel", "deleting"};
  return status >= 0 && status <= 6 ? kWords[status] : "none";
}

std::string LocalTime(int64_t seconds) {
  time_t when = static_cast<time_t>(seconds);
  struct tm local {};
  char text[1024] = "";
  if (localtime_r(&when, &local) != nullptr)
    strftime(text, sizeof text, "%F %H:%M:%S", &local);
  return text;
}

// Answers `code` unless a shared loader has answered already (the first
// answer is the one the client gets).
void AnswerError(KORR::APIResponse *response, int code) {
  if (!response->Answered())
    response->SetError(code);
}

// A local target's versions are listed through the version manager first:
// its list refuses a target it does not trust (logging why) and finishes
// the deletes a kill or a failure cut off, so that the index read after it
// holds no row of a version taken out of the list. False when it fails.
bool ListLocalTarget(const Repository &repository, const std::string &target_id) {
  auto manager = VersionManager::factory(repository, target_id);
  ListOption none;
  none.limit = 0;
  std::list<VersionInfo> versions;
  int total = 0;
  return manager && manager->listVersions(none, versions, total);
}

// The ids of the versions of a local target that a delete took out of the
// list (renamed to ".deleting.ID") and that still are there. False when the
// target cannot be read.
bool DeletingVersions(TransferAgent &agent, const std::string &target_id,
                      std::set<std::string> &ids) {
  constexpr std::string_view kDeleting = ".deleting.";
  std::list<KORR::Backup::FileInfo> entries;
  if (!agent.listDir(target_id, entries))
    return false;
  for (const auto &entry : entries) {
    if (entry.isDirType() && entry.getRpath().starts_with(kDeleting))
      ids.insert(entry.getRpath().substr(kDeleting.size()));
  }
  return true;
}

enum class Presence { kThere, kAbsent, kRefused };

// Whether `path` is on the target. The agent also says no for a target it
// refuses (not trusted, not the task's, gone): a no counts as absent only
// while the target itself is still there to it.
Presence LookUp(TransferAgent &agent, const std::string &target_id, const std::string &path) {
  if (agent.fileExists(path))
    return Presence::kThere;
  return agent.fileExists(target_id) ? Presence::kAbsent : Presence::kRefused;
}

// The configuration backups kept beside the data of a single-version
// target: its SQLite index, else the one file "configbackup.bvs". A target
// refused at either look answers `refused`.
void ListConfigBackups(const Task &task, const Repository &repository, const ListOption &option,
                       int refused, KORR::APIResponse *response) {
  auto agent = TransferAgent::factory(repository);
  KORR::Backup::ScopedTempFile local("", true);
  if (!agent || !agent->setTransferOption(task)) {
    response->SetError(kErrVersionList);
    return;
  }
  const std::string folder = task.getTargetId() + "/@app/";
  const Presence index = LookUp(*agent, task.getTargetId(), folder + "_Korr_ConfbkpInfo.db");
  if (index == Presence::kRefused) {
    response->SetError(refused);
    return;
  }
  if (index == Presence::kThere) {
    KORR::Backup::SmallSqliteDb db;
    KORR::Backup::SmallSqliteTable table;
    if (!local.isValid() || !agent->receiveFile(folder + "_Korr_ConfbkpInfo.db", local.getPath()) ||
        !db.open(local.getPath()) ||
        !db.getTable(table, "SELECT filename, bkptime FROM %s ORDER BY bkptime %s;",
                     "conf_file_info_tb", option.sortDirection == 1 ? "asc" : "desc")) {
      response->SetError(kErrVersionList);
      return;
    }
    // A local version's delete takes it out of the list before its row
    // goes: one under its hidden name when the index was read is not
    // listed (the target is read after the index).
    std::set<std::string> deleting;
    if (repository.getTransferType() == Repository::SZV_TRANS_LOCAL &&
        !DeletingVersions(*agent, task.getTargetId(), deleting)) {
      response->SetError(kErrVersionList);
      return;
    }
    Json::Value reply(Json::objectValue);
    Json::Value &list = reply["version_info_list"] = Json::Value(Json::arrayValue);
    for (size_t row = 0; row < table.getRowCount(); ++row) {
      Json::Value entry(Json::objectValue);
      entry["version_id"] = table.getValue(row, "filename");
      if (deleting.contains(entry["version_id"].asString()))
        continue;
      const std::string time = table.getValue(row, "bkptime");
      entry["timestamp"] = static_cast<Json::Int64>(strtoll(time.c_str(), nullptr, 10));
      list.append(entry);
    }
    reply["total"] = list.size();
    response->SetSuccess(reply);
    return;
  }
  const Presence single = LookUp(*agent, task.getTargetId(), folder + "configbackup.bvs");
  if (single == Presence::kRefused) {
    response->SetError(refused);
    return;
  }
  if (single == Presence::kThere) {
    Json::Value entry(Json::objectValue);
    entry["version_id"] = "configbackup.bvs";
    entry["timestamp"] = 0;
    Json::Value reply(Json::objectValue);
    reply["version_info_list"].append(entry);
    reply["total"] = 1;
    response->SetSuccess(reply);
    return;
  }
  response->SetSuccess(Json::Value());
}

// The request's string array of version ids; false when it is not one.
bool VersionIds(const Json::Value &value, std::list<std::string> &ids) {
  if (!value.isArray())
    return false;
  for (const auto &element : value) {
    if (!element.isString())
      return false;
    ids.push_back(element.asString());
  }
  return true;
}

// The backup library's own check that the caller may do `action` on the
// repository's versions; answers the refusal itself.
bool CallerMay(const Repository &repository, int action, KORR::APIRequest *request,
               KORR::APIResponse *response) {
  auto manager = KORR::Backup::TargetManager::factory(repository);
  if (manager && manager->checkPermission(request->GetLoginUID(), action))
    return true;
  std::string text;
  const int error = manager ? manager->getLastError(text) : -1;
  ReplyError(response,
             manager ? WebApiTargetErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED)
                     : WEBAPI_BACKUP_ERR_OPERATION_FAILED,
             "permission check failed: backup library error [" + std::to_string(error) + "]");
  return false;
}

}  // namespace

bool LoadListOptByRequest(const KORR::APIRequest *request, ListOption &option) {
  int offset = 0, limit = -1, time_from = 0, time_to = -1;
  std::string direction, filter;
  if (!ParamInt(request, "offset", 0, offset) || !ParamInt(request, "limit", -1, limit) ||
      !ParamInt(request, "time_from", 0, time_from) || !ParamInt(request, "time_to", -1, time_to) ||
      !ParamString(request, "sort_direction", "", direction) ||
      !ParamString(request, "filter_name", "", filter)) {
    return false;
  }
  option.offset = offset;
  option.limit = limit;
  // The bounds count only as a pair.
  const bool bounds = request->HasParam("time_from") && request->HasParam("time_to");
  option.timeTo = bounds ? time_to : -1;
  option.timeFrom = bounds ? time_from : 0;
  option.sortField = 2;
  if (!request->HasParam("sort_direction"))
    option.sortDirection = 2;
  else if (direction == "asc")
    option.sortDirection = 1;
  else if (direction == "desc")
    option.sortDirection = 2;
  option.successOnly = request->HasParam("filter_name") && filter == "success";
  return true;
}

void VersionInfoToJson(const VersionInfo &version, Json::Value &object) {
  object["version_id"] = version.versionId;
  object["status"] = StatusWord(version.status);
  object["timestamp"] = version.time;
  object["name"] = LocalTime(version.time);
  char modify[32];
  snprintf(modify, sizeof modify, "%llu", static_cast<unsigned long long>(version.modify));
  object["modify"] = modify;
}

extern "C" {

void VersionList_v2(KORR::APIRequest *request, KORR::APIResponse *response) {
  Task task;
  Repository repository;
  ListOption option;
  if (!LoadListOptByRequest(request, option)) {
    ReplyBadParam(response, "offset, limit, time_from, time_to, sort_direction or filter_name");
    return;
  }
  if (!LoadTaskAndRepositoryByRequest(task, repository, request, response)) {
    AnswerError(response, kErrTaskLoad);
    return;
  }
  const int task_id = task.getId();
  const std::string target_id = task.getTargetId();
  if (task_id > 0 && !CheckLinkKey(repository.getId(), target_id, task_id)) {
    response->SetError(kErrLinkKey);
    return;
  }
  if (repository.getTargetType() != Repository::SZV_TARGET_IMAGE) {
    if (repository.getTransferType() == Repository::SZV_TRANS_LOCAL &&
        !ListLocalTarget(repository, target_id)) {
      response->SetError(kErrVersionList);
      return;
    }
    // Refused once its list has begun, the target answers as it would
    // have before: a task's by the task's code, one named by the request
    // by the list's.
    ListConfigBackups(task, repository, option, task_id > 0 ? kErrLinkKey : kErrVersionList,
                      response);
    return;
  }
  auto manager = VersionManager::factory(repository, target_id);
  std::list<VersionInfo> versions;
  int total = 0;
  if (!manager || !manager->isValid() || !manager->listVersions(option, versions, total)) {
    response->SetError(kErrVersionList);
    return;
  }
  Json::Value reply(Json::objectValue);
  Json::Value &list = reply["version_info_list"] = Json::Value(Json::arrayValue);
  for (const auto &version : versions) {
    Json::Value entry(Json::objectValue);
    VersionInfoToJson(version, entry);
    list.append(std::move(entry));
  }
  reply["total"] = total;
  response->SetSuccess(reply);
}

void VersionCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", "target_id", "name", nullptr};
  if (!HandlerStart(request, response, kRequired, false))
    return;
  // Versions are made by backups; this only answers.
  response->SetSuccess(Json::Value());
}

void VersionSummary_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"target_id", nullptr};
  std::string target_id;
  if (!HandlerStart(request, response, kRequired, false))
    return;
  if (!ParamString(request, "target_id", "", target_id)) {
    ReplyBadParam(response, "target_id");
    return;
  }
  Repository repository;
  if (!LoadRepositoryByRequest(repository, request, response))
    return;
  auto manager = VersionManager::factory(repository, target_id);
  if (!manager) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  if (!manager->isValid()) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  KORR::Backup::VersionSummaryInfo summary;
  if (!manager->getSummary(summary)) {
    std::string text;
    response->SetError(WebApiVersionErrGet(manager->getError(text), kErrSummary));
    return;
  }
  Json::Value reply(Json::objectValue);
  reply["version_count"] = summary.versionCount;
  reply["start_time"] = summary.startTime;
  reply["end_time"] = summary.endTime;
  response->SetSuccess(reply);
}

void VersionDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", "target_id", "version_id_list", nullptr};
  int repo_id = -1;
  std::string target_id;
  std::list<std::string> ids;
  if (!HandlerStart(request, response, kRequired, false))
    return;
  if (!ParamInt(request, "repo_id", -1, repo_id) ||
      !ParamString(request, "target_id", "", target_id) ||
      !VersionIds(request->GetParam("version_id_list"), ids)) {
    ReplyBadParam(response, "repo_id, target_id or version_id_list");
    return;
  }
  // Deleting versions changes stored data: not from a demo login.
  if (!HandlerStart(request, response, nullptr, true))
    return;
  Repository repository;
  if (!repository.load(repo_id)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  if (!CallerMay(repository, KORR::Backup::kActionDelete, request, response))
    return;
  auto manager = VersionManager::factory(repository, target_id);
  if (!manager || !manager->isValid()) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  std::list<std::string> found, times;
  for (const auto &id : ids) {
    VersionInfo version;
    if (manager->getVersion(id, version)) {
      found.push_back(id);
      times.push_back(LocalTime(version.time));
      continue;
    }
    std::string text;
    int error = manager->getError(text);
    if (error == kErrUnknownVersion)
      continue;
    response->SetError(WebApiVersionErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED));
    return;
  }
  if (found.empty()) {
    response->SetSuccess(Json::Value());
    return;
  }
  std::string text;
  ListToString(times, text);
  KORR::Backup::writeLogVersionDelete(repository, target_id, text);
  if (manager->deleteVersions(found)) {
    response->SetSuccess(Json::Value());
    return;
  }
  std::string why;
  const int error = manager->getError(why);
  // The failed entry names only the versions that are still there (or
  // whose delete is not finished): the others asked for went.
  std::list<std::string> left;
  auto time = times.begin();
  for (const auto &id : found) {
    VersionInfo version;
    if (manager->getVersion(id, version) || manager->getError(why) != kErrUnknownVersion)
      left.push_back(*time);
    ++time;
  }
  if (left.empty()) {
    response->SetSuccess(Json::Value());
    return;
  }
  response->SetError(WebApiVersionErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED));
  std::string failed;
  ListToString(left, failed);
  KORR::Backup::writeLogVersionDeleteFailed(repository, target_id, failed);
}

void VersionListFolder_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"version_id", "path", "offset", "limit", nullptr};
  std::string version_id, path;
  if (!HandlerStart(request, response, kRequired, false))
    return;
  if (!ParamString(request, "version_id", "", version_id) ||
      !ParamString(request, "path", "", path)) {
    ReplyBadParam(response, "version_id or path");
    return;
  }
  Task task;
  Repository repository;
  if (!LoadTaskAndRepositoryByRequest(task, repository, request, response)) {
    syslog(LOG_ERR, "%s:%d task and repo load failed", kLogName, __LINE__);
    AnswerError(response, WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  if (!CallerMay(repository, KORR::Backup::kActionList, request, response))
    return;
  auto manager = VersionManager::factory(repository, task.getTargetId());
  std::list<BrowseInfo> entries;
  if (!manager || !manager->isValid() || !manager->listFolder(version_id, path, entries)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  Json::Value reply(Json::objectValue);
  Json::Value &list = reply["file_list"] = Json::Value(Json::arrayValue);
  for (const auto &entry : entries) {
    if (entry.isDir && entry.name == "@xaDir")
      continue;
    // Static keys: a folder may hold many thousands of entries.
    Json::Value object(Json::objectValue);
    object[Json::StaticString("file_path")] = path + "/" + entry.name;
    object[Json::StaticString("name")] = entry.name;
    object[Json::StaticString("is_dir")] = entry.isDir;
    object[Json::StaticString("mtime")] = static_cast<Json::Int64>(entry.mtime);
    // The whole size, also past 4 GiB.
    object[Json::StaticString("size")] = static_cast<Json::UInt64>(entry.size);
    list.append(std::move(object));
  }
  response->SetSuccess(reply);
}

}  // extern "C"
