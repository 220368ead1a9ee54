// Raw flash patcher: patch plan, resize, write, verify and rollback.
//
// On units whose boot loader, kernel, ramdisk and vendor data live in raw
// flash partitions the upgrade rewrites them from image files in the upgrade
// folder. The work runs in four steps, each 0 or -1 and logged:
//   1. UPDTInitPatchInfo measures every image of the plan in erase blocks
//      against the partition directory. A missing image keeps its partition;
//      an empty one is refused.
//   2. UPDTBackupOldPartition copies every partition of the directory into
//      "<upgrade folder>/b@ckup/mtd_<name>" (in-process copies; a name that
//      holds "/" is refused, names count at most their 16 bytes) and marks
//      the folder complete (backup_marker.h). The backup of "FIS Directory"
//      is the directory as it was, which a run that keeps the backup of an
//      interrupted run plans and rolls back against.
//   3. UPDTDoPatch moves erase blocks from the partition with the most spare
//      room to one that is too small (never from the boot loader "RedBoot" or
//      a fixed partition), checks the new layout and every source before it
//      erases anything, then writes and verifies each changed partition with
//      three attempts and rewrites its directory entry. A partition that only
//      moves is rewritten from its own backup; with no backup the step fails
//      before the flash is touched.
//   4. UPDTRollBack, after a later failure, puts back the old placement and
//      the backed-up bytes of every partition the patch was to write, so the
//      flash ends as it was.
// The plan, the name-to-device map, the partition-table device and the
// upgrade folder are the driver's process-wide state (UPDTFlashState); the
// driver fills it before step 1. Progress goes to the progress file: P 30 and
// up during the backup, P 60 to 100 while writing.
//
// The boot-partition steps use the boot-partition table, the boot-volume map
// (UPDTGetMtdDeviceByName) and the two flash-tool wrappers, which run
// "/usr/korr/bin/flash_erase" and "/usr/korr/bin/nandwrite" with argument
// vectors.
#ifndef KORR_UPDATER_FLASH_PATCH_H
#define KORR_UPDATER_FLASH_PATCH_H

#include <stdint.h>

#include <string>

#include "mtd.h"

#define UPDT_PATCH_MAX 16
#define UPDT_RAW_FLASH_ROWS 6
#define UPDT_BOOT_PARTITION_ROWS 3
#define UPDT_BACKUP_FOLDER "b@ckup"
#define UPDT_PARTITION_TABLE_DEVICE "/dev/mtd5"
#define UPDT_FLASH_ERASE_TOOL "/usr/korr/bin/flash_erase"
#define UPDT_NANDWRITE_TOOL "/usr/korr/bin/nandwrite"
#define UPDT_BOOT_LOADER_FILE "RedBoot.msys"

// One row of a patch plan.
typedef struct {
  const char *partition;  // flash partition; matched case-insensitively
  const char *file;       // image file in the upgrade folder
  uint32_t start;         // flash base the partition will have
  uint32_t datalen;       // image bytes (written) or the partition's data length (kept)
  uint32_t size;          // size the partition will have, in bytes
  int32_t balance;        // erase blocks left free after the data; negative: does not fit
  int32_t resize;         // change of the size in erase blocks made by the rebalancing
  int update;             // 1: the partition is to be written
  int required;           // 1: the file must be present (boot-partition plans)
} UPDT_PATCH_INFO;

// One row of a name-to-device map; a map ends with a NULL partition.
typedef struct {
  const char *partition;
  const char *device;
} UPDT_DEVICE_MAP;

// The fixed plans: partition, file and required set, all else 0.
extern const UPDT_PATCH_INFO gUpdtRawFlashTable[UPDT_RAW_FLASH_ROWS];
extern const UPDT_PATCH_INFO gUpdtBootPartitionTable[UPDT_BOOT_PARTITION_ROWS];
// "RedBoot" "/dev/mtd0" ... "FIS Directory" "/dev/mtd5".
extern const UPDT_DEVICE_MAP gUpdtRawFlashMap[];
// "zImage" "/dev/mtd3", "rd.gz" "/dev/mtd4", "vendor" "/dev/mtd5".
extern const UPDT_DEVICE_MAP gUpdtBootVolumeMap[];

// The driver's flash state, read by the functions below.
struct UpdtFlashState {
  UPDT_PATCH_INFO plan[UPDT_PATCH_MAX];
  int planCount;
  const UPDT_DEVICE_MAP *deviceMap;  // NULL: no raw flash on this unit
  char partitionTableDevice[32];     // where the partition directory lives
  char upgradeFolder[256];           // absolute; empty: the current folder
};

// The one process-wide state.
UpdtFlashState *UPDTFlashState(void);

// "<upgrade folder>/b@ckup".
std::string UPDTFlashBackupFolder(void);

// The backup file of the partition `partition` as `entries` name it
// ("<upgrade folder>/b@ckup/mtd_<name>"); empty when it is not listed.
std::string UPDTFlashBackupFile(const char *partition, const KORR_MTD_FIS_ENTRY *entries,
                                int count);

// Empties the state and the module's counters (a fresh run; tests).
void UPDTFlashStateReset(void);

// Loads the raw-flash layout: the 6-row plan, its map and "/dev/mtd5".
void UPDTFlashUseRawFlashLayout(void);

// The plan row that writes the boot loader ("RedBoot.msys" marked to be
// written), or NULL.
const UPDT_PATCH_INFO *UPDTPatchPlanBootLoaderRow(void);

// Device of a partition from the driver's map (case-insensitive), or NULL.
const char *SzUPDTGetDeviceByName(const char *partition);

// 0 with *device from the boot-volume map (exact match) or NULL when not
// listed; -1 for NULL arguments.
int UPDTGetMtdDeviceByName(const char *partition, const char **device);

// Index of the directory entry named `partition` (case-insensitive), or -1.
int GetIdxByName(const char *partition, const KORR_MTD_FIS_ENTRY *entries, int count);

// 1 for "vendor", "RedBoot Config" and "FIS Directory": they keep place and size.
int UPDTIsFixedPartition(const char *partition);

// Completes the driver's plan against the directory. 0 or -1.
int UPDTInitPatchInfo(const KORR_MTD_FIS_ENTRY *entries, int count);

// Moves erase blocks to rows with a negative balance and shifts the rows that
// follow. 0, or -1 when no partition can give blocks.
int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *rows, int count);

// Backs up every partition of the directory into the backup folder. 0 or -1.
int UPDTBackupOldPartition(const KORR_MTD_FIS_ENTRY *entries, int count);

// Resizes, writes and verifies the partitions of the plan. 0 or -1.
int UPDTDoPatch(const KORR_MTD_FIS_ENTRY *entries, int count);

// Copies `length` bytes of `source` onto `device` in blocks of `block`.
// Fails when the source does not hold exactly `length` bytes. 0 or -1.
int UPDTCopyFile(const char *source, const char *device, uint64_t length, int block);

// Compares `source` with the first bytes of `device`, as the copy. 0 or -1.
int UPDTVerifyFile(const char *source, const char *device, uint64_t length, int block);

// Writes the backups of the plan's written partitions back. 0 or -1.
int UPDTRollBack(const KORR_MTD_FIS_ENTRY *entries, int count);

// "/usr/korr/bin/flash_erase DEVICE 0 0". 0 or -1.
int UPDTFlashErase(const char *device);

// "/usr/korr/bin/nandwrite -p DEVICE FILE". 0 or -1.
int UPDTNandWrite(const char *device, const char *file);

#endif  // KORR_UPDATER_FLASH_PATCH_H
