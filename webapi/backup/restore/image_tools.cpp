// The image backup tools' commands for file and application restores.
#include "restore/image_tools.h"

#include <syslog.h>
#include <unistd.h>

#include <vector>

#include "app/app_job_file.h"
#include "bkptask/bkptask_app.h"
#include "restore/restore_cancel.h"
#include "tmp_folder.h"

namespace {

using KORR::Backup::Repository;

// Tag put in front of every syslog line this file writes.
constexpr const char *kSource = "util";
// The largest size_t, an index no argument vector reaches, so LogArgs masks nothing when given it.
constexpr size_t kNoSecret = static_cast<size_t>(-1);

// Runs the vector (argv[0] the program) through the backup library: 0 on
// success.
int Run(const std::vector<std::string> &args) {
  // argv borrows each string's buffer, so it is valid only while `args` stays alive and unchanged.
  // The closing nullptr ends the list in the execv convention. argv[0] is both the program path
  // and the first argument.
  std::vector<char *> argv;
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  KORR::Backup::UtilExec exec;
  return exec.Execv(argv[0], argv.data());
}

// Each argument logged; the one at `secret` (the repository options) as
// "***".
void LogArgs(const std::vector<std::string> &args, size_t secret) {
  // Logged at LOG_ERR because, in this file, it is only called after a failed run. With kNoSecret
  // every argument is printed as it is.
  for (size_t i = 0; i < args.size(); ++i) {
    syslog(LOG_ERR, "%s:%d argv[%d]=[%s]", kSource, __LINE__, static_cast<int>(i),
           i == secret ? "***" : args[i].c_str());
  }
}

// "-k" and the task id, or for task id -1 "-K" and the repository options;
// the index of the options in args, or kNoSecret.
size_t AppendTaskOrRepository(std::vector<std::string> &args, int taskId,
                              const Repository &repository) {
  // Task id -1 has no stored task, so the tool gets the repository options inline as JSON. The
  // returned index points at that JSON so callers can mask it. Example: {tool, -R, overwrite}
  // grows to five entries and 4 is returned.
  if (taskId == -1) {
    args.push_back("-K");
    args.push_back(repository.getOptions()->optToJsonString());
    return args.size() - 1;
  }
  args.push_back("-k");
  args.push_back(IntToStr(taskId));
  return kNoSecret;
}

// Adds exactly one argument, the text DebugEnable fills in, and only when debugging is on;
// otherwise args is unchanged.
void AppendDebug(std::vector<std::string> &args) {
  std::string debug;
  if (KORR::Backup::Protocol::DebugHelper::DebugEnable(debug)) {
    args.push_back(debug);
  }
}

// The application names of the list, in order; an element that is not
// text counts as an empty name.
std::list<std::string> Names(const Json::Value &applications) {
  // A value that is not an array (null, object, text) gives an empty list. Every element keeps its
  // position. jsoncpp treats null as convertible to text, so the explicit null check is what turns
  // null into an empty name.
  std::list<std::string> names;
  if (!applications.isArray()) {
    return names;
  }
  for (const Json::Value &element : applications) {
    names.push_back(element.isConvertibleTo(Json::stringValue) && !element.isNull()
                        ? element.asString()
                        : std::string());
  }
  return names;
}

// The job file always names the metadata archive path. The data archive path is empty unless
// withData is set, so without it only metadata is fetched. `file` receives the generated file's
// path, which callers unlink.
bool MakeInputFile(const Json::Value &applications, const std::string &folder, bool withData,
                   std::string &file) {
  return GenImgBkpAppInputFile(applications, folder, KORR::Backup::KORRAppBkpMetaTarPathGet(),
                               withData ? KORR::Backup::KORRAppBkpDataTarPathGet() : "", file);
}

// In the backup library's debug mode the work folder is kept.
void RemoveWorkFolder(const std::string &folder) {
  if (!KORR::Backup::KORRAppBkpIsDebug()) {
    RemoveAll(folder.c_str());
  }
}

// The start of a layout-1 application restore: not canceled, a new work
// folder (its failure logged as `folder_call`), the applications' folders.
// False when it cannot start.
bool StartV1(const Json::Value &applications, bool blog, const char *folder_call,
             std::string &folder, std::list<std::string> &folders) {
  // The cancel flag is checked before any folder is made, so a canceled restore leaves nothing to
  // clean up. `folders` is appended to, never cleared.
  if (RestoreCancelFlagGet()) {
    syslog(LOG_ERR, "%s:%d restore app canceled, before app restore", kSource, __LINE__);
    return false;
  }
  if (!AppTmpPathGet(folder)) {
    syslog(LOG_ERR, "%s:%d %s failed", kSource, __LINE__, folder_call);
    return false;
  }
  AppV1FolderListGet(applications, blog, folders);
  return true;
}

// The layout-1 application restore: the vector fetches the applications'
// folders into `folder` (its failure logged as `what`), then they are
// restored from there; the folder is removed either way. 0 or -1.
int FetchAndRestoreV1(const std::vector<std::string> &args, size_t secret, const char *what,
                      const std::string &folder, const Json::Value &applications,
                      KORR::Backup::RestoreProgress &progress, const std::string &language) {
  // The library restore runs only after a successful fetch. The work folder is removed on both
  // paths unless debugging is on. The cancel-flag getter is passed so restoreApplication can poll
  // it.
  int r = 0;
  int status = Run(args);
  if (status != 0) {
    syslog(LOG_ERR, "%s:%d %s failed, ret = [%d]", kSource, __LINE__, what, status);
    LogArgs(args, secret);
    r = -1;
  } else if (!KORR::Backup::restoreApplication(1, folder, Names(applications), progress, language,
                                               RestoreCancelFlagGet)) {
    syslog(LOG_ERR, "%s:%d failed to restore application of V1", kSource, __LINE__);
    r = -1;
  }
  RemoveWorkFolder(folder);
  return r;
}

}  // namespace

