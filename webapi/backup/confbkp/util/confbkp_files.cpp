// Folder, archive and program utilities of the configuration backup:
// packing with tar, private folders, running a tool for its output, and
// removing trees. Uploaded archives are read in confbkp_archive.cpp.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "base/scratch_folder.h"
#include "confbkp/confbkp.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/exec.h"
#include "korr/strutil.h"

namespace {

constexpr char kSource[] = "util/confbkp_util";
constexpr char kTar[] = "/bin/tar";
constexpr size_t kMaxPath = 4096;
// Child set-up of ConfBkpExecOut: priority reset, new session, working
// folder "/", PATH only, lock streams closed; the pipe stays open.
constexpr int kExecOutForkFlags = 186;

// Lets this process wait for its own child while SIGCHLD is ignored or set
// to reap children by itself; restores the setting afterwards.
class ChildWaitScope {
 public:
  ChildWaitScope() {
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0) {
      return;
    }
    if (saved_.sa_handler != SIG_IGN && (saved_.sa_flags & SA_NOCLDWAIT) == 0) {
      return;
    }
    struct sigaction waitable {};
    waitable.sa_handler = SIG_DFL;
    sigemptyset(&waitable.sa_mask);
    changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
  }
  ~ChildWaitScope() {
    if (changed_) {
      sigaction(SIGCHLD, &saved_, nullptr);
    }
  }
  ChildWaitScope(const ChildWaitScope &) = delete;
  ChildWaitScope &operator=(const ChildWaitScope &) = delete;

 private:
  struct sigaction saved_ {};
  bool changed_ = false;
};

// waitpid retried after EINTR.
pid_t WaitChild(pid_t pid, int *status) {
  pid_t got;
  do {
    got = waitpid(pid, status, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

int ConfBkpTarDir(const char *szSrcPath, const char *szDestTar) {
  CONFBKP_ARG_CHECK(szSrcPath != nullptr, "NULL != szSrcPath", -1);
  CONFBKP_ARG_CHECK(szDestTar != nullptr, "NULL != szDestTar", -1);
  CONFBKP_ARG_CHECK(strlen(szSrcPath) < kMaxPath, "strlen(szSrcPath) < 4096", -1);
  std::string source = szSrcPath;
  size_t slash = source.rfind('/');
  if (slash == std::string::npos) {
    confbkp_message(0, "%s:%d There's no '/' in szSrcPath=[%s]", kSource, __LINE__, szSrcPath);
    return -1;
  }
  std::string parent = slash == 0 ? "/" : source.substr(0, slash);
  std::string name = source.substr(slash + 1);
  std::vector<char *> argv = {const_cast<char *>("tar"),
                              const_cast<char *>("-C"),
                              parent.data(),
                              const_cast<char *>("-czf"),
                              const_cast<char *>(szDestTar),
                              name.data(),
                              nullptr};
  ChildWaitScope scope;
  // posix_spawn, not fork: the child only executes tar.
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kTar, nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    confbkp_message(0, "%s:%d [%s] not started, err=[%d/%s]", kSource, __LINE__, kTar, spawned,
                    strerror(spawned));
    return -1;
  }
  int status = 0;
  // A wait that fails, ECHILD included, tells nothing of the archive.
  if (WaitChild(pid, &status) < 0 || WIFSIGNALED(status)) {
    confbkp_message(0, "%s:%d waitpid() failed, errno=[%d/%m]", kSource, __LINE__, errno);
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    confbkp_message(0,
                    "%s:%d Tar failed, szSrcParentPath=[%s], szDestTar=[%s], szSrcDirName=[%s], "
                    "exit(%d)",
                    kSource, __LINE__, parent.c_str(), szDestTar, name.c_str(),
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return -1;
  }
  return 0;
}

int ConfBkpCreateDir700(const char *szDir) {
  CONFBKP_ARG_CHECK(szDir != nullptr, "((void *)0) != szDir", -1);
  struct stat status {};
  if (stat(szDir, &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      return 0;
    }
    confbkp_message(0, "%s:%d [%s] is not directory", kSource, __LINE__, szDir);
    return -1;
  }
  if (mkdir(szDir, 0700) != 0) {
    confbkp_message(0, "%s:%d mkdir [%s] failed, err=[%d/%m]", kSource, __LINE__, szDir, errno);
    return -1;
  }
  return 0;
}

namespace {

// Forks and runs the program at `path` with `argv`, its standard output on
// a pipe whose reading end goes to `out` and its errors discarded. The
// child's pid, or -1 after logging why. The caller holds a ChildWaitScope.
pid_t SpawnReading(const char *path, const char *const *argv, korr::io::UniqueFd *out) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    confbkp_message(0, "%s:%d pipe() failed, err=[%d/%m]", kSource, __LINE__, errno);
    return -1;
  }
  fflush(nullptr);
  const pid_t pid = KLIBCProcForkEx(kExecOutForkFlags);
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    confbkp_message(0, "%s:%d fork failed", kSource, __LINE__);
    return -1;
  }
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDERR_FILENO);
    }
    dup2(pipe_fds[1], STDOUT_FILENO);
    execv(path, const_cast<char *const *>(argv));
    _exit(255);
  }
  close(pipe_fds[1]);
  out->reset(pipe_fds[0]);
  return pid;
}

}  // namespace

