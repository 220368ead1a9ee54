// "KORR.Backup.Config.Restore": a configuration restore from an uploaded
// archive, a backup on a volume or the configuration backup of a backup
// version, driven through the import tasks: upload, the restore tree, the
// conflict lists and the account check, the restore in a worker process,
// its status and the removal of a task.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "confbkp/config_webapi.h"
#include "confbkp/import_task_mgr.h"
#include "confbkp/restore_status.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "module.h"
#include "platform/proc_fork.h"
#include "request_param.h"
#include "restore/bvs_cache.h"
#include "task/task_loader.h"
#include "tmp_folder.h"

using KORR::Backup::ImportTaskMgr;

namespace {

constexpr const char *kLogName = "config";
constexpr const char *kGuardOwner = "@system";
constexpr const char *kGuardId = "backup";

using SzList = std::unique_ptr<KLIBSZLIST, ConfBkpListFree>;

// A data restore, a backup job or a configuration backup runs.
bool IsBusy() {
  return KORR::Backup::RestoreProgress::isRestoring() ||
         KORR::Backup::BackupProgress::isBackingup() || ImportTaskMgr::IsConfigBackingup();
}

// "bvs_id": false for a value that is not a string or names another
// component's task; an empty id is allowed.
bool ImportIdParam(const KORR::APIRequest *request, std::string &id) {
  if (!ParamString(request, "bvs_id", "", id))
    return false;
  return id.empty() || ConfigTaskIdIs(id, ImportTaskMgr::kRestorePrefix);
}

// The import task of "bvs_id", or a temporary one made from "bvs_path"
// when the id is empty; removed at the end of the request when temporary.
class RequestTask {
 public:
  ~RequestTask() {
    if (temporary_ && !id_.empty())
      ImportTaskMgr::taskRemove(id_);
  }
  bool Open(const KORR::APIRequest *request) {
    if (!ImportIdParam(request, id_))
      return false;
    if (!id_.empty())
      return true;
    temporary_ = true;
    return ImportTaskCreateByPath(request, id_) == 0;
  }
  const std::string &id() const { return id_; }

 private:
  std::string id_;
  bool temporary_ = false;
};

// The chosen services of "category_or_service_ids" in a new list; NULL
// with the failure logged.
SzList ServiceListGet(const KORR::APIRequest *request) {
  SzList list(KLIBCSzListAlloc(1024));
  if (!list) {
    syslog(LOG_ERR, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kLogName, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return nullptr;
  }
  KLIBSZLIST *raw = list.release();
  const bool parsed = ServiceIdListParse(request->GetParam("category_or_service_ids"), &raw);
  list.reset(raw);
  if (!parsed)
    return nullptr;
  return list;
}

// Runs one of the tools of the upload repair; its exit status.
int Tool(const char *program, const char *arg1, const char *arg2, const char *arg3) {
  return KLIBCExec(program, arg1, arg2, arg3, nullptr);
}

// Makes a gzip stream with bytes after its end whole again: the tools run
// on a copy in a private folder beside the upload, and the mended copy
// replaces the upload. 0, or -1 (logged).
int UploadRepair(const std::string &upload) {
  if (Tool("/bin/gunzip", "-t", upload.c_str(), nullptr) != 2)
    return 0;
  std::string folder = std::string(korr::webapi::kUploadFolder) + "/repair_XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    syslog(LOG_ERR, "%s:%d mkdtemp(%s) failed, errno=[%d/%m]", kLogName, __LINE__, folder.c_str(),
           errno);
    return -1;
  }
  struct Remove {
    std::string path;
    ~Remove() { RemoveAll(path.c_str()); }
  } remove{folder};
  const std::string copy = folder + upload.substr(upload.rfind('/'));
  if (Tool("/bin/cp", "--", upload.c_str(), copy.c_str()) != 0) {
    syslog(LOG_ERR, "%s:%d cp %s failed", kLogName, __LINE__, upload.c_str());
    return -1;
  }
  const std::string suffix(1, copy.back());
  const int status = Tool("/bin/gunzip", "-S", suffix.c_str(), copy.c_str());
  if (status != 2) {
    syslog(LOG_ERR, "%s:%d unknown format: gunzip -t [2] but gunzip -S [%d]", kLogName, __LINE__,
           status);
    return 0;
  }
  const std::string shorter = copy.substr(0, copy.size() - 1);
  const int zipped = Tool("/bin/gzip", shorter.c_str(), nullptr, nullptr);
  if (zipped != 0) {
    syslog(LOG_ERR, "%s:%d gzip failed, ret=[%d], originpath=[%s], path[%s]", kLogName, __LINE__,
           zipped, upload.c_str(), shorter.c_str());
    return -1;
  }
  const std::string repaired = shorter + ".gz";
  if (rename(repaired.c_str(), upload.c_str()) != 0) {
    syslog(LOG_ERR, "%s:%d rename(%s, %s) failed, errno=[%d/%m]", kLogName, __LINE__,
           repaired.c_str(), upload.c_str(), errno);
    return -1;
  }
  return 0;
}

