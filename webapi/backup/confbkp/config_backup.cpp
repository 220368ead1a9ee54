// "KORR.Backup.Config.Backup": the services a configuration backup holds,
// starting a backup in a worker process, its status and the one download of
// the finished archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "confbkp/confbkp.h"
#include "confbkp/config_webapi.h"
#include "confbkp/import_task_mgr.h"
#include "confbkp/option_tree.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/error.h"
#include "korr/eventlog.h"
#include "korr/exec.h"
#include "module.h"
#include "platform/proc_fork.h"
#include "platform/space_build.h"
#include "request_param.h"
#include "tmp_folder.h"

using KORR::Backup::ImportTaskMgr;

namespace {

constexpr const char *kLogName = "config";
// Event id written to the system log after the archive has been sent.
constexpr unsigned long kEventDownloaded = 0x12100041;

using SzList = std::unique_ptr<KLIBSZLIST, ConfBkpListFree>;

// The backup task of the request's "task_id" (only a backup task's id), or
// NULL with the failure logged.
std::unique_ptr<KXM::Task> BackupTaskGet(const std::string &id) {
  // Only ids with the backup prefix are looked up, so a restore task's id never yields a task
  // here.
  std::unique_ptr<KXM::Task> task;
  if (ConfigTaskIdIs(id, ImportTaskMgr::kBackupPrefix))
    task.reset(ImportTaskMgr::taskGet(id.c_str()));
  if (!task)
    syslog(LOG_ERR, "%s:%d get task id[%s] failed", kLogName, __LINE__, id.c_str());
  return task;
}

// The worker: exports into a new scratch folder and records the outcome.
// It ends here, so the host never answers for it.
[[noreturn]] void BackupWorker(const std::string &id) {
  // The scratch folder and archive the worker creates get no group or other permissions.
  umask(077);
  std::unique_ptr<KXM::Task> task(ImportTaskMgr::taskGet(id.c_str()));
  std::string folder;
  if (!task) {
    syslog(LOG_ERR, "%s:%d get task id[%s] failed", kLogName, __LINE__, id.c_str());
    _exit(1);
  }
  // The error code is stored on the task rather than returned, because the worker has no response;
  // the status request reports it.
  if (TmpFolderGet(folder) != 0) {
    syslog(LOG_ERR, "%s:%d TmpFolderGet() failed", kLogName, __LINE__);
    task->setProperty("err_code", 4436);
  } else {
    // Sweeps the parent of the new folder; searching from size-2 skips a trailing slash, so
    // "/a/b/c/" gives "/a/b".
    ImportTaskMgr::ScratchFoldersSweep(folder.substr(0, folder.rfind('/', folder.size() - 2)));
    const std::string path = folder + kConfigArchiveName;
    if (KORR::Backup::KORRConfBkpExport(path.c_str()) != 0) {
      syslog(LOG_ERR, "%s:%d KORRConfBkpExport() failed, path=[%s]", kLogName, __LINE__,
             path.c_str());
      task->setProperty("err_code", 4401);
    } else {
      // The archive is left readable and writable by its owner only.
      chmod(path.c_str(), 0600);
      // Both paths are set inside one update, so a reader of the task sees both or neither.
      task->beginUpdate();
      task->setProperty("bvs_folder", folder);
      task->setProperty("bvs_path", path);
      task->endUpdate();
    }
  }
  // Runs on success and on every failure alike; only the presence of "err_code" tells the two
  // apart.
  task->finish(false);
  // _exit skips atexit handlers and stdio flushing, so the child does not run the host's shutdown
  // work.
  _exit(0);
}

}  // namespace

bool IsVolumeBuilding() {
  PKORR_SPACE_BUILD_FILE record = nullptr;
  // Counts as building only when the lookup succeeds and actually yields a record.
  const bool building = KORRSpaceBuildFileGet(&record) >= 0 && record != nullptr;
  KORRSpaceBuildFileObjFree(record);
  return building;
}

