// Folder, archive and program utilities of the configuration backup:
// packing and unpacking with tar, private folders, running a tool for its
// output, and removing trees.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "confbkp/confbkp.h"
#include "confbkp/util/confbkp_internal.h"
#include "confbkp/util/remove_tree.h"
#include "confbkp/util/scratch_folder.h"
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

int ConfBkpUntarDir(const char *sourceTarFilePath, const char *targetParentDirPath) {
  CONFBKP_ARG_CHECK(sourceTarFilePath != nullptr, "((void *)0) != sourceTarFilePath", -1);
  CONFBKP_ARG_CHECK(targetParentDirPath != nullptr, "NULL != targetParentDirPath", -1);
  int result = KLIBCExecl(kTar, 0xBB, "-xzf", sourceTarFilePath, "-C", targetParentDirPath,
                          "--no-same-owner", "--no-same-permissions", static_cast<char *>(nullptr));
  return result == 0 ? 0 : -1;
}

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
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    confbkp_message(0, "%s:%d fork failed", kSource, __LINE__);
    return -1;
  }
  if (pid == 0) {
    execv(kTar, argv.data());
    _exit(1);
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

// The size field of one line of "tar -tv --numeric-owner" ("mode uid/gid
// size date time name"); 0 when it holds no plain number (a device).
uint64_t ListedSize(std::string_view line) {
  for (int field = 0; field < 2; ++field) {
    size_t end = line.find(' ');
    if (end == std::string_view::npos)
      return 0;
    line.remove_prefix(end);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  }
  uint64_t size = 0;
  size_t digits = 0;
  for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
    if (size > (UINT64_MAX - 9) / 10)
      return UINT64_MAX;
    size = size * 10 + static_cast<uint64_t>(line[digits] - '0');
  }
  return digits > 0 && (digits == line.size() || line[digits] == ' ') ? size : 0;
}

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

int ConfBkpTarListedSize(const char *szTar, uint64_t *pBytes, uint64_t *pMembers) {
  CONFBKP_ARG_CHECK(szTar != nullptr, "NULL != szTar", -1);
  CONFBKP_ARG_CHECK(pBytes != nullptr && pMembers != nullptr, "NULL != pBytes", -1);
  *pBytes = 0;
  *pMembers = 0;
  ChildWaitScope scope;
  const char *argv[] = {"tar", "-tvzf", szTar, "--numeric-owner", nullptr};
  korr::io::UniqueFd out;
  const pid_t pid = SpawnReading(kTar, argv, &out);
  if (pid < 0) {
    return -1;
  }
  // Only the start of a line is kept: the size comes before the name.
  constexpr size_t kKeptLine = 512;
  std::string line;
  bool over = false;
  char block[8192];
  ssize_t got;
  while (!over && (got = korr::io::ReadSome(out.get(), block, sizeof block)) > 0) {
    for (ssize_t i = 0; i < got && !over; ++i) {
      if (block[i] != '\n') {
        if (line.size() < kKeptLine)
          line.push_back(block[i]);
        continue;
      }
      uint64_t size = ListedSize(line);
      line.clear();
      *pBytes = size > UINT64_MAX - *pBytes ? UINT64_MAX : *pBytes + size;
      ++*pMembers;
      over = *pBytes > kConfBkpMaxUnpackedBytes || *pMembers > kConfBkpMaxMembers;
    }
  }
  if (over) {
    kill(pid, SIGKILL);
  }
  out.reset();
  int status = 0;
  if (WaitChild(pid, &status) < 0) {
    confbkp_message(0, "%s:%d waitpid() failed, errno=[%d/%m]", kSource, __LINE__, errno);
    return over ? 1 : -1;
  }
  if (over) {
    return 1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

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
  bool removed = korr::confbkp::RemoveFolderTree(
      path, [](korr::confbkp::RemoveStep step, const std::string &entry, int error) {
        using korr::confbkp::RemoveStep;
        errno = error;
        switch (step) {
          case RemoveStep::kOpenDir:
            confbkp_message(0, "%s:%d opendir %s failed.", kSource, __LINE__, entry.c_str());
            break;
          case RemoveStep::kStat:
            confbkp_message(0, "%s:%d stat %s failed.", kSource, __LINE__, entry.c_str());
            break;
          case RemoveStep::kUnlink:
            confbkp_message(0, "%s:%d unlink %s failed.", kSource, __LINE__, entry.c_str());
            break;
          case RemoveStep::kRemoveDir:
            confbkp_message(0, "%s:%d Remove %s failed, err=[%d/%m]", kSource, __LINE__,
                            entry.c_str(), error);
            break;
        }
      });
  korr::confbkp::ScratchFolderRelease(path);
  return removed ? 0 : -1;
}
