// The upgrade run: stages, rollback and closing.
//
// UpdaterUpgradeRun applies the upgrade found in the program's folder (or in
// "upgr@de" on the target volume) and reports through the progress file:
//   A  preparation: the starting folder, the upgrade folder, the checks;
//   P  the boot images and raw flash partitions, verified;
//   C  the system archive staged on the volume (moved, or unpacked by a child
//      process while the parent writes the percentage once a second), the
//      packages, the system patch copy, the configuration update and, when
//      the boot loader was written, the reboot replacement;
//   R  (S with -s) with 0 when all is done.
// A failure ends with one record: the letter of the failed stage and the
// negated error number, which is also the result. Failures during or after
// the flash writes roll back: "/sbin/reboot" comes back, the boot images and
// flash partitions get their old bytes, the staged files go.
//
// No outside value (option, folder, partition or image name) ever reaches a
// shell: every program runs through an argument vector with an absolute path.
#ifndef UPDATER_UPGRADE_H
#define UPDATER_UPGRADE_H

#include <cstdint>

#include "precheck.h"
#include "upgrade_options.h"

// Error numbers of the stages (the table of the run; the checks add theirs).
enum : int {
  UPDT_ERR_START_FOLDER = 1,   // the starting folder cannot be opened
  UPDT_ERR_RETURN_FOLDER = 2,  // returning to it failed
  UPDT_ERR_UPGRADE_FOLDER = 3,
  UPDT_ERR_BACKUP = 15,
  UPDT_ERR_INSTALL = 16,
  UPDT_ERR_PARTITION_INFO = 18,
  UPDT_ERR_PATCH_INFO = 19,
  UPDT_ERR_FLASH_WRITE = 20,
  UPDT_ERR_BOOT_MEDIUM = 21,
  UPDT_ERR_FLASH_BUFFER = 23,
  UPDT_ERR_STAGING = 26,
};

// Mounts `device` on `folder` (made first), with "-t ubifs" when asked. The
// exit status of the last program run; 0 when it is mounted there already.
int UpdaterMountDevice(const char *device, const char *folder, bool ubifs);

// The upgrade mode for the program started as `programName` (its folder is
// the upgrade folder); the error number (0 after success). The configuration
// update table comes from `setup`.
int UpdaterUpgradeRun(const char *programName, const UpdaterOptions &options,
                      const UpdaterProcessState &state, const UpdaterSetup &setup);

// Writes a progress record (UPDTProgressSet).
void UpdaterProgress(char letter, int value);

// Stage C helpers (staging.cpp).

// Stages dir/"hda1.tgz" on the volume: unpacked when `alwaysUnpack` or the
// space allows, else moved. Nothing to do without the archive. 0, or -1
// (the staged files are then removed).
int UpdaterStageSystemArchive(const char *folder, const char *volume, bool alwaysUnpack,
                              const UPDT_PATCH_VERSION &upgrade);

// The unpacking percentage for `bytes` of tar written: 70 at the expected
// size; 0 when the expected size (KB) is 0.
int UpdaterUnpackPercent(uint64_t bytes, uint64_t archiveKB);

// Moves the package folder, index database and icon pack that exist; a
// failure is only logged.
void UpdaterStagePackages(const char *folder, const char *volume);

// Keeps a copy of the system patch files in "/.korr/patch" of the installed
// system partition; failures are only logged.
void UpdaterCopySystemPatch(void);

// Removes every staged file from the volume; failures are only logged.
void UpdaterRemoveStagedFiles(const char *volume);

#endif  // UPDATER_UPGRADE_H
