// The upgrade run: stage A (folders and checks), stage P (boot images and
// raw flash, one path per kind of boot medium), stage C (staging,
// configuration update, reboot replacement), the rollback and the closing
// steps. Each stage returns what comes next; the run keeps the error number
// and the letter of the stage that set it.
#include <fcntl.h>
#include <korr/error.h>
#include <korr/exec.h>
#include <korr/sysinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "backup_marker.h"
#include "boot_image.h"
#include "config_update.h"
#include "flash_patch.h"
#include "platform/clock.h"
#include "progress.h"
#include "reboot.h"
#include "upgrade.h"

namespace {

constexpr char kBootMount[] = KORR_BOOT_MOUNT_POINT;
constexpr char kEmmcBootDevice[] = "/dev/sda4";
constexpr char kUbiPatchVolume[] = "ubi0:patch";
constexpr char kNoFlashUpdate[] = "noflashupdate";
constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr char kInstalledVersion[] = "/etc.defaults/VERSION";
constexpr char kPackageTool[] = "/usr/korr/bin/korrpkg";
constexpr char kRebootAdvice[] = "Please reboot the system and upgrade immediately.";
constexpr char kSuccess[] = "Congratulation!! The update has been completed!!";
constexpr int kVerifyAttempts = 5;
constexpr auto kRelockPause = std::chrono::seconds(5);

// The flash driver's buffer (1 allocate, 0 release): 0, or -1 with errno.
// Only the appliance's kernel has the call; elsewhere the answer is that of a
// kernel without it.
int FlashDriverBuffer(int allocate) {
#ifdef KORR_APPLIANCE
  return static_cast<int>(syscall(405, allocate));
#else
  (void)allocate;
  errno = ENOSYS;  // this kernel has no flash driver buffer to hand out
  return -1;
#endif
}

// What follows a stage.
enum class Next {
  kGoOn,      // the next stage
  kEnd,       // the closing steps, without rollback
  kRollBack,  // the rollback, then the closing steps
};

// True when `pid` is alive and is the daemon (its command name), so that a
// stale pid file never gets another process signalled.
bool IsDaemon(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return false;
  }
  return std::string_view(line).substr(open + 1, close - open - 1) == UPDT_DAEMON_NAME;
}

class UpgradeRun {
 public:
  UpgradeRun(const char *programName, const UpdaterOptions &options,
             const UpdaterProcessState &state, const UpdaterSetup &setup)
      : programName_(programName != nullptr ? programName : ""),
        options_(options),
        state_(state),
        setup_(setup) {}
  ~UpgradeRun() {
    if (startFolder_ >= 0) {
      close(startFolder_);
    }
  }
  UpgradeRun(const UpgradeRun &) = delete;
  UpgradeRun &operator=(const UpgradeRun &) = delete;

  int Run();

 private:
  // Stage A.
  bool OpenStartFolder();
  bool EnterUpgradeFolder();
  bool CheckUpgrade();
  // Stage P.
  Next FlashStage();
  void FillPlans();
  bool AllocateFlashBuffer();
  bool RunBootLoaderScript();
  Next UsbPath();
  Next UsbInstallAndVerify(UPDT_PATCH_INFO *plan, int count);
  Next UbiPath();
  Next EmmcPath();
  Next RawFlashPath();
  bool ReadPartitions();
  bool ReadKeptDirectory();
  bool KeepBackup(const char *what, const std::string &folder, bool sameRun) const;
  bool BackUpBootImages(UPDT_PATCH_INFO *plan, int count) const;
  // Stage C.
  Next StagingStage();
  void UpdateConfiguration();
  Next ReplaceRebootOrSignalDaemon();
  void Finish();
  // After a failure, and at the end.
  bool RollBack();
  int Close(bool removeBackups);

  Next Fail(char letter, int error, Next next) {
    letter_ = letter;
    error_ = error;
    return next;
  }
  void Progress(int value) const { UpdaterProgress(letter_, value); }
  UPDT_PATCH_INFO *Plan() const { return UPDTFlashState()->plan; }
  int PlanCount() const { return UPDTFlashState()->planCount; }
  bool RawFlash() const { return !state_.usbBoot && !state_.ubi; }

  std::string programName_;
  const UpdaterOptions &options_;
  const UpdaterProcessState &state_;
  const UpdaterSetup &setup_;

