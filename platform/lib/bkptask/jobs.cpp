// Backup jobs, destination file removal and the local cache.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask_internal.h"

namespace KORR::Backup {

namespace {

using korr::io::UniqueFd;

// Reads the whole of `size` bytes; false at an early end.
bool ReadWhole(int fd, void *data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, static_cast<char *>(data) + got, size - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Starts the tool detached (its own session, standard streams on
// /dev/null) and has `record` note its pid before the tool runs, so the
// job is recorded before the tool can change or end it. The pid of the
// tool, or -1 (nothing runs when `record` fails). The intermediate child is
// reaped here, so the tool is nobody's zombie.
pid_t StartDetached(const std::vector<std::string> &args,
                    const std::function<bool(pid_t)> &record) {
  int report[2];
  int gate[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return -1;
  if (pipe2(gate, O_CLOEXEC) != 0) {
    close(report[0]);
    close(report[1]);
    return -1;
  }
  pid_t child = fork();
  if (child < 0) {
    for (int fd : {report[0], report[1], gate[0], gate[1]})
      close(fd);
    return -1;
  }
  if (child == 0) {
    close(report[0]);
    close(gate[1]);
    setsid();
    pid_t tool = fork();
    if (tool == 0) {
      // Waits for the parent's word: a byte to run, the end of the pipe
      // to give up.
      char go = 0;
      if (!ReadWhole(gate[0], &go, 1))
        _exit(127);
      // The tool takes SIGTERM, the cancel, once its handler is in place:
      // one sent before waits for it instead of ending the tool unrecorded.
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      sigprocmask(SIG_BLOCK, &term, nullptr);
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      std::vector<char *> argv;
      for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
      argv.push_back(nullptr);
      char *envp[] = {const_cast<char *>("PATH=/usr/korr/bin:/usr/bin:/bin"), nullptr};
      execve(argv[0], argv.data(), envp);
      // The write end closes on exec; reaching here tells the parent.
      pid_t failed = -1;
      (void)!write(report[1], &failed, sizeof failed);
      _exit(127);
    }
    (void)!write(report[1], &tool, sizeof tool);
    _exit(0);
  }
  close(report[1]);
  close(gate[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t tool = -1;
  bool started = ReadWhole(report[0], &tool, sizeof tool) && tool > 0 && record(tool);
  if (started)
    started = write(gate[1], "g", 1) == 1;
  close(gate[1]);
  // After the pid, a second value (-1) means exec failed; the end of the
  // pipe means it succeeded.
  pid_t failed = 0;
  if (started && ReadWhole(report[0], &failed, sizeof failed) && failed == -1)
    started = false;
  close(report[0]);
  return started ? tool : -1;
}

}  // namespace

int TaskAddBackupJob(int task_id) {
  return internal::AtEdge(-1, [&] {
    if (task_id <= 0)
      return -1;
    bool recorded = false;
    pid_t pid = StartDetached({kBackupTool, "--backup", std::to_string(task_id)}, [&](pid_t tool) {
      return recorded = BackupJobStateSet(task_id, kJobWaiting, tool);
    });
    if (pid > 0)
      return 0;
    // A tool that could not run leaves no job.
    if (recorded)
      BackupJobStateSet(task_id, 0, 0);
    return -1;
  });
}

int KBKPRemoveFile(const std::string &path) {
  return internal::AtEdge(-1, [&] {
    if (path.empty() || path.front() != '/')
      return -1;
    std::vector<std::string> parts;
    std::string_view relative(path);
    relative.remove_prefix(1);
    // "." components are refused too (SplitBeneath would drop them).
    size_t start = 0;
    while (start <= relative.size()) {
      size_t end = relative.find('/', start);
      std::string_view part =
          relative.substr(start, end == std::string_view::npos ? relative.npos : end - start);
      if (part == "." || part == "..")
        return -1;
      if (end == std::string_view::npos)
        break;
      start = end + 1;
    }
    if (!korr::io::SplitBeneath(relative, &parts) || parts.empty())
      return -1;
    std::string parent;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
      parent += (i ? "/" : "") + parts[i];
    UniqueFd folder(korr::io::OpenBelow("/", parent, O_PATH | O_DIRECTORY));
    if (folder.get() < 0)
      return errno == ENOENT ? 0 : -1;
    UniqueFd readable(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() < 0)
      return -1;
    return korr::io::RemoveTreeAt(readable.get(), parts.back()) ? 0 : -1;
  });
}

std::string OptionMap::optString(const std::string &key, const std::string &def) const {
  const Json::Value *value = json().find(key.data(), key.data() + key.size());
  return value != nullptr && value->isString() ? value->asString() : def;
}

bool LocalCache::deleteTaskCache(const Task &task) {
  return internal::AtEdge(false, [&] {
    if (task.getId() <= 0)
      return false;
    std::string folder = std::string(internal::kStoreRoot) + "/cache";
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
      return errno == ENOENT;
    return korr::io::RemoveTreeAt(fd.get(), std::to_string(task.getId()));
  });
}

}  // namespace KORR::Backup
