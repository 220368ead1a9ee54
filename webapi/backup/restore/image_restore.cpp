// The restore of one version of an image repository and its worker.
#include "restore/image_restore.h"

#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <string>

#include "bkptask/bkptask_app.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_restore.h"
#include "korr/error.h"
#include "korr/eventlog.h"
#include "korr/network.h"
#include "korr/service.h"
#include "korr/share.h"
#include "korr/szhash.h"
#include "platform/proc_fork.h"
#include "platform/space_build.h"
#include "platform/sys_notify.h"
#include "restore/image_tools.h"
#include "restore/restore_cancel.h"
#include "restore/share_import.h"
#include "tmp_folder.h"
#include "util.h"

namespace {

using KORR::Backup::Repository;
using KORR::Backup::RestoreProgress;

// Restores one version of an image or cloud repository. The web API process validates the request,
// then forks a worker that does the work and reports through a RestoreProgress record.
// ImageRestoreStart fills a Restore struct before KLIBCProcFork and answers with the child's pid
// as restore_id. The child runs RunWorker, which seeds the progress record, runs RunStages and
// then the end steps every path shares. RunStages imports configuration, restores shared folders
// from a job file and then restores applications. It checks the SIGTERM-driven cancel flag between
// stages and logs events and sends notifications on success or failure.
constexpr const char *kSource = "image_restore.cpp";
constexpr int kErrSpaceBuilding = 4431;
constexpr int kErrNoVolumeTmp = 4432;
constexpr int kServiceTypeReload = 8;

// Everything the worker needs, fixed before the fork.
struct Restore {
  // Above 0 names a saved task. 0 or less means a restore straight from a target, which RunWorker
  // records as task id -1 with the restore-from-other flag.
  int taskId;
  Repository repository;
  KORR::Backup::Task task;
  std::string targetId, versionId, bvsId, conflict, user, language;
  Json::Value shareList, appList, configList;
  // Filled by getVersion in ImageRestoreStart; RunStages reads only its time, for the start event.
  KORR::Backup::VersionInfo version;
  std::string volume;  // the remote volume ("" for cloud targets)
  // True for the image-remote transfer type. RunStages tests it before `cloud`, so a cloud target
  // with that transfer type follows the remote paths.
  bool remote = false;
  bool cloud = false;
  // Kept for the worker, where AppLayout lists the version's @app folder through it.
  std::shared_ptr<KORR::Backup::VersionManager> manager;
};

std::list<std::string> ToList(const Json::Value &array) {
  std::list<std::string> list;
  JsonToStrList(array, list);
  return list;
}

std::string Joined(const Json::Value &array) {
  std::string text;
  ListToString(ToList(array), text);
  return text;
}

std::string VersionTime(int32_t time) {
  time_t when = time;
  struct tm local {};
  char text[64] = "";
  if (localtime_r(&when, &local) != nullptr)
    strftime(text, sizeof text, "%F %H:%M:%S", &local);
  return text;
}

// "Restored folders: [a, b/c]", each entry without one leading and one
// trailing "/"; "" for no entry.
std::string FolderText(const Json::Value &shares) {
  if (shares.empty())
    return "";
  std::string text = "Restored folders: [";
  bool first = true;
  for (const std::string &entry : ToList(shares)) {
    std::string shown = entry;
    // Only one slash is stripped at each end, so "//a//" shows as "/a/".
    if (!shown.empty() && shown.front() == '/')
      shown.erase(0, 1);
    if (!shown.empty() && shown.back() == '/')
      shown.pop_back();
    text += (first ? "" : ", ") + shown;
    first = false;
  }
  return text + "]";
}

void Event(int type, int level, unsigned long id, const std::string &a1 = "",
           const std::string &a2 = "", const std::string &a3 = "", const std::string &a4 = "") {
  // The empty defaults let callers pass fewer arguments; KORRLogSet1 always receives all four as C
  // strings.
  KORRLogSet1(type, level, id, a1.c_str(), a2.c_str(), a3.c_str(), a4.c_str());
}

void StageFailedEvent(const Restore &r) {
  if (r.remote)
    Event(7, 3, 0x12900028);
  else
    Event(5, 3, 0x1240000f);
}

void ErrorNotify(const Restore &r) {
  const KORR::Backup::OptionMap *options = r.repository.getOptions();
  // Remote restores name the source address and volume; local ones name the task.
  if (r.remote) {
    NetRecoverNotify(
        "NetRecoverErrorMultiVersion", options->optString(Repository::SZK_REMOTE_ADDR, "").c_str(),
        options->optString(Repository::SZK_REMOTE_VOLUME, "").c_str(), r.appList, r.shareList);
  } else {
    LocalRecoverNotify("LocalRecoverErrorMultiVersion", r.task.getName().c_str(), r.appList,
                       r.shareList);
  }
}

// The job file of the shared-folder restore: {"restore_obj": [{"source",
// "dest"}, ...]}. Its path is set as soon as the file exists; false when
// nothing was written.
bool WriteJobFile(const Json::Value &shares, std::string &path) {
  Json::Value objects(Json::arrayValue);
  // Each entry becomes {"source": entry, "dest": the full path KORRSharePathGet gives for the
  // share PathShareNameGet takes from the entry}.
  for (const std::string &entry : ToList(shares)) {
    std::string share = PathShareNameGet(entry);
    char full[1024] = "";
    if (KORRSharePathGet(share.c_str(), full, sizeof full) != 0) {
      syslog(LOG_ERR, "%s:%d get share: %s full path fail", kSource, __LINE__, share.c_str());
      // One unresolved share abandons the job before any temporary file exists, so `path` stays
      // empty.
      return false;
    }
    Json::Value object(Json::objectValue);
    object["source"] = entry;
    object["dest"] = full;
    objects.append(object);
  }
  Json::Value job(Json::objectValue);
  job["restore_obj"] = objects;
  char name[] = "/tmp/restore_file_XXXXXX";
  // mkstemp replaces the XXXXXX with a unique suffix and creates the file, so concurrent restores
  // get separate job files.
  int fd = mkstemp(name);
  if (fd < 0) {
    syslog(LOG_ERR, "%s:%d Failed to open %s", kSource, __LINE__, name);
    return false;
  }
  // `path` is set before writing, so RunWorker unlinks the file even when the write below fails.
  path = name;
  std::string text = Json::FastWriter().write(job);
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close runs even after a short write so the descriptor is released; both must succeed for true.
  written = close(fd) == 0 && written;
  if (!written)
    syslog(LOG_ERR, "%s:%d Failed to open %s", kSource, __LINE__, name);
  return written;
}

bool ImportProgress(RestoreProgress &progress) {
  // Refreshes `progress` before its result or app result is read, logging when that fails.
  if (progress.import())
    return true;
  syslog(LOG_ERR, "%s:%d Failed to import progress", kSource, __LINE__);
  return false;
}

// The layout of the version's application backup: 2 with a folder
// "@Application", else 1; -1 when it cannot be listed. `blog` tells of a
// folder "@blog".
int AppLayout(Restore &r, bool &blog) {
  std::list<KORR::Backup::BrowseInfo> entries;
  blog = false;
  // Failure to list @app is the only failure here; it makes the layout unknown.
  if (!r.manager->listFolder(r.versionId, "/@app/.", entries)) {
    syslog(LOG_ERR, "%s:%d Failed to list folder of [version: %s]", kSource, __LINE__,
           r.versionId.c_str());
    syslog(LOG_ERR, "%s:%d Failed to check app backup is v1 or v2 [task_id: %d], [version_id: %s]",
           kSource, __LINE__, r.taskId, r.versionId.c_str());
    return -1;
  }
  int layout = 1;
  for (const auto &entry : entries) {
    // Example: a directory named "@Application" gives layout 2, but a plain file of that name
    // leaves layout 1.
    if (entry.name == "@Application" && entry.isDir)
      layout = 2;
  }
  entries.clear();
  if (!r.manager->listFolder(r.versionId, "/@app/.", entries)) {
    syslog(LOG_ERR, "%s:%d Failed to list folder of [version: %s]", kSource, __LINE__,
           r.versionId.c_str());
  }
  for (const auto &entry : entries) {
    if (entry.name == "@blog" && entry.isDir)
      blog = true;
  }
  return layout;
}

// 0, -1 (the data could not be fetched) or -2 (the restore failed).
int RestoreApps(Restore &r, int layout, bool blog, RestoreProgress &progress) {
  // Layout 1 passes the V1 helper's return code straight back.
  if (layout == 1) {
    if (r.remote)
      return RestoreAppV1Remote(r.appList, blog, r.taskId, r.repository, r.versionId, progress,
                                r.language);
    return RestoreAppV1Local(r.appList, blog, r.volume, r.targetId, r.versionId, progress,
                             r.language);
  }
  // Layout 2 first downloads the chosen application images into a temporary folder, then restores
  // from it.
  std::string folder;
  if (!AppTmpPathGet(folder)) {
    syslog(LOG_ERR, "%s:%d TmpFolderGet() failed", kSource, __LINE__);
    return -1;
  }
  int result = 0;
  if (r.remote &&
      !DownloadAppImgRemote(folder, r.appList, true, r.repository, r.taskId, r.versionId)) {
    syslog(LOG_ERR, "%s:%d DownloadAppImgRemote() failed: [%s], task_id: [%d], version_id: [%s]",
           kSource, __LINE__, folder.c_str(), r.taskId, r.versionId.c_str());
    result = -1;
  } else if (!r.remote &&
             !DownloadAppImgLocal(folder, r.appList, r.volume, true, r.targetId, r.versionId)) {
    syslog(LOG_ERR, "%s:%d DownloadAppImgLocal() failed: [%s], target_id: [%s], version_id: [%s]",
           kSource, __LINE__, folder.c_str(), r.targetId.c_str(), r.versionId.c_str());
    result = -1;
  } else if (!restore_app_v2(r.appList, folder, progress, r.language)) {
    if (r.remote)
      syslog(LOG_ERR, "%s:%d restore_app_v2() failed: [%s], task_id: [%d], version_id: [%s]",
             kSource, __LINE__, folder.c_str(), r.taskId, r.versionId.c_str());
    result = -2;
  }
  // With application backup debugging on, the folder is kept for inspection; otherwise it is
  // removed after every outcome.
  if (!KORR::Backup::KORRAppBkpIsDebug())
    RemoveAll(folder.c_str());
  return result;
}

// The worker's stages; returns into the end steps.
void RunStages(Restore &r, RestoreProgress &progress, std::string &jobFile) {
  const KORR::Backup::OptionMap *options = r.repository.getOptions();
  const std::string address = options->optString(Repository::SZK_REMOTE_ADDR, "");
  const std::string when = VersionTime(r.version.time);
  const std::string folders = FolderText(r.shareList);
  // Four start events: with or without a saved task, each remote or local. Cloud targets take the
  // local event ids.
  if (r.taskId > 0) {
    if (r.remote)
      Event(7, 1, 0x12900058, when, r.task.getName(), address, folders);
    else
      Event(5, 1, 0x12400017, when, r.task.getName(), folders);
  } else {
    if (r.remote)
      Event(7, 1, 0x12900059, when, address, folders);
    else
      Event(5, 1, 0x12400018, when, folders);
  }
  // Shares also pass through ShareRestoreByImport, so the config stage is entered when either list
  // is non-empty.
  if (!r.configList.empty() || !r.shareList.empty())
    progress.setStage(KORR::Backup::PROGRESS_STAGE_CONFIG);
  // A cancel return sets no result; RunWorker marks the record canceled in its end steps.
  if (RestoreCancelFlagGet()) {
    syslog(LOG_ERR, "%s:%d restore canceled, before config restore", kSource, __LINE__);
    return;
  }
  // A nonzero return fails the restore before any data is touched.
  if (ShareRestoreByImport(r.bvsId, r.configList, r.shareList, r.user) != 0) {
    progress.setResult(KORR::Backup::PROGRESS_RESULT_FAILED);
    StageFailedEvent(r);
    ErrorNotify(r);
    return;
  }
  progress.setResult(KORR::Backup::PROGRESS_RESULT_DONE);
  if (!r.shareList.empty())
    progress.setStage(KORR::Backup::PROGRESS_STAGE_SHARE);
  if (RestoreCancelFlagGet()) {
    syslog(LOG_ERR, "%s:%d restore canceled, before data restore", kSource, __LINE__);
    return;
  }
  // An empty share list still writes a job file, with an empty restore_obj array, and the data
  // step below still runs.
  if (!WriteJobFile(r.shareList, jobFile)) {
    progress.setResult(KORR::Backup::PROGRESS_RESULT_FAILED);
    StageFailedEvent(r);
    return;
  }
  bool restored;
  // Remote restores use the network image tool. Cloud targets use the cloud file restore. Local
  // targets read the @img_bkp_repo folder on their volume with the conflict policy.
  if (r.remote) {
    restored =
        RestoreNetImageFile(r.taskId, r.repository, r.versionId, jobFile, r.conflict, "") >= 0;
    if (!restored)
      syslog(LOG_ERR, "%s:%d RestoreNetImageFile() failed", kSource, __LINE__);
  } else if (r.cloud) {
    restored = do_restore_colud_file(r.repository, r.targetId, r.versionId, jobFile);
    if (!restored)
      syslog(LOG_ERR, "%s:%d do_restore_colud_file() failed", kSource, __LINE__);
  } else {
    restored = RestoreLocalImageFile(r.volume + "/@img_bkp_repo", r.targetId, r.versionId, jobFile,
                                     r.conflict) >= 0;
    if (!restored)
      syslog(LOG_ERR, "%s:%d RestoreLocalImageFile() failed", kSource, __LINE__);
  }
  if (!restored) {
    // A failed tool that recorded no failure of its own still fails the restore.
    if (ImportProgress(progress) && progress.getResult() == KORR::Backup::PROGRESS_RESULT_DONE)
      progress.setResult(KORR::Backup::PROGRESS_RESULT_FAILED);
    StageFailedEvent(r);
    return;
  }
  // If the record cannot be reloaded, the stages end here; RunWorker still runs its end steps.
  if (!ImportProgress(progress))
    return;
  if (RestoreCancelFlagGet()) {
    syslog(LOG_ERR, "%s:%d restore canceled, before app restore", kSource, __LINE__);
    return;
  }
  if (!r.appList.empty()) {
    progress.setStage(KORR::Backup::PROGRESS_STAGE_APP);
    bool blog = false;
    int layout = AppLayout(r, blog);
    // An unreadable layout marks the restore failed without a failure event or notification.
    if (layout < 0) {
      progress.setResult(KORR::Backup::PROGRESS_RESULT_FAILED);
      return;
    }
    int result = RestoreApps(r, layout, blog, progress);
    if (result < 0) {
      if (r.remote)
        syslog(LOG_ERR,
               "%s:%d Failed to restore app from remote repository (task: %d, version: %s, "
               "app_err: %d)",
               kSource, __LINE__, r.taskId, r.versionId.c_str(), result);
      else
        syslog(LOG_ERR,
               "%s:%d Failed to restore app from local repository (target_id: %s, version: %s, "
               "app_err: %d)",
               kSource, __LINE__, r.targetId.c_str(), r.versionId.c_str(), result);
    } else if (!progress.import() ||
               progress.getAppResult("") != KORR::Backup::PROGRESS_RESULT_DONE) {
      // RestoreApps returned 0, but the record could not be reloaded or does not show the
      // application restore as done, so this counts as a restore failure (-2).
      syslog(LOG_ERR, "%s:%d Failed to import progress", kSource, __LINE__);
      result = -2;
    }
    if (result < 0) {
      progress.setResult(KORR::Backup::PROGRESS_RESULT_FAILED);
      if (r.remote)
        Event(7, 3, 0x12900024, "remote");
      else
        Event(5, 3, 0x12400008, r.volume);
      // Only restore failures (-2) send the error notification; fetch failures (-1) stop at the
      // log line and the event.
      if (result == -2)
        ErrorNotify(r);
      return;
    }
  }
  if (RestoreCancelFlagGet()) {
    syslog(LOG_ERR, "%s:%d restore canceled, after app restore", kSource, __LINE__);
    return;
  }
  // Cloud targets get only the finish event, with no notification.
  progress.setStage(KORR::Backup::PROGRESS_STAGE_FINISH);
  if (r.remote) {
    NetRecoverNotify("NetRecoverFinishedMultiVersion", address.c_str(),
                     options->optString(Repository::SZK_REMOTE_VOLUME, "").c_str(), r.appList,
                     r.shareList);
    Event(7, 1, 0x12900014);
  } else if (r.cloud) {
    Event(7, 1, 0x12900014);
  } else {
    LocalRecoverNotify("LocalRecoverFinishedMultiVersion", r.task.getName().c_str(), r.appList,
                       r.shareList);
    Event(5, 1, 0x1240000e);
  }
}

void RunWorker(Restore &r) {
  RestoreProgress progress;
  // getpid here gives the worker's own pid, the same value the parent returned as restore_id.
  progress.setStart(getpid());
  progress.setRepository(r.repository);
  progress.setTask(r.task);
  if (!r.configList.empty()) {
    progress.setConfId(r.bvsId);
    progress.setConfList(ToList(r.configList));
  }
  if (!r.shareList.empty())
    progress.setShareList(ToList(r.shareList));
  if (!r.appList.empty())
    progress.setAppList(ToList(r.appList));
  progress.setStage(KORR::Backup::PROGRESS_STAGE_PREPARE);
  // A restore without a saved task is recorded as task -1 and flagged as restored from another
  // source.
  if (r.taskId > 0) {
    progress.setTaskId(r.taskId);
  } else {
    progress.setTaskId(-1);
    progress.setIsRestoreFromOther(true);
  }
  std::string jobFile;
  RunStages(r, progress, jobFile);
  // The end of every path.
  KORR::Backup::KORRAppBkpInstallExUnLock();
  // The record is reloaded before the cancel flag is applied, so a cancellation ends as canceled
  // whatever the stages last stored.
  ImportProgress(progress);
  if (RestoreCancelFlagGet())
    progress.setResult(KORR::Backup::PROGRESS_RESULT_CANCELED);
  // Non-empty only once WriteJobFile created the temporary file.
  if (!jobFile.empty())
    unlink(jobFile.c_str());
  KLIBServiceTypeReload(kServiceTypeReload);
  // Marking the end comes last, after every result change and cleanup.
  progress.setEnd();
}

int SendNotify(const char *tag, KLIBSZHASH *hash) {
  return KORRSysNotifySendNotifiction(tag, hash);
}

// A hash with the host name; NULL (logged) when it cannot be made.
KLIBSZHASH *NotifyHash() {
  KLIBSZHASH *hash = KLIBCSzHashAlloc(512);
  if (hash == nullptr) {
    syslog(LOG_ERR, "%s:%d out of memory", kSource, __LINE__);
    return nullptr;
  }
  char host[256] = "";
  if (KORRLnxGetHostname(host) < 0) {
    syslog(LOG_ERR, "%s:%d KORRLnxGetHostname failed.(%X)", kSource, __LINE__, KLIBCErrGet());
    KLIBCSzHashFree(hash);
    return nullptr;
  }
  // The caller adds its own keys to this hash and must free it.
  KLIBCSzHashSetValue(&hash, "%HOSTNAME%", host);
  return hash;
}

}  // namespace