int ConfBkpInfoValueGet(const char *szPath, const char *szKey, char *szBuf, int cbBuf) {
  CONFBKP_ARG_CHECK(szPath != nullptr, "((void *)0) != szPath", -1);
  korr::io::UniqueFd fd(korr::io::OpenRegularFileAt(AT_FDCWD, szPath));
  struct stat status {};
  if (!fd.ok() || fstat(fd.get(), &status) != 0 || status.st_size > kConfBkpMaxInfoBytes) {
    confbkp_message(0, "%s:%d [%s] is no key file of a backup", kSource, __LINE__, szPath);
    KLIBCErrSetEx(KLIBC_ERR_OPEN_FAILED, kSource, __LINE__);
    return -1;
  }
  // Read through the descriptor: the very file that was checked.
  std::string opened = "/proc/self/fd/" + std::to_string(fd.get());
  return KLIBCFileGetKeyValue(opened.c_str(), szKey, szBuf, cbBuf, 0);
}

int ConfBkpPrivateDirMake(const char *szDir, bool must_be_new) {
  CONFBKP_ARG_CHECK(szDir != nullptr, "((void *)0) != szDir", -1);
  bool made = mkdir(szDir, 0700) == 0;
  if (!made && (errno != EEXIST || must_be_new)) {
    confbkp_message(0, "%s:%d mkdir [%s] failed, err=[%d/%m]", kSource, __LINE__, szDir, errno);
    return -1;
  }
  korr::io::UniqueFd fd(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!fd.ok() || fstat(fd.get(), &status) != 0) {
    confbkp_message(0, "%s:%d [%s] is not directory", kSource, __LINE__, szDir);
    return -1;
  }
  // A folder this call made has the umask's bits taken off: set them.
  if (made && (status.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) == 0) {
    status.st_mode = (status.st_mode & ~07777) | 0700;
  }
  if (status.st_uid != geteuid() || (status.st_mode & 07777) != 0700) {
    confbkp_message(0, "%s:%d [%s] is not a private folder (uid %u, mode %04o)", kSource, __LINE__,
                    szDir, static_cast<unsigned>(status.st_uid),
                    static_cast<unsigned>(status.st_mode & 07777));
    return -1;
  }
  return 0;
}

namespace {

// True when `name` in `parent_fd` is a folder of this process's user with
// mode 0700, as seen on the opened folder (a link is not opened).
bool IsPrivateDirAt(int parent_fd, const char *name) {
  korr::io::UniqueFd fd(openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  return fd.ok() && fstat(fd.get(), &status) == 0 && status.st_uid == geteuid() &&
         (status.st_mode & 07777) == 0700;
}

}  // namespace

int ConfBkpPrivateDirTake(const char *szDir) {
  CONFBKP_ARG_CHECK(szDir != nullptr, "((void *)0) != szDir", -1);
  const std::string path = szDir;
  const size_t slash = path.rfind('/');
  CONFBKP_ARG_CHECK(slash != std::string::npos && slash + 1 < path.size(), "a folder in a folder",
                    -1);
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  korr::io::UniqueFd parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.ok()) {
    confbkp_message(0, "%s:%d open [%s] failed, err=[%d/%m]", kSource, __LINE__, parent.c_str(),
                    errno);
    return -1;
  }
  if (IsPrivateDirAt(parent_fd.get(), name.c_str()))
    return 0;
  // A new private folder under a name of its own, swapped in for whatever
  // stands at the name (or moved there when nothing does).
  std::string fresh = parent + "/." + name + "_XXXXXX";
  if (mkdtemp(fresh.data()) == nullptr) {
    confbkp_message(0, "%s:%d mkdtemp [%s] failed, err=[%d/%m]", kSource, __LINE__, fresh.c_str(),
                    errno);
    return -1;
  }
  const std::string fresh_name = fresh.substr(fresh.rfind('/') + 1);
  fchmodat(parent_fd.get(), fresh_name.c_str(), 0700, 0);
  // Another request may have taken the name meanwhile.
  if (IsPrivateDirAt(parent_fd.get(), name.c_str())) {
    unlinkat(parent_fd.get(), fresh_name.c_str(), AT_REMOVEDIR);
    return 0;
  }
  int swapped = renameat2(parent_fd.get(), fresh_name.c_str(), parent_fd.get(), name.c_str(),
                          RENAME_EXCHANGE);
  if (swapped != 0 && errno == ENOENT) {
    swapped = renameat2(parent_fd.get(), fresh_name.c_str(), parent_fd.get(), name.c_str(),
                        RENAME_NOREPLACE);
  }
  if (swapped != 0) {
    confbkp_message(0, "%s:%d swapping [%s] in for [%s] failed, err=[%d/%m]", kSource, __LINE__,
                    fresh.c_str(), szDir, errno);
    unlinkat(parent_fd.get(), fresh_name.c_str(), AT_REMOVEDIR);
    return -1;
  }
  confbkp_message(0, "%s:%d [%s] was not a private folder: replaced", kSource, __LINE__, szDir);
  if (!korr::io::RemoveTreeAt(parent_fd.get(), fresh_name)) {
    confbkp_message(0, "%s:%d removing what stood at [%s] failed, err=[%d/%m]", kSource, __LINE__,
                    szDir, errno);
  }
  if (!IsPrivateDirAt(parent_fd.get(), name.c_str())) {
    confbkp_message(0, "%s:%d [%s] is not a private folder", kSource, __LINE__, szDir);
    return -1;
  }
  return 0;
}

