// Stage C of the upgrade: the system archive, the packages and the system
// patch copy, and the removal of whatever was staged.
//
// The archive is moved when the volume is short of room, else unpacked by a
// forked child (xz into the tar file) while the parent writes the percentage
// once a second. Programs run through argument vectors with absolute paths;
// the unpacker's output file is opened by the child itself (no shell
// redirection), and copies are made in-process.
#include <fcntl.h>
#include <korr/error.h>
#include <korr/exec.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "boot_image.h"
#include "internal/io.h"
#include "platform/clock.h"
#include "progress.h"
#include "upgrade.h"

namespace {

// The archive name looked for in the upgrade folder; the six names after it are what staging
// leaves on the volume, and UpdaterRemoveStagedFiles removes each of them.
constexpr char kArchive[] = "hda1.tgz";
constexpr char kStagedTar[] = "KorrUpgrade.tar";
constexpr char kStagedArchive[] = "KorrUpgrade.tar.gz";
constexpr char kStagedPackages[] = "KorrUpgradePackages";
constexpr char kStagedIndexdb[] = "KorrUpgradeIndexdb.tgz";
constexpr char kStagedIconPack[] = "KorrUpgradeKorrhdpackImg.tgz";
constexpr char kXz[] = "/usr/bin/xz";
constexpr char kMv[] = "/bin/mv";
constexpr char kPatchFolder[] = "/.korr/patch";
// Margin in KB that RoomToUnpack adds to the summed sizes before it compares them with the free
// space.
constexpr uint64_t kUnpackReserveKB = 10240;

std::string Join(const char *folder, const char *name) {
  return std::string(folder) + "/" + name;
}

bool Exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

// "/bin/mv -f source target"; true when it exited with 0.
bool Move(const std::string &source, const std::string &target) {
  // "-f" lets mv replace a file already standing on the target name, such as one left by an
  // earlier run.
  return UpdtRun({kMv, "-f", source, target}) == 0;
}

// Whether the unpacked archive fits the volume with 10 MB to spare.
bool RoomToUnpack(const char *volume, const UPDT_PATCH_VERSION &upgrade) {
  // The four sizes are summed as KB and compared with the volume's free KB; archiveSize is also
  // what Unpack measures the tar against.
  const uint64_t total =
      upgrade.archiveSize + upgrade.packageSize + upgrade.indexSize + upgrade.iconPackSize;
  // A zero total is refused with the overflowing one, so a version record without sizes never lets
  // the archive be unpacked here.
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
  // Equal to freeKB >= total + 10240; for a total of 500000 KB the volume needs at least 510240 KB
  // free.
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
  // O_TRUNC drops bytes from an earlier attempt, and O_NOFOLLOW refuses a link planted on the
  // tar's name instead of writing through it.
  const int out = open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv points into `args`, so args must outlive the posix_spawn call below.
  std::vector<std::string> args = {kXz, "-cd", archive};
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kXz, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the descriptor is closed right after the spawn; xz keeps its own
  // duplicate as standard output.
  close(out);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  // waitpid is retried on EINTR; any other error counts as failure even if xz later succeeds.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

uint64_t FileSize(const std::string &path) {
  struct stat st;
  // A missing tar reads as size 0, so progress shows 0 until xz has created the file.
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Unpacks the archive in a forked child and writes the percentage once a
// second until it ends. true when the child exited with 0.
bool Unpack(const char *folder, const char *volume, uint64_t archiveKB) {
  syslog(LOG_ERR, "%s:%d Decompress hda1.tgz to KorrUpgrade.tar", KLIBC_SOURCE_FILE, __LINE__);
  const std::string archive = Join(folder, kArchive);
  const std::string tar = Join(volume, kStagedTar);
  // The unpacking happens in a child so the parent can poll and report progress while xz runs.
  const pid_t pid = KLIBCProcForkCloseIO();
  if (pid < 0) {
    syslog(LOG_ERR, "%s:%d KLIBCProcFork fail[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return false;
  }
  if (pid == 0) {
    if (UnpackInChild(archive, tar) != 0) {
      // The command text is built only for the log line; nothing runs it through a shell.
      const std::string command = std::string(kXz) + " -cd " + archive + " > " + tar;
      syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", KLIBC_SOURCE_FILE, __LINE__, command.c_str());
      // _exit leaves the child without running exit handlers or flushing stdio buffers copied from
      // the parent.
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs; the loop then writes a percentage and sleeps
    // for a second, so the first record appears at once.
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      break;
    }
    if (ended < 0 && errno != EINTR) {
      return false;  // the child is gone without a status
    }
    // The tar's current size against the expected size sets the 'C' record; see
    // UpdaterUnpackPercent for the scale.
    UpdaterProgress('C', UpdaterUnpackPercent(FileSize(tar), archiveKB));
    korr::platform::SleepFor(std::chrono::seconds(1));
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
  // The existence check keeps a missing file from producing an unlink error in the log.
  if (!Exists(path)) {
    return;
  }
  if (unlink(path.c_str()) != 0) {
    syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", KLIBC_SOURCE_FILE, __LINE__, path.c_str());
  }
}

// Copies `source` to `target` (replaced through a temporary beside it).
bool CopyFile(const std::string &source, const std::string &target) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return false;
  }
  // The temporary sits beside the target, so the rename below stays within one file system and
  // replaces the target in one step.
  std::string temporary = target + ".XXXXXX";
  const int out = mkstemp(temporary.data());
  if (out < 0) {
    close(in);
    return false;
  }
  bool good = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = korr::io::ReadSome(in, buffer, sizeof(buffer));
    if (n <= 0) {
      good = n == 0;
      break;
    }
    if (!korr::io::WriteAll(out, buffer, static_cast<size_t>(n))) {
      good = false;
      break;
    }
  }
  // The mode is fixed at 0644 whatever the source had, and fsync runs before the rename so the new
  // name never points at unwritten data.
  good = good && fchmod(out, 0644) == 0 && fsync(out) == 0;
  good = close(out) == 0 && good;
  close(in);
  if (good && rename(temporary.c_str(), target.c_str()) == 0) {
    return true;
  }
  // Any failure removes the temporary, so the target keeps its old contents.
  unlink(temporary.c_str());
  return false;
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
    // st_blocks counts 512-byte units, so a sparse file counts only what it has allocated; a 4 KiB
    // file with 8 blocks counts 4096.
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
  // A shortage is only logged and the result stays true, so the copy is still attempted.
  if (needed >= 0 && available - needed < 0) {
    syslog(LOG_ERR, "%s:%d not enough space.", KLIBC_SOURCE_FILE, __LINE__);
  }
  return true;
}

std::vector<std::string> SystemPatchFiles() {
  // The buffer holds five slots of 64 bytes, which is why the loop below stops at five names
  // whatever count reports.
  char names[320] = {};
  int count = 0;
  if (KORRSystemPatchFileGet(names, sizeof(names), &count) != 0) {
    return {};
  }
  std::vector<std::string> files;
  for (int i = 0; i < count && i < 5; ++i) {
    const char *slot = names + i * 64;
    // strnlen caps each name at its slot, so a name without a terminator does not run into the
    // next slot.
    files.emplace_back(slot, strnlen(slot, 64));
  }
  return files;
}

// The copy into the target folder, with the folder made afresh.
void CopyPatchFiles(const std::string &target, const std::vector<std::string> &files) {
  // Removing the folder first leaves only the files of this copy in it.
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
    // Only the last path component is kept, and empty, "." and ".." names are refused, so every
    // copy lands directly in the target folder.
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !CopyFile(file, target + "/" + name)) {
      syslog(LOG_ERR, "%s:%d fail to backup image files. file(%s), to path(%s), WEXITSTATUS()=%d",
             KLIBC_SOURCE_FILE, __LINE__, file.c_str(), target.c_str(), 1);
      syslog(LOG_ERR, "%s:%d fail to back up image to %s", KLIBC_SOURCE_FILE, __LINE__,
             target.c_str());
      // The loop stops at the first failed copy; files copied before it stay in the folder.
      return;
    }
  }
  syslog(LOG_ERR, "%s:%d successfully backup image for System Migration in path (%s).",
         KLIBC_SOURCE_FILE, __LINE__, target.c_str());
}

}  // namespace

