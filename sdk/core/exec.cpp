// Process execution and fork: programs run from an argument vector (no
// shell), forks with child clean-ups, pid files and process lookups.
//
// A child's result counts only when it exited normally: a program killed by a
// signal is a failure (-1), never read as exit status 0. Forked children that
// fail before or at exec leave with _exit, so they never run the parent's
// atexit handlers or flush its stdio buffers a second time.
//
// A program is started with posix_spawn where its clean-ups allow: the child
// shares the caller's memory until the exec, where a fork would mark every
// page of a large caller copy-on-write and make it fault again on each page
// it writes afterwards.
#include "korr/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/spawn.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "platform/clock.h"

namespace {

constexpr int kExecFailedStatus = 255;
constexpr int kExecDefaultFlags = 0xBB;

// Sends the standard streams to "/dev/null" (in a child).
void RedirectStdioToNull() {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0)
    return;
  dup2(fd, STDIN_FILENO);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO)
    close(fd);
}

void KeepOnlyPath() {
  const char *path = getenv("PATH");
  std::string saved = path != nullptr ? path : "";
  clearenv();
  if (path != nullptr)
    setenv("PATH", saved.c_str(), 1);
}

void CloseDescriptorsFrom3() {
  if (close_range(3, ~0U, 0) == 0)
    return;
  long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < limit; ++fd)
    close(static_cast<int>(fd));
}