  int error_ = 0;
  char letter_ = 'A';
  bool flashSkipped_ = false;
  bool usbImagesInstalled_ = false;
  bool emmcPathRan_ = false;
  int startFolder_ = -1;
  char folder_[256] = {};
  UPDT_PATCH_VERSION upgrade_{};
  UPDT_PATCH_INFO emmcPlan_[UPDT_BOOT_PARTITION_ROWS] = {};
  int emmcCount_ = 0;
  std::vector<KORR_MTD_FIS_ENTRY> partitions_;
};

int UpgradeRun::Run() {
  if (!OpenStartFolder() || !EnterUpgradeFolder()) {
    return Close(false);
  }
  // Temporaries of a reboot replacement that a cut run left behind.
  for (const char *program : {UPDT_REBOOT_PROGRAM, UPDT_POWEROFF_PROGRAM, UPDT_HALT_PROGRAM}) {
    UpdtRemoveLeftovers(program);
  }
  if (!options_.repair && !options_.groupUpdate && !CheckUpgrade()) {
    return Close(false);
  }
  Next next = Next::kGoOn;
  if (access(kNoFlashUpdate, F_OK) == 0) {
    syslog(LOG_ERR, "%s:%d ==== Skip flash update ====", KLIBC_SOURCE_FILE, __LINE__);
    flashSkipped_ = true;
  } else {
    next = FlashStage();
  }
  if (next == Next::kGoOn) {
    next = StagingStage();
  }
  if (next == Next::kEnd) {
    return Close(false);
  }
  if (next == Next::kRollBack) {
    return Close(RollBack());
  }
  return Close(true);
}

// ---- stage A -----------------------------------------------------------------

bool UpgradeRun::OpenStartFolder() {
  startFolder_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (startFolder_ >= 0) {
    return true;
  }
  syslog(LOG_ERR, "%s:%d fail to open current directory. errno=%d, %s", KLIBC_SOURCE_FILE, __LINE__,
         errno, strerror(errno));
  Fail('A', UPDT_ERR_START_FOLDER, Next::kEnd);
  return false;
}

bool UpgradeRun::EnterUpgradeFolder() {
  const size_t slash = programName_.rfind('/');
  std::string folder;
  if (slash == std::string::npos) {
    folder = std::string(options_.volume) + "/upgr@de";
  } else {
    folder = slash == 0 ? "/" : programName_.substr(0, slash);
  }
  if (folder.size() >= sizeof(folder_) || chdir(folder.c_str()) != 0) {
    const int saved = folder.size() >= sizeof(folder_) ? ENAMETOOLONG : errno;
    syslog(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", KLIBC_SOURCE_FILE, __LINE__, saved,
           strerror(saved));
    Fail('A', UPDT_ERR_UPGRADE_FOLDER, Next::kEnd);
    return false;
  }
  if (getcwd(folder_, sizeof(folder_)) == nullptr) {
    snprintf(folder_, sizeof(folder_), "%s", folder.c_str());
  }
  return true;
}

bool UpgradeRun::CheckUpgrade() {
  const int error = CheckPackageSize(state_.noInitrd, &upgrade_);
  if (error == 0) {
    return true;
  }
  syslog(LOG_ERR, "%s:%d fail to analyze, error = %d, %s", KLIBC_SOURCE_FILE, __LINE__, error,
         strerror(error));
  Fail('A', error, Next::kEnd);
  return false;
}

// ---- stage P -----------------------------------------------------------------

Next UpgradeRun::FlashStage() {
  syslog(LOG_ERR, "%s:%d ==== Start flash update ====", KLIBC_SOURCE_FILE, __LINE__);
  syslog(LOG_ERR, "%s:%d This is X86 platform", KLIBC_SOURCE_FILE, __LINE__);
  // The run's backups get a new identifier, unless a kept backup brings
  // the one of the run it continues.
  struct stat saved {};
  UpdtBackupRunBegin(lstat(UPDT_REBOOT_SAVED, &saved) == 0);
  FillPlans();
  if (!AllocateFlashBuffer()) {
    return Fail('A', UPDT_ERR_FLASH_BUFFER, Next::kEnd);
  }
  letter_ = 'P';
  Progress(0);
  if (!RunBootLoaderScript()) {
    return Fail('P', UPDT_ERR_PATCH_INFO, Next::kEnd);
  }
  Next next = Next::kGoOn;
  if (state_.usbBoot) {
    next = UsbPath();
  } else if (state_.ubi) {
    next = UbiPath();
  } else {
    next = state_.emmc ? EmmcPath() : Next::kGoOn;
    if (next == Next::kGoOn) {
      next = RawFlashPath();
    }
  }
  if (next == Next::kGoOn) {
    syslog(LOG_ERR, "%s:%d ==== Finish flash update ====", KLIBC_SOURCE_FILE, __LINE__);
  }
  return next;
}