int UpdaterUnpackPercent(uint64_t bytes, uint64_t archiveKB) {
  if (archiveKB == 0) {
    return 0;  // nothing to measure against
  }
  // Dividing by 1024 first truncates to whole KB; 50 MiB of tar against an archiveKB of 102400
  // gives 51200*100/102400 = 50, shown as 35.
  const uint64_t percent = bytes / 1024 * 100 / archiveKB;
  // The scale is 70 percent, so a tar as large as archiveKB reports 70.
  return static_cast<int>(static_cast<double>(percent) * 0.7);
}

int UpdaterStageSystemArchive(const char *folder, const char *volume, bool alwaysUnpack,
                              const UPDT_PATCH_VERSION &upgrade) {
  // With no archive in the folder there is nothing to stage, and that counts as success.
  if (!Exists(Join(folder, kArchive))) {
    return 0;
  }
  // alwaysUnpack skips the room check; otherwise a shortage, or a failed check, makes the archive
  // be moved whole instead.
  const bool unpack = alwaysUnpack || RoomToUnpack(volume, upgrade);
  const bool staged =
      unpack ? Unpack(folder, volume, upgrade.archiveSize) : MoveArchive(folder, volume);
  if (staged) {
    return 0;
  }
  // On failure everything staged on the volume is removed, including items that are not the
  // archive.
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
  // Missing items are skipped and failed moves are only logged, so the caller never sees a failure
  // from this stage.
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
  // The forced unmount also runs when the mount fails, and after the copy whatever its outcome.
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
  // The packages entry is removed with rm -rf rather than unlink, since rm also removes a folder;
  // a missing entry is no error for "-f".
  if (KLIBCExec("/bin/rm", "-rf", packages.c_str(), nullptr, nullptr) != 0) {
    syslog(LOG_ERR, "%s:%d remove %s fail [%m]", KLIBC_SOURCE_FILE, __LINE__, packages.c_str());
  }
  RemoveIfPresent(Join(volume, kStagedIndexdb));
  RemoveIfPresent(Join(volume, kStagedIconPack));
}
