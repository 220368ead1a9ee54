// "KORR.Backup.Restore": starting a restore, its status and its cancel.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/process_identity.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_restore.h"
#include "bkptask/bkptask_task.h"
#include "confbkp/import_task_mgr.h"
#include "confbkp/restore_status.h"
#include "handler_start.h"
#include "korr/exec.h"
#include "module.h"
#include "platform/proc_fork.h"
#include "platform/share_ops.h"
#include "request_param.h"
#include "restore/image_restore.h"
#include "restore/restore.h"
#include "restore/share_import.h"
#include "task/task_loader.h"
#include "util.h"

namespace {

using KORR::Backup::Repository;
using KORR::Backup::RestoreProgress;

constexpr const char *kSource = "restore.cpp";
// Error codes answered as they are: a restore already runs, and the install lock could not be
// taken.
constexpr int kErrRestoring = 4435;
constexpr int kErrAppInstallLock = 4496;
// Run with --cancel-backup before every restore.
constexpr const char *kBackupTool = "/usr/korr/bin/korrbackup";
constexpr const char *kLocalTool = "/usr/korr/bin/korrlocalbkp";
constexpr const char *kNetTool = "/usr/korr/bin/korrnetbkp";

// A share path of a request: "/" then the share's name, maybe folders
// below; no empty share name, no "." or ".." component, no NUL.
bool IsSharePath(const std::string &path) {
  // Each component between slashes is checked. Empty components after the first, as in "/a//b",
  // pass. The loop runs while start <= size, so a trailing slash yields a last empty part instead
  // of ending early. Example "/docs/../x": parts "docs" then "..", so false.
  if (path.size() < 2 || path[0] != '/' || path[1] == '/' || path.find('\0') != std::string::npos)
    return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? end : end - start);
    if (part == "." || part == "..")
      return false;
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return true;
}

// An array of texts (share paths with `paths`).
bool IsTextList(const Json::Value &value, bool paths) {
  // An empty array passes. A single item that is not text, or an invalid path when paths are
  // wanted, fails the whole list.
  if (!value.isArray())
    return false;
  for (const Json::Value &item : value) {
    if (!item.isString() || (paths && !IsSharePath(item.asString())))
      return false;
  }
  return true;
}

struct RestoreRequest {
  std::string versionId;
  std::string bvsId;
  Json::Value configList;
  Json::Value shareList;
  Json::Value appList;
  Json::Value option;
};

// Absent ids default to empty, absent lists to empty arrays and an absent option to an empty
// object. So only values that are present but malformed fail the request.
bool ReadRestoreRequest(const KORR::APIRequest *request, RestoreRequest &out) {
  if (!ParamString(request, "version_id", "", out.versionId) ||
      !ParamString(request, "bvs_id", "", out.bvsId))
    return false;
  out.configList = request->GetParam("config_list", Json::Value(Json::arrayValue));
  out.shareList = request->GetParam("share_list", Json::Value(Json::arrayValue));
  out.appList = request->GetParam("app_list", Json::Value(Json::arrayValue));
  out.option = request->GetParam("option", Json::Value(Json::objectValue));
  return IsTextList(out.configList, false) && IsTextList(out.shareList, true) &&
         IsTextList(out.appList, false) && out.option.isObject();
}

// Compact one-line JSON with no trailing newline, passed to the tool as one argument.
std::string JsonText(const Json::Value &value) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

// The restore tool of a repository that is not an image one; "" when there
// is none.
std::string RestoreProgram(const Repository &repository) {
  // Cloud targets use the add-on binary of their transfer type, and an empty path counts as
  // failure. Otherwise local transfers get korrlocalbkp and both rsync types get korrnetbkp. Image
  // types are routed elsewhere by Restore_v2 before this is called.
  if (repository.getTargetType() == Repository::SZV_TARGET_CLOUD) {
    std::string path;
    if (!KORR::Backup::getAddonBinary(repository.getTransferType(), path) || path.empty()) {
      syslog(LOG_ERR, "%s:%d Failed to get binary path. [%s]", kSource, __LINE__, path.c_str());
      return "";
    }
    return path;
  }
  const std::string type = repository.getTransferType();
  if (type == Repository::SZV_TRANS_LOCAL)
    return kLocalTool;
  if (type == Repository::SZV_TRANS_RSYNC || type == Repository::SZV_TRANS_RSYNC_BV)
    return kNetTool;
  syslog(LOG_ERR, "%s:%d no restore tool for [%s]", kSource, __LINE__, type.c_str());
  return "";
}