void UpgradeRun::FillPlans() {
  UPDTFlashStateReset();
  UpdtFlashState &flash = *UPDTFlashState();
  if (state_.usbBoot || state_.ubi) {
    std::copy(std::begin(gUpdtBootPartitionTable), std::end(gUpdtBootPartitionTable), flash.plan);
    flash.planCount = UPDT_BOOT_PARTITION_ROWS;
    syslog(LOG_ERR, "%s:%d The KorrBoot partitions exist.", KLIBC_SOURCE_FILE, __LINE__);
  } else if (state_.emmc) {
    std::copy(std::begin(gUpdtBootPartitionTable), std::end(gUpdtBootPartitionTable), emmcPlan_);
    emmcCount_ = UPDT_BOOT_PARTITION_ROWS;
    syslog(LOG_ERR, "%s:%d The Emmc exist.", KLIBC_SOURCE_FILE, __LINE__);
  }
  if (RawFlash()) {
    UPDTFlashUseRawFlashLayout();
    syslog(LOG_ERR, "%s:%d This is junior, gszDevMtdPartition=[%s]", KLIBC_SOURCE_FILE, __LINE__,
           flash.partitionTableDevice);
  }
  snprintf(flash.upgradeFolder, sizeof(flash.upgradeFolder), "%s", folder_);
  UPDTBootBackupVolumeSet(options_.volume);
}

bool UpgradeRun::AllocateFlashBuffer() {
  if (FlashDriverBuffer(1) == 0) {
    return true;
  }
  const int saved = errno;
  syslog(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s", KLIBC_SOURCE_FILE,
         __LINE__, saved, strerror(saved));
  if (saved == ENOSYS) {
    return true;
  }
  UPDTExtraMsgSet(kRebootAdvice);
  return false;
}

// Only a shell that cannot be started counts; the script's own status does not.
bool UpgradeRun::RunBootLoaderScript() {
  if (access(kBootLoaderScript, F_OK) != 0) {
    syslog(LOG_ERR, "%s:%d %s(%d): Skip bootloader update, no %s exists", KLIBC_SOURCE_FILE,
           __LINE__, "KORRRedBootUpdCheckAndApply", __LINE__, kBootLoaderScript);
    return true;
  }
  if (access("/bin/sh", X_OK) == 0 && UpdtRun({"/bin/sh", kBootLoaderScript}) >= 0) {
    return true;
  }
  syslog(LOG_ERR, "%s:%d %s(%d):Execute %s Error", KLIBC_SOURCE_FILE, __LINE__,
         "KORRRedBootUpdCheckAndApply", __LINE__, kBootLoaderScript);
  syslog(LOG_ERR, "%s:%d fail to check if the uboot update is needed", KLIBC_SOURCE_FILE, __LINE__);
  return false;
}

// USB boot device: the boot partition is reached only through the boot lock.
Next UpgradeRun::UsbPath() {
  if (KORRBootUnlock() != 0) {
    syslog(LOG_ERR, "%s:%d fail to unlock boot partition", KLIBC_SOURCE_FILE, __LINE__);
    return Fail('P', UPDT_ERR_BOOT_MEDIUM, Next::kEnd);
  }
  Progress(10);
  if (KORRBootInitPatch(Plan(), PlanCount()) != 0) {
    syslog(LOG_ERR, "%s:%d fail to initialize patch info", KLIBC_SOURCE_FILE, __LINE__);
    KORRBootLock();
    return Fail('P', UPDT_ERR_PATCH_INFO, Next::kEnd);
  }
  Progress(30);
  if (!options_.groupUpdate && !BackUpBootImages(Plan(), PlanCount())) {
    syslog(LOG_ERR, "%s:%d failed to backup images", KLIBC_SOURCE_FILE, __LINE__);
    KORRBootLock();
    return Fail('P', UPDT_ERR_BACKUP, Next::kEnd);
  }
  Progress(40);
  const Next next = UsbInstallAndVerify(Plan(), PlanCount());
  if (next != Next::kGoOn) {
    return next;
  }
  KORRBootLock();
  Progress(80);
  Progress(100);
  return Next::kGoOn;
}