void ConfigBackupList_v1(KORR::APIRequest *, KORR::APIResponse *response) {
  KORR::Backup::OptionTree tree(nullptr, true);
  SzList ids(KLIBCSzListAlloc(1024));
  SzList texts(KLIBCSzListAlloc(1024));
  if (!ids || !texts) {
    syslog(LOG_ERR, "%s:%d KLIBCSzListAlloc() failed. korrerr=[0x%04X %s:%d]", kLogName, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    response->SetError(4401);
    return;
  }
  // BackupServiceList takes the raw lists by address and may replace them, so ownership is handed
  // back to the smart pointers whatever it leaves behind.
  KLIBSZLIST *id_list = ids.release();
  KLIBSZLIST *text_list = texts.release();
  const int listed = tree.BackupServiceList(&id_list, &text_list);
  ids.reset(id_list);
  texts.reset(text_list);
  if (listed != 0) {
    syslog(LOG_ERR, "%s:%d BackupServiceList() failed", kLogName, __LINE__);
    response->SetError(4401);
    return;
  }
  Json::Value services(Json::arrayValue);
  for (int i = 0; i < ids->count; ++i) {
    Json::Value service(Json::objectValue);
    service["id"] = KLIBCSzListGet(ids.get(), i);
    service["text"] = KLIBCSzListGet(texts.get(), i);
    services.append(service);
  }
  Json::Value data(Json::objectValue);
  data["services"] = services;
  response->SetSuccess(data);
}

void ConfigBackupStart_v1(KORR::APIRequest *, KORR::APIResponse *response) {
  if (KORR::Backup::RestoreProgress::isRestoring()) {
    ConfigErrorReply(response, 4408, {}, __LINE__, "a restore runs");
    return;
  }
  if (IsVolumeBuilding()) {
    ConfigErrorReply(response, 4431, {}, __LINE__, "a volume is being built");
    return;
  }
  const std::string id =
      KXM::TaskUtil::getUniqueID(ImportTaskMgr::kOwner, ImportTaskMgr::kBackupPrefix);
  std::unique_ptr<KXM::Task> task(new KXM::Task(ImportTaskMgr::kOwner, id));
  // Both an empty id and an invalid task record end the request before any worker is forked.
  if (id.empty() || !task->isValid()) {
    syslog(LOG_ERR, "%s:%d KXM::Task() failed, szId=[%s]", kLogName, __LINE__, id.c_str());
    response->SetError(4401);
    return;
  }
  const pid_t pid = KLIBCProcFork();
  if (pid < 0) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "KLIBCProcFork() failed, task [%s]", id.c_str());
    return;
  }
  // BackupWorker never returns, so the lines below run only in the parent.
  if (pid == 0)
    BackupWorker(id);
  // Stores the worker's pid on the task so a later status request can tell a running worker from a
  // dead one.
  ImportTaskMgr::RecordProcess(task.get(), pid);
  Json::Value data(Json::objectValue);
  data["task_id"] = id;
  response->SetSuccess(data);
}

void ConfigBackupStatus_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  std::string id;
  if (!ParamString(request, "task_id", "", id)) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "task_id is not a string");
    return;
  }
  if (id.empty()) {
    ConfigErrorReply(response, 114, {}, __LINE__, "task_id is empty");
    return;
  }
  std::unique_ptr<KXM::Task> task = BackupTaskGet(id);
  if (!task) {
    response->SetError(4401);
    return;
  }
  // Checked before the finished flag because a failed worker also finishes; a failed task reports
  // its stored code.
  if (task->hasProperty("err_code")) {
    const int code = task->getIntProperty("err_code", 4401);
    ConfigErrorReply(response, code, {}, __LINE__, "backup task [%s] ended with err_code [%d]",
                     id.c_str(), code);
    return;
  }
  const bool finished = task->isFinished();
  // An unfinished task whose worker is gone can never finish.
  if (!finished && !ImportTaskMgr::IsProcessAlive(*task)) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "task [%s] is not alive", id.c_str());
    return;
  }
  Json::Value data(Json::objectValue);
  data["task_id"] = id;
  data["finish"] = finished;
  response->SetSuccess(data);
}

void ConfigBackupDownload_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  // Every failure answers 4401: the host's own answer for a request
  // without one would tell the client nothing.
  std::string id;
  if (!ParamString(request, "task_id", "", id) || id.empty()) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "task_id is empty or not a string");
    return;
  }
  std::unique_ptr<KXM::Task> task = BackupTaskGet(id);
  if (!task) {
    response->SetError(4401);
    return;
  }
  // Only a finished backup's archive is whole: a running or dead worker's
  // may be cut short.
  if (!task->isFinished() || task->hasProperty("err_code")) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "backup task [%s] has no finished archive",
                     id.c_str());
    return;
  }
  // Either path may be empty when the worker failed before setting them.
  const std::string folder = task->getStringProperty("bvs_folder", "");
  const std::string path = task->getStringProperty("bvs_path", "");
  struct stat status {};
  // The archive must still exist on disk; lstat does not follow a symbolic link at that path.
  if (path.empty() || lstat(path.c_str(), &status) != 0) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "backup task [%s] has no archive [%s]",
                     id.c_str(), path.c_str());
    return;
  }
  char name[4096] = "";
  if (KORRConfbkpExportFileNameGet(name, sizeof(name)) != 0) {
    ConfigErrorReply(response, 4401, {}, __LINE__, "KORRConfbkpExportFileNameGet() Failed.");
  } else {
    // Stops the host from writing its own response, because the download writes the whole output
    // itself.
    response->SetEnableOutput(false);
    {
      // The download lives in its own block so it is destroyed, ending its output, before standard
      // output is closed.
      KORR::APIDownload download;
      download.SetHeader("content-disposition",
                         std::string("attachment; filename=\"") + name + "\"");
      download.SetXSendFileDisabled();
      download.Output(path);
    }
    // Standard output is closed once the file has been sent, and only then is the download event
    // logged.
    close(STDOUT_FILENO);
    KORRLogSet1(5, 1, kEventDownloaded, "", "", "", "");
  }
  // Only a scratch folder of the worker is ever removed.
  if (IsScratchFolder(folder))
    RemoveAll(folder.c_str());
  else
    syslog(LOG_ERR, "%s:%d task [%s] names no scratch folder [%s]", kLogName, __LINE__, id.c_str(),
           folder.c_str());
  // The task is removed after any download attempt, including one that failed to get a file name,
  // so the archive can be fetched at most once.
  task->remove();
}