// A stored task (id >= 1) is named by id alone. Otherwise the task options, the repository options
// when valid, and the target id travel inline. Empty ids and lists are left out, but --option
// always comes last. Example: task 3 with share_list ["/docs"] gives {program, --restore,
// --task_id, 3, --share_list, ["/docs"], --option, {...}}.
std::vector<std::string> RestoreArgs(const std::string &program, const KORR::Backup::Task &task,
                                     const Repository &repository, const RestoreRequest &req) {
  std::vector<std::string> args = {program, "--restore"};
  if (task.getId() >= 1) {
    args.insert(args.end(), {"--task_id", std::to_string(task.getId())});
  } else {
    if (repository.isValid())
      args.insert(args.end(), {"--repository", repository.getOptions()->optToJsonString()});
    args.insert(args.end(), {"--task", task.getOptions()->optToJsonString()});
    if (!task.getTargetId().empty())
      args.insert(args.end(), {"--target_id", task.getTargetId()});
  }
  if (!req.bvsId.empty())
    args.insert(args.end(), {"--config_id", req.bvsId});
  if (!req.shareList.empty())
    args.insert(args.end(), {"--share_list", JsonText(req.shareList)});
  if (!req.configList.empty())
    args.insert(args.end(), {"--config_list", JsonText(req.configList)});
  if (!req.appList.empty())
    args.insert(args.end(), {"--app_list", JsonText(req.appList)});
  args.insert(args.end(), {"--option", JsonText(req.option)});
  return args;
}

// A version id in the characters the system names versions with: ASCII
// letters, digits, ".", "_" and "-" ("20260101-010000", "20260101-010000_2",
// a single version's "configbackup.bvs"), one file name long, not hidden.
// Any other byte (a control, one of no UTF-8 text that the option's JSON
// would turn into another character) is no version's.
bool IsVersionIdChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '.' || ch == '_' || ch == '-';
}
bool IsVersionIdText(const std::string &id) {
  // Length is capped at NAME_MAX and a leading dot is refused, so "." and ".." never pass. "a/b"
  // fails on its '/'. A byte above 0x7f is negative as a signed char and matches no range.
  return !id.empty() && id.size() <= NAME_MAX && id[0] != '.' &&
         std::all_of(id.begin(), id.end(), IsVersionIdChar);
}

// An id of a request as a log line may hold it: printable ASCII as it is,
// every other byte (a control, one of no ASCII) and the backslash as "\xNN".
std::string LoggedId(const std::string &id) {
  // Each escaped byte is written high nibble first: a newline becomes \x0a, the byte 0xc3 becomes
  // \xc3, and a backslash becomes \x5c.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const char ch : id) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7f && ch != '\\') {
      text += ch;
      continue;
    }
    text += "\\x";
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

// 0 when the target has the version; otherwise logged, and the code to
// answer.
int CheckVersion(const Repository &repository, const std::string &targetId,
                 const std::string &versionId) {
  // No manager, or an invalid one, answers the generic failure. A missing version maps the
  // manager's error through WebApiVersionErrGet, with the generic failure as fallback.
  auto manager = KORR::Backup::VersionManager::factory(repository, targetId);
  if (!manager || !manager->isValid()) {
    syslog(LOG_ERR, "%s:%d no version manager for target [%s]", kSource, __LINE__,
           targetId.c_str());
    return WEBAPI_BACKUP_ERR_OPERATION_FAILED;
  }
  KORR::Backup::VersionInfo version;
  if (manager->getVersion(versionId, version))
    return 0;
  std::string text;
  int error = manager->getError(text);
  syslog(LOG_ERR, "%s:%d version [%s] of target [%s] not found: %s", kSource, __LINE__,
         versionId.c_str(), targetId.c_str(), text.c_str());
  return WebApiVersionErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED);
}