// Installs, then (unless repairing) relocks, waits, unlocks and verifies, up
// to five times. The boot partition is mounted again when it returns kGoOn.
Next UpgradeRun::UsbInstallAndVerify(UPDT_PATCH_INFO *plan, int count) {
  for (int attempt = 0; attempt < kVerifyAttempts; ++attempt) {
    if (KORRBootDoPatch(plan, count, options_.repair ? 1 : 0) != 0) {
      syslog(LOG_ERR, "%s:%d failed to install images", KLIBC_SOURCE_FILE, __LINE__);
      if (!options_.groupUpdate) {
        KORRBootRestorePatch(plan, count);
      }
      KORRBootLock();
      return Fail('P', UPDT_ERR_INSTALL, Next::kEnd);
    }
    usbImagesInstalled_ = true;
    Progress(60);
    if (options_.repair) {
      Progress(70);  // the left-out verification still reports its value
      return Next::kGoOn;
    }
    KORRBootLock();
    korr::platform::SleepFor(kRelockPause);
    if (KORRBootUnlock() != 0) {
      syslog(LOG_ERR, "%s:%d fail to unlock boot partition", KLIBC_SOURCE_FILE, __LINE__);
      return Fail('P', UPDT_ERR_BOOT_MEDIUM, Next::kEnd);
    }
    if (KORRBootVerifyPatch() == 0) {
      Progress(70);
      return Next::kGoOn;
    }
    syslog(LOG_ERR, "%s:%d failed to verify images, retry %d", KLIBC_SOURCE_FILE, __LINE__,
           attempt);
    if (options_.groupUpdate) {
      KORRBootLock();
      return Fail('P', UPDT_ERR_BOOT_MEDIUM, Next::kEnd);
    }
  }
  KORRBootLock();
  return Fail('P', UPDT_ERR_BOOT_MEDIUM, Next::kRollBack);
}

// UBI boot volume: images go into the volume and their raw partitions.
Next UpgradeRun::UbiPath() {
  if (UpdaterMountDevice(kUbiPatchVolume, kBootMount, true) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to mount [%s]", KLIBC_SOURCE_FILE, __LINE__, kUbiPatchVolume);
    return Fail('P', UPDT_ERR_BOOT_MEDIUM, Next::kEnd);
  }
  Progress(10);
  if (KORRBootInitPatch(Plan(), PlanCount()) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to initialize patch info", KLIBC_SOURCE_FILE, __LINE__);
    UPDTUmountForce(kBootMount);
    return Fail('P', UPDT_ERR_PATCH_INFO, Next::kEnd);
  }
  Progress(30);
  if (!BackUpBootImages(Plan(), PlanCount())) {
    syslog(LOG_ERR, "%s:%d failed to backup images", KLIBC_SOURCE_FILE, __LINE__);
    UPDTUmountForce(kBootMount);
    return Fail('P', UPDT_ERR_BACKUP, Next::kEnd);
  }
  Progress(40);
  if (KORRUbifsVolumeDoPatch(Plan(), PlanCount()) != 0) {
    syslog(LOG_ERR, "%s:%d failed to install images", KLIBC_SOURCE_FILE, __LINE__);
    UPDTBootImagesRollBack();
    UPDTUmountForce(kBootMount);
    return Fail('P', UPDT_ERR_INSTALL, Next::kEnd);
  }
  Progress(60);
  if (!options_.groupUpdate && KORRUbifsVolumeVerifyPatch(Plan(), PlanCount()) != 0) {
    syslog(LOG_ERR, "%s:%d failed to verify images", KLIBC_SOURCE_FILE, __LINE__);
    UPDTUmountForce(kBootMount);
    return Fail('P', UPDT_ERR_BOOT_MEDIUM, Next::kRollBack);
  }
  Progress(70);
  UPDTUmountForce(kBootMount);
  Progress(80);
  Progress(100);
  return Next::kGoOn;
}