// The intermediate child of a detaching fork: it ends at once, leaving the
// grandchild to init.
void DetachBySecondFork() {
  pid_t pid = fork();
  if (pid < 0) {
    syslog(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", KLIBC_SOURCE_FILE, __LINE__, errno);
    _exit(255);
  }
  if (pid > 0)
    _exit(0);
}

void ApplyChildFlags(int flags) {
  if (flags & KLIBC_FORK_RESET_PRIORITY)
    setpriority(PRIO_PROCESS, 0, 0);
  if (flags & KLIBC_FORK_PATH_ONLY)
    KeepOnlyPath();
  if (flags & (KLIBC_FORK_CLOSE_LOCKS | KLIBC_FORK_CLOSE_FDS))
    KLIBCFileLockCloseAll();
  if (flags & KLIBC_FORK_NULL_STDIO)
    RedirectStdioToNull();
  if (flags & KLIBC_FORK_CLOSE_FDS)
    CloseDescriptorsFrom3();
  if (flags & KLIBC_FORK_DETACH) {
    DetachBySecondFork();
    usleep(1);
  }
  if (flags & KLIBC_FORK_NEW_SESSION)
    setsid();
  if (flags & KLIBC_FORK_CHDIR_ROOT)
    (void)chdir("/");
}

// waitpid for one child, repeated while interrupted.
pid_t WaitForChild(pid_t pid, int *status) {
  pid_t result;
  do {
    result = waitpid(pid, status, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

// The exit status of a normally ended child, -1 for one killed by a signal.
int ExitResult(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lets this call wait for its own child while the process has asked the
// kernel to reap children (SA_NOCLDWAIT); restores the setting afterwards.
class ChildWaitScope {
 public:
  ChildWaitScope() {
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0 || (saved_.sa_flags & SA_NOCLDWAIT) == 0)
      return;
    struct sigaction waitable = saved_;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
  }
  ~ChildWaitScope() {
    if (changed_)
      sigaction(SIGCHLD, &saved_, nullptr);
  }
  ChildWaitScope(const ChildWaitScope &) = delete;
  ChildWaitScope &operator=(const ChildWaitScope &) = delete;

 private:
  struct sigaction saved_ {};
  bool changed_ = false;
};

// How a spawn went: the program runs, no child could be made (as when a
// fork fails), or the program could not be executed.
enum class Spawned { kRunning, kNoChild, kNoExec };

// The spawn's actions that give its child what ApplyChildFlags gives a
// forked one (`null`: "/dev/null" open, or -1); false when one cannot be
// added.
bool AddChildFlags(int flags, int null, posix_spawn_file_actions_t *actions,
                   posix_spawnattr_t *attributes) {
  if ((flags & KLIBC_FORK_NULL_STDIO) && null >= 0) {
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (posix_spawn_file_actions_adddup2(actions, null, stream) != 0)
        return false;
    }
  }
  if ((flags & KLIBC_FORK_CHDIR_ROOT) && posix_spawn_file_actions_addchdir_np(actions, "/") != 0)
    return false;
  if ((flags & KLIBC_FORK_NEW_SESSION) && posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSID))
    return false;
  // Last, after the standard streams took their copies of "/dev/null".
  if ((flags & KLIBC_FORK_CLOSE_FDS) && posix_spawn_file_actions_addclosefrom_np(actions, 3) != 0)
    return false;
  return true;
}

// Starts `program` as a child forked with `flags` would be started, but
// with posix_spawn: the child shares this memory until its exec. False,
// with nothing started, where a spawn cannot give what the flags ask (a
// detach, a priority to reset that is not 0 already) or its actions cannot
// be made; the caller forks then. The lock table's streams need no closing:
// they are close-on-exec.
bool Spawn(const char *program, int flags, char *const *argv, pid_t *pid, Spawned *result) {
  if (flags & KLIBC_FORK_DETACH)
    return false;
  if (flags & KLIBC_FORK_RESET_PRIORITY) {
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) != 0 || errno != 0)
      return false;
  }
  // What the child needs is made here, before it runs in this memory.
  std::string path;
  std::vector<char *> pathOnly;
  char *const *environment = environ;
  if (flags & KLIBC_FORK_PATH_ONLY) {
    if (const char *value = getenv("PATH"); value != nullptr) {
      path = std::string("PATH=") + value;
      pathOnly.push_back(path.data());
    }
    pathOnly.push_back(nullptr);
    environment = pathOnly.data();
  }
  // As RedirectStdioToNull: without "/dev/null" the streams stay as they are.
  korr::io::UniqueFd null;
  if (flags & KLIBC_FORK_NULL_STDIO)
    null = korr::io::MakeFd(open("/dev/null", O_RDWR | O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  const bool ready = AddChildFlags(flags, *null, &actions, &attributes);
  int error = 0;
  if (ready) {
    fflush(nullptr);
    error = posix_spawn(pid, program, &actions, &attributes, argv, environment);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (!ready)
    return false;
  if (error == 0)
    *result = Spawned::kRunning;
  else
    *result = korr::io::SpawnMadeNoProcess(error) ? Spawned::kNoChild : Spawned::kNoExec;
  errno = error;
  return true;
}

int RunVector(const char *program, int flags, char *const *argv) {
  ChildWaitScope scope;
  pid_t pid = -1;
  Spawned result = Spawned::kRunning;
  if (!Spawn(program, flags, argv, &pid, &result)) {
    pid = KLIBCProcForkEx(flags);
    if (pid == 0) {
      execv(program, argv);
      _exit(kExecFailedStatus);
    }
    if (flags & KLIBC_FORK_DETACH)  // the program runs detached: nothing to wait for
      return pid == 1 ? 0 : -1;
  } else if (result == Spawned::kNoChild) {
    KLIBC_ERR(KLIBC_ERR_FORK_FAILED);
    return -1;
  } else if (result == Spawned::kNoExec) {
    return kExecFailedStatus;  // as the forked child that cannot exec exits
  }
  if (pid < 0)
    return -1;
  int status = 0;
  if (WaitForChild(pid, &status) < 0)
    return errno == ECHILD ? 0 : -1;
  return ExitResult(status);
}

// The whole content of a /proc file; false when it cannot be read (the
// process may end while it is read).
bool ReadProcFile(const std::string &path, std::string *text) {
  korr::io::UniqueFd fd = korr::io::MakeFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (*fd < 0)
    return false;
  text->clear();
  char block[4096];
  for (;;) {
    ssize_t n = read(*fd, block, sizeof(block));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    text->append(block, static_cast<size_t>(n));
  }
}

// Whether one process's command line, as a process list shows it, holds
// `name`. Kernel threads, without a command line, show as "[comm]".
bool ProcessShowsName(const std::string &pid, std::string_view name) {
  std::string text;
  if (!ReadProcFile("/proc/" + pid + "/cmdline", &text))
    return false;
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  for (char &c : text) {
    if (c == '\0')
      c = ' ';
  }
  if (text.empty()) {
    if (!ReadProcFile("/proc/" + pid + "/comm", &text))
      return false;
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    text = "[" + text + "]";
  }
  return text.find(name) != std::string::npos;
}

bool IsPidName(const char *name) {
  if (*name == '\0')
    return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9')
      return false;
  }
  return true;
}

// Connections allowed for a RAM size: the size rounded up to the next whole
// step (1 GiB above 1 GiB, else 64 MiB; an exact multiple goes one step up),
// one connection per 4 MiB.
int ConnectionsForMemory(uint64_t bytes) {
  constexpr uint64_t kGiB = 0x40000000;
  constexpr uint64_t kStepSmall = 0x4000000;
  const uint64_t step = bytes > kGiB ? kGiB : kStepSmall;
  const uint64_t rounded = step * (bytes / step + 1);
  return static_cast<int>(rounded >> 22);
}

int g_maxConnections = -1;

}  // namespace

extern "C" pid_t KLIBCProcForkEx(int flags) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    KLIBC_ERR(KLIBC_ERR_FORK_FAILED);
    return -1;
  }
  if (pid == 0) {
    ApplyChildFlags(flags);
    return 0;
  }
  if ((flags & KLIBC_FORK_DETACH) == 0)
    return pid;
  int status = 0;
  if (WaitForChild(pid, &status) < 0)
    return errno == ECHILD ? 1 : -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