int NetRecoverNotify(const char *tag, const char *server, const char *remoteFolder,
                     const Json::Value &appList, const Json::Value &shareList) {
  // Only the tag is required; a null server or folder becomes an empty string.
  if (tag == nullptr) {
    syslog(LOG_ERR, "%s:%d wrong input.", kSource, __LINE__);
    return -1;
  }
  KLIBSZHASH *hash = NotifyHash();
  if (hash == nullptr)
    return -1;
  KLIBCSzHashSetValue(&hash, "%SRC_SERVER%", server != nullptr ? server : "");
  KLIBCSzHashSetValue(&hash, "%SRC_MAC_FOLDER%", remoteFolder != nullptr ? remoteFolder : "");
  KLIBCSzHashSetValue(&hash, "%SRC_DATA_FOLDERS%", Joined(shareList).c_str());
  KLIBCSzHashSetValue(&hash, "%SRC_DATA_APPS%", Joined(appList).c_str());
  // The sender's result is returned after the hash is freed.
  int result = SendNotify(tag, hash);
  KLIBCSzHashFree(hash);
  return result;
}

int LocalRecoverNotify(const char *tag, const char *source, const Json::Value &appList,
                       const Json::Value &shareList) {
  if (tag == nullptr) {
    syslog(LOG_ERR, "%s:%d wrong input.", kSource, __LINE__);
    return -1;
  }
  // Only these two tags send anything; any other tag frees the hash and returns -1.
  bool finished = strcmp(tag, "LocalRecoverFinishedMultiVersion") == 0;
  bool error = strcmp(tag, "LocalRecoverErrorMultiVersion") == 0;
  KLIBSZHASH *hash = NotifyHash();
  if (hash == nullptr)
    return -1;
  const char *src = source != nullptr ? source : "";
  int result = -1;
  if (finished) {
    KLIBCSzHashSetValue(&hash, "%RCVR_SRC%", src);
    result = SendNotify(tag, hash);
  } else if (error) {
    KLIBCSzHashSetValue(&hash, "%RCVR_SRC%", src);
    // The error notice passes the same source as both its name and its path.
    KLIBCSzHashSetValue(&hash, "%RCVR_SRC_PATH%", src);
    KLIBCSzHashSetValue(&hash, "%SRC_DATA_FOLDERS%", Joined(shareList).c_str());
    KLIBCSzHashSetValue(&hash, "%SRC_DATA_APPS%", Joined(appList).c_str());
    result = SendNotify(tag, hash);
  }
  KLIBCSzHashFree(hash);
  return result;
}

