// Reboot replacement: install and restore of the updater as "/sbin/reboot",
// and the power-off with a programmed power-on when it runs under that name.
#include "reboot.h"

#include <fcntl.h>
#include <korr/datetime.h>
#include <korr/error.h>
#include <korr/exec.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/io.h"
#include "platform/clock.h"
#include "platform/korrbios.h"
#include "progress.h"

namespace {

constexpr char kInitrd[] = "/initrd";
constexpr char kUpdaterCopy[] = "updater";
constexpr int kDaemonWaitRounds = 5;
constexpr uint8_t kEveryWeekday = 0x7F;

// The fields of /proc/PID/stat around the command name: the name and the
// state letter. false when the process is gone or the line is unreadable.
bool ProcessStat(int pid, std::string *name, char *state) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // "pid (comm) S ...": the name may itself hold ')' so take the last one.
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 >= line.size()) {
    return false;
  }
  *name = line.substr(open + 1, close - open - 1);
  *state = line[close + 2];
  return true;
}

// Whether the process still runs; a zombie has ended already.
bool ProcessRunning(int pid) {
  if (KLIBCProcAlive(pid) != 1) {
    return false;
  }
  std::string name;
  char state = '\0';
  return !ProcessStat(pid, &name, &state) || (state != 'Z' && state != 'X');
}

// Whether the process runs and is the daemon (its command name), so that a
// stale pid naming some other process is never signalled.
bool DaemonRunning(int pid) {
  std::string name;
  char state = '\0';
  return KLIBCProcAlive(pid) == 1 && ProcessStat(pid, &name, &state) && name == UPDT_DAEMON_NAME &&
         state != 'Z' && state != 'X';
}

// Waits up to five rounds for the process of the daemon's pid file to end,
// then kills it when it is the daemon.
void WaitForDaemon() {
  int pid = KLIBCReadPidFile(UPDT_DAEMON_PID_FILE);
  if (pid <= 0) {
    return;
  }
  for (int left = kDaemonWaitRounds; left >= 1; --left) {
    if (!ProcessRunning(pid)) {
      return;
    }
    syslog(LOG_INFO, "%s:%d Waiting for kcemd terminatation --- %d", KLIBC_SOURCE_FILE, __LINE__,
           left);
    korr::platform::SleepFor(std::chrono::seconds(1));
  }
  // Checked once more so that a pid freed meanwhile, or one that never named
  // the daemon, is never signalled.
  if (!DaemonRunning(pid)) {
    if (ProcessRunning(pid)) {
      syslog(LOG_ERR, "%s:%d pid %d of %s is not %s; not signalled", KLIBC_SOURCE_FILE, __LINE__,
             pid, UPDT_DAEMON_PID_FILE, UPDT_DAEMON_NAME);
    }
    return;
  }
  syslog(LOG_ERR, "%s:%d Send SIGKILL to Kcemd", KLIBC_SOURCE_FILE, __LINE__);
  kill(pid, SIGKILL);
  korr::platform::SleepFor(std::chrono::seconds(3));
}

struct ClockReading {
  int hour;
  int minute;
  int second;
};

