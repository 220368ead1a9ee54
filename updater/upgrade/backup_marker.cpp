// The completion marker of a backup folder: written last and synced, removed
// first.
#include "backup_marker.h"

#include <korr/conffile.h>
#include <korr/error.h>
#include <korr/exec.h>
#include <sys/random.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/io.h"
#include "file_rewrite.h"

namespace {

std::string MarkerPath(const std::string &folder) {
  // String literal concatenation makes "/" UPDT_BACKUP_MARKER a single constant, giving
  // "<folder>/.backup-complete".
  return folder + "/" UPDT_BACKUP_MARKER;
}

// Makes the folder's entries durable: a marker must never reach the disk
// before the files it vouches for, nor a removal after the files it guards.
bool SyncFolder(const std::string &folder) {
  // Syncing the marker's parent folder is the same as syncing `folder` itself, since the marker
  // lives directly inside it.
  return korr::io::SyncParentFolder(MarkerPath(folder));
}

// The run whose backups are in use.
struct CurrentRun {
  std::string id;
  bool rebootReplaced = false;
};
// State shared by this file's functions. It is set by UpdtBackupRunBegin or UpdtBackupRunAdopt,
// and UpdtBackupMarkerWrite fills in the id if neither has run.
CurrentRun gRun;

// 32 hex digits from the kernel's random source (the clock and the process
// id when it has none to give).
std::string NewRunId() {
  unsigned char bytes[16] = {};
  // GRND_NONBLOCK makes getrandom fail instead of waiting. Any short or failed read falls back to
  // mixing the seconds, the nanoseconds and the process id shifted into the high 32 bits.
  if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long long seed[2] = {static_cast<unsigned long long>(now.tv_sec),
                                        static_cast<unsigned long long>(now.tv_nsec) ^
                                            (static_cast<unsigned long long>(getpid()) << 32)};
    memcpy(bytes, seed, sizeof(bytes));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bytes) {
    // Each byte gives two digits, high nibble first: 0x3f becomes "3f". So 16 bytes always give 32
    // characters.
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0F];
  }
  return id;
}

// A key of a marker ("" when it has none).
std::string MarkerValue(const std::string &folder, const char *key) {
  char value[64] = {};
  // A value longer than the 64-byte buffer cannot be read whole. A missing key or missing marker
  // gives "", which callers treat as "no run".
  if (KLIBCFileGetKeyValue(MarkerPath(folder).c_str(), key, value, sizeof(value), 0) <= 0) {
    return "";
  }
  return value;
}

}  // namespace

int UpdtBuildNumberOf(const char *path) {
  char value[16] = {};
  if (KLIBCFileGetKeyValue(path, "buildnumber", value, sizeof(value), 0) <= 0) {
    return -1;
  }
  char *end = nullptr;
  errno = 0;
  const long number = strtol(value, &end, 10);
  // The whole value must be a decimal number in the range 0 to INT_MAX. "4000" gives 4000, while
  // "40a", "" and "-1" all give -1.
  if (end == value || *end != '\0' || errno != 0 || number < 0 || number > 0x7FFFFFFF) {
    return -1;
  }
  return static_cast<int>(number);
}

void UpdtBackupRunBegin(bool rebootReplaced) {
  gRun.id = NewRunId();
  gRun.rebootReplaced = rebootReplaced;
}

bool UpdtBackupIsKeepable(const std::string &folder, bool sameRun) {
  const int recorded = UpdtBuildNumberOf(MarkerPath(folder).c_str());
  // Both numbers must be readable and equal. A unit that has booted into a new build since the
  // backup was taken records a different number, so the backup is not kept.
  if (recorded < 0 || recorded != UpdtBuildNumberOf(UPDT_INSTALLED_VERSION_FILE)) {
    return false;
  }
  const std::string run = MarkerValue(folder, "run");
  // With sameRun the marker must name the current gRun.id. Without it, any non-empty run id is
  // enough.
  return !run.empty() && (!sameRun || run == gRun.id);
}

bool UpdtBackupRunAdopt(const std::string &folder) {
  const std::string run = MarkerValue(folder, "run");
  if (run.empty()) {
    return false;
  }
  gRun.id = run;
  // Only the exact value "replaced" sets the flag; any other value or a missing key clears it.
  gRun.rebootReplaced = MarkerValue(folder, "reboot") == "replaced";
  return true;
}

bool UpdtBackupRunRebootReplaced() {
  return gRun.rebootReplaced;
}

bool UpdtBackupMarkerRemove(const std::string &folder) {
  const std::string marker = MarkerPath(folder);
  if (unlink(marker.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return true;  // no marker, or no folder: nothing counts as complete
    }
    syslog(LOG_ERR, "%s:%d fail to remove %s [%m]", KLIBC_SOURCE_FILE, __LINE__, marker.c_str());
    return false;
  }
  // The removal itself must be durable before the folder's contents are changed; otherwise a crash
  // could bring the old marker back beside half-rewritten files.
  if (!SyncFolder(folder)) {
    syslog(LOG_ERR, "%s:%d fail to sync %s [%m]", KLIBC_SOURCE_FILE, __LINE__, folder.c_str());
    return false;
  }
  return true;
}

bool UpdtBackupMarkerWrite(const std::string &folder) {
  const int build = UpdtBuildNumberOf(UPDT_INSTALLED_VERSION_FILE);
  if (build < 0) {
    syslog(LOG_ERR, "%s:%d no installed build number, backup [%s] left unmarked", KLIBC_SOURCE_FILE,
           __LINE__, folder.c_str());
    return false;
  }
  const std::string marker = MarkerPath(folder);
  // Makes sure the marker always names a run, even when neither UpdtBackupRunBegin nor
  // UpdtBackupRunAdopt was called.
  if (gRun.id.empty()) {
    gRun.id = NewRunId();
  }
  std::string text = "buildnumber=\"" + std::to_string(build) + "\"\nrun=\"" + gRun.id + "\"\n";
  if (gRun.rebootReplaced) {
    text += "reboot=\"replaced\"\n";
  }
  // The order matters. The first sync makes the backup files durable. The old marker goes next.
  // The new one is created. The last sync makes the marker itself durable. The marker can
  // therefore never reach the disk ahead of the files it vouches for.
  if (!SyncFolder(folder) || !UpdtBackupMarkerRemove(folder) ||
      !korr::core::CreateNewFile(marker.c_str(), text, 0644, true, true) || !SyncFolder(folder)) {
    syslog(LOG_ERR, "%s:%d fail to mark backup [%s] complete [%m]", KLIBC_SOURCE_FILE, __LINE__,
           folder.c_str());
    return false;
  }
  return true;
}

int UpdtBackupRemove(const std::string &folder) {
  if (!UpdtBackupMarkerRemove(folder)) {
    return -1;
  }
  // The marker is removed before anything else, so a removal cut short leaves a folder that no
  // longer counts as complete.
  return KLIBCExec("/bin/rm", "-rf", folder.c_str(), nullptr, nullptr);
}
