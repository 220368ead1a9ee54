// Progress, message and log files of an upgrade, and the helpers that run
// the updater's commands.
#include "progress.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>

#include "base/io.h"
#include "korr/conffile.h"
#include "korr/disk.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/volume.h"

extern char **environ;

namespace {

constexpr int kLockTries = 21;
constexpr useconds_t kLockPauseMicros = 337;

using korr::io::MakeFd;
using korr::io::UniqueFd;

// Removes a symbolic link planted on `path`, so that the name can be
// created afresh instead of being followed.
void RemovePlantedLink(const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    unlink(path);
  }
}

// True for a file of this process's own (root): a regular file owned by it,
// with no second name. A file someone else created beforehand (to fake the
// records the front end shows) or linked elsewhere is not.
bool IsOwnFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Opens a status file for writing without truncating it and without
// following a link; creates it when missing, and afresh when what stands
// there is not a file of our own. -1 when that fails too.
int OpenStatusFile(const char *path) {
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && IsOwnFile(fd)) {
    return fd;
  }
  if (fd >= 0) {
    close(fd);
    unlink(path);
  } else {
    RemovePlantedLink(path);
  }
  fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return -1;
  }
  if (!IsOwnFile(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool LockStatusFile(int fd, int wait) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return true;
  }
  if (wait == 0) {
    return false;
  }
  for (int tries = 1; tries < kLockTries; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    usleep(kLockPauseMicros);
  }
  return false;
}

// Creates the message file when it is missing, or afresh when a link or a
// file not of our own stands on its name, so that later edits never go
// through a link or keep someone else's lines.
bool PrepareMessageFile(const char *path) {
  UniqueFd fd = MakeFd(OpenStatusFile(path));
  return *fd >= 0;
}

std::vector<char *> ArgvPointers(const std::vector<std::string> &argv) {
  std::vector<char *> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string &arg : argv) {
    pointers.push_back(const_cast<char *>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Waits for `pid`; its exit status, or -1 when it died by a signal or could
// not be waited for.
int WaitExitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  if (!WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace

void UpdtRemoveLeftovers(const char *target) {
  const std::string path = target != nullptr ? target : "";
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return;
  }
  const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = path.substr(slash + 1);
  UniqueFd folder = MakeFd(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (*folder < 0) {
    return;
  }
  const std::string temporary = base + UPDT_TEMP_INFIX;
  const std::string staged = base + UPDT_STAGING_SUFFIX;
  for (const std::string &name : korr::io::SortedEntries(folderPath.c_str(), base.c_str())) {
    // The staging copy and the temporaries of a copy and rename, each also
    // with the copy an edit of it was making (".XXXXXX" added).
    auto named = [&](const std::string &stem) {
      return name.starts_with(stem) &&
             (name.size() == stem.size() ||
              (name.size() == stem.size() + 7 && name[stem.size()] == '.'));
    };
    const bool ours = named(staged) ||
                      (name.size() >= temporary.size() + 6 &&
                       named(name.substr(0, temporary.size() + 6)) && name.starts_with(temporary));
    struct stat st;
    if (!ours || fstatat(*folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      continue;
    }
    if (unlinkat(*folder, name.c_str(), 0) == 0) {
      syslog(LOG_INFO, "%s:%d removed %s/%s left by an interrupted run", KLIBC_SOURCE_FILE,
             __LINE__, folderPath.c_str(), name.c_str());
    }
  }
}

int UpdtReplaceWithCopy(const char *source, const char *target, mode_t mode, bool followLink) {
  UniqueFd in = MakeFd(open(source, O_RDONLY | (followLink ? 0 : O_NOFOLLOW) | O_CLOEXEC));
  struct stat st;
  if (*in < 0 || fstat(*in, &st) != 0) {
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  std::string temporary = std::string(target) + UPDT_TEMP_INFIX "XXXXXX";
  UniqueFd out = MakeFd(mkstemp(temporary.data()));
  if (*out < 0) {
    return -1;
  }
  bool good = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = korr::io::ReadSome(*in, buffer, sizeof(buffer));
    if (n <= 0) {
      good = n == 0;
      break;
    }
    if (!korr::io::WriteAll(*out, buffer, static_cast<size_t>(n), EIO)) {
      good = false;
      break;
    }
  }
  good = good && fchmod(*out, mode) == 0 && fsync(*out) == 0;
  const int raw = out.release();
  good = close(raw) == 0 && good;
  if (good && rename(temporary.c_str(), target) == 0) {
    return korr::io::SyncParentFolder(target) ? 0 : -1;
  }
  const int saved = errno;
  unlink(temporary.c_str());
  errno = saved;
  return -1;
}

bool UpdtMountPointReady(const char *folder) {
  if (folder == nullptr || folder[0] == '\0') {
    return false;
  }
  if (mkdir(folder, 0755) != 0 && errno == ENOENT) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
    mkdir(folder, 0755);
  }
  struct stat st;
  if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    syslog(LOG_ERR, "%s:%d %s is no folder of its own to mount on", KLIBC_SOURCE_FILE, __LINE__,
           folder);
    return false;
  }
  return true;
}

int UPDTStatusFileWrite(const char *path, const char *record, int wait) {
  if (path == nullptr || record == nullptr) {
    return UPDT_STATUS_OPEN_FAILED;
  }
  UniqueFd fd = MakeFd(OpenStatusFile(path));
  if (*fd < 0) {
    return UPDT_STATUS_OPEN_FAILED;
  }
  if (!LockStatusFile(*fd, wait)) {
    return UPDT_STATUS_LOCK_FAILED;
  }
  // The record reaches the file while the lock is held, so a reader that
  // takes the lock never sees half of it.
  bool written = korr::io::PwriteAll(*fd, record, std::strlen(record), 0);
  flock(*fd, LOCK_UN);
  int raw = fd.release();
  if (close(raw) != 0) {
    written = false;
  }
  return written ? 0 : UPDT_STATUS_WRITE_FAILED;
}

int UPDTProgressSet(char letter, int value) {
  char record[24];
  std::snprintf(record, sizeof(record), "%c:%d:      ", letter, value);
  return UPDTStatusFileWrite(UPDT_PROGRESS_FILE, record, 1);
}

int UPDTExtraMsgSet(const char *text) {
  if (text == nullptr) {
    return -1;
  }
  if (!PrepareMessageFile(UPDT_MESSAGE_FILE)) {
    syslog(LOG_ERR, "%s:%d failed to open %s, errno=%d", KLIBC_SOURCE_FILE, __LINE__,
           UPDT_MESSAGE_FILE, errno);
    return -1;
  }
  if (KLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", text, "%s=\"%s\"\n") != 1) {
    return -1;
  }
  return 1;
}

void UPDTLog(const char *text) {
  if (text == nullptr) {
    return;
  }
  try {
    char date[64] = {};
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
      strftime(date, sizeof(date), "%Y/%m/%d %H:%M:%S", &local);
    }
    std::string line;
    line.reserve(std::strlen(text) + 24);
    line.append(date).append("\t").append(text);
    KLIBCErrorLogSet(UPDT_LOG_FILE, line.c_str());
  } catch (const std::bad_alloc &) {
  }
}