// eMMC boot partition, before the raw flash.
Next UpgradeRun::EmmcPath() {
  if (UpdaterMountDevice(kEmmcBootDevice, kBootMount, false) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to mount [%s]", KLIBC_SOURCE_FILE, __LINE__, kEmmcBootDevice);
    return Fail('P', UPDT_ERR_BOOT_MEDIUM, Next::kEnd);
  }
  Progress(10);
  if (KORRBootInitPatch(emmcPlan_, emmcCount_) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to initialize patch info", KLIBC_SOURCE_FILE, __LINE__);
    UPDTUmountForce(kBootMount);
    return Fail('P', UPDT_ERR_PATCH_INFO, Next::kEnd);
  }
  Progress(20);
  if (!BackUpBootImages(emmcPlan_, emmcCount_)) {
    syslog(LOG_ERR, "%s:%d failed to backup images", KLIBC_SOURCE_FILE, __LINE__);
    UPDTUmountForce(kBootMount);
    return Fail('P', UPDT_ERR_BACKUP, Next::kEnd);
  }
  Progress(30);
  emmcPathRan_ = true;
  if (KORRBootDoPatch(emmcPlan_, emmcCount_, options_.repair ? 1 : 0) != 0) {
    syslog(LOG_ERR, "%s:%d failed to install images", KLIBC_SOURCE_FILE, __LINE__);
    KORRBootRestorePatch(emmcPlan_, emmcCount_);
    UPDTUmountForce(kBootMount);
    return Fail('P', UPDT_ERR_INSTALL, Next::kEnd);
  }
  Progress(40);
  if (KORRBootVerifyPatch() != 0) {
    syslog(LOG_ERR, "%s:%d failed to verify images", KLIBC_SOURCE_FILE, __LINE__);
    KORRBootRestorePatch(emmcPlan_, emmcCount_);
    UPDTUmountForce(kBootMount);
    return Fail('P', UPDT_ERR_BOOT_MEDIUM, Next::kEnd);
  }
  Progress(50);
  UPDTUmountForce(kBootMount);
  return Next::kGoOn;
}

// Reads the partition directory at `path` (a device, or the backup of one)
// into *entries. 0, or the error number: 18 unreadable, 21 out of memory.
int ReadDirectory(const char *path, std::vector<KORR_MTD_FIS_ENTRY> *entries) {
  int bytes = 0;
  const int count = KORRMTDGetPartitionInfo(path, nullptr, 0, &bytes);
  if (count < 0) {
    syslog(LOG_ERR, "%s:%d fail to get partition info", KLIBC_SOURCE_FILE, __LINE__);
    return UPDT_ERR_PARTITION_INFO;
  }
  try {
    entries->resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc &) {
    syslog(LOG_ERR, "%s:%d malloc fail, errno = %d, %s", KLIBC_SOURCE_FILE, __LINE__, ENOMEM,
           strerror(ENOMEM));
    return UPDT_ERR_BOOT_MEDIUM;
  }
  const int size = static_cast<int>(entries->size() * sizeof(KORR_MTD_FIS_ENTRY));
  const int read = KORRMTDGetPartitionInfo(path, entries->data(), size, &bytes);
  if (read < 0 || read > count) {
    syslog(LOG_ERR, "%s:%d fail to get partition info", KLIBC_SOURCE_FILE, __LINE__);
    entries->clear();
    return UPDT_ERR_PARTITION_INFO;
  }
  entries->resize(static_cast<size_t>(read));
  return 0;
}

bool UpgradeRun::ReadPartitions() {
  const int error = ReadDirectory(UPDTFlashState()->partitionTableDevice, &partitions_);
  if (error != 0) {
    Fail('P', error, Next::kEnd);
    return false;
  }
  return true;
}

// A kept flash backup comes with the directory as it was when it was taken;
// the run plans, writes and rolls back against that one, since the
// interrupted run may have moved partitions already.
bool UpgradeRun::ReadKeptDirectory() {
  const std::string path = UPDTFlashBackupFile("FIS Directory", partitions_.data(),
                                               static_cast<int>(partitions_.size()));
  std::vector<KORR_MTD_FIS_ENTRY> kept;
  if (path.empty() || ReadDirectory(path.c_str(), &kept) != 0 || kept.empty()) {
    syslog(LOG_ERR, "%s:%d fail to read the partition directory of the kept backup [%s]",
           KLIBC_SOURCE_FILE, __LINE__, path.c_str());
    Fail('P', UPDT_ERR_BACKUP, Next::kEnd);
    return false;
  }
  partitions_ = std::move(kept);
  return true;
}