// The worker of a restore start: runs the restore under the restore guard
// and ends here, so the host never answers for it.
[[noreturn]] void RestoreWorker(const KORR::APIRequest *request, const std::string &id) {
  umask(077);
  SzList list(KLIBCSzListAlloc(1024));
  if (!list) {
    syslog(LOG_ERR, "%s:%d KLIBCSzListAlloc() failed. korrerr=[0x%04X %s:%d]", kLogName, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
  } else {
    KLIBSZLIST *raw = list.release();
    const bool parsed = ServiceIdListParse(request->GetParam("category_or_service_ids"), &raw);
    list.reset(raw);
    bool overwrite = false;
    if (parsed && ParamBool(request, "overwrite", false, overwrite)) {
      {
        KXM::Task guard(kGuardOwner, kGuardId);
        guard.setProperty("pid", static_cast<int>(getpid()));
      }
      const std::string user = request->GetLoginUserName();
      ImportTaskMgr::taskStart(id.c_str(), user.c_str(), list.get(), nullptr, overwrite ? 1 : 0,
                               false);
    }
  }
  std::unique_ptr<KXM::Task> guard(KXM::TaskMgr(kGuardOwner).getTask(kGuardId));
  if (guard && guard->getIntProperty("pid", -1) == getpid())
    guard->remove();
  list.reset();
  _exit(0);
}

Json::Value DetailInLog(bool inLog) {
  Json::Value detail(Json::objectValue);
  detail["detail_in_log"] = inLog;
  return detail;
}

}  // namespace

void ConfigRestoreUpload_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  if (IsBusy()) {
    response->SetError(4409);
    return;
  }
  if (IsVolumeBuilding()) {
    response->SetError(4431);
    return;
  }
  std::string file;
  if (!ParamString(request, "bvs_file_tmp", "", file) || file.empty()) {
    syslog(LOG_ERR, "%s:%d upload file failed", kLogName, __LINE__);
    response->SetError(4401);
    return;
  }
  // The tools below run as root on this path: only a file the host stored.
  if (!IsUploadedFile(file)) {
    syslog(LOG_ERR, "%s:%d [%s] is not an uploaded file", kLogName, __LINE__, file.c_str());
    response->SetError(4401);
    return;
  }
  if (UploadRepair(file) != 0) {
    response->SetError(4401);
    return;
  }
  std::string id;
  if (ImportTaskMgr::taskCreate(file, id) < 0 && id.empty()) {
    syslog(LOG_ERR, "%s:%d ImportTaskMgr::taskCreate() failed, path=[%s]", kLogName, __LINE__,
           file.c_str());
    response->SetError(4401);
    return;
  }
  std::string version;
  ImportTaskMgr::taskVersionGet(id.c_str(), version);
  Json::Value unused;
  if (int code = RestoreTreeByVersionGet(id, false, version, true, unused); code != 0) {
    syslog(LOG_ERR, "%s:%d list bvs tree failed", kLogName, __LINE__);
    ImportTaskMgr::taskRemove(id);
    response->SetError(code);
    return;
  }
  Json::Value data(Json::objectValue);
  data["bvs_id"] = id;
  data["bvs_version"] = version;
  response->SetSuccess(data);
}

void ConfigRestoreList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  RequestTask task;
  if (!task.Open(request)) {
    response->SetError(4401);
    return;
  }
  std::string version;
  ImportTaskMgr::taskVersionGet(task.id().c_str(), version);
  Json::Value tree;
  if (int code = RestoreTreeByVersionGet(task.id(), false, version, false, tree); code != 0) {
    response->SetError(code);
    return;
  }
  response->SetSuccess(tree);
}

void ConfigRestoreList_v2(KORR::APIRequest *request, KORR::APIResponse *response) {
  bool with_share = false;
  std::string id;
  if (!ParamBool(request, "is_show_shared_folder", false, with_share) ||
      !ImportIdParam(request, id)) {
    response->SetError(4401);
    return;
  }
  if (id.empty()) {
    KORR::Backup::Task task;
    KORR::Backup::Repository repository;
    if (!LoadTaskAndRepositoryByRequest(task, repository, request, response)) {
      if (!response->Answered())
        response->SetError(4401);
      return;
    }
    std::string version_id;
    if (request->HasParam("version_id") && !ParamString(request, "version_id", "", version_id)) {
      response->SetError(4401);
      return;
    }
    WEBAPI_BACKUP_ERR error = WEBAPI_BACKUP_ERR_OPERATION_FAILED;
    if (!BvsCacheEnum(task, repository, task.getTargetId(), version_id, id, error)) {
      response->SetError(error);
      return;
    }
  }
  std::string version;
  ImportTaskMgr::taskVersionGet(id.c_str(), version);
  Json::Value data(Json::objectValue);
  if (int code = RestoreTreeByVersionGet(id, with_share, version, false, data["config_info_list"]);
      code != 0) {
    response->SetError(code);
    return;
  }
  data["bvs_id"] = id;
  response->SetSuccess(data);
}

