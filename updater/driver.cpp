// The updater's entry: the reboot-name test, the start of every run, option
// parsing and usage, and the modes. Each mode and each stage is a function of
// its own, called from UpdaterMain.
#include "driver.h"

#include <getopt.h>
#include <korr/error.h>
#include <korr/sysinfo.h>
#include <korr/volume.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "boot_image.h"
#include "precheck.h"
#include "progress.h"
#include "reboot.h"
#include "upgrade.h"

namespace {

constexpr char kOptionString[] = "hgxsv:r:c:p:d:";
constexpr char kInitrd[] = "/initrd";
constexpr char kDisableNcqScript[] = "/usr/korr/etc/rc.d/J30DisableNCQ.sh";
constexpr char kRootMount[] = UPDT_ROOT_MOUNT_POINT;
constexpr int kBadOptionProgress = -21;

constexpr const char *kUsageLines[] = {
    ("updater [-h] [[-g][-v vol][-x]] [[-c before_network_start|before_service_start][-p version "
     "file]] [-d vol]"),
    " -g: for group update",
    " -c: Do configuration upgrade",
    " -p: version file path for '-c' option ",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to KorrUpgrade.tar, default to mv hda1.tgz to KorrUpgrade.tar.gz",
    " -d: specify an upgr@der path and check version of system on disk.",
};

void PrintUsage() {
  printf("KXM system upgrade tool\n");
  for (const char *line : kUsageLines) {
    printf("%s\n", line);
  }
  fflush(stdout);
}

bool HasDotDotComponent(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component == "..") {
      return true;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Copies an option value that must fit its buffer whole.
template <size_t N>
bool CopyWhole(char (&buffer)[N], const char *value) {
  if (strlen(value) >= N) {
    return false;
  }
  strcpy(buffer, value);
  return true;
}

// A path option: absolute, without "..", and whole in its buffer. These values
// end up in the command lines of later stages, so nothing else gets through.
template <size_t N>
bool CopyPathOption(char (&buffer)[N], const char *value) {
  if (value[0] != '/' || HasDotDotComponent(value)) {
    return false;
  }
  return CopyWhole(buffer, value);
}

// Takes one option; false when it or its value is refused.
bool TakeOption(int option, const char *value, UpdaterOptions &options) {
  switch (option) {
    case 'g':
      options.groupUpdate = true;
      return true;
    case 'x':
      options.alwaysUnpack = true;
      return true;
    case 's':
      options.closeWithS = true;
      return true;
    case 'v':
      return CopyPathOption(options.volume, value);
    case 'r':
      options.repair = true;
      return CopyPathOption(options.volume, value);
    case 'c':
      options.configUpdate = true;
      return CopyWhole(options.event, value);
    case 'p':
      return CopyWhole(options.versionFile, value);
    case 'd':
      options.diskCheck = true;
      return CopyPathOption(options.volume, value);
    default:
      return false;
  }
}

// The character logged for a refused option: getopt's "?" for a missing value.
int RefusedOptionChar(int option) {
  if (option != '?') {
    return option;
  }
  const char *known = optopt != 0 ? strchr(kOptionString, optopt) : nullptr;
  const bool missingValue = known != nullptr && known[1] == ':';
  return missingValue || optopt == 0 ? '?' : optopt;
}

}  // namespace

bool UpdaterIsRebootName(const char *programName) {
  if (programName == nullptr) {
    return false;
  }
  const char *slash = strrchr(programName, '/');
  const char *last = slash != nullptr ? slash + 1 : programName;
  return strcmp(last, "reboot") == 0;
}

int UpdaterOptionsParse(int argc, char *argv[], UpdaterOptions *pOptions) {
  UpdaterOptions &options = *pOptions;
  optind = 0;  // a full re-initialisation, so that the parser can run again
  opterr = 0;
  int option = 0;
  while ((option = getopt(argc, argv, kOptionString)) != -1) {
    if (option == 'h') {
      PrintUsage();
      return 1;
    }
    if (option == '?' || !TakeOption(option, optarg, options)) {
      syslog(LOG_ERR, "%s:%d updater: invalid option [%c]", KLIBC_SOURCE_FILE, __LINE__,
             RefusedOptionChar(option));
      return -1;
    }
  }
  return 0;
}

namespace {

UpdaterProcessState ReadProcessState() {
  UpdaterProcessState state;
  state.usbBoot = KORRIsUSBBoot() != 0;
  state.ubi = KLIBCSupportUbifsVolume() != 0;
  state.emmc = KLIBCSupportGet("support_emmc_boot") != 0;
  return state;
}

void StartRun() {
  syslog(LOG_ERR, "%s:%d Start of the updater...", KLIBC_SOURCE_FILE, __LINE__);
  UpdaterProgress('A', 0);
  UPDTLogSizeCheck();
  UPDTLog("Start of the update...");
}

// Notes an installer environment and, there, turns NCQ off as the boot would.
void CheckInstallerEnvironment(UpdaterProcessState &state) {
  if (access(kInitrd, F_OK) == 0) {
    return;
  }
  state.noInitrd = true;
  if (access(kDisableNcqScript, F_OK) != 0) {
    return;
  }
  if (UpdtRun({"/bin/sh", kDisableNcqScript}) == 0) {
    syslog(LOG_ERR, "%s:%d Disable NCQ done", KLIBC_SOURCE_FILE, __LINE__);
  }
}

struct FsInfoFree {
  void operator()(FS_INFO *info) const { FSInfoFree(info); }
};

bool IsMountedOn(const char *device, const char *folder) {
  FS_INFO *raw = nullptr;
  const int count = FSInfoGet(folder, &raw);
  std::unique_ptr<FS_INFO, FsInfoFree> info(raw);
  return count > 0 && info != nullptr && strcmp(info->szDevice, device) == 0;
}

// Mounts the installed system on "/tmpRoot"; false when it cannot.
bool MountInstalledSystem(const UpdaterProcessState &state) {
  if (state.ubi) {
    if (UpdaterMountDevice("ubi0:rootfs", kRootMount, true) == 0) {
      return true;
    }
    syslog(LOG_ERR, "%s:%d Fail to mount ubifs root on [%s]", KLIBC_SOURCE_FILE, __LINE__,
           kRootMount);
    return false;
  }
  if (UPDTMountRootPartition(kRootMount) == 0) {
    return true;
  }
  syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", KLIBC_SOURCE_FILE, __LINE__,
         kRootMount);
  return false;
}

// Runs one mode so that nothing escapes it: an exception (a failed
// allocation, a routine of a table that throws) is logged and the mode ends
// with its failure result.
template <typename Mode>
int CatchAtTop(const char *mode, int failure, Mode &&run) {
  try {
    return run();
  } catch (const std::exception &error) {
    syslog(LOG_ERR, "%s:%d %s mode stopped: %s", KLIBC_SOURCE_FILE, __LINE__, mode, error.what());
  } catch (...) {
    syslog(LOG_ERR, "%s:%d %s mode stopped by an exception", KLIBC_SOURCE_FILE, __LINE__, mode);
  }
  return failure;
}

// The verdict of the disk check with the installed system mounted.
int CompareWithSystemOnDisk(const UpdaterOptions &options, const UpdaterProcessState &state) {
  if (!MountInstalledSystem(state)) {
    return UPDT_ERR_MOUNT_ROOT;
  }
  UPDT_SYSTEM_VERSION installed{};
  int error = 0;
  if (UPDTSystemVersionGet(kRootMount, &installed, &error) != 0) {
    return 0;  // a disk that holds no readable system takes any upgrade
  }
  UPDT_PATCH_VERSION upgrade{};
  if (UPDTPatchVersionGet(options.volume, &upgrade, &error) != 0) {
    return error;
  }
  if (UPDTVersionCheck(&installed, &upgrade, state.noInitrd, 1, &error) != 0) {
    return error;
  }
  return 0;
}

// -d: may the upgrade in the folder go onto the system installed on the disk?
int RunDiskCheck(const UpdaterOptions &options, const UpdaterProcessState &state) {
  if (!state.noInitrd) {
    syslog(LOG_ERR, "%s:%d Bad parameters: is network install: %d", KLIBC_SOURCE_FILE, __LINE__, 0);
    return -1;
  }
  const int result =
      CatchAtTop("disk check", -1, [&] { return CompareWithSystemOnDisk(options, state); });
  UPDTUmountForce(kRootMount);
  return result;
}

// -c/-p: the configuration updates of one boot phase, from both tables.
int RunBootPhaseUpdate(const UpdaterOptions &options, const UpdaterSetup &setup) {
  CONFIG_UPDATE_ORIGIN origin{};
  if (ConfigUpdateOriginGet(options.versionFile, options.event, &origin) != 0) {
    return -1;
  }
  const unsigned int build = static_cast<unsigned int>(origin.buildnumber);
  ConfigUpdateRemoveCutOffCopies();
  const int configResult = ConfigUpdateTableRun(build, origin.event, setup.configUpdateTable);
  const int migrationResult = ConfigUpdateTableRun(build, origin.event, setup.migrationTable);
  ConfigUpdateRemoveCutOffCopies();
  return configResult != 0 || migrationResult != 0 ? -1 : 0;
}

// Started as "reboot": power off with a programmed power-on, nothing else. A
// replacement that could not power off says so in the exit status.
int RunRebootReplacement(const char *programName, const UpdaterSetup &setup) {
  if (setup.rebootMain == nullptr) {
    syslog(LOG_ERR, "%s:%d the reboot replacement is not available", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  return setup.rebootMain(programName) < 0 ? -1 : 0;
}

}  // namespace

int UpdaterMountDevice(const char *device, const char *folder, bool ubifs) {
  if (!UpdtMountPointReady(folder)) {
    syslog(LOG_ERR, "%s:%d Fail to make directory [%s]", KLIBC_SOURCE_FILE, __LINE__, folder);
    return 1;
  }
  if (IsMountedOn(device, folder)) {
    syslog(LOG_ERR, "%s:%d root [%s] is already mounted on [%s]", KLIBC_SOURCE_FILE, __LINE__,
           device, folder);
    return 0;
  }
  const int mounted = ubifs ? UpdtRun({"/bin/mount", "-t", "ubifs", device, folder})
                            : UpdtRun({"/bin/mount", device, folder});
  if (mounted != 0) {
    syslog(LOG_ERR, "%s:%d Fail to mount volume [%s] on [%s]", KLIBC_SOURCE_FILE, __LINE__, device,
           folder);
  }
  return mounted;
}

UpdaterSetup UpdaterBuiltInSetup() {
  return {gConfigUpdateTable, gMigrationTable, UpdaterRebootMain};
}

int UpdaterMain(int argc, char *argv[], const UpdaterSetup &setup) {
  const char *programName = argc > 0 ? argv[0] : nullptr;
  if (UpdaterIsRebootName(programName)) {
    return CatchAtTop("reboot", -1, [&] { return RunRebootReplacement(programName, setup); });
  }
  UpdaterProcessState state = ReadProcessState();
  StartRun();
  UpdaterOptions options;
  const int parsed = UpdaterOptionsParse(argc, argv, &options);
  if (parsed > 0) {
    return 0;
  }
  if (parsed < 0) {
    UpdaterProgress('A', kBadOptionProgress);
    return -1;
  }
  CheckInstallerEnvironment(state);
  if (options.diskCheck) {
    return RunDiskCheck(options, state);
  }
  if (options.configUpdate) {
    return CatchAtTop("configuration update", -1,
                      [&] { return RunBootPhaseUpdate(options, setup); });
  }
  return UpdaterUpgradeRun(programName, options, state, setup);
}