// True when the complete backup in `folder` is kept from an interrupted run
// on the unit as it is installed now; says which backup the run uses. With
// sameRun the backup must belong to the run whose other backup is in use
// already; else a kept backup makes its run the current one.
bool UpgradeRun::KeepBackup(const char *what, const std::string &folder, bool sameRun) const {
  bool keep = UpdtBackupIsKeepable(folder, sameRun);
  if (keep && !sameRun && !UpdtBackupRunAdopt(folder)) {
    keep = false;
  }
  const char *which = keep ? "kept from an interrupted run" : "new";
  syslog(LOG_INFO, "%s:%d backup of the %s [%s]: %s", KLIBC_SOURCE_FILE, __LINE__, what,
         folder.c_str(), which);
  UPDTLog(("Backup of the " + std::string(what) + ": " + which).c_str());
  return keep;
}

bool UpgradeRun::BackUpBootImages(UPDT_PATCH_INFO *plan, int count) const {
  return KeepBackup("boot images", UPDTBootBackupFolder(), false) ||
         KORRBootBackupPatch(plan, count) == 0;
}

// Raw flash partitions; the values in the comments apply on eMMC units.
Next UpgradeRun::RawFlashPath() {
  if (!ReadPartitions()) {
    return Next::kEnd;
  }
  const int count = static_cast<int>(partitions_.size());
  syslog(LOG_ERR, "%s:%d number of partitions = [%d]", KLIBC_SOURCE_FILE, __LINE__, count);
  for (const KORR_MTD_FIS_ENTRY &entry : partitions_) {
    syslog(LOG_ERR, "%s:%d [%.*s]  0x%08lX  0x%08lX  0x%08lX\n", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<int>(sizeof(entry.name)), entry.name,
           static_cast<unsigned long>(entry.flash_base), static_cast<unsigned long>(entry.size),
           static_cast<unsigned long>(entry.data_length));
  }
  const bool emmc = emmcPathRan_;
  Progress(emmc ? 60 : 10);
  // On eMMC units the boot images were backed up (or kept) first: the flash
  // backup is kept only when it belongs to that same run.
  const bool keep =
      !options_.groupUpdate && KeepBackup("flash partitions", UPDTFlashBackupFolder(), emmc);
  if (keep && !ReadKeptDirectory()) {
    return Next::kEnd;
  }
  if (UPDTInitPatchInfo(partitions_.data(), static_cast<int>(partitions_.size())) != 0) {
    syslog(LOG_ERR, "%s:%d fail to initialize patch info ", KLIBC_SOURCE_FILE, __LINE__);
    return Fail('P', UPDT_ERR_PATCH_INFO, Next::kEnd);
  }
  Progress(emmc ? 70 : 20);
  if (!options_.groupUpdate && !keep &&
      UPDTBackupOldPartition(partitions_.data(), static_cast<int>(partitions_.size())) != 0) {
    syslog(LOG_ERR, "%s:%d fail to backup old patch info ", KLIBC_SOURCE_FILE, __LINE__);
    return Fail('P', UPDT_ERR_BACKUP, Next::kEnd);
  }
  Progress(emmc ? 80 : 60);
  if (UPDTDoPatch(partitions_.data(), static_cast<int>(partitions_.size())) != 0) {
    syslog(LOG_ERR, "%s:%d fail to patch new binaries!!", KLIBC_SOURCE_FILE, __LINE__);
    return Fail('P', UPDT_ERR_FLASH_WRITE, Next::kRollBack);
  }
  Progress(100);
  return Next::kGoOn;
}

// ---- stage C -----------------------------------------------------------------

Next UpgradeRun::StagingStage() {
  letter_ = 'C';
  Progress(0);
  if (!options_.repair && !options_.groupUpdate) {
    if (UpdaterStageSystemArchive(folder_, options_.volume, options_.alwaysUnpack, upgrade_) != 0) {
      return Fail('C', UPDT_ERR_STAGING, Next::kRollBack);
    }
    Progress(70);
    UpdaterStagePackages(folder_, options_.volume);
    if (!state_.ubi && !KLIBCIsPlugmere()) {
      UpdaterCopySystemPatch();
    }
  }
  UpdateConfiguration();
  const Next next = ReplaceRebootOrSignalDaemon();
  if (next != Next::kGoOn) {
    return next;
  }
  Finish();
  return Next::kGoOn;
}

