// Application restore of the backup library.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "base/spawn.h"
#include "bkptask/bkptask_app.h"

namespace KORR::Backup {
namespace {

// The list of applications whose restore is reported as failed; it is read again on each
// restoreApplication call, and when it cannot be opened, none fail.
constexpr const char *kFailList = "/usr/korr/etc/bkptask/app_restore_fail";

}  // namespace

// Returns -1 for a null argument, when no process was made, when waiting fails or when the child
// did not exit normally; otherwise the child's exit status.
int UtilExec::Execv(const char *program, char *const argv[], Callback callback) {
  if (program == nullptr || argv == nullptr) {
    return -1;
  }
  // posix_spawn, not fork: the child only executes the program.
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
  if (korr::io::SpawnMadeNoProcess(spawned)) {
    return -1;
  }
  if (spawned != 0) {
    return 127;  // as a child that cannot execute the program exits
  }
  if (callback != nullptr) {
    // The callback gets the child's pid before the wait, while the child may still run.
    callback(pid);
  }
  int status = 0;
  // The wait is retried after a signal interrupts it (EINTR); any other error gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool KORRSearchAppTmpPath(std::string &path) {
  // mkdtemp replaces the six X's with a unique suffix and makes the folder with mode 0700; on
  // failure `path` is left as it was.
  char folder[] = "/tmp/korr_app_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    return false;
  }
  path = folder;
  return true;
}

std::string KORRAppBkpMetaTarPathGet() {
  return "app_meta.tgz";
}

std::string KORRAppBkpDataTarPathGet() {
  return "app_data.tgz";
}

bool RestoreProgress::setAppRestore(const Json::Value &record) {
  return Store("app_restore", record);
}

// Walks `applications` in order. Each one is "failed" when the fail list names it, else "success".
// A cancel stops the walk with that application marked "canceled". The result is true only when
// none failed and none was canceled.
bool restoreApplication(int layout, const std::string &folder,
                        const std::list<std::string> &applications, RestoreProgress &progress,
                        const std::string &, RestoreCancelPoll cancel) {
  // Lines "name" or "name=error text".
  std::map<std::string, std::string> failing;
  std::ifstream in(kFailList);
  for (std::string line; std::getline(in, line);) {
    size_t equal = line.find('=');
    // A line without "=" gives an empty error text; when a name repeats, the text of its last line
    // wins.
    failing[line.substr(0, equal)] = equal == std::string::npos ? "" : line.substr(equal + 1);
  }
  Json::Value record(Json::objectValue);
  record["layout"] = layout;
  record["folder"] = folder;
  Json::Value &results = record["results"] = Json::Value(Json::objectValue);
  Json::Value &errors = record["errors"] = Json::Value(Json::objectValue);
  bool ok = true;
  for (const std::string &application : applications) {
    progress.setCurrentApp(application);
    if (cancel != nullptr && cancel()) {
      results[application] = "canceled";
      ok = false;
      break;
    }
    auto failed = failing.find(application);
    if (failed != failing.end()) {
      // The error record the status shows.
      Json::Value error(Json::objectValue);
      error["app_display_name"] = application;
      error["app_version"] = "1.0";
      error["is_v1_backup_data"] = layout == 1;
      error["error_id"] = 1;
      if (!failed->second.empty())
        error["error_string"] = failed->second;
      // The error is stored as serialized JSON text, not as a nested object.
      errors[application] = Json::FastWriter().write(error);
    }
    results[application] = failed != failing.end() ? "failed" : "success";
    ok = ok && failed == failing.end();
    // The whole record is stored after each application, so a reader sees the results so far; the
    // final store adds "done".
    progress.setAppRestore(record);
  }
  record["done"] = true;
  progress.setAppRestore(record);
  return ok;
}

}  // namespace KORR::Backup