// Forks the restore tool. The child keeps the restore and install locks;
// a failed exec is reported back through a pipe closed on exec. The pid,
// or -1 when no tool runs.
pid_t StartTool(const std::vector<std::string> &args) {
  // argv is built before the fork, so the child only closes descriptors, calls execv and reports.
  // Because the pipe is O_CLOEXEC, a successful exec closes the child's write end and the parent
  // reads end of file.
  std::vector<char *> argv;
  for (const std::string &arg : args)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return -1;
  pid_t pid = KLIBCProcFork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    close(report[0]);
    // The write end is passed as `keep` so it survives the descriptor sweep until exec closes it.
    RestoreChildFdsClose(report[1]);
    execv(argv[0], argv.data());
    int error = errno;
    syslog(LOG_ERR, "%s:%d execv(%s) failed, err=[%d/%m]", kSource, __LINE__, argv[0], error);
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  // The parent must close its own write end, or the read below would never see end of file.
  close(report[1]);
  int error = 0;
  ssize_t got;
  // Retried on EINTR. Any other read error leaves got at -1 and counts as failure.
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // Only zero bytes, meaning exec succeeded, return the pid. A reported errno means no tool runs,
  // and the child is reaped so no zombie is left.
  if (got != 0) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

// restore_from_other is set exactly for task id -1, a restore without a stored task. The function
// returns true unconditionally.
bool RestoreTaskRecordCreate(int pid, int taskId) {
  KXM::Task record("@system", "backup");
  record.setProperty("pid", pid);
  // With its start the record names this worker only, not a later process
  // that takes its pid once it has ended.
  record.setProperty("pid_start", korr::io::ProcessStart(pid));
  record.setProperty("task_id", taskId);
  record.setProperty("rcvrtype", "imgbkp");
  record.setProperty("restore_from_other", taskId == -1);
  return true;
}

// The limit falls back to 65536 when sysconf fails (-1) or reports more, which bounds the loop.
// Descriptors 0 to 2 are never closed, and a keep of -1 matches none.
void RestoreChildFdsClose(int keep) {
  int restore = KORR::Backup::RestoreLockFd();
  int install = KORR::Backup::KORRAppBkpInstallExLockFd();
  int last = static_cast<int>(sysconf(_SC_OPEN_MAX));
  if (last < 0 || last > 65536)
    last = 65536;
  for (int fd = 3; fd < last; ++fd) {
    if (fd != keep && fd != restore && fd != install)
      close(fd);
  }
}

void Restore_v2(KORR::APIRequest *request, KORR::APIResponse *response) {
  if (!HandlerStart(request, response, nullptr, true))
    return;
  // From here this process holds the restore lock (and maybe the install
  // lock); a restore process it starts keeps them, and leaving lets them go
  // on every other path.
  struct Leave {
    ~Leave() {
      KORR::Backup::RestoreLockLeave();
      KORR::Backup::KORRAppBkpInstallExLockLeave();
    }
  } leave;
  // A restore already recorded as running is refused even when the lock itself could be taken.
  if (RestoreProgress::isRestoring() || !KORR::Backup::RestoreLockTake()) {
    ReplyError(response, kErrRestoring, "a restore is running");
    return;
  }

  RestoreRequest req;
  if (!ReadRestoreRequest(request, req)) {
    ReplyError(response, WEBAPI_BACKUP_ERR_BAD_PARAM, "restore parameters not valid");
    return;
  }
  {
    // Any running backup is canceled first. If the cancel tool fails, the restore does not start.
    char *const argv[] = {const_cast<char *>(kBackupTool), const_cast<char *>("--cancel-backup"),
                          nullptr};
    if (KLIBCExecv(kBackupTool, argv, 1) != 0) {
      response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      return;
    }
  }
  KORR::Backup::Task task;
  Repository repository;
  // The loader may already have answered with its own error; the bad-parameter error is set only
  // when it did not.
  if (!LoadTaskAndRepositoryByRequest(task, repository, request, response)) {
    if (!response->Answered())
      response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  // Written after validation, so they override any keys of the same name that the caller sent.
  req.option["loginUser"] = request->GetLoginUserName();
  req.option["language"] = request->GetUILanguage();
  // The install lock is taken only when applications are to be restored. Leave releases it on
  // failure paths.
  if (!req.appList.empty() && KORR::Backup::KORRAppBkpInstallExLock() != 0) {
    response->SetError(kErrAppInstallLock);
    return;
  }
  const std::string type = repository.getTransferType();
  const bool image =
      type == Repository::SZV_TRANS_IMAGE_LOCAL || type == Repository::SZV_TRANS_IMAGE_REMOTE;
  // The tool restores exactly the version the request names, which must be
  // one of the target's; without one it takes the newest. The tool never
  // gets an id that was not checked here.
  req.option.removeMember("version_id");
  // Every repository type, image ones included, has its id checked here before any tool or worker
  // sees it. The raw id is escaped before it is logged.
  if (!req.versionId.empty() && !IsVersionIdText(req.versionId)) {
    syslog(LOG_ERR, "%s:%d version [%s] of target [%s] not found: not a version id", kSource,
           __LINE__, LoggedId(req.versionId).c_str(), task.getTargetId().c_str());
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  // Only repositories that are not image ones are checked against the target's versions here. An
  // empty id leaves version_id out of the option.
  if (!image && !req.versionId.empty()) {
    int code = CheckVersion(repository, task.getTargetId(), req.versionId);
    if (code != 0) {
      response->SetError(static_cast<WEBAPI_BACKUP_ERR>(code));
      return;
    }
    req.option["version_id"] = req.versionId;
  }
  if (image) {
    // A conflict value that is absent or not text is passed as an empty string. ImageRestoreStart
    // answers the response itself on every path.
    const Json::Value &conflict = req.option["conflict"];
    ImageRestoreStart(task.getId(), repository, task.getTargetId(), req.versionId, req.bvsId,
                      conflict.isString() ? conflict.asString() : "", req.shareList, req.appList,
                      req.configList, request->GetLoginUserName(), request->GetUILanguage(),
                      response);
    return;
  }
  // The tool is chosen, and its start known, before anything is answered:
  // a restore that never runs is no success.
  std::string program = RestoreProgram(repository);
  // An empty program skips the fork and is answered as failure.
  pid_t pid = program.empty() ? -1 : StartTool(RestoreArgs(program, task, repository, req));
  if (pid < 0) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  Json::Value data(Json::objectValue);
  // The restore id is the tool's pid, which RestoreStatus_v1 compares with the record's pid.
  data["restore_id"] = pid;
  RestoreTaskRecordCreate(pid, task.getId());
  response->SetSuccess(data);
}

// ---- status and cancel ----------------------------------------------------

std::string RestoreResultStrGet(int result) {
  // The default covers both the failed result and any value this switch does not know.
  switch (result) {
    case KORR::Backup::PROGRESS_RESULT_DONE:
      return "done";
    case KORR::Backup::PROGRESS_RESULT_PARTIAL:
      return "partial";
    case KORR::Backup::PROGRESS_RESULT_CANCELED:
      return "canceled";
    default:
      return "failed";
  }
}

// Example: while the overall status is "restoring" at the share stage, the config stage shows its
// own result, the app stage with result 0 shows "waiting", and the share stage shows "restoring".
// Once the restore has ended, status is already a result word, which stages without their own
// result repeat.
std::string StageStatusGet(int stage, int result, int currentStage, const std::string &status) {
  if (currentStage == stage)
    return status;
  if (result != 0)
    return RestoreResultStrGet(result);
  if (status == "restoring")
    return "waiting";
  return status;
}

namespace {

// Test seam: called once the status has read the restore record.
void (*g_status_read_hook)() = nullptr;

// Percentage and current object appear only while restoring. With no import task for the conf id,
// the stage counts as finished and shows 100. While services restore, the current service is
// named; otherwise the state word serves as the object id.
Json::Value ConfigEntry(const RestoreProgress &progress, const std::string &status) {
  Json::Value entry(Json::objectValue);
  entry["stage"] = "system_config";
  entry["status"] = StageStatusGet(KORR::Backup::PROGRESS_STAGE_CONFIG, progress.getConfResult(),
                                   progress.getStage(), status);
  if (entry["status"] != "restoring")
    return entry;
  entry["percentage"] = 0;
  std::unique_ptr<KXM::Task> task(
      KORR::Backup::ImportTaskMgr::taskGet(progress.getConfId().c_str()));
  if (!task) {
    entry["percentage"] = 100;
    return entry;
  }
  Json::Value state(Json::objectValue);
  ConfigRestoreStatusGet(task.get(), state);
  entry["percentage"] = state["percentage"];
  if (state["status"] == "restoring_service") {
    entry["current_object_id"] = state["current_service"]["id"];
    entry["current_object_name"] = state["current_service"]["text"];
  } else {
    entry["current_object_id"] = state["status"];
  }
  return entry;
}

// Sizes are answered as decimal text. The percentage stays 0 when the total is 0 or transmitted
// exceeds it; 300 of 1200 gives 25. The current share gets a leading slash. For a share
// IsEncryptionShareName reports, the share part of the name becomes the share name without its
// first and last characters.
Json::Value ShareEntry(const RestoreProgress &progress, const std::string &status) {
  Json::Value entry(Json::objectValue);
  entry["stage"] = "shared_folder";
  entry["status"] = StageStatusGet(KORR::Backup::PROGRESS_STAGE_SHARE, progress.getShareResult(""),
                                   progress.getStage(), status);
  if (entry["status"] != "restoring")
    return entry;
  entry["total_size"] = 0;
  entry["processed_size"] = 0;
  entry["percentage"] = 0;
  unsigned long long total = progress.getTotalSize();
  unsigned long long done = progress.getTransmittedSize();
  char totalText[512];
  char doneText[512];
  snprintf(totalText, sizeof totalText, "%llu", total);
  snprintf(doneText, sizeof doneText, "%llu", done);
  if (total != 0) {
    unsigned long long percent = done * 100 / total;
    if (percent <= 100)
      entry["percentage"] = static_cast<int>(percent);
  }
  entry["total_size"] = totalText;
  entry["processed_size"] = doneText;
  std::string path = progress.getCurrentShare();
  if (!path.empty()) {
    std::string id = path[0] == '/' ? path : "/" + path;
    std::string name = id.substr(1);
    std::string share = PathShareNameGet(id);
    if (IsEncryptionShareName(share.c_str()) == 1)
      name = share.substr(1, share.size() - 2) + name.substr(share.size());
    entry["current_object_id"] = id;
    entry["current_object_name"] = name;
  }
  return entry;
}

// An app counts as processed once its own result is nonzero: 2 of 4 gives 50, total 4, processed
// 2. The shown name comes from AppInfo in the request language, falling back to the id. Issues are
// collected only when the stage result is failed.
Json::Value AppEntry(const RestoreProgress &progress, const std::string &status,
                     const std::string &language, Json::Value &issues) {
  Json::Value entry(Json::objectValue);
  entry["stage"] = "app";
  int result = progress.getAppResult("");
  entry["status"] =
      StageStatusGet(KORR::Backup::PROGRESS_STAGE_APP, result, progress.getStage(), status);
  const std::list<std::string> apps = progress.getAppList();
  if (entry["status"] == "restoring") {
    entry["total_size"] = 0;
    entry["processed_size"] = 0;
    entry["percentage"] = 0;
    int count = 0;
    int done = 0;
    for (const std::string &app : apps) {
      ++count;
      if (progress.getAppResult(app) != 0)
        ++done;
    }
    if (count != 0 && done * 100 / count <= 100)
      entry["percentage"] = done * 100 / count;
    entry["total_size"] = count;
    entry["processed_size"] = done;
    std::string current = progress.getCurrentApp();
    if (!current.empty()) {
      Json::Value info;
      entry["current_object_id"] = current;
      entry["current_object_name"] =
          KORR::Backup::AppInfo(language).BackupAppGet(current, info) && info["name"].isString()
              ? info["name"].asString()
              : current;
    }
  } else if (result == KORR::Backup::PROGRESS_RESULT_FAILED) {
    // Only apps that failed or were canceled become issues. Error text that cannot be parsed is
    // logged and that app skipped.
    for (const std::string &app : apps) {
      std::string text;
      int appResult = progress.getAppResult(app, text);
      if (appResult != KORR::Backup::PROGRESS_RESULT_FAILED &&
          appResult != KORR::Backup::PROGRESS_RESULT_CANCELED)
        continue;
      Json::Value error;
      if (!Json::Reader().parse(text, error) || !error.isObject()) {
        syslog(LOG_ERR, "%s:%d parse json fail: app[%s] error[%s]", kSource, __LINE__, app.c_str(),
               text.c_str());
        continue;
      }
      std::string name, version, errorString;
      bool v1 = false;
      int errorId = 0;
      JsonString(error, "app_display_name", "", name);
      JsonBool(error, "is_v1_backup_data", false, v1);
      JsonString(error, "app_version", "", version);
      JsonInt(error, "error_id", 0, errorId);
      Json::Value issue(Json::objectValue);
      issue["id"] = app;
      issue["name"] = name;
      // For a layout-1 backup no version is shown.
      issue["version"] = v1 ? "" : version;
      // An error_string marks a text error, answered with code -1. Otherwise error_id is answered
      // with empty text.
      if (error.isMember("error_string")) {
        JsonString(error, "error_string", "", errorString);
        issue["error_code"] = -1;
        issue["error_string"] = errorString;
      } else {
        issue["error_code"] = errorId;
        issue["error_string"] = "";
      }
      issues.append(issue);
    }
  }
  return entry;
}

}  // namespace

// Passing nullptr removes the hook.
void SetRestoreStatusReadHook(void (*hook)()) {
  g_status_read_hook = hook;
}

void RestoreStatus_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  int restoreId = -1;
  if (!ParamInt(request, "restore_id", -1, restoreId)) {
    ReplyBadParam(response, "restore_id");
    return;
  }

  // The lock is looked at first, then the record is read once and the
  // answer comes from that reading alone: a restore whose lock is held is
  // never shown ended because its worker wrote between two readings (one
  // that ends after the lock was looked at shows as running once more).
  const bool running = RestoreProgress::isRestoring();
  RestoreProgress progress;
  const bool recorded = progress.import();
  if (g_status_read_hook != nullptr)
    g_status_read_hook();
  auto matches = [&](pid_t pid) { return restoreId == -1 || restoreId == pid; };
  std::string status;
  bool finish = false;
  RestoreProgress last;
  // A running built-in restore is shown live. A LUN restore is answered as failure.
  if (running && recorded && progress.getIsBuiltIn()) {
    if (progress.getIsLun()) {
      response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      return;
    }
    status = "restoring";
  } else if (running && !recorded) {
    // Its worker has written nothing yet: running, nothing to show.
    Json::Value data(Json::objectValue);
    data["finish"] = false;
    response->SetSuccess(data);
    return;
  } else if (last.loadLastResult() && matches(last.getPid())) {
    progress = last;
    status = RestoreResultStrGet(progress.getResult());
    finish = true;
  } else if (recorded && matches(progress.getPid())) {
    status = "failed";
    finish = true;
  } else {
    Json::Value data(Json::objectValue);
    data["finish"] = false;
    response->SetSuccess(data);
    return;
  }
  Json::Value data(Json::objectValue);
  const bool configs = !progress.getConfList().empty();
  // At the config stage with no configs to restore, the share stage is reported as the current
  // one.
  data["current_stage"] =
      progress.getStage() == KORR::Backup::PROGRESS_STAGE_CONFIG && !configs
          ? RestoreProgress::getStringByStage(KORR::Backup::PROGRESS_STAGE_SHARE)
          : progress.getStageString();
  // References into data, so the entries and issues appended below land directly in the answer.
  Json::Value &entries = data["entire_stage"] = Json::Value(Json::arrayValue);
  Json::Value &issues = data["app_issue_list"] = Json::Value(Json::arrayValue);
  if (configs)
    entries.append(ConfigEntry(progress, status));
  if (!progress.getShareList().empty())
    entries.append(ShareEntry(progress, status));
  if (!progress.getAppList().empty())
    entries.append(AppEntry(progress, status, request->GetUILanguage(), issues));
  data["restore_id"] = progress.getPid();
  data["finish"] = finish;
  response->SetSuccess(data);
}

void RestoreCancel_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  if (!HandlerStart(request, response, nullptr, true))
    return;
  RestoreProgress progress;
  Json::Value data(Json::objectValue);
  // When nothing is restoring, or there is no record, the answer is success with an empty stage,
  // not an error.
  if (!RestoreProgress::isBuiltInRestoring() || !progress.import()) {
    syslog(LOG_ERR, "%s:%d Failed to import restore progress", kSource, __LINE__);
    data["current_stage"] = "";
    response->SetSuccess(data);
    return;
  }
  pid_t pid = progress.getPid();
  if (pid <= 1) {
    // No process to signal: kill would reach a process group or init.
    syslog(LOG_ERR, "%s:%d Not a valid pid. [%d]", kSource, __LINE__, pid);
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  // Only the worker the record names, never a process that took its pid.
  if (!progress.isWorkerAlive()) {
    syslog(LOG_ERR, "%s:%d Restore process [%d] is not running", kSource, __LINE__, pid);
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  data["current_stage"] = progress.getStageString();
  // The kill result is not checked, and the answer is sent without waiting for the worker to exit.
  kill(pid, SIGTERM);
  response->SetSuccess(data);
}