// The configuration update table against the installed build. A version
// that cannot be read only skips the update: the flash may already hold the
// new boot loader, so the run must still go through its last steps.
void UpgradeRun::UpdateConfiguration() {
  syslog(LOG_ERR, "%s:%d ==== Start config update ====", KLIBC_SOURCE_FILE, __LINE__);
  if (!state_.noInitrd && !options_.groupUpdate) {
    CONFIG_UPDATE_ORIGIN origin{};
    if (ConfigUpdateOriginGet(kInstalledVersion, "all", &origin) != 0) {
      syslog(LOG_ERR, "%s:%d fail to read the installed version, config update skipped",
             KLIBC_SOURCE_FILE, __LINE__);
    } else if (ConfigUpdateTableRun(static_cast<unsigned int>(origin.buildnumber), origin.event,
                                    setup_.configUpdateTable) != 0) {
      syslog(LOG_ERR, "%s:%d faile to do config update", KLIBC_SOURCE_FILE, __LINE__);
    }
  }
  Progress(100);
  syslog(LOG_ERR, "%s:%d ==== Finish config update ====", KLIBC_SOURCE_FILE, __LINE__);
}

Next UpgradeRun::ReplaceRebootOrSignalDaemon() {
  if (error_ != 0) {
    return Next::kGoOn;
  }
  if (UPDTPatchPlanBootLoaderRow() != nullptr) {
    syslog(LOG_ERR,
           "%s:%d Boot loader is upgraded, and poweroff is required, replacing the original "
           "reboot.",
           KLIBC_SOURCE_FILE, __LINE__);
    struct stat program {};
    if (!flashSkipped_ && UpdtBackupRunRebootReplaced() &&
        lstat(UPDT_REBOOT_PROGRAM, &program) == 0 && S_ISREG(program.st_mode)) {
      // A finished earlier run installed its replacement, which powers the
      // unit off as this one would; it stays, so that a rollback of this
      // run leaves "/sbin/reboot" as the run found it.
      syslog(LOG_INFO, "%s:%d keeping the replacement of %s installed by an earlier run",
             KLIBC_SOURCE_FILE, __LINE__, UPDT_REBOOT_PROGRAM);
      return Next::kGoOn;
    }
    const int installed = UpdaterRebootInstall();
    if (installed != 0) {
      // A negative result would read as a percentage in the progress record.
      return Fail('C', installed < 0 ? -installed : installed, Next::kRollBack);
    }
    return Next::kGoOn;
  }
  const int pid = KLIBCReadPidFile(UPDT_DAEMON_PID_FILE);
  if (pid > 0 && IsDaemon(pid)) {
    syslog(LOG_ERR, "%s:%d Send SIGTERM to Kcemd", KLIBC_SOURCE_FILE, __LINE__);
    kill(pid, SIGTERM);
  }
  return Next::kGoOn;
}

void UpgradeRun::Finish() {
  if (unlink(kPackageTool) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to delete korrpkg, %m", KLIBC_SOURCE_FILE, __LINE__);
  }
  // The staged files, the moved names and the new reboot reach the disk
  // before the front end is told that all is done.
  sync();
  letter_ = options_.closeWithS ? 'S' : 'R';
  Progress(0);
  syslog(LOG_ERR, "%s:%d %s", KLIBC_SOURCE_FILE, __LINE__, kSuccess);
  UPDTLog(kSuccess);
}

// ---- rollback and closing ------------------------------------------------------

