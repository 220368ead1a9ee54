// Boot images on the boot medium and the boot lock. Images are copied
// in-process: through a synced temporary beside the target that is renamed
// over it, or, when the small boot medium has no room for a second copy,
// over the old file in place (the backup still holds the old image). The
// medium's checksum list is rebuilt from the upgrade's list by the exact name
// field of its lines; lines are never matched as patterns.
#include "boot_image.h"

#include <fcntl.h>
#include <korr/error.h>
#include <korr/sysinfo.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "backup_marker.h"
#include "base/io.h"
#include "checksum.h"
#include "platform/clock.h"
#include "precheck.h"
#include "progress.h"

namespace {

// The list on the mounted boot medium. kUpgradeList is a relative name, so it is read from the
// working folder, the same "." that ReadBuilds takes the upgrade's version from.
constexpr char kMediumList[] = KORR_BOOT_MOUNT_POINT "/" KORR_CKSUM_LIST_NAME;
constexpr char kUpgradeList[] = KORR_CKSUM_LIST_NAME;
constexpr size_t kDevicePathBytes = 4096;
constexpr size_t kCopyBlock = 65536;

// Changed only through UPDTBootBackupVolumeSet; every backup path below is built from it at the
// time of the call.
std::string gBackupVolume = KORR_BOOT_DEFAULT_VOLUME;
// What this process holds of the boot lock, so it gives back only that.
bool gSemaphoreHeld = false;
// Set only on a USB boot, after "1" was written to the install reference count, and cleared once
// "0" has been written.
bool gReferenceHeld = false;

// The fourth argument of semctl, which the caller must define itself; only val is used here
// (SETVAL).
union SemArgument {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

using korr::io::MakeFd;
using korr::io::UniqueFd;

// Closes now, for the caller that needs close's result (delayed write errors).
int CloseFd(UniqueFd &fd) {
  // release() hands over the descriptor first, so UniqueFd does not close it a second time.
  return close(fd.release());
}

std::string MediumPath(const char *name) {
  return std::string(KORR_BOOT_MOUNT_POINT "/") + name;
}

std::string BackupFolder() {
  return gBackupVolume + "/" KORR_BOOT_BACKUP_FOLDER;
}

std::string BackupPath(const char *name) {
  return BackupFolder() + "/" + name;
}

bool IsRawBootImage(const char *partition) {
  return strcmp(partition, "zImage") == 0 || strcmp(partition, "rd.gz") == 0 ||
         strcmp(partition, "vendor") == 0;
}

bool IsChecksumList(const UPDT_PATCH_INFO &row) {
  return strcmp(row.partition, KORR_CKSUM_LIST_NAME) == 0 ||
         strcmp(row.file, KORR_CKSUM_LIST_NAME) == 0;
}

// A write that moves nothing is an I/O error, not a full medium (ENOSPC makes
// the caller free space and try again).
bool WriteAll(int fd, const char *data, size_t count) {
  // EIO is passed as the errno for a write that moves no bytes, as the comment above explains.
  return korr::io::WriteAll(fd, data, count, EIO);
}

// Copies all of `in` (from its current position) to `out`, at most `limit`
// bytes when limit is not negative.
bool CopyStream(int in, int out, long long limit = -1) {
  std::vector<char> buffer(kCopyBlock);
  long long left = limit;
  // With limit 100000 and a 65536-byte block, the first read asks for 65536 bytes and the next for
  // 34464. A source that ends early stops the loop and still returns true, so callers that need an
  // exact length must check it, as CutDump does.
  while (limit < 0 || left > 0) {
    size_t want = buffer.size();
    if (limit >= 0) {
      want = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(want)));
    }
    ssize_t n = korr::io::ReadSome(in, buffer.data(), want);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
      return false;
    }
    left -= n;
  }
  return true;
}

// Writes the bytes produced by `fill` into a synced temporary beside `target`
// and renames it over the target. 0, or -1 with errno (no temporary left).
// Temporaries that a run cut short left beside the target go first.
// *tempName (when given) receives the temporary's name.
template <typename Fill>
int ReplaceFile(const std::string &target, mode_t mode, Fill fill,
                std::string *tempName = nullptr) {
  // The old temporaries are cleared before the new one is created, so a medium short of space does
  // not fill up with copies left by runs that were cut short.
  UpdtRemoveLeftovers(target.c_str());
  std::string temp = target + UPDT_TEMP_INFIX "XXXXXX";
  UniqueFd out = MakeFd(mkstemp(temp.data()));
  if (*out < 0) {
    return -1;
  }
  if (tempName != nullptr) {
    *tempName = temp;
  }
  bool written = fill(*out);
  // errno is saved after each step, so the caller sees the error of the first step that failed
  // rather than one set later by unlink.
  int saved = errno;
  if (written) {
    // Its result is ignored on purpose, as the trailing comment says; only fill, fsync, close and
    // rename decide success.
    fchmod(*out, mode);  // some media keep no modes; that is no failure
    written = fsync(*out) == 0;
    saved = errno;
  }
  if (written) {
    // close is checked because the file system may report a delayed write error only at close; in
    // that case the rename does not run.
    written = CloseFd(out) == 0;
    saved = errno;
  }
  if (written && rename(temp.c_str(), target.c_str()) == 0) {
    return 0;
  }
  // Only when every step before it succeeded was the failure in rename, so only then is errno
  // taken from it.
  if (written) {
    saved = errno;
  }
  unlink(temp.c_str());
  errno = saved;
  return -1;
}