extern "C" int KLIBCExecl(const char *program, int flags, ...) {
  if (program == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  try {
    // The vector is built before the fork: the child only execs.
    std::vector<char *> argv{const_cast<char *>(program)};
    va_list args;
    va_start(args, flags);
    for (char *arg = va_arg(args, char *); arg != nullptr; arg = va_arg(args, char *))
      argv.push_back(arg);
    va_end(args);
    argv.push_back(nullptr);
    int result = RunVector(program, flags, argv.data());
    if (result == -1)
      KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return result;
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}

extern "C" int KLIBCExec(const char *program, const char *arg1, const char *arg2, const char *arg3,
                         const char *arg4) {
  // KLIBCExecl stops at the first NULL, so a NULL ends the list early.
  return KLIBCExecl(program, kExecDefaultFlags, arg1, arg2, arg3, arg4,
                    static_cast<char *>(nullptr));
}

extern "C" int KLIBCExecv(const char *program, char *const argv[], int wait) {
  ChildWaitScope scope;
  pid_t pid = -1;
  Spawned result = Spawned::kRunning;
  // NULL_STDIO alone never needs the fork path: a spawn that cannot be set
  // up fails as a fork that cannot be made.
  if (!Spawn(program, KLIBC_FORK_NULL_STDIO, argv, &pid, &result) || result == Spawned::kNoChild)
    return -1;
  // A program that cannot be executed fails as the child that aborted for
  // it did: a failure for the caller that waits, unseen by one that does not.
  if (result == Spawned::kNoExec)
    return wait ? -1 : 0;
  if (!wait)
    return 0;
  int status = 0;
  if (WaitForChild(pid, &status) < 0)
    return -1;
  return ExitResult(status);
}

extern "C" pid_t KLIBCProcForkCloseIO(void) {
  pid_t pid = fork();
  if (pid < 0) {
    syslog(LOG_ERR, "%s:%d fork error, errno=%m", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  if (pid == 0)
    RedirectStdioToNull();
  return pid;
}

extern "C" int KLIBCProcForkNoWaitChild(void) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid > 0) {
    // Only this call's own child: other children of the caller are not ours
    // to reap.
    int status = 0;
    WaitForChild(pid, &status);
    return 1;
  }
  DetachBySecondFork();
  RedirectStdioToNull();
  korr::platform::SleepFor(std::chrono::seconds(1));
  return 0;
}

extern "C" int KLIBCProcAlive(int pid) {
  // kill() with 0 or a negative pid addresses process groups: never "alive".
  if (pid <= 0)
    return 0;
  return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

namespace {

// True when others than root may write into the folder: a user may have
// placed (or made first) a file of any content there.
bool OthersMayWrite(const struct stat &folder) {
  return folder.st_uid != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// True for a pid file that only root wrote: root's, nobody else may write
// it, and no second name (a link a user made to another of root's files).
bool RootsAlone(const struct stat &file) {
  return file.st_uid == 0 && (file.st_mode & (S_IWGRP | S_IWOTH)) == 0 && file.st_nlink == 1;
}

// Opens the pid file for reading: a regular file, never one that would
// block; in a folder others may write, only a file of root's alone, never
// through a link (such a file is logged and refused).
korr::io::UniqueFd OpenPidFile(const char *path) {
  std::string_view whole(path);
  const size_t slash = whole.rfind('/');
  const std::string folder = slash == std::string_view::npos ? "."
                             : slash == 0                    ? "/"
                                                             : std::string(whole.substr(0, slash));
  const std::string name(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
  korr::io::UniqueFd folder_fd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat folder_stat;
  if (!folder_fd.ok() || fstat(folder_fd.get(), &folder_stat) != 0)
    return korr::io::UniqueFd();
  const bool shared = OthersMayWrite(folder_stat);
  korr::io::UniqueFd fd(openat(folder_fd.get(), name.c_str(),
                               O_RDONLY | O_NONBLOCK | O_CLOEXEC | (shared ? O_NOFOLLOW : 0)));
  struct stat file;
  if (!fd.ok() || fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode))
    return korr::io::UniqueFd();
  if (shared && !RootsAlone(file)) {
    syslog(LOG_ERR, "%s:%d pid file [%s] is not root's alone (uid %u, mode %o), not trusted",
           KLIBC_SOURCE_FILE, __LINE__, path, static_cast<unsigned>(file.st_uid),
           static_cast<unsigned>(file.st_mode & 07777));
    return korr::io::UniqueFd();
  }
  return fd;
}

}  // namespace

extern "C" int KLIBCReadPidFile(const char *path) {
  if (path == nullptr)
    return -1;
  korr::io::UniqueFd fd = OpenPidFile(path);
  if (!fd.ok())
    return -1;
  korr::io::FilePtr file(fdopen(fd.get(), "re"));
  if (!file)
    return -1;
  fd.release();
  unsigned int pid = 0;
  int read = fscanf(file.get(), "%u\n", &pid);
  return read == 1 ? static_cast<int>(pid) : 0;
}

extern "C" int KLIBCProcSignalByPidFile(const char *path, int signal) {
  if (path == nullptr || signal < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int pid = KLIBCReadPidFile(path);
  if (pid <= 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (kill(pid, signal) != 0) {
    KLIBC_ERR(KLIBC_ERR_SYSCALL_FAILED);
    return -1;
  }
  return 0;
}

extern "C" int KLIBCProcAliveByPidFile(const char *path) {
  return KLIBCProcAlive(KLIBCReadPidFile(path));
}

extern "C" int KLIBCProcModuleIsLoad(const char *module) {
  // A module name is one folder name under /sys/module, never a path.
  if (module == nullptr || *module == '\0' || strchr(module, '/') != nullptr ||
      strcmp(module, ".") == 0 || strcmp(module, "..") == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char path[PATH_MAX];
  snprintf(path, sizeof(path), "/sys/module/%s", module);
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno == ENOENT)
      return 0;
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    KLIBC_ERR(KLIBC_ERR_MODULE_NOT_LOADED);
    return -1;
  }
  return 1;
}

extern "C" int KLIBCProcIsRunningByName(const char *name) {
  if (name == nullptr || *name == '\0')
    return 0;
  try {
    korr::io::DirPtr proc(opendir("/proc"));
    if (!proc)
      return 0;
    while (const dirent *entry = readdir(proc.get())) {
      if (IsPidName(entry->d_name) && ProcessShowsName(entry->d_name, name))
        return 1;
    }
    return 0;
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return 0;
  }
}

extern "C" int KLIBCProcMaxConnectionGet(void) {
  if (g_maxConnections > 0)
    return g_maxConnections;
  char value[128] = "";
  int result = 0;
  if (KLIBCFileGetKeyValue("/etc.defaults/korrinfo.conf", "maxservices", value, sizeof(value), 0) >
      0) {
    result = atoi(value);
  } else {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
      syslog(LOG_ERR, "%s:%d Failed to get system information, errno=%m", KLIBC_SOURCE_FILE,
             __LINE__);
      return g_maxConnections;
    }
    result = ConnectionsForMemory(static_cast<uint64_t>(info.totalram) * info.mem_unit);
  }
  if (result > 0)
    g_maxConnections = result;
  return g_maxConnections;
}

extern "C" int KLIBCProcSystem(const char *command) {
  if (command == nullptr)
    return 0;
  return system(command);
}
