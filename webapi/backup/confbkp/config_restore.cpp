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

#include "base/process_identity.h"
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

// "bvs_id": false (logged) for a value that is not a string or names
// another component's task; an empty id is allowed.
bool ImportIdParam(const KORR::APIRequest *request, std::string &id) {
  if (!ParamString(request, "bvs_id", "", id)) {
    syslog(LOG_ERR, "%s:%d bvs_id is not a string", kLogName, __LINE__);
    return false;
  }
  if (id.empty() || ConfigTaskIdIs(id, ImportTaskMgr::kRestorePrefix))
    return true;
  syslog(LOG_ERR, "%s:%d get task id[%s] failed", kLogName, __LINE__, id.c_str());
  return false;
}

// True when the import task exists; logged when not.
bool ImportTaskExists(const std::string &id) {
  std::unique_ptr<KXM::Task> task(ImportTaskMgr::taskGet(id.c_str()));
  if (!task)
    syslog(LOG_ERR, "%s:%d get task id[%s] failed", kLogName, __LINE__, id.c_str());
  return task != nullptr;
}

// The import task of "bvs_id", or a temporary one made from "bvs_path"
// when the id is empty; removed at the end of the request when temporary.
class RequestTask {
 public:
  ~RequestTask() {
    if (temporary_ && !id_.empty())
      ImportTaskMgr::taskRemove(id_);
  }
  // False (logged) for a bad id, an id of no import task, or a path that
  // gives none.
  bool Open(const KORR::APIRequest *request) {
    if (!ImportIdParam(request, id_))
      return false;
    if (!id_.empty())
      return ImportTaskExists(id_);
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
  const Json::Value ids = request->GetParam("category_or_service_ids");
  const bool parsed = ServiceIdListParse(ids, &raw);
  list.reset(raw);
  if (!parsed) {
    if (!ids.isArray())
      syslog(LOG_ERR, "%s:%d category_or_service_ids is not an array", kLogName, __LINE__);
    return nullptr;
  }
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
        guard.beginUpdate();
        guard.setProperty("pid", static_cast<int>(getpid()));
        guard.setProperty("pid_start", korr::io::ProcessStart(getpid()));
        guard.endUpdate();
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
    ConfigErrorReply(response, 4409, {}, __LINE__, "a restore or a backup runs");
    return;
  }
  if (IsVolumeBuilding()) {
    ConfigErrorReply(response, 4431, {}, __LINE__, "a volume is being built");
    return;
  }
  std::string file;
  if (!ParamString(request, "bvs_file_tmp", "", file) || file.empty()) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "upload file failed");
    return;
  }
  // The tools below run as root on this path: only a file the host stored.
  if (!IsUploadedFile(file)) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "[%s] is not an uploaded file", file.c_str());
    return;
  }
  if (UploadRepair(file) != 0) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "upload [%s] could not be repaired",
                     file.c_str());
    return;
  }
  std::string id;
  if (ImportTaskMgr::taskCreate(file, id) < 0 && id.empty()) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "ImportTaskMgr::taskCreate() failed, path=[%s]",
                     file.c_str());
    return;
  }
  std::string version;
  ImportTaskMgr::taskVersionGet(id.c_str(), version);
  Json::Value unused;
  if (int code = RestoreTreeByVersionGet(id, false, version, true, unused); code != 0) {
    ImportTaskMgr::taskRemove(id);
    ConfigErrorReply(response, code, {}, __LINE__, "list bvs tree failed");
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
    ConfigErrorReply(response, 4401, {}, __LINE__, "no import task to list");
    return;
  }
  std::string version;
  ImportTaskMgr::taskVersionGet(task.id().c_str(), version);
  Json::Value tree;
  if (int code = RestoreTreeByVersionGet(task.id(), false, version, false, tree); code != 0) {
    ConfigErrorReply(response, code, {}, __LINE__, "list bvs tree of [%s] (%s) failed",
                     task.id().c_str(), version.c_str());
    return;
  }
  response->SetSuccess(tree);
}