// Copies the file `source` over `target`. 0, or -1 with errno (ENOENT: the
// source is missing).
int CopyFileOver(const std::string &source, const std::string &target) {
  UniqueFd in = MakeFd(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (*in < 0 || fstat(*in, &st) != 0) {
    return -1;
  }
  // The permission bits, including setuid, setgid and sticky, are carried over to the copy.
  const mode_t mode = st.st_mode & 07777;
  int result = ReplaceFile(target, mode, [&](int out) { return CopyStream(*in, out); });
  // Only a full medium (ENOSPC) falls back to writing in place; every other error, including a
  // missing source, is returned as it is.
  if (result == 0 || errno != ENOSPC) {
    return result;
  }
  // No room for a second copy on the medium: overwrite the old file.
  if (lseek(*in, 0, SEEK_SET) != 0) {
    return -1;
  }
  UniqueFd out =
      MakeFd(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (*out < 0) {
    return -1;
  }
  if (!CopyStream(*in, *out) || fsync(*out) != 0) {
    const int saved = errno;
    unlink(target.c_str());  // never leave a partial image that looks whole
    errno = saved;
    return -1;
  }
  return 0;
}

int WriteTextFile(const std::string &target, const std::string &text) {
  // Text files always get mode 0644, whatever mode the file they replace had.
  return ReplaceFile(target, 0644,
                     [&](int out) { return WriteAll(out, text.data(), text.size()); });
}

bool ReadLines(const std::string &path, std::vector<std::string> *lines) {
  std::ifstream in(path);
  if (!in) {
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    lines->push_back(line);
  }
  // Each line loses its trailing newline, and a last line without one is still read. The end of
  // the file only sets eof and fail, so only a real read error (bad) returns false.
  return !in.bad();
}

// The file-name field (the third) of a checksum list line.
std::string_view NameField(std::string_view line) {
  // Fields are runs of characters other than space, tab and CR. In "123 456 zImage extra" the
  // third field is "zImage". A line with fewer than three fields gives an empty view, which never
  // equals a non-empty name.
  constexpr std::string_view kBlanks = " \t\r";
  size_t position = 0;
  for (int field = 0; field < 3; ++field) {
    position = line.find_first_not_of(kBlanks, position);
    if (position == std::string_view::npos) {
      return {};
    }
    size_t end = line.find_first_of(kBlanks, position);
    if (field == 2) {
      return line.substr(position, end == std::string_view::npos ? end : end - position);
    }
    position = end;
  }
  return {};
}

// The upgrade's list lines of the image named `name`.
bool UpgradeChecksumLines(const char *name, std::string *lines) {
  std::vector<std::string> all;
  if (!ReadLines(kUpgradeList, &all)) {
    return false;
  }
  bool found = false;
  for (const std::string &line : all) {
    // Blank lines and lines starting with '#' are skipped. Every line whose third field equals the
    // name exactly is appended, so an image with several list lines brings all of them.
    if (!line.empty() && line[0] != '#' && NameField(line) == name) {
      *lines += line + "\n";
      found = true;
    }
  }
  // Lines are appended to *lines, never replacing it, so one string gathers the lines of every
  // row. false means either the read failed or no line named the image.
  return found;
}

bool PathPresent(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Removes a file; a missing one is no failure. 0 or -1.
int RemoveFile(const std::string &path) {
  // This reads as (unlink succeeded or errno is ENOENT) ? 0 : -1.
  return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

// Erases the raw partition of a boot image and writes `image` to it.
int WriteRawImage(const char *partition, const std::string &image) {
  const char *device = nullptr;
  if (UPDTGetMtdDeviceByName(partition, &device) != 0 || device == nullptr) {
    syslog(LOG_ERR, "%s:%d Fail to get MTD device path of partition [%s]", KLIBC_SOURCE_FILE,
           __LINE__, partition);
    return -1;
  }
  // The partition is erased before the image is written; a failure here or in the write leaves the
  // partition in whatever state it has reached.
  if (UPDTFlashErase(device) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to erase MTD [%s]", KLIBC_SOURCE_FILE, __LINE__, device);
    return -1;
  }
  if (UPDTNandWrite(device, image.c_str()) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to write [%s] to MTD [%s]", KLIBC_SOURCE_FILE, __LINE__,
           image.c_str(), device);
    return -1;
  }
  return 0;
}

// Puts the backed-up list of the medium back (deletes the list when there
// was none). 0 or -1.
int RestoreMediumList() {
  const std::string backup = BackupPath(KORR_CKSUM_LIST_NAME);
  // When the backup holds no list, the medium had none before the install either, so the list is
  // deleted instead of restored.
  int result = PathPresent(backup) ? CopyFileOver(backup, kMediumList) : RemoveFile(kMediumList);
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d Fail to restore [%s]", KLIBC_SOURCE_FILE, __LINE__, kMediumList);
  }
  return result;
}

bool AnyRowToWrite(const UPDT_PATCH_INFO *plan, int count) {
  // Restoring the list is tied to at least one row having been written (update == 1); a plan that
  // installed nothing leaves the list as it is.
  return std::any_of(plan, plan + count,
                     [](const UPDT_PATCH_INFO &row) { return row.update == 1; });
}

// ---- boot lock ---------------------------------------------------------------

// Takes the semaphore, waiting at most the lock's time-out. false when it
// could not be taken.
bool SemaphoreTake() {
  int semId = -1;
  if (!KORRBootSemGet(&semId)) {
    syslog(LOG_ERR, "KORRBootSemGet fail\n");
    return false;
  }
  // The semaphore ID is looked up first, but a process that already holds the lock returns at once
  // without decrementing a second time.
  if (gSemaphoreHeld) {
    return true;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + korr::platform::Scaled(std::chrono::seconds(KORR_BOOT_LOCK_WAIT_SECONDS));
  // SEM_UNDO makes the kernel give the count back if the process exits while still holding the
  // lock.
  struct sembuf take = {0, -1, SEM_UNDO};
  for (;;) {
    // The time left is worked out again on each pass, so retries after EINTR do not stretch the
    // total wait. Example: 2.5 s left becomes a timeout of 2 s and 500000000 ns.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // Once the deadline has passed, errno is set to EAGAIN and the loop falls through to the log
      // and returns false, the same as a time-out reported by semtimedop.
      errno = EAGAIN;
    } else {
      struct timespec timeout = {static_cast<time_t>(left.count() / 1000000000),
                                 static_cast<long>(left.count() % 1000000000)};
      if (semtimedop(semId, &take, 1, &timeout) == 0) {
        gSemaphoreHeld = true;
        return true;
      }
      if (errno == EINTR) {
        continue;
      }
    }
    syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
    return false;
  }
}

// Writes one character into the install reference count. false on failure
// (logged with `what`: "inc" or "dec").
bool ReferenceWrite(const char *value, const char *what) {
  UniqueFd fd = MakeFd(open(KORR_INSTALL_REFCOUNT, O_RDWR | O_CLOEXEC));
  if (*fd < 0) {
    syslog(LOG_ERR, "%s(%d): failed to open %s", __func__, __LINE__, KORR_INSTALL_REFCOUNT);
    return false;
  }
  // A single character is written at offset 0 of a freshly opened file: "1" when the lock is
  // taken, "0" when it is given back.
  if (write(*fd, value, 1) != 1) {
    syslog(LOG_ERR, "%s(%d): failed to %s refcnt on %s", __func__, __LINE__, what,
           KORR_INSTALL_REFCOUNT);
    return false;
  }
  return true;
}

// The mount point: a folder owned by root, never a link (the same check as
// every other mount of the boot partition).
bool MountPointReady() {
  if (UpdtMountPointReady(KORR_BOOT_MOUNT_POINT)) {
    return true;
  }
  syslog(LOG_ERR, "%s(%d): failed to mkdir.", __func__, __LINE__);
  return false;
}

// ---- UBI dump check ----------------------------------------------------------

// The CRC that the checksum tool gives for `path`. false when it cannot be
// run or answers no CRC (logged).
bool ToolChecksum(const std::string &path, unsigned long *crc) {
  const std::vector<std::string> argv = {KORR_CKSUM_TOOL, path};
  // Only used in log messages; the tool is run from argv, with no shell.
  const std::string command = std::string(KORR_CKSUM_TOOL " ") + path;
  std::string output;
  if (UpdtRunCapture(argv, &output) != 0) {
    errno = EIO;
    syslog(LOG_ERR, "%s:%d Fail to popen cmd = '%s', errno=%m.", KLIBC_SOURCE_FILE, __LINE__,
           command.c_str());
    return false;
  }
  std::istringstream lines(output);
  std::string line;
  std::string last;
  // Only the last line of the tool's output is used. The CRC is its text before the first space,
  // read as a decimal number.
  while (std::getline(lines, line)) {
    last = line;
  }
  const size_t blank = last.find(' ');
  // Empty output leaves no space to find, and a line beginning with a space has nothing before it;
  // both count as no answer.
  if (blank == std::string::npos || blank == 0) {
    syslog(LOG_ERR, "%s:%d Fail to get checksum result from command [%s]", KLIBC_SOURCE_FILE,
           __LINE__, command.c_str());
    return false;
  }
  *crc = strtoul(last.substr(0, blank).c_str(), nullptr, 10);
  return true;
}

// Cuts the dump `source` to its first `size` bytes in `target`.
bool CutDump(const std::string &source, const std::string &target, long long size) {
  UniqueFd in = MakeFd(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (*in < 0) {
    return false;
  }
  UniqueFd out =
      MakeFd(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (*out < 0 || !CopyStream(*in, *out, size)) {
    return false;
  }
  struct stat st {};
  // CopyStream accepts a dump that ends early, so the length is checked here: a dump shorter than
  // the image fails the check.
  return fstat(*out, &st) == 0 && st.st_size == size;
}

// Dumps the raw partition of one image into `folder` and compares checksums.
bool RawImageMatches(const UPDT_PATCH_INFO &row, const std::string &folder) {
  const char *device = nullptr;
  if (UPDTGetMtdDeviceByName(row.partition, &device) != 0 || device == nullptr) {
    syslog(LOG_ERR, "%s:%d Fail to get MTD device path of partition [%s]", KLIBC_SOURCE_FILE,
           __LINE__, row.partition);
    return false;
  }
  struct stat st {};
  if (stat(row.file, &st) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to do stat to [%s]", KLIBC_SOURCE_FILE, __LINE__, row.file);
    return false;
  }
  const long long size = st.st_size;
  // The raw dump and the version cut to the image's length get different names, so the checksum
  // compares exactly as many bytes as the image file holds.
  const std::string dump = folder + "/" + row.file + ".tmp";
  const std::string cut = folder + "/" + row.file;
  const std::vector<std::string> argv = {
      KORR_NANDDUMP_TOOL, "-l", std::to_string(size), "-f", dump, device};
  if (UpdtRun(argv) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to do command [%s]", KLIBC_SOURCE_FILE, __LINE__,
           (std::string(KORR_NANDDUMP_TOOL " -l ") + std::to_string(size) + " -f " + dump + " " +
            device)
               .c_str());
    return false;
  }
  if (!CutDump(dump, cut, size)) {
    syslog(LOG_ERR, "%s:%d Fail to do command [%s]", KLIBC_SOURCE_FILE, __LINE__,
           ("cut " + dump + " to " + std::to_string(size) + " bytes").c_str());
    return false;
  }
  unsigned long dumpCrc = 0;
  unsigned long fileCrc = 0;
  if (!ToolChecksum(cut, &dumpCrc) || !ToolChecksum(row.file, &fileCrc)) {
    return false;
  }
  if (dumpCrc != fileCrc) {
    syslog(LOG_ERR, "%s:%d Checksum of [%s] and MTD [%s] are not match.", KLIBC_SOURCE_FILE,
           __LINE__, row.file, row.partition);
    return false;
  }
  return true;
}

// ---- installing ---------------------------------------------------------------

bool IsSpecialFile(const char *file) {
  if (strcmp(file, "updater") == 0 || strcmp(file, "VERSION") == 0) {
    return true;
  }
  // These files are never copied to the medium; InstallRow deletes them from it. "hda1.tgz" is
  // treated this way only on units without eMMC boot support.
  return strcmp(file, "hda1.tgz") == 0 && !KLIBCSupportGet("support_emmc_boot");
}

// Reads both versions. 0; the read's error number, or -1.
int ReadBuilds(int *installed, int *upgrade) {
  UPDT_SYSTEM_VERSION system{};
  UPDT_PATCH_VERSION patch{};
  int error = 0;
  if (UPDTSystemVersionGet("/", &system, &error) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get sys (/) info", KLIBC_SOURCE_FILE, __LINE__);
    // The error reported by the read is returned when it is positive; otherwise the result is -1,
    // so a failure never returns 0.
    return error > 0 ? error : -1;
  }
  error = 0;
  if (UPDTPatchVersionGet(".", &patch, &error) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get patch (%s) info", KLIBC_SOURCE_FILE, __LINE__, ".");
    return error > 0 ? error : -1;
  }
  *installed = system.buildnumber;
  *upgrade = patch.buildnumber;
  return 0;
}

// Installs one row on the boot partition. 0 or -1.
int InstallRow(const UPDT_PATCH_INFO &row, bool repair, bool sameBuild, std::string *newList) {
  const bool special = IsSpecialFile(row.file);
  // A normal install gathers the upgrade's list lines for the row, and KORRBootDoPatch writes them
  // all out at the end. A repair leaves the list alone unless the builds match.
  if (!special && !repair) {
    if (!UpgradeChecksumLines(row.partition, newList)) {
      syslog(LOG_ERR, "%s:%d Fail to get checksum. [%s]", KLIBC_SOURCE_FILE, __LINE__,
             row.partition);
      return -1;
    }
    syslog(LOG_INFO, "%s:%d checksum geneterated by [%s]", KLIBC_SOURCE_FILE, __LINE__,
           kUpgradeList);
  }
  if (!special && repair && sameBuild) {
    // On a repair within the same build, the medium's list is edited in place: its lines
    // containing the partition name are swapped for the first upgrade line that contains it. This
    // is a substring match, not a match on the name field.
    if (UPDTFileLinesRemove(kUpgradeList, kMediumList, row.partition) != 0) {
      syslog(LOG_ERR, "%s:%d Fail to get update [%s] to checksum.korr.", KLIBC_SOURCE_FILE,
             __LINE__, row.partition);
      return -1;
    }
    syslog(LOG_INFO, "%s:%d checksum updated by UpdateCksum", KLIBC_SOURCE_FILE, __LINE__);
  }
  int result = 0;
  if (special) {
    syslog(LOG_INFO, "%s:%d file [%s/%s] is being removed", KLIBC_SOURCE_FILE, __LINE__,
           KORR_BOOT_MOUNT_POINT, row.partition);
    // A special row's file is deleted from the medium under its partition name; deleting a file
    // that is already missing still succeeds.
    result = RemoveFile(MediumPath(row.partition));
  } else {
    syslog(LOG_INFO, "%s:%d file [%s] is being copied to [%s]", KLIBC_SOURCE_FILE, __LINE__,
           row.file, KORR_BOOT_MOUNT_POINT);
    result = CopyFileOver(row.file, MediumPath(row.partition));
  }
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d fail to install patch.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  syslog(LOG_INFO, "%s:%d file [%s/%s] process done.", KLIBC_SOURCE_FILE, __LINE__,
         KORR_BOOT_MOUNT_POINT, row.partition);
  return 0;
}

// Installs one row on the UBI volume, under its file name and with the
// upgrade's list line of that name, and on its raw partition. 0 or -1.
int InstallUbiRow(const UPDT_PATCH_INFO &row, std::string *newList) {
  // The UBI volume uses the image's file name for its list lines and its copy, not the partition
  // name; the two differ for the ramdisk.
  if (!UpgradeChecksumLines(row.file, newList)) {
    syslog(LOG_ERR, "%s:%d Fail to get checksum. [%s]", KLIBC_SOURCE_FILE, __LINE__, row.file);
    return -1;
  }
  // Only zImage, rd.gz and vendor have a raw partition to write. The raw write comes before the
  // copy, and if it fails the copy is not made.
  if (IsRawBootImage(row.partition) && WriteRawImage(row.partition, row.file) != 0) {
    return -1;
  }
  if (CopyFileOver(row.file, MediumPath(row.file)) != 0) {
    syslog(LOG_ERR, "%s:%d fail to install patch.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  return 0;
}

// Restores one image of the medium from the backup folder. 0 or -1.
int RestoreRow(const UPDT_PATCH_INFO &row) {
  const std::string backup = BackupPath(row.partition);
  const std::string target = MediumPath(row.partition);
  int result = 0;
  // A missing backup means the medium did not have this image before the install, so the installed
  // file is deleted instead.
  if (PathPresent(backup)) {
    result = CopyFileOver(backup, target);
    syslog(LOG_INFO, "%s:%d Copying file [%s] as [%s], result[%d]", KLIBC_SOURCE_FILE, __LINE__,
           backup.c_str(), target.c_str(), result);
  } else {
    result = RemoveFile(target);
    syslog(LOG_INFO, "%s:%d Removing file [%s], result[%d]", KLIBC_SOURCE_FILE, __LINE__,
           target.c_str(), result);
  }
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d Restore [%s] fail, remove it from korrboot", KLIBC_SOURCE_FILE, __LINE__,
           row.partition);
  }
  return result;
}

// Rolls one image of the UBI volume (by its file name) and its raw partition
// back. 0 or -1.
int RollBackUbiRow(const UPDT_PATCH_INFO &row) {
  const std::string backup = BackupPath(row.file);
  const std::string target = MediumPath(row.file);
  if (!PathPresent(backup)) {
    if (RemoveFile(target) != 0) {
      syslog(LOG_ERR, "%s:%d Fail to restore [%s]", KLIBC_SOURCE_FILE, __LINE__, target.c_str());
      return -1;
    }
    return 0;
  }
  int result = 0;
  // Both the raw partition and the file are attempted even when the other fails, so as much as
  // possible is put back; the result reports any failure.
  if (IsRawBootImage(row.partition) && WriteRawImage(row.partition, backup) != 0) {
    result = -1;
  }
  if (CopyFileOver(backup, target) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to restore [%s]", KLIBC_SOURCE_FILE, __LINE__, target.c_str());
    result = -1;
  }
  return result;
}

bool BadPlan(const UPDT_PATCH_INFO *plan, int count) {
  // A count of 0 is valid and leaves every loop below with nothing to do.
  return plan == nullptr || count < 0;
}

}  // namespace

void UPDTBootBackupVolumeSet(const char *volume) {
  // A null or empty volume falls back to the default, so the backup folder always has a volume to
  // live on.
  gBackupVolume = volume != nullptr && volume[0] != '\0' ? volume : KORR_BOOT_DEFAULT_VOLUME;
}

const char *UPDTBootBackupVolumeGet(void) {
  return gBackupVolume.c_str();
}

std::string UPDTBootBackupFolder(void) {
  return BackupFolder();
}

int KORRIsUSBBoot(void) {
  // The "e" mode flag opens the file close-on-exec. A file that cannot be opened or read counts as
  // "not a USB boot".
  std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(KORR_USB_BOOT_INDICATOR, "re"), fclose);
  if (file == nullptr) {
    syslog(LOG_ERR, "%s(%d): failed to open %s", __func__, __LINE__, KORR_USB_BOOT_INDICATOR);
    return 0;
  }
  char line[64];
  if (fgets(line, sizeof(line), file.get()) == nullptr) {
    syslog(LOG_ERR, "%s:%d fgets failed for SZF_SYS_HAS_DYN_MODULE", KLIBC_SOURCE_FILE, __LINE__);
    return 0;
  }
  // Any nonzero number at the start of the first line means a USB boot; text that is not a number
  // reads as 0.
  return strtol(line, nullptr, 10) != 0 ? 1 : 0;
}

int KORRBootSemGet(int *semId) {
  if (semId == nullptr) {
    return 0;
  }
  // Only the process that creates the semaphore (IPC_EXCL) sets its value to 1; the others open
  // the existing set and leave its count alone.
  int id = semget(KORR_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (id >= 0) {
    SemArgument value{};
    value.val = 1;
    if (semctl(id, 0, SETVAL, value) != 0) {
      return 0;
    }
    *semId = id;
    return 1;
  }
  if (errno != EEXIST) {
    return 0;
  }
  id = semget(KORR_BOOT_SEM_KEY, 1, 0666);
  if (id < 0) {
    return 0;
  }
  *semId = id;
  return 1;
}

int KORRBootSemPost(void) {
  // Only a lock this process took is given back, so a second release, or a release without a take,
  // changes nothing.
  if (!gSemaphoreHeld) {
    return 0;
  }
  int semId = -1;
  if (!KORRBootSemGet(&semId)) {
    syslog(LOG_ERR, "KORRBootSemGet fail\n");
    return 0;
  }
  // The matching SEM_UNDO on the +1 cancels the undo entry left by the take.
  struct sembuf give = {0, 1, SEM_UNDO};
  if (semop(semId, &give, 1) != 0) {
    syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
    return 0;
  }
  gSemaphoreHeld = false;
  return 1;
}

int KORRBootInstallFlagRefDec(void) {
  int result = 1;
  // The count is decreased only if this process raised it and the unit still boots from USB. The
  // semaphore is released either way. The result is 0 only when the write to the count failed.
  if (gReferenceHeld && KORRIsUSBBoot()) {
    if (ReferenceWrite("0", "dec")) {
      gReferenceHeld = false;
    } else {
      result = 0;
    }
  }
  if (!KORRBootSemPost()) {
    syslog(LOG_ERR, "Signal fail");
  }
  return result;
}

int KORRBootLockSet(const char *device, int mode) {
  const std::string path = device != nullptr ? device : KORR_BOOT_DEVICE;
  // Any mode other than 1 unmounts the medium (without following a link at the mount point) and
  // gives back whatever part of the lock this process holds.
  if (mode != 1) {
    umount2(KORR_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW);
    KORRBootInstallFlagRefDec();
    return 0;
  }
  if (SemaphoreTake()) {
    if (!gReferenceHeld && KORRIsUSBBoot()) {
      if (ReferenceWrite("1", "inc")) {
        gReferenceHeld = true;
      } else {
        // If the reference count cannot be raised, the semaphore is given back at once, so the
        // process does not keep half of the lock.
        KORRBootSemPost();
      }
    }
  } else {
    syslog(LOG_ERR, "Wait fail");
  }
  // A device path of kDevicePathBytes bytes or more is refused, and whatever lock was taken above
  // is released first.
  if (path.size() >= kDevicePathBytes || !MountPointReady()) {
    KORRBootInstallFlagRefDec();
    return -1;
  }
  // ext2 is tried first, then vfat. EBUSY on the first attempt skips the second one. Both paths
  // end in failure with the lock released, and only errors other than EBUSY are logged.
  if (mount(path.c_str(), KORR_BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr) == 0) {
    return 0;
  }
  if (errno != EBUSY) {
    if (mount(path.c_str(), KORR_BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0) {
      return 0;
    }
    if (errno != EBUSY) {
      syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", __func__, __LINE__,
             path.c_str(), KORR_BOOT_MOUNT_POINT, errno);
    }
  }
  KORRBootInstallFlagRefDec();
  return -1;
}

int KORRBootUnlock(void) {
  // Mode 1: takes the lock and mounts the boot device.
  return KORRBootLockSet(KORR_BOOT_DEVICE, 1);
}

int KORRBootLock(void) {
  // Mode 0: unmounts and gives the lock back.
  return KORRBootLockSet(KORR_BOOT_DEVICE, 0);
}

int KORRBootInitPatch(UPDT_PATCH_INFO *plan, int count) {
  if (BadPlan(plan, count)) {
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    UPDT_PATCH_INFO &row = plan[i];
    struct stat st {};
    // A row whose file is present in the upgrade is to be written. A missing file is an error only
    // when the row is required; otherwise datalen records the space the medium's current copy
    // takes, or 0 if there is none.
    if (stat(row.file, &st) == 0) {
      row.update = 1;
      // st_blocks counts 512-byte units, so datalen is the space actually allocated, not the file
      // length: 8 blocks give 4096.
      row.datalen = static_cast<uint32_t>(st.st_blocks * 512);
      continue;
    }
    if (errno != ENOENT) {
      syslog(LOG_ERR, "%s(%d): failed to stat file %s", "KORRBootInitPatch", __LINE__, row.file);
      return -1;
    }
    row.update = 0;
    if (row.required) {
      syslog(LOG_ERR, "%s:%d Lake of %s for upgrade", KLIBC_SOURCE_FILE, __LINE__, row.file);
      return -1;
    }
    const std::string onMedium = MediumPath(row.partition);
    if (stat(onMedium.c_str(), &st) == 0) {
      row.datalen = static_cast<uint32_t>(st.st_blocks * 512);
    } else if (errno == ENOENT) {
      row.datalen = 0;
    } else {
      syslog(LOG_ERR, "%s:%d Failed to stat file %s", KLIBC_SOURCE_FILE, __LINE__,
             onMedium.c_str());
      return -1;
    }
  }
  return 0;
}

int KORRBootBackupPatch(UPDT_PATCH_INFO *plan, int count) {
  if (BadPlan(plan, count)) {
    return -1;
  }
  const std::string folder = BackupFolder();
  // The old marker goes first, so the folder never counts as complete while it is being cleared
  // and refilled.
  if (!UpdtBackupMarkerRemove(folder)) {
    syslog(LOG_ERR, "%s:%d fail to create %s.", KLIBC_SOURCE_FILE, __LINE__,
           KORR_BOOT_BACKUP_FOLDER);
    return -1;
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  // create_directories returns false if the folder already exists; that cannot happen right after
  // remove_all succeeded, so false here means a real failure.
  if (error || !std::filesystem::create_directories(folder, error)) {
    syslog(LOG_ERR, "%s:%d fail to create %s.", KLIBC_SOURCE_FILE, __LINE__,
           KORR_BOOT_BACKUP_FOLDER);
    return -1;
  }
  // The list goes first: a restore puts it back with the images. An image
  // is kept under each name a medium gives it: the boot partition's name,
  // and the file name that the UBI volume uses (they differ for the ramdisk).
  std::vector<const char *> names = {KORR_CKSUM_LIST_NAME};
  for (int i = 0; i < count; ++i) {
    if (plan[i].update != 1 || IsChecksumList(plan[i])) {
      continue;
    }
    names.push_back(plan[i].partition);
    if (strcmp(plan[i].file, plan[i].partition) != 0) {
      names.push_back(plan[i].file);
    }
  }
  for (const char *name : names) {
    // An image the medium does not hold has nothing to back up; the restore
    // then removes what the install put there.
    if (CopyFileOver(MediumPath(name), folder + "/" + name) != 0 && errno != ENOENT) {
      syslog(LOG_ERR, "%s:%d fail to backup images. %s", KLIBC_SOURCE_FILE, __LINE__,
             (MediumPath(name) + " -> " + folder + "/" + name).c_str());
      return -1;
    }
  }
  // A marker that cannot be written is logged by UpdtBackupMarkerWrite and leaves the backup
  // incomplete; it does not fail this step.
  UpdtBackupMarkerWrite(folder);
  return 0;
}

int KORRBootDoPatch(UPDT_PATCH_INFO *plan, int count, int repair) {
  if (BadPlan(plan, count)) {
    return -1;
  }
  int installedBuild = 0;
  int upgradeBuild = 0;
  if (int error = ReadBuilds(&installedBuild, &upgradeBuild); error != 0) {
    return error;
  }
  // Used only by repairs, to decide whether the medium's list is edited in place.
  const bool sameBuild = installedBuild == upgradeBuild;
  std::string newList;
  for (int i = 0; i < count; ++i) {
    // The list's own row is skipped, because the list is rebuilt from the gathered lines.
    if (plan[i].update != 1 || IsChecksumList(plan[i])) {
      continue;
    }
    if (InstallRow(plan[i], repair != 0, sameBuild, &newList) != 0) {
      return -1;
    }
  }
  if (!repair) {
    // The medium's list is replaced with exactly the lines gathered for the rows installed in this
    // pass.
    if (WriteTextFile(kMediumList, newList) != 0) {
      syslog(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d [%m]", KLIBC_SOURCE_FILE, __LINE__,
             "write " KORR_BOOT_MOUNT_POINT "/" KORR_CKSUM_LIST_NAME, -1);
      return -1;
    }
    syslog(LOG_INFO, "%s:%d checksum file updated by [%s]", KLIBC_SOURCE_FILE, __LINE__,
           kUpgradeList);
  }
  sync();
  return 0;
}

int KORRBootRestorePatch(UPDT_PATCH_INFO *plan, int count) {
  if (BadPlan(plan, count)) {
    return -1;
  }
  int result = 0;
  for (int i = 0; i < count; ++i) {
    // Restoring continues after a failed row so the other images still come back; any failure
    // makes the result -1.
    if (plan[i].update != 1) {
      syslog(LOG_INFO, "%s:%d Skip restoring [%s]", KLIBC_SOURCE_FILE, __LINE__, plan[i].partition);
      continue;
    }
    syslog(LOG_INFO, "%s:%d Restoring [%s]", KLIBC_SOURCE_FILE, __LINE__, plan[i].partition);
    if (RestoreRow(plan[i]) != 0) {
      result = -1;
    }
  }
  if (AnyRowToWrite(plan, count) && RestoreMediumList() != 0) {
    result = -1;
  }
  sync();
  return result;
}

int KORRBootVerifyPatch(void) {
  int result = KORRCksumCheckDir(KORR_BOOT_MOUNT_POINT);
  if (result != 0) {
    syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "KORRBootVerifyPatch", __LINE__);
  }
  return result;
}

int KORRUbifsVolumeDoPatch(UPDT_PATCH_INFO *plan, int count) {
  if (BadPlan(plan, count)) {
    return -1;
  }
  std::string newList;
  for (int i = 0; i < count; ++i) {
    if (plan[i].update != 1 || IsChecksumList(plan[i])) {
      continue;
    }
    if (InstallUbiRow(plan[i], &newList) != 0) {
      return -1;
    }
  }
  // Unlike KORRBootDoPatch there is no repair mode here, so the list is always rewritten.
  if (WriteTextFile(kMediumList, newList) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to do command [%s], ret = %d [%m]", KLIBC_SOURCE_FILE, __LINE__,
           "write " KORR_BOOT_MOUNT_POINT "/" KORR_CKSUM_LIST_NAME, -1);
    return -1;
  }
  sync();
  return 0;
}

int KORRUbifsVolumeVerifyPatch(UPDT_PATCH_INFO *plan, int count) {
  if (BadPlan(plan, count)) {
    return -1;
  }
  if (KORRCksumCheckDir(KORR_BOOT_MOUNT_POINT) != 0) {
    syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "KORRUbifsVolumeVerifyPatch", __LINE__);
    return -1;
  }
  char folder[] = "/tmp/mtdImage.XXXXXX";
  // mkdtemp creates a private folder with a unique name; it is removed with everything in it once
  // the check is done.
  if (mkdtemp(folder) == nullptr) {
    syslog(LOG_ERR, "%s:%d Fail to do command [%s]", KLIBC_SOURCE_FILE, __LINE__,
           "mkdtemp /tmp/mtdImage.XXXXXX");
    syslog(LOG_ERR, "%s:%d Fail to verify MTD image", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  int result = 0;
  // The loop stops at the first image that does not match or cannot be checked.
  for (int i = 0; i < count && result == 0; ++i) {
    if (plan[i].update == 1 && IsRawBootImage(plan[i].partition) &&
        !RawImageMatches(plan[i], folder)) {
      result = -1;
    }
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d Fail to verify MTD image", KLIBC_SOURCE_FILE, __LINE__);
  }
  return result;
}

int UPDTBootImagesRollBack(void) {
  const UpdtFlashState *state = UPDTFlashState();
  // planCount comes from shared flash state, so it is clamped before the plan is indexed: -3
  // becomes 0, and anything above UPDT_PATCH_MAX becomes UPDT_PATCH_MAX.
  const int count = std::clamp(state->planCount, 0, UPDT_PATCH_MAX);
  int result = 0;
  for (int i = 0; i < count; ++i) {
    const UPDT_PATCH_INFO &row = state->plan[i];
    // Rows without a partition or file name are skipped.
    if (row.update == 1 && row.partition != nullptr && row.file != nullptr &&
        !IsChecksumList(row) && RollBackUbiRow(row) != 0) {
      result = -1;
    }
  }
  if (AnyRowToWrite(state->plan, count) && RestoreMediumList() != 0) {
    result = -1;
  }
  sync();
  return result;
}

int UPDTFileLinesRemove(const char *source, const char *target, const char *pattern) {
  if (source == nullptr || target == nullptr || pattern == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameter", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  std::vector<std::string> sourceLines;
  if (!ReadLines(source, &sourceLines)) {
    syslog(LOG_ERR, "%s:%d Failed to open %s [%m]", KLIBC_SOURCE_FILE, __LINE__, source);
    return -1;
  }
  // The first source line that contains the pattern anywhere is the one carried over. Example:
  // with pattern "zImage", every target line containing "zImage" is dropped, and that single
  // source line is appended at the end.
  auto found = std::find_if(sourceLines.begin(), sourceLines.end(), [&](const std::string &line) {
    return line.find(pattern) != std::string::npos;
  });
  if (found == sourceLines.end()) {
    syslog(LOG_ERR, "%s:%d Pattern [%s] doesn't present in [%s]", KLIBC_SOURCE_FILE, __LINE__,
           pattern, source);
    return -1;
  }
  std::vector<std::string> targetLines;
  if (!ReadLines(target, &targetLines)) {
    syslog(LOG_ERR, "%s:%d Failed to open %s [%m]", KLIBC_SOURCE_FILE, __LINE__, target);
    return -1;
  }
  std::string text;
  for (const std::string &line : targetLines) {
    if (line.find(pattern) == std::string::npos) {
      text += line + "\n";
    }
  }
  text += *found + "\n";
  struct stat st {};
  // The target keeps its permission bits; if it cannot be stat'ed, 0644 is used.
  const mode_t mode = stat(target, &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::string temp;
  int result = ReplaceFile(
      target, mode, [&](int out) { return WriteAll(out, text.data(), text.size()); }, &temp);
  // ReplaceFile fills in the temporary's name only after mkstemp succeeds, so an empty name means
  // no temporary could be created.
  if (temp.empty()) {
    syslog(LOG_ERR, "%s:%d Failed to open %s [%m]", KLIBC_SOURCE_FILE, __LINE__,
           (std::string(target) + UPDT_TEMP_INFIX "XXXXXX").c_str());
    return -1;
  }
  syslog(LOG_INFO, "%s:%d Moving [%s] to [%s], result[%d]", KLIBC_SOURCE_FILE, __LINE__,
         temp.c_str(), target, result);
  // A failed replacement has removed its temporary already; nothing is left.
  syslog(LOG_INFO, "%s:%d [%s] is removed", KLIBC_SOURCE_FILE, __LINE__, temp.c_str());
  return result;
}

int KORRSystemPatchFileGet(char *buffer, unsigned size, int *count) {
  if (buffer == nullptr || size == 0 || count == nullptr) {
    syslog(LOG_ERR, "%s:%d parameter cannot be NULL", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // Each name sits in a zero-padded slot of KORR_SYSTEM_PATCH_SLOT bytes. The static_assert fixes
  // the table's byte size, so changing either constant without the other fails to compile.
  static const char kNames[KORR_SYSTEM_PATCH_FILES][KORR_SYSTEM_PATCH_SLOT] = {
      "zImage", "rd.bin", "updater", "VERSION", "RedBoot.msys"};
  static_assert(sizeof(kNames) == 320);
  // At most `size` bytes are copied, so a small buffer receives only the first slots. *count is
  // still set to the full number of names.
  memcpy(buffer, kNames, std::min<size_t>(size, sizeof(kNames)));
  *count = KORR_SYSTEM_PATCH_FILES;
  return 0;
}