// Puts back what the flash stage changed and removes the staged files. false
// when something could not be put back: then the backups stay, still marked
// complete, so that a later run rolls back to them rather than to a backup of
// the half-written unit. When the boot medium could not be mounted again the
// staged files stay too, for a later look.
bool UpgradeRun::RollBack() {
  if (flashSkipped_ || options_.groupUpdate) {
    return true;
  }
  // "/sbin/reboot" goes back to what it was when the run began: an earlier
  // run's replacement, found in place, stays.
  if (!UpdtBackupRunRebootReplaced()) {
    UpdaterRebootRestore();
  }
  bool restored = true;
  if (state_.ubi) {
    if (UpdaterMountDevice(kUbiPatchVolume, kBootMount, true) != 0) {
      syslog(LOG_ERR, "%s:%d Fail to mount [%s]", KLIBC_SOURCE_FILE, __LINE__, kUbiPatchVolume);
      return false;
    }
    if (UPDTBootImagesRollBack() != 0) {
      syslog(LOG_ERR, "%s:%d fail to rollback flash (restore)", KLIBC_SOURCE_FILE, __LINE__);
      restored = false;
    }
    UPDTUmountForce(kBootMount);
  } else {
    if (usbImagesInstalled_) {
      // The images failed their checks: the old ones go back under the lock.
      restored = KORRBootUnlock() == 0 && KORRBootRestorePatch(Plan(), PlanCount()) == 0;
      KORRBootLock();
    }
    if (emmcPathRan_) {
      if (UpdaterMountDevice(kEmmcBootDevice, kBootMount, false) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to mount [%s]", KLIBC_SOURCE_FILE, __LINE__, kEmmcBootDevice);
        return false;
      }
      restored = KORRBootRestorePatch(emmcPlan_, emmcCount_) == 0 && restored;
      UPDTUmountForce(kBootMount);
    }
    // Without the raw-flash path the list is empty and the call only logs.
    if (UPDTRollBack(partitions_.data(), static_cast<int>(partitions_.size())) != 0) {
      syslog(LOG_ERR, "%s:%d UPDTRollBack() fail", KLIBC_SOURCE_FILE, __LINE__);
      restored = restored && partitions_.empty();
    }
  }
  UpdaterRemoveStagedFiles(options_.volume);
  return restored;
}

// The backups of a run that got to its end are removed (the boot images stay
// in "korrb@ckup" for a look, unmarked): only an interrupted run leaves a
// backup that a later run keeps. The boot images' marker goes first: cut
// in between, the flash backup that is left names a run that no later boot
// backup shares, so it is never kept beside a newer one.
int UpgradeRun::Close(bool removeBackups) {
  if (removeBackups) {
    if (!flashSkipped_) {
      UpdtBackupMarkerRemove(UPDTBootBackupFolder());
    }
    const std::string backup = std::string(folder_) + "/" + UPDT_BACKUP_FOLDER;
    const int removed = UpdtBackupRemove(backup);
    if (removed != 0) {
      syslog(LOG_ERR, "%s:%d fail to remove %s [%d]", KLIBC_SOURCE_FILE, __LINE__, backup.c_str(),
             removed);
    }
  }
  if (FlashDriverBuffer(0) != 0) {
    const int saved = errno;
    syslog(LOG_ERR, "%s:%d fail to free mtd driver buffer, error = %d, %s", KLIBC_SOURCE_FILE,
           __LINE__, saved, strerror(saved));
    if (saved != ENOSYS) {
      UPDTExtraMsgSet(kRebootAdvice);
      error_ = UPDT_ERR_FLASH_BUFFER;
    }
  }
  partitions_.clear();
  if (startFolder_ >= 0) {
    if (fchdir(startFolder_) != 0) {
      error_ = UPDT_ERR_RETURN_FOLDER;
    }
    close(startFolder_);
    startFolder_ = -1;
  }
  if (error_ != 0) {
    char message[64];
    snprintf(message, sizeof(message), "Failed to accomplish the update! (errno = %d)", error_);
    syslog(LOG_ERR, "%s:%d %s", KLIBC_SOURCE_FILE, __LINE__, message);
    UPDTLog(message);
  }
  UpdaterProgress(letter_, -error_);
  return error_;
}

}  // namespace

void UpdaterProgress(char letter, int value) {
  UPDTProgressSet(letter, value);
}

int UpdaterUpgradeRun(const char *programName, const UpdaterOptions &options,
                      const UpdaterProcessState &state, const UpdaterSetup &setup) {
  try {
    UpgradeRun run(programName, options, state, setup);
    return run.Run();
  } catch (const std::bad_alloc &) {
    syslog(LOG_ERR, "%s:%d out of memory", KLIBC_SOURCE_FILE, __LINE__);
  } catch (...) {
    syslog(LOG_ERR, "%s:%d upgrade stopped by an exception", KLIBC_SOURCE_FILE, __LINE__);
  }
  UPDTProgressSet('A', -UPDT_ERR_BOOT_MEDIUM);
  return UPDT_ERR_BOOT_MEDIUM;
}