void ConfigRestoreList_v2(KORR::APIRequest *request, KORR::APIResponse *response) {
  bool with_share = false;
  std::string id;
  if (!ParamBool(request, "is_show_shared_folder", false, with_share)) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "is_show_shared_folder is not a bool");
    return;
  }
  if (!ImportIdParam(request, id) || (!id.empty() && !ImportTaskExists(id))) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "no import task to list");
    return;
  }
  if (id.empty()) {
    KORR::Backup::Task task;
    KORR::Backup::Repository repository;
    if (!LoadTaskAndRepositoryByRequest(task, repository, request, response)) {
      if (!response->Answered())
        ConfigErrorReply(response, 4401, {}, __LINE__, "LoadTaskAndRepositoryByRequest() failed");
      return;
    }
    std::string version_id;
    if (request->HasParam("version_id") && !ParamString(request, "version_id", "", version_id)) {
      ConfigErrorReply(response, 4401, {}, __LINE__, "version_id is not a string");
      return;
    }
    WEBAPI_BACKUP_ERR error = WEBAPI_BACKUP_ERR_OPERATION_FAILED;
    if (!BvsCacheEnum(task, repository, task.getTargetId(), version_id, id, error)) {
      ConfigErrorReply(response, error, {}, __LINE__, "BvsCacheEnum() failed, version_id=[%s]",
                       version_id.c_str());
      return;
    }
  }
  std::string version;
  ImportTaskMgr::taskVersionGet(id.c_str(), version);
  Json::Value data(Json::objectValue);
  if (int code = RestoreTreeByVersionGet(id, with_share, version, false, data["config_info_list"]);
      code != 0) {
    ConfigErrorReply(response, code, {}, __LINE__, "list bvs tree of [%s] (%s) failed", id.c_str(),
                     version.c_str());
    return;
  }
  data["bvs_id"] = id;
  response->SetSuccess(data);
}

void ConfigRestoreDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  std::string id;
  if (!ImportIdParam(request, id) || id.empty() || !ImportTaskExists(id)) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "no import task [%s] to delete", id.c_str());
    return;
  }
  if (ImportTaskMgr::taskRemove(id) != 0) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "ImportTaskMgr::taskRemove() failed, szId=[%s]",
                     id.c_str());
    return;
  }
  response->SetSuccess();
}

void ConfigRestoreListConflict_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  const Json::Value types = request->GetParam("types");
  if (!types.isArray()) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "types is not an array");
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
  if (!list) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "no services to restore");
    return;
  }
  if (!ParamBool(request, "overwrite", false, overwrite)) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "overwrite is not a bool");
    return;
  }
  RequestTask task;
  if (!task.Open(request)) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "no import task to check");
    return;
  }
  Json::Value data(Json::objectValue);
  const int result = ImportTaskMgr::taskUGConflictList(task.id().c_str(), list.get(),
                                                       overwrite ? 1 : 0, users, groups, data);
  if (result < 0) {
    ConfigErrorReply(response, 4401, {}, __LINE__,
                     "ImportTaskMgr::taskUGConflictList() failed, szId=[%s]", task.id().c_str());
  } else if (result == 1) {
    ConfigErrorReply(response, 4478, {}, __LINE__, "task [%s] would exceed the user limit",
                     task.id().c_str());
  } else if (result == 2) {
    ConfigErrorReply(response, 4479, {}, __LINE__, "task [%s] would exceed the group limit",
                     task.id().c_str());
  } else {
    response->SetSuccess(data);
  }
}

void ConfigRestoreCheck_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  bool overwrite = false;
  SzList list = ServiceListGet(request);
  if (!list) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "no services to restore");
    return;
  }
  if (!ParamBool(request, "overwrite", false, overwrite)) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "overwrite is not a bool");
    return;
  }
  RequestTask task;
  if (!task.Open(request)) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "no import task to check");
    return;
  }
  const std::string user = request->GetLoginUserName();
  if (ImportTaskMgr::taskAccountCheck(task.id(), user, list.get(), overwrite ? 1 : 0) == 1) {
    ConfigErrorReply(response, 4416, {}, __LINE__, "task [%s] would change the account of [%s]",
                     task.id().c_str(), user.c_str());
    return;
  }
  response->SetSuccess();
}