// The board controller's clock (installer environment).
bool ReadControllerClock(ClockReading *clock) {
  int fd = korr::platform::BiosOpen(KORR_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get device.", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  unsigned char bytes[7] = {};
  int result = korr::platform::BiosIoctl(fd, korr::platform::kBiosClockGet, bytes);
  close(fd);
  // Second, minute and hour; a reading outside the clock's range is no time.
  if (result != 0 || bytes[0] > 59 || bytes[1] > 59 || bytes[2] > 23) {
    syslog(LOG_ERR, "%s:%d Failed to get current time.", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  clock->second = bytes[0];
  clock->minute = bytes[1];
  clock->hour = bytes[2];
  return true;
}

// The local time of the installed system.
bool ReadLocalClock(ClockReading *clock) {
  KORR_DATE_TIME now{};
  if (KORRDateGet(&now) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get current time.", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  clock->hour = now.hour;
  clock->minute = now.minute;
  clock->second = now.second;
  return true;
}

bool PathExists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Deletes `path`; one that is already gone counts as deleted.
bool RemoveFileIfPresent(const char *path) {
  return unlink(path) == 0 || errno == ENOENT;
}

// Puts a copy of the program `source` on `target`: root's, mode 0755, synced
// and renamed into place, whoever owned the source and whatever its mode.
// The updater in the upgrade folder must be a file of its own; the saved
// system program may be a link (to a multi-call program). 0 or -1.
int InstallProgram(const char *source, const char *target) {
  return UpdtReplaceWithCopy(source, target, 0755, strcmp(source, UPDT_REBOOT_SAVED) == 0);
}

bool IsRebootName(const char *programName) {
  const char *slash = strrchr(programName, '/');
  const char *last = slash != nullptr ? slash + 1 : programName;
  return strcmp(last, "reboot") == 0;
}

}  // namespace

int UPDTIsInitrdAbsent(void) {
  return PathExists(kInitrd) ? 0 : 1;
}

KORR_AUTO_POWER_ON_ITEM UpdaterRebootPowerOnItem(int hour, int minute, int second, int delay) {
  minute += delay + (second > 29 ? 1 : 0);
  if (minute > 59) {
    minute -= 60;
    hour += 1;
  }
  if (hour > 23) {
    hour -= 24;
  }
  KORR_AUTO_POWER_ON_ITEM item{};
  item.minute = static_cast<uint8_t>(minute);
  item.hour = static_cast<uint8_t>(hour);
  item.weekdayMask = kEveryWeekday;
  return item;
}

int UpdaterRebootPowerOff(void) {
  WaitForDaemon();
  ClockReading clock{};
  const bool installer = UPDTIsInitrdAbsent() == 1;
  if (!(installer ? ReadControllerClock(&clock) : ReadLocalClock(&clock))) {
    return -1;
  }
  KORR_AUTO_POWER_ON_HW record{};
  record.count = 1;
  record.enabled = 1;
  record.items[0] =
      UpdaterRebootPowerOnItem(clock.hour, clock.minute, clock.second, installer ? 1 : 2);
  if (KORRExternalAutoPowerOnHWSet(&record) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to set next power-on. please do it manually.", KLIBC_SOURCE_FILE,
           __LINE__);
    return -1;
  }
  return 0;
}

int UpdaterRebootMain(const char *programName) {
  if (programName == nullptr) {
    syslog(LOG_ERR, "%s:%d Invalid parameter.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  if (!IsRebootName(programName)) {
    return 1;
  }
  if (UpdaterRebootPowerOff() != 0) {
    return -1;
  }
  int status = UpdtRun({UPDT_POWEROFF_PROGRAM});
  if (status != 0) {
    syslog(LOG_ERR, "%s:%d %s failed (%d)", KLIBC_SOURCE_FILE, __LINE__, UPDT_POWEROFF_PROGRAM,
           status);
    return -1;
  }
  return 0;
}

int UpdaterRebootInstall(void) {
  if (PathExists(UPDT_REBOOT_SAVED)) {
    // An interrupted run saved the original already; the current reboot is
    // that run's copy and is simply replaced.
    syslog(LOG_INFO, "%s:%d keeping %s of an earlier run", KLIBC_SOURCE_FILE, __LINE__,
           UPDT_REBOOT_SAVED);
    if (!RemoveFileIfPresent(UPDT_REBOOT_PROGRAM)) {
      syslog(LOG_ERR, "%s:%d failed to backup reboot binary.", KLIBC_SOURCE_FILE, __LINE__);
      return -1;
    }
  } else if (rename(UPDT_REBOOT_PROGRAM, UPDT_REBOOT_SAVED) != 0 ||
             !korr::io::SyncParentFolder(UPDT_REBOOT_SAVED)) {
    syslog(LOG_ERR, "%s:%d failed to backup reboot binary.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  if (UPDTIsInitrdAbsent() == 0) {
    if (!RemoveFileIfPresent(UPDT_POWEROFF_PROGRAM)) {
      syslog(LOG_ERR, "%s:%d failed to remove original poweroff.", KLIBC_SOURCE_FILE, __LINE__);
      return -1;
    }
    if (!RemoveFileIfPresent(UPDT_HALT_PROGRAM)) {
      syslog(LOG_ERR, "%s:%d failed to remove original halt.", KLIBC_SOURCE_FILE, __LINE__);
      return -1;
    }
    int status = InstallProgram(UPDT_REBOOT_SAVED, UPDT_POWEROFF_PROGRAM);
    if (status != 0) {
      syslog(LOG_ERR, "%s:%d failed to create new poweroff.", KLIBC_SOURCE_FILE, __LINE__);
      return status;
    }
    status = InstallProgram(UPDT_REBOOT_SAVED, UPDT_HALT_PROGRAM);
    if (status != 0) {
      syslog(LOG_ERR, "%s:%d failed to create new halt.", KLIBC_SOURCE_FILE, __LINE__);
      return status;
    }
  }
  int status = InstallProgram(kUpdaterCopy, UPDT_REBOOT_PROGRAM);
  if (status != 0) {
    syslog(LOG_ERR, "%s:%d failed to create new reboot.", KLIBC_SOURCE_FILE, __LINE__);
    return status;
  }
  return 0;
}

int UpdaterRebootRestore(void) {
  if (!PathExists(UPDT_REBOOT_SAVED)) {
    syslog(LOG_ERR, "%s:%d backup file does not exist.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  if (!RemoveFileIfPresent(UPDT_REBOOT_PROGRAM)) {
    syslog(LOG_ERR, "%s:%d failed to remove replaced reboot.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  if (rename(UPDT_REBOOT_SAVED, UPDT_REBOOT_PROGRAM) != 0) {
    syslog(LOG_ERR, "%s:%d failed to restore reboot binary.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  korr::io::SyncParentFolder(UPDT_REBOOT_PROGRAM);
  if (UPDTIsInitrdAbsent() == 1) {
    return 0;
  }
  if (!RemoveFileIfPresent(UPDT_POWEROFF_PROGRAM)) {
    syslog(LOG_ERR, "%s:%d failed to remove replaced poweroff.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  if (!RemoveFileIfPresent(UPDT_HALT_PROGRAM)) {
    syslog(LOG_ERR, "%s:%d failed to remove replaced halt.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  if (symlink(UPDT_REBOOT_PROGRAM, UPDT_POWEROFF_PROGRAM) != 0) {
    syslog(LOG_ERR, "%s:%d failed to restore poweroff.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  if (symlink(UPDT_REBOOT_PROGRAM, UPDT_HALT_PROGRAM) != 0) {
    syslog(LOG_ERR, "%s:%d failed to restore halt.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  korr::io::SyncParentFolder(UPDT_HALT_PROGRAM);
  return 0;
}