std::string IntToStr(int value) {
  return std::to_string(value);
}

// The search result gets a trailing '/' so callers can append names. On failure `folder` is left
// untouched.
bool AppTmpPathGet(std::string &folder) {
  std::string path;
  if (!KORR::Backup::KORRSearchAppTmpPath(path)) {
    return false;
  }
  folder = path + "/";
  return true;
}

// A name that appears twice adds its folders twice. The blog folder is added right after the photo
// one, and only with `blog`.
void AppV1FolderListGet(const Json::Value &applications, bool blog,
                        std::list<std::string> &folders) {
  for (const std::string &name : Names(applications)) {
    if (name == "Lumivane") {
      folders.push_back("@photo");
      if (blog) {
        folders.push_back("@blog");
      }
    } else if (name == "MariaDB") {
      folders.push_back("@mysql");
    } else if (name == "Wardglass") {
      folders.push_back("@surveillance");
    }
  }
}

// Exactly "overwrite" gives --overwrite; any other policy, the empty one included, gives
// --no-overwrite. A nonzero tool status is logged and collapsed to -1.
int RestoreLocalImageFile(const std::string &repositoryPath, const std::string &targetId,
                          const std::string &versionId, const std::string &jobFile,
                          const std::string &policy) {
  std::vector<std::string> args = {
      kImgBkpTool,    "-r",
      repositoryPath, "-t",
      targetId,       "-v",
      versionId,      "-j",
      jobFile,        policy == "overwrite" ? "--overwrite" : "--no-overwrite"};
  int result = Run(args);
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d restore file: %s, binRet=[%d]", kSource, __LINE__, jobFile.c_str(),
           result);
    return -1;
  }
  return 0;
}

// Arguments in order: tool, -R, policy (anything but "overwrite" becomes "skip"), optional debug
// flag, task or repository, -v, -j, then -d only when a destination is given. The failure log
// names only the job file, so the repository options stay out of it.
int RestoreNetImageFile(int taskId, const Repository &repository, const std::string &versionId,
                        const std::string &jobFile, const std::string &policy,
                        const std::string &destination) {
  std::vector<std::string> args = {kImgBackupTool, "-R",
                                   policy == "overwrite" ? "overwrite" : "skip"};
  AppendDebug(args);
  AppendTaskOrRepository(args, taskId, repository);
  args.insert(args.end(), {"-v", versionId, "-j", jobFile});
  if (!destination.empty()) {
    args.insert(args.end(), {"-d", destination});
  }
  int result = Run(args);
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d Error: restore file: %s, binRet=[%d]", kSource, __LINE__,
           jobFile.c_str(), result);
    return -1;
  }
  return 0;
}

// With no task id on this path, the repository options always go inline as the third argument. A
// failure logs only the job file.
bool do_restore_colud_file(const Repository &repository, const std::string &targetId,
                           const std::string &versionId, const std::string &jobFile) {
  std::vector<std::string> args = {
      kBkpMvTool, "restoreByFile", repository.getOptions()->optToJsonString(),
      targetId,   versionId,       jobFile};
  if (Run(args) != 0) {
    syslog(LOG_ERR, "%s:%d restore file: %s", kSource, __LINE__, jobFile.c_str());
    return false;
  }
  return true;
}