void ConfigRestoreStart_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  if (IsBusy()) {
    ConfigErrorReply(response, 4409, {}, __LINE__, "a restore or a backup runs");
    return;
  }
  if (IsVolumeBuilding()) {
    ConfigErrorReply(response, 4431, {}, __LINE__, "a volume is being built");
    return;
  }
  std::string id;
  if (!ImportIdParam(request, id) || id.empty()) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "no import task [%s] to start", id.c_str());
    return;
  }
  // One worker per import task. An earlier run's end is cleared before the
  // worker starts, and until it records itself this process stands in as
  // the task's live process: a status request in between never reports
  // the earlier end, nor a dead run.
  const int prepared = ImportTaskMgr::taskRunPrepare(id, getpid());
  if (prepared < 0) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "get task id[%s] failed", id.c_str());
    return;
  }
  if (prepared == 1) {
    ConfigErrorReply(response, 4409, {}, __LINE__, "task [%s] runs already", id.c_str());
    return;
  }
  const pid_t pid = KLIBCProcFork();
  std::unique_ptr<KXM::Task> task(pid != 0 ? ImportTaskMgr::taskGet(id.c_str()) : nullptr);
  if (pid < 0) {
    if (task)
      ImportTaskMgr::RecordProcess(task.get(), -1);
    ConfigErrorReply(response, 4401, {}, __LINE__, "KLIBCProcFork() failed, task [%s]", id.c_str());
    return;
  }
  if (pid == 0)
    RestoreWorker(request, id);
  if (!task || !ImportTaskMgr::RecordProcess(task.get(), pid))
    syslog(LOG_ERR, "%s:%d recording the worker of task [%s] failed", kLogName, __LINE__,
           id.c_str());
  Json::Value data(Json::objectValue);
  data["task_id"] = id;
  response->SetSuccess(data);
}

void ConfigRestoreStatus_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  std::string id;
  if (!ParamString(request, "task_id", "", id)) {
    ConfigErrorReply(response, 4401, DetailInLog(false), __LINE__, "task_id is not a string");
    return;
  }
  if (id.empty()) {
    ConfigErrorReply(response, 114, DetailInLog(false), __LINE__, "task_id is empty");
    return;
  }
  // A start that replaces an ended run waits until this answer is given.
  ImportTaskMgr::RunLock lock;
  std::unique_ptr<KXM::Task> task;
  if (ConfigTaskIdIs(id, ImportTaskMgr::kRestorePrefix))
    task.reset(ImportTaskMgr::taskGet(id.c_str()));
  if (!task) {
    ConfigErrorReply(response, 4401, DetailInLog(false), __LINE__, "get task id[%s] failed",
                     id.c_str());
    return;
  }
  bool finished = task->isFinished();
  bool alive = !finished && ImportTaskMgr::IsProcessAlive(*task);
  if (!finished && !alive) {
    // The worker may have ended since the record was read: one that
    // finished wrote its mark before it ended, so a second read sees it.
    task->reload();
    finished = task->isFinished();
  }
  Json::Value data(Json::objectValue);
  ConfigRestoreStatusGet(task.get(), data);
  data["finish"] = finished;
  if (alive) {
    response->SetSuccess(data);
    return;
  }
  if (!finished) {
    ConfigErrorReply(response, 4401, DetailInLog(false), __LINE__, "task [%s] is not alive",
                     id.c_str());
  } else if (task->hasProperty("err_code")) {
    const int err = task->getIntProperty("err_code", 1);
    Json::Value detail = DetailInLog(task->getBoolProperty("detail_in_log", false));
    if (err == 4)
      detail["failed_services"] = task->getProperty("failed_services");
    ConfigErrorReply(response,
                     err == 2   ? 4437
                     : err == 3 ? 4438
                     : err == 4 ? 4439
                                : 4401,
                     detail, __LINE__, "restore task [%s] ended with err_code [%d]", id.c_str(),
                     err);
  } else {
    response->SetSuccess(data);
  }
  // A restore that ended is reported once.
  task.reset();
  ImportTaskMgr::taskRemove(id);
}
