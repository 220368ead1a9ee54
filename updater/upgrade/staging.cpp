// Stage C of the upgrade: the system archive, the packages and the system
// patch copy, and the removal of whatever was staged.
//
// The archive is moved when the volume is short of room, else unpacked by a
// forked child (xz into the tar file) while the parent writes the percentage
// once a second. Programs run through argument vectors with absolute paths;
// the unpacker's output file is opened by the child itself (no shell
// redirection), and copies are made in-process.
//
// Staged names lie on a volume where other users may create files: whatever
// stands at a staged name (a link, a FIFO, a folder) is removed first, never
// followed, and entries are moved with rename(2) (copied and synced across
// file systems). The unpacker's output file is created afresh.
#include <fcntl.h>
#include <korr/error.h>
#include <korr/exec.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io.h"
#include "boot_image.h"
#include "platform/clock.h"
#include "progress.h"
#include "upgrade.h"

namespace {

constexpr char kArchive[] = "hda1.tgz";
constexpr char kStagedTar[] = "KorrUpgrade.tar";
constexpr char kStagedArchive[] = "KorrUpgrade.tar.gz";
constexpr char kStagedPackages[] = "KorrUpgradePackages";
constexpr char kStagedIndexdb[] = "KorrUpgradeIndexdb.tgz";
constexpr char kStagedIconPack[] = "KorrUpgradeKorrhdpackImg.tgz";
constexpr char kXz[] = "/usr/bin/xz";
constexpr char kPatchFolder[] = "/.korr/patch";
constexpr uint64_t kUnpackReserveKB = 10240;
// An unpacker whose output has not grown for this long is stuck: it is
// killed and the staging fails instead of the run waiting for ever.
constexpr auto kUnpackStallLimit = std::chrono::minutes(10);

std::string Join(const char *folder, const char *name) {
  return std::string(folder) + "/" + name;
}

bool Exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

// Removes whatever stands at the staged name `target` (a link is removed,
// not followed). false (logged) when something is left there.
bool ClearStagedName(const std::string &target) {
  std::error_code error;
  std::filesystem::remove_all(target, error);
  if (!error) {
    return true;
  }
  syslog(LOG_ERR, "%s:%d remove %s fail [%s]", KLIBC_SOURCE_FILE, __LINE__, target.c_str(),
         error.message().c_str());
  return false;
}

// Moves `source` (a file or a folder) to the cleared staged name `target`
// with rename(2). Across file systems it is copied (links as links), the
// copy synced, and then the source removed. true when the target holds it.
bool Move(const std::string &source, const std::string &target) {
  if (!ClearStagedName(target)) {
    return false;
  }
  if (rename(source.c_str(), target.c_str()) == 0) {
    return korr::io::SyncParentFolder(target);
  }
  if (errno != EXDEV) {
    return false;
  }
  namespace fs = std::filesystem;
  std::error_code error;
  fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  const size_t slash = target.rfind('/');
  korr::io::UniqueFd folder =
      korr::io::MakeFd(open(slash == std::string::npos ? "." : target.substr(0, slash + 1).c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (error || *folder < 0 || syncfs(*folder) != 0) {
    fs::remove_all(target, error);  // never leave a partial copy that looks whole
    return false;
  }
  fs::remove_all(source, error);
  return true;
}

// Whether the unpacked archive fits the volume with 10 MB to spare.
bool RoomToUnpack(const char *volume, const UPDT_PATCH_VERSION &upgrade) {
  const uint64_t total =
      upgrade.archiveSize + upgrade.packageSize + upgrade.indexSize + upgrade.iconPackSize;
  if (total == 0 || total > static_cast<uint64_t>(INT64_MAX)) {
    syslog(LOG_ERR, "%s:%d Bad parameters %lld", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<long long>(total));
    return false;
  }
  struct statfs figures;
  if (statfs(volume, &figures) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to statfs %s [%m]", KLIBC_SOURCE_FILE, __LINE__, volume);
    return false;
  }
  const uint64_t freeKB =
      static_cast<uint64_t>(figures.f_bavail) * static_cast<uint64_t>(figures.f_bsize) / 1024;
  if (freeKB > total + kUnpackReserveKB - 1) {
    return true;
  }
  syslog(LOG_ERR, "%s:%d Require %llu KB > free space %llu KB", KLIBC_SOURCE_FILE, __LINE__,
         static_cast<unsigned long long>(total + kUnpackReserveKB),
         static_cast<unsigned long long>(freeKB));
  return false;
}

// Child side: "xz -cd archive" with its output in the tar file. 0 when xz
// exited with 0; a killed xz is a failure.
int UnpackInChild(const std::string &archive, const std::string &tar) {
  const int out = open(tar.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {kXz, "-cd", archive};
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kXz, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

uint64_t FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A descriptor that becomes readable when `pid` ends, or -1. Issued as the
// raw system call: the C library's declaration of pidfd_open lacks C linkage
// in some of Debian 12's header packages, so a C++ caller would not link.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits `tick` (through the wait seam) or, with `ended` (a pidfd), until
// the process ends, whichever comes first.
void WaitForEnd(int ended, std::chrono::milliseconds tick) {
  if (ended < 0) {
    korr::platform::SleepFor(tick);
    return;
  }
  pollfd end{ended, POLLIN, 0};
  const auto timeout = korr::platform::Scaled(tick);
  while (poll(&end, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
  }
}

// Unpacks the archive in a forked child and writes the percentage once a
// second until it ends. true when the child exited with 0.
bool Unpack(const char *folder, const char *volume, uint64_t archiveKB) {
  syslog(LOG_ERR, "%s:%d Decompress hda1.tgz to KorrUpgrade.tar", KLIBC_SOURCE_FILE, __LINE__);
  const std::string archive = Join(folder, kArchive);
  const std::string tar = Join(volume, kStagedTar);
  if (!ClearStagedName(tar)) {
    return false;
  }
  const pid_t pid = KLIBCProcForkCloseIO();
  if (pid < 0) {
    syslog(LOG_ERR, "%s:%d KLIBCProcFork fail[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);  // one group with the unpacker, so a stuck one can be killed
    if (UnpackInChild(archive, tar) != 0) {
      const std::string command = std::string(kXz) + " -cd " + archive + " > " + tar;
      syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", KLIBC_SOURCE_FILE, __LINE__, command.c_str());
      _exit(1);
    }
    _exit(0);
  }
  setpgid(pid, pid);
  // Readable once the child has ended: the pause between two percentages
  // ends with it, so a quick unpacking is not held up for a whole tick.
  const korr::io::UniqueFd ended(PidfdOpen(pid));
  using Clock = std::chrono::steady_clock;
  const auto stallLimit = korr::platform::Scaled(kUnpackStallLimit);
  auto lastGrowth = Clock::now();
  uint64_t lastSize = 0;
  int status = 0;
  for (;;) {
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      break;
    }
    if (reaped < 0 && errno != EINTR) {
      return false;  // the child is gone without a status
    }
    const uint64_t size = FileSize(tar);
    if (size != lastSize) {
      lastSize = size;
      lastGrowth = Clock::now();
    } else if (Clock::now() - lastGrowth > stallLimit) {
      syslog(LOG_ERR, "%s:%d %s has not grown for %lld s, unpacking stopped", KLIBC_SOURCE_FILE,
             __LINE__, tar.c_str(),
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::seconds>(kUnpackStallLimit).count()));
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    UpdaterProgress('C', UpdaterUnpackPercent(size, archiveKB));
    WaitForEnd(ended.get(), std::chrono::seconds(1));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MoveArchive(const char *folder, const char *volume) {
  syslog(LOG_ERR, "%s:%d Move hda1.tgz to %s", KLIBC_SOURCE_FILE, __LINE__, kStagedArchive);
  if (Move(Join(folder, kArchive), Join(volume, kStagedArchive))) {
    return true;
  }
  const std::string command =
      std::string("/bin/mv -f ") + folder + "/hda1.tgz " + volume + "/" + kStagedArchive;
  syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", KLIBC_SOURCE_FILE, __LINE__, command.c_str());
  return false;
}

void RemoveIfPresent(const std::string &path) {
  if (!Exists(path)) {
    return;
  }
  if (unlink(path.c_str()) != 0) {
    syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", KLIBC_SOURCE_FILE, __LINE__, path.c_str());
  }
}

// The allocated bytes of the files, or -1 when one cannot be examined.
int64_t AllocatedBytes(const std::vector<std::string> &files) {
  int64_t total = 0;
  for (const std::string &file : files) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
      syslog(LOG_ERR, "%s:%d can't stat file %s", KLIBC_SOURCE_FILE, __LINE__, file.c_str());
      return -1;
    }
    total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Logs a shortage of room in `root` for the files; the copy goes on anyway.
// false only when the file system cannot be examined.
bool CheckPatchSpace(const char *root, const std::vector<std::string> &files) {
  struct statfs figures;
  if (statfs(root, &figures) != 0) {
    syslog(LOG_ERR, "%s:%d failed to statfs %s", KLIBC_SOURCE_FILE, __LINE__, root);
    syslog(LOG_ERR, "%s:%d not enough space for backup korr image.", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  const int64_t available =
      static_cast<int64_t>(figures.f_bavail) * static_cast<int64_t>(figures.f_bsize);
  const int64_t needed = AllocatedBytes(files);
  if (needed >= 0 && available - needed < 0) {
    syslog(LOG_ERR, "%s:%d not enough space.", KLIBC_SOURCE_FILE, __LINE__);
  }
  return true;
}

std::vector<std::string> SystemPatchFiles() {
  char names[320] = {};
  int count = 0;
  if (KORRSystemPatchFileGet(names, sizeof(names), &count) != 0) {
    return {};
  }
  std::vector<std::string> files;
  for (int i = 0; i < count && i < 5; ++i) {
    const char *slot = names + i * 64;
    files.emplace_back(slot, strnlen(slot, 64));
  }
  return files;
}

// The copy into the target folder, with the folder made afresh.
void CopyPatchFiles(const std::string &target, const std::vector<std::string> &files) {
  const int cleared = KLIBCExec("/bin/rm", "-rf", target.c_str(), nullptr, nullptr);
  if (cleared != 0) {
    syslog(LOG_ERR, "%s:%d fail to clear korr boot folder (%s). WEXITSTATUS()=%d",
           KLIBC_SOURCE_FILE, __LINE__, target.c_str(), cleared);
  }
  const int made = UpdtRun({"/bin/mkdir", "-p", target});
  if (made != 0) {
    syslog(LOG_ERR, "%s:%d fail to create korr boot folder (%s). WEXITSTATUS()=%d",
           KLIBC_SOURCE_FILE, __LINE__, target.c_str(), made);
    syslog(LOG_ERR, "%s:%d fail to make korr boot folder (%s).", KLIBC_SOURCE_FILE, __LINE__,
           target.c_str());
    return;
  }
  for (const std::string &file : files) {
    const size_t slash = file.rfind('/');
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." ||
        UpdtReplaceWithCopy(file.c_str(), (target + "/" + name).c_str(), 0644) != 0) {
      syslog(LOG_ERR, "%s:%d fail to backup image files. file(%s), to path(%s), WEXITSTATUS()=%d",
             KLIBC_SOURCE_FILE, __LINE__, file.c_str(), target.c_str(), 1);
      syslog(LOG_ERR, "%s:%d fail to back up image to %s", KLIBC_SOURCE_FILE, __LINE__,
             target.c_str());
      return;
    }
  }
  syslog(LOG_ERR, "%s:%d successfully backup image for System Migration in path (%s).",
         KLIBC_SOURCE_FILE, __LINE__, target.c_str());
}

// trunc(percent * 0.7) as a 64-bit build computes it in double precision,
// in integers, so that 32-bit builds (x87 arithmetic keeps more precision
// and comes out one lower at 10, 20, ..., 80, 100) write the same records.
// The double 0.7 lies just below 0.7, so for percent = 10m the double product
// is 7m - 4m / 2^53; it rounds up to 7m (a tie goes to 7m, whose last bit is
// even) while 4m is at most 2^e, the top power of two of 7m, and below it
// otherwise. Other products lie at least 0.1 from an integer and truncate as
// exact ones do. The same as the double product wherever that fits an int.
int SeventyPercent(uint64_t percent) {
  const uint64_t tenths = percent / 10;
  uint64_t result = tenths * 7 + percent % 10 * 7 / 10;
  if (percent % 10 == 0 && tenths > 0) {
    uint64_t topPower = 1;
    while (topPower <= result / 2) {
      topPower *= 2;
    }
    if (4 * tenths > topPower) {
      result -= 1;
    }
  }
  return result > INT32_MAX ? INT32_MAX : static_cast<int>(result);
}

}  // namespace

int UpdaterUnpackPercent(uint64_t bytes, uint64_t archiveKB) {
  if (archiveKB == 0) {
    return 0;  // nothing to measure against
  }
  const uint64_t percent = bytes / 1024 * 100 / archiveKB;
  return SeventyPercent(percent);
}

int UpdaterStageSystemArchive(const char *folder, const char *volume, bool alwaysUnpack,
                              const UPDT_PATCH_VERSION &upgrade) {
  if (!Exists(Join(folder, kArchive))) {
    return 0;
  }
  const bool unpack = alwaysUnpack || RoomToUnpack(volume, upgrade);
  const bool staged =
      unpack ? Unpack(folder, volume, upgrade.archiveSize) : MoveArchive(folder, volume);
  if (staged) {
    return 0;
  }
  UpdaterRemoveStagedFiles(volume);
  syslog(LOG_ERR, "%s:%d Fail to move/extract hda1 and packages!!", KLIBC_SOURCE_FILE, __LINE__);
  return -1;
}

void UpdaterStagePackages(const char *folder, const char *volume) {
  struct Item {
    const char *source;
    const char *target;
    const char *failure;
  };
  static constexpr Item kItems[] = {
      {"packages", kStagedPackages, "%s:%d mv packages to %s/KorrUpgradePackages fail."},
      {"indexdb.tgz", kStagedIndexdb, "%s:%d mv indexdb.tgz to %s/KorrUpgradeIndexdb.tgz fail."},
      {"korrhdpack_img.tgz", kStagedIconPack,
       "%s:%d mv korrhdpack_img.tgz to %s/KorrUpgradeKorrhdpackImg.tgz fail."},
  };
  for (const Item &item : kItems) {
    const std::string source = Join(folder, item.source);
    if (!Exists(source)) {
      continue;
    }
    if (!Move(source, Join(volume, item.target))) {
      syslog(LOG_ERR, item.failure, KLIBC_SOURCE_FILE, __LINE__, volume);
    }
  }
}

void UpdaterCopySystemPatch(void) {
  const std::vector<std::string> files = SystemPatchFiles();
  if (files.empty()) {
    syslog(LOG_ERR, "%s:%d fail to get system patch file names", KLIBC_SOURCE_FILE, __LINE__);
    return;
  }
  if (UPDTMountRootPartition(UPDT_ROOT_MOUNT_POINT) != 0) {
    syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", KLIBC_SOURCE_FILE, __LINE__,
           UPDT_ROOT_MOUNT_POINT);
    UPDTUmountForce(UPDT_ROOT_MOUNT_POINT);
    return;
  }
  const std::string target = std::string(UPDT_ROOT_MOUNT_POINT) + kPatchFolder;
  if (CheckPatchSpace(UPDT_ROOT_MOUNT_POINT, files)) {
    CopyPatchFiles(target, files);
  }
  UPDTUmountForce(UPDT_ROOT_MOUNT_POINT);
}

void UpdaterRemoveStagedFiles(const char *volume) {
  RemoveIfPresent(Join(volume, kStagedTar));
  RemoveIfPresent(Join(volume, kStagedArchive));
  const std::string packages = Join(volume, kStagedPackages);
  if (KLIBCExec("/bin/rm", "-rf", packages.c_str(), nullptr, nullptr) != 0) {
    syslog(LOG_ERR, "%s:%d remove %s fail [%m]", KLIBC_SOURCE_FILE, __LINE__, packages.c_str());
  }
  RemoveIfPresent(Join(volume, kStagedIndexdb));
  RemoveIfPresent(Join(volume, kStagedIconPack));
}