int ConfBkpExecOut(const char *const *ppszArgv, KLIBSZLIST **ppList) {
  CONFBKP_ARG_CHECK(ppszArgv != nullptr, "((void *)0) != ppszArgv", -1);
  CONFBKP_ARG_CHECK(*ppszArgv != nullptr, "((void *)0) != *ppszArgv", -1);
  CONFBKP_ARG_CHECK(ppList != nullptr, "((void *)0) != ppList", -1);
  CONFBKP_ARG_CHECK(*ppList != nullptr, "NULL != *ppList", -1);
  ChildWaitScope scope;
  korr::io::UniqueFd out;
  const pid_t pid = SpawnReading(ppszArgv[0], ppszArgv, &out);
  if (pid < 0) {
    return -1;
  }
  // Drained while the program runs, so output beyond what the pipe holds
  // never stops it.
  std::string output = korr::io::ReadToEnd(out.get(), SIZE_MAX);
  out.reset();
  int status = 0;
  if (WaitChild(pid, &status) < 0) {
    if (errno != ECHILD) {
      confbkp_message(0, "%s:%d waitpid() failed, errno=[%d/%m]", kSource, __LINE__, errno);
      return -1;
    }
  } else if (WIFSIGNALED(status)) {
    confbkp_message(0, "%s:%d [%s] ended by signal %d", kSource, __LINE__, ppszArgv[0],
                    WTERMSIG(status));
    return -1;
  }
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) {
      end = output.size();
    }
    std::string line = output.substr(at, end - at);
    at = end + 1;
    if (KLIBCStrTrimSpace(line.data(), nullptr) < 0) {
      continue;
    }
    if (KLIBCSzListPush(ppList, line.c_str()) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed, korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      return -1;
    }
  }
  return 0;
}

int ConfBkpRemoveAll(const char *path) {
  CONFBKP_ARG_CHECK(path != nullptr, "((void *)0) != path", -1);
  struct stat status {};
  if (lstat(path, &status) != 0) {
    return 0;
  }
  if (!S_ISDIR(status.st_mode)) {
    unlink(path);
    return 0;
  }
  korr::io::RemoveFailure failure;
  // The trees removed here are unpacked archives: as deep as a path allows.
  bool removed = korr::io::RemoveTree(path, &failure, korr::io::kMaxPathDepth);
  if (!removed) {
    const std::string entry =
        failure.path.empty() ? std::string(path) : std::string(path) + "/" + failure.path;
    errno = failure.error;
    switch (failure.step) {
      case korr::io::RemoveStep::kOpenFolder:
        confbkp_message(0, "%s:%d opendir %s failed.", kSource, __LINE__, entry.c_str());
        break;
      case korr::io::RemoveStep::kStat:
        confbkp_message(0, "%s:%d stat %s failed.", kSource, __LINE__, entry.c_str());
        break;
      case korr::io::RemoveStep::kUnlink:
        confbkp_message(0, "%s:%d unlink %s failed.", kSource, __LINE__, entry.c_str());
        break;
      case korr::io::RemoveStep::kRemoveFolder:
        confbkp_message(0, "%s:%d Remove %s failed, err=[%d/%m]", kSource, __LINE__, entry.c_str(),
                        failure.error);
        break;
    }
  }
  korr::io::ScratchFolderRelease(path);
  return removed ? 0 : -1;
}
