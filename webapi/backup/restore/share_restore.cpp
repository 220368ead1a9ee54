// "KORR.Backup.Share.Restore": the shares a backup holds, each with the
// verdict of the configuration backup's share check on restoring it onto
// this unit ("no", "rename", "overwrite", ...). The verdicts come from the
// import task of the configuration backup kept with the backup ("bvs_id"),
// made here when the request names none.
#include <syslog.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "confbkp/import_task_mgr.h"
#include "klib_util.h"
#include "korr/error.h"
#include "korr/szlist.h"
#include "module.h"
#include "request_param.h"
#include "restore/bvs_cache.h"
#include "task/task_loader.h"
#include "util.h"

using KORR::Backup::FileInfo;
using KORR::Backup::ImportTaskMgr;
using KORR::Backup::Repository;
using KORR::Backup::Task;
using KORR::Backup::TransferAgent;
using KORR::Backup::VersionManager;

namespace {

// Tag that starts every syslog line of this handler.
constexpr const char *kLogName = "share_restore";

// Answers `code` unless a shared loader has answered already (the first
// answer is the one the client gets).
void AnswerError(KORR::APIResponse *response, int code) {
  if (!response->Answered())
    response->SetError(code);
}

// Top folders of a single-version target that hold the backup's own data.
bool IsBackupFolder(const std::string &name) {
  // These folders are skipped when top folders are taken as share names.
  return name == "@app" || name == "@tmp" || name == "@xaDir";
}

// A share or cloud target keeps one version: each top folder is a share.
bool SingleVersionRcvrDataEnum(const Task &task, const Repository &repository,
                               const std::string &target_id, std::vector<std::string> &names,
                               KORR::APIResponse *response) {
  // A null agent is answered as a bad parameter. Each later step is answered as a failed
  // operation. The target id and the transfer options are set before the root is listed.
  auto agent = TransferAgent::factory(repository);
  if (!agent) {
    syslog(LOG_ERR, "%s:%d Failed to create ta.", kLogName, __LINE__);
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return false;
  }
  if (!agent->setTargetId(target_id)) {
    syslog(LOG_ERR, "%s:%d Failed to setTargetId.", kLogName, __LINE__);
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return false;
  }
  if (!agent->setTransferOption(task)) {
    syslog(LOG_ERR, "%s:%d Failed to setTransferOption.", kLogName, __LINE__);
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return false;
  }
  std::list<FileInfo> entries;
  // The empty path lists the target's top level.
  if (!agent->listDir("", entries)) {
    syslog(LOG_ERR, "%s:%d Failed to list remote dir.", kLogName, __LINE__);
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return false;
  }
  for (const auto &entry : entries) {
    // Only directories count; plain files at the top level never become share names.
    if (entry.isDirType() && !IsBackupFolder(entry.getRelativePath()))
      names.push_back(entry.getRelativePath());
  }
  return true;
}

// An image repository keeps many versions; the version manager names the
// shares of one.
bool MultiVersionBkpRcvrDataEnum(const Repository &repository, const std::string &target_id,
                                 const std::string &version_id, std::vector<std::string> &names,
                                 KORR::APIResponse *response) {
  // All three failures give the same answer and are not logged here; the caller logs them.
  auto versions = VersionManager::factory(repository, target_id);
  std::list<std::string> shares;
  if (!versions || !versions->isValid() || !versions->listShares(version_id, shares)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return false;
  }
  // Names are appended in the version manager's order; the handler sorts them afterwards.
  names.insert(names.end(), shares.begin(), shares.end());
  return true;
}

using SzList = std::unique_ptr<KLIBSZLIST, KlibListFree>;

// Fixed capacity 1024. On failure it logs and returns null. KLIBCErrorGetFile may return null, so
// "" is printed in its place.
SzList AllocList() {
  SzList list(KLIBCSzListAlloc(1024));
  if (!list) {
    syslog(LOG_ERR, "%s:%d KLIBCSzListAlloc() failed. korrerr=[0x%04X %s:%d]", kLogName, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile() != nullptr ? KLIBCErrorGetFile() : "",
           KLIBCErrorGetLine());
  }
  return list;
}

}  // namespace