// The generated job file is unlinked whether or not the tool succeeded. This vector holds no
// repository options, so it is logged unmasked.
bool DownloadAppImgLocal(const std::string &folder, const Json::Value &applications,
                         const std::string &volume, bool withData, const std::string &targetId,
                         const std::string &versionId) {
  std::string file;
  if (!MakeInputFile(applications, folder, withData, file)) {
    syslog(LOG_ERR, "%s:%d failed to generate V2 app file for img_backup", kSource, __LINE__);
    return false;
  }
  std::vector<std::string> args = {
      kImgBkpTool, "--restore-app", "--overwrite", "--repo-volume", volume,
      "-t",        targetId,        "-v",          versionId,       "-j",
      file,        "--app-path",    folder};
  int result = Run(args);
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d restore app failed, ret = [%d]", kSource, __LINE__, result);
    LogArgs(args, kNoSecret);
  }
  unlink(file.c_str());
  return result == 0;
}

// `data` serves only the log lines. The fetch goes through RestoreNetImageFile with the overwrite
// policy and the work folder as destination. The job file is kept when debugging is enabled.
bool DownloadAppImgRemote(const std::string &folder, const Json::Value &applications, bool withData,
                          const Repository &repository, int taskId, const std::string &versionId) {
  const std::string data = withData ? KORR::Backup::KORRAppBkpDataTarPathGet() : "";
  std::string file;
  if (!MakeInputFile(applications, folder, withData, file)) {
    syslog(LOG_ERR, "%s:%d failed to generate V2 app file for img_backup (%s)", kSource, __LINE__,
           data.c_str());
    return false;
  }
  bool ok = RestoreNetImageFile(taskId, repository, versionId, file, "overwrite", folder) >= 0;
  if (!ok) {
    syslog(LOG_ERR, "%s:%d failed to download app file of img_backup (%s), tmp_dir(%s)", kSource,
           __LINE__, data.c_str(), folder.c_str());
  }
  std::string debug;
  if (!KORR::Backup::Protocol::DebugHelper::DebugEnable(debug)) {
    unlink(file.c_str());
  }
  return ok;
}

// Same library restore as layout 1, with layout number 2, over the folder the download filled.
bool restore_app_v2(const Json::Value &applications, const std::string &folder,
                    KORR::Backup::RestoreProgress &progress, const std::string &language) {
  return KORR::Backup::restoreApplication(2, folder, Names(applications), progress, language,
                                          RestoreCancelFlagGet);
}

// Example: folders {"@mysql"} and task id 7 give {img_backup, -R, overwrite, [debug], -k, 7, -d,
// folder, -v, version, -a, @mysql}. With task id -1, -k 7 becomes -K and the options, whose index
// is passed on for masking.
int RestoreAppV1Remote(const Json::Value &applications, bool blog, int taskId,
                       const Repository &repository, const std::string &versionId,
                       KORR::Backup::RestoreProgress &progress, const std::string &language) {
  std::string folder;
  std::list<std::string> folders;
  if (!StartV1(applications, blog, "AppTmpPathGet()", folder, folders))
    return -1;
  std::vector<std::string> args = {kImgBackupTool, "-R", "overwrite"};
  AppendDebug(args);
  size_t secret = AppendTaskOrRepository(args, taskId, repository);
  args.insert(args.end(), {"-d", folder, "-v", versionId});
  for (const std::string &name : folders) {
    args.insert(args.end(), {"-a", name});
  }
  return FetchAndRestoreV1(args, secret, "restore config", folder, applications, progress,
                           language);
}

int RestoreAppV1Local(const Json::Value &applications, bool blog, const std::string &volume,
                      const std::string &targetId, const std::string &versionId,
                      KORR::Backup::RestoreProgress &progress, const std::string &language) {
  std::string folder;
  std::list<std::string> folders;
  if (!StartV1(applications, blog, "TmpFolderGet()", folder, folders))
    return -1;
  // Folders are joined with commas and no trailing separator: {"@photo","@blog"} gives
  // "@photo,@blog". No folders give an empty --app-list value.
  std::string joined;
  for (const std::string &name : folders) {
    joined += (joined.empty() ? "" : ",") + name;
  }
  std::vector<std::string> args = {
      kImgBkpTool, "--restore-app", "--overwrite", "--repo-volume", volume,       "-t",  targetId,
      "-v",        versionId,       "--app-list",  joined,          "--app-path", folder};
  return FetchAndRestoreV1(args, kNoSecret, "download app", folder, applications, progress,
                           language);
}