void UPDTLogSizeCheck(void) {
  struct stat st;
  if (stat(UPDT_LOG_FILE, &st) != 0) {
    return;
  }
  if (st.st_size > UPDT_LOG_SIZE_LIMIT) {
    KLIBCErrorLogClear(UPDT_LOG_FILE);
  }
}

int UpdtRun(const std::vector<std::string> &argv) {
  if (argv.empty()) {
    return -1;
  }
  try {
    std::vector<char *> pointers = ArgvPointers(argv);
    int status = KLIBCExecv(argv[0].c_str(), pointers.data(), 1);
    return status < 0 ? -1 : status;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int UpdtRunCapture(const std::vector<std::string> &argv, std::string *output, size_t limit) {
  if (argv.empty() || output == nullptr) {
    return -1;
  }
  output->clear();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return -1;
  }
  UniqueFd read_end = MakeFd(pipe_fds[0]);
  UniqueFd write_end = MakeFd(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, *write_end, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = -1;
  try {
    std::vector<char *> pointers = ArgvPointers(argv);
    spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  } catch (const std::bad_alloc &) {
  }
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) {
    return -1;
  }

  char chunk[4096];
  for (;;) {
    ssize_t n = korr::io::ReadSome(*read_end, chunk, sizeof(chunk));
    if (n <= 0) {
      break;
    }
    size_t room = limit - std::min(limit, output->size());
    output->append(chunk, std::min(room, static_cast<size_t>(n)));
  }
  read_end.reset();
  return WaitExitStatus(pid);
}

int UPDTExecute(const char *command) {
  int status = -1;
  if (command != nullptr) {
    status = UpdtRun({"/bin/sh", "-c", command});
  }
  if (status == 0) {
    return 0;
  }
  syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", KLIBC_SOURCE_FILE, __LINE__,
         __func__, __LINE__, command != nullptr ? command : "(null)", status);
  return -1;
}

int UPDTMountRootPartition(const char *path) {
  if (path == nullptr || *path == '\0') {
    return -1;
  }
  char device[32] = {};
  if (KORRDiskSysDevicePathGet(device, sizeof(device)) != 0) {
    return -1;
  }
  int status = 0;
  if (!UpdtMountPointReady(path)) {
    syslog(LOG_ERR, "%s:%d fail to make directory :%s", KLIBC_SOURCE_FILE, __LINE__, path);
    return 1;
  }
  FS_INFO *info = nullptr;
  bool mounted_here =
      FSInfoGet(path, &info) > 0 && info != nullptr && std::strcmp(info->szDevice, device) == 0;
  if (info != nullptr) {
    FSInfoFree(info);
  }
  if (mounted_here) {
    syslog(LOG_INFO, "%s:%d already mounted. dev=%s, path=%s", KLIBC_SOURCE_FILE, __LINE__, device,
           path);
    return status;
  }
  status = UpdtRun({"/bin/mount", device, path});
  if (status != 0) {
    syslog(LOG_ERR, "%s:%d mount root partition failed. devPath=%s, path=%s", KLIBC_SOURCE_FILE,
           __LINE__, device, path);
  }
  return status;
}

int UPDTUmountForce(const char *path) {
  if (path == nullptr) {
    return -1;
  }
  return UpdtRun({"/bin/umount", "-f", path});
}