void ConfigRestoreDelete_v1(KORR::APIRequest *request, KORR::APIResponse *) {
  std::string id;
  if (ImportIdParam(request, id) && !id.empty())
    ImportTaskMgr::taskRemove(id);
}

void ConfigRestoreListConflict_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  const Json::Value types = request->GetParam("types");
  if (!types.isArray()) {
    response->SetError(4401);
    return;
  }
  bool users = false;
  bool groups = false;
  for (const Json::Value &type : types) {
    users = users || type == "user";
    groups = groups || type == "group";
  }
  bool overwrite = false;
  SzList list = ServiceListGet(request);
  if (!list || !ParamBool(request, "overwrite", false, overwrite)) {
    response->SetError(4401);
    return;
  }
  RequestTask task;
  if (!task.Open(request)) {
    response->SetError(4401);
    return;
  }
  Json::Value data(Json::objectValue);
  const int result = ImportTaskMgr::taskUGConflictList(task.id().c_str(), list.get(),
                                                       overwrite ? 1 : 0, users, groups, data);
  if (result < 0) {
    syslog(LOG_ERR, "%s:%d ImportTaskMgr::taskUGConflictList() failed, szId=[%s]", kLogName,
           __LINE__, task.id().c_str());
    response->SetError(4401);
  } else if (result == 1) {
    response->SetError(4478);
  } else if (result == 2) {
    response->SetError(4479);
  } else {
    response->SetSuccess(data);
  }
}

void ConfigRestoreCheck_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  bool overwrite = false;
  SzList list = ServiceListGet(request);
  if (!list || !ParamBool(request, "overwrite", false, overwrite)) {
    response->SetError(4401);
    return;
  }
  RequestTask task;
  if (!task.Open(request)) {
    response->SetError(4401);
    return;
  }
  if (ImportTaskMgr::taskAccountCheck(task.id(), request->GetLoginUserName(), list.get(),
                                      overwrite ? 1 : 0) == 1) {
    response->SetError(4416);
    return;
  }
  response->SetSuccess();
}

void ConfigRestoreStart_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  if (IsBusy()) {
    response->SetError(4409);
    return;
  }
  if (IsVolumeBuilding()) {
    response->SetError(4431);
    return;
  }
  std::string id;
  if (!ImportIdParam(request, id) || id.empty()) {
    response->SetError(4401);
    return;
  }
  // One worker per import task.
  if (ImportTaskMgr::IsTaskAlive(id.c_str())) {
    response->SetError(4409);
    return;
  }
  const pid_t pid = KLIBCProcFork();
  if (pid < 0) {
    response->SetError(4401);
    return;
  }
  if (pid == 0)
    RestoreWorker(request, id);
  // The worker is recorded before the answer, so that a status request
  // never finds the task unfinished without a live worker while it starts.
  std::unique_ptr<KXM::Task> task(ImportTaskMgr::taskGet(id.c_str()));
  if (!task || !task->setCreatePid(pid))
    syslog(LOG_ERR, "%s:%d recording the worker of task [%s] failed", kLogName, __LINE__,
           id.c_str());
  Json::Value data(Json::objectValue);
  data["task_id"] = id;
  response->SetSuccess(data);
}

void ConfigRestoreStatus_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  std::string id;
  if (!ParamString(request, "task_id", "", id)) {
    response->SetError(4401, DetailInLog(false));
    return;
  }
  if (id.empty()) {
    response->SetError(114, DetailInLog(false));
    return;
  }
  std::unique_ptr<KXM::Task> task;
  if (ConfigTaskIdIs(id, ImportTaskMgr::kRestorePrefix))
    task.reset(ImportTaskMgr::taskGet(id.c_str()));
  if (!task) {
    syslog(LOG_ERR, "%s:%d get task id[%s] failed", kLogName, __LINE__, id.c_str());
    response->SetError(4401, DetailInLog(false));
    return;
  }
  Json::Value data(Json::objectValue);
  ConfigRestoreStatusGet(task.get(), data);
  const bool finished = task->isFinished();
  data["finish"] = finished;
  if (!finished) {
    if (KLIBCProcAlive(task->getCreatePid()) == 1) {
      response->SetSuccess(data);
      return;
    }
    syslog(LOG_ERR, "%s:%d task [%s] is not alive", kLogName, __LINE__, id.c_str());
    response->SetError(4401, DetailInLog(false));
  } else if (task->hasProperty("err_code")) {
    const int err = task->getIntProperty("err_code", 1);
    Json::Value detail = DetailInLog(task->getBoolProperty("detail_in_log", false));
    if (err == 4)
      detail["failed_services"] = task->getProperty("failed_services");
    response->SetError(err == 2 ? 4437 : err == 3 ? 4438 : err == 4 ? 4439 : 4401, detail);
  } else {
    response->SetSuccess(data);
  }
  // A restore that ended is reported once.
  task.reset();
  ImportTaskMgr::taskRemove(id);
}