// Loads the task, lists share names by target kind, sorts them, makes sure an import task exists,
// and then pairs each name with its share-check verdict.
extern "C" void ShareRestoreList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Task task;
  Repository repository;
  if (!LoadTaskAndRepositoryByRequest(task, repository, request, response)) {
    // The loader may already have answered with its own code; AnswerError keeps that answer.
    AnswerError(response, WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  const std::string target_id = task.getTargetId();
  std::string bvs_id;
  std::string version_id;
  // Both parameters may be missing. An empty bvs_id leaves BvsCacheEnum to create an import task
  // and fill the id in.
  if (!ParamString(request, "bvs_id", "", bvs_id) ||
      !ParamString(request, "version_id", "", version_id)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }

  std::vector<std::string> names;
  const std::string target_type = repository.getTargetType();
  const std::string transfer_type = repository.getTransferType();
  // Any other combination of target and transfer type lists no names, and the handler goes on with
  // an empty list.
  if (target_type == Repository::SZV_TARGET_SHARE || target_type == Repository::SZV_TARGET_CLOUD) {
    if (!SingleVersionRcvrDataEnum(task, repository, target_id, names, response)) {
      syslog(LOG_ERR, "%s:%d SingleVersionRcvrDataEnum fail", kLogName, __LINE__);
      return;
    }
  } else if (transfer_type == Repository::SZV_TRANS_IMAGE_LOCAL ||
             transfer_type == Repository::SZV_TRANS_IMAGE_REMOTE) {
    if (!MultiVersionBkpRcvrDataEnum(repository, target_id, version_id, names, response)) {
      syslog(LOG_ERR, "%s:%d  MultiVersionBkpRcvrDataEnumfail", kLogName, __LINE__);
      return;
    }
  }
  // Sorting makes the reply order independent of the order of the listing or the version manager.
  std::sort(names.begin(), names.end());

  // BvsCacheEnum can fail without setting `error`, for example when the remote volume is missing.
  // The preset value is then what the client gets.
  WEBAPI_BACKUP_ERR error = WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  if (!BvsCacheEnum(task, repository, target_id, version_id, bvs_id, error)) {
    response->SetError(error);
    return;
  }

  // `shares` is allocated only when `conflicts` was, so the single null check below covers both
  // allocations.
  SzList conflicts = AllocList();
  SzList shares = conflicts ? AllocList() : nullptr;
  if (!shares) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  for (const auto &name : names) {
    // Same release/reset handover as in the share import, so `shares` always owns the pointer the
    // push leaves.
    KLIBSZLIST *list = shares.release();
    const int pushed = KLIBCSzListPush(&list, name.c_str());
    shares.reset(list);
    if (pushed < 0) {
      syslog(LOG_ERR, "%s:%d Failed to KLIBCSzListPush [%s]", kLogName, __LINE__, name.c_str());
      response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      return;
    }
  }
  KLIBSZLIST *checked = conflicts.release();
  // Verdicts come back by index, aligned with the sorted names in `shares`.
  const int check = ImportTaskMgr::taskShareCheck(bvs_id, shares.get(), &checked);
  conflicts.reset(checked);
  if (check < 0) {
    syslog(LOG_ERR, "%s:%d ImportTaskMgr::taskShareCheck() failed, szId=[%s]", kLogName, __LINE__,
           bvs_id.c_str());
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  // A configuration backup without share settings judges no share: its
  // shares are not answered without a verdict.
  if (conflicts->count < shares->count) {
    syslog(LOG_ERR, "%s:%d share check gave %d verdicts for %d shares, szId=[%s]", kLogName,
           __LINE__, conflicts->count, shares->count, bvs_id.c_str());
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }

  // Each entry pairs shares[i] with conflicts[i]. The reply also carries bvs_id, which may have
  // been made above.
  Json::Value reply(Json::objectValue);
  Json::Value &list = reply["share_info_list"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < shares->count; ++i) {
    Json::Value share(Json::objectValue);
    share["name"] = KLIBCSzListGet(shares.get(), i);
    share["conflict"] = KLIBCSzListGet(conflicts.get(), i);
    list.append(std::move(share));
  }
  reply["bvs_id"] = bvs_id;
  response->SetSuccess(reply);
}