bool ImageRestoreStart(int taskId, Repository repository, const std::string &targetId,
                       const std::string &versionId, const std::string &bvsId,
                       const std::string &conflict, const Json::Value &shareList,
                       const Json::Value &appList, const Json::Value &configList,
                       const std::string &user, const std::string &language,
                       KORR::APIResponse *response) {
  // The flag is cleared before the SIGTERM handler is installed, so a cancel left from an earlier
  // restore does not stop this one. The child inherits the handler through fork, and its _exit
  // means the handler is never removed there.
  RestoreCancelFlagClear();
  KORR::Backup::ScopedTempSigHandler handler(SIGTERM, RestoreCancelFlagSet, SA_RESTART);
  {
    PKORR_SPACE_BUILD_FILE build = nullptr;
    // A space build in progress refuses the restore. The build object is freed whether or not one
    // was found.
    bool building = KORRSpaceBuildFileGet(&build) == 0 && build != nullptr;
    KORRSpaceBuildFileObjFree(build);
    if (building) {
      response->SetError(kErrSpaceBuilding);
      return false;
    }
  }
  std::string tmp;
  // The restore is refused when no volume temp path can be had.
  if (VolumeTmpPathGet(tmp) != 0) {
    response->SetError(kErrNoVolumeTmp);
    return false;
  }
  Restore r;
  // `repository` is a by-value parameter, so this option reaches r.repository below without
  // changing the caller's object.
  repository.setOption("target_id", targetId);
  // A saved task must load. A target-only restore keeps the default-constructed task.
  if (taskId > 0 && !r.task.load(taskId)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return false;
  }
  // A restore from the target alone records the target it reads, so that
  // its deletes see it as they see a task's.
  if (taskId < 1)
    r.task.setTargetId(targetId);
  r.manager = KORR::Backup::VersionManager::factory(repository, targetId);
  if (!r.manager || !r.manager->isValid()) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return false;
  }
  if (!r.manager->getVersion(versionId, r.version)) {
    std::string text;
    int error = r.manager->getError(text);
    syslog(LOG_ERR, "%s:%d version [%s] of target [%s] not found: %s", kSource, __LINE__,
           versionId.c_str(), targetId.c_str(), text.c_str());
    // The version manager's error code is mapped to a web API error, falling back to the generic
    // failure.
    response->SetError(WebApiVersionErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED));
    return false;
  }
  r.cloud = repository.getTargetType() == Repository::SZV_TARGET_CLOUD;
  // Non-cloud targets must name their remote volume; it becomes r.volume for the local restore
  // paths.
  if (!r.cloud && !repository.getOptions()->optGet(Repository::SZK_REMOTE_VOLUME, r.volume)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return false;
  }
  r.taskId = taskId;
  r.repository = repository;
  r.remote = repository.getTransferType() == Repository::SZV_TRANS_IMAGE_REMOTE;
  r.targetId = targetId;
  r.versionId = versionId;
  r.bvsId = bvsId;
  r.conflict = conflict;
  r.user = user;
  r.language = language;
  r.shareList = shareList;
  r.appList = appList;
  r.configList = configList;
  // Everything the worker reads is set before the fork, since the child gets a copy of this memory
  // and nothing afterwards.
  pid_t pid = KLIBCProcFork();
  if (pid < 0) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return false;
  }
  if (pid > 0) {
    Json::Value data(Json::objectValue);
    // The caller follows the restore by this pid, which RestoreTaskRecordCreate pairs with the
    // task id.
    data["restore_id"] = pid;
    RestoreTaskRecordCreate(pid, taskId);
    response->SetSuccess(data);
    return true;
  }
  // The worker: nothing of the host but the locks; it never answers.
  RestoreChildFdsClose(-1);
  RunWorker(r);
  // _exit skips the host's atexit handlers and the destructors of the copied objects, so nothing
  // the parent owns is torn down from the child.
  _exit(0);
}
