// Flash partition access (MTD).
//
// Units with raw flash keep the boot loader, kernel, ramdisk and vendor data
// in MTD partitions, described by the boot loader's partition directory
// (RedBoot FIS layout: 256-byte entries from offset 0 of the partition-table
// device, ended by an erased entry). These functions are the updater's only
// way to them: read the directory, read a device's geometry, lock or unlock,
// erase, and the appliance driver's two requests that move a partition window
// and rewrite a directory entry. Each opens the device, does one thing and
// closes it; a failure is logged under the function's own name and gives -1.
// None records an SDK error code, and none repairs a partially done erase or
// write: recovery belongs to the flash patcher.
#ifndef KORR_UPDATER_MTD_H
#define KORR_UPDATER_MTD_H

#include <string_view>

#include "platform/mtd_device.h"

// One directory entry as stored on flash (256 bytes).
typedef korr::platform::MtdFisEntry KORR_MTD_FIS_ENTRY;
// The directory update record handed to the driver (28 bytes).
typedef korr::platform::MtdFisUpdate KORR_MTD_FIS_UPDATE;
// The kernel's geometry record (32 bytes: size at offset 8, erase size at 12).
typedef korr::platform::MtdInfoUser KORR_MTD_INFO;

#define KORR_MTD_FIS_ENTRY_SIZE 256
#define KORR_MTD_INFO_SIZE 32

// Number of directory entries, or -1. With buffer NULL and size 0 it only
// counts; else it copies the entries into buffer, which must hold them all.
// *bytes = entries x 256.
int KORRMTDGetPartitionInfo(const char *device, void *buffer, int size, int *bytes);

// Fills the 32-byte geometry record (size at least 32). 0 or -1.
int KORRMTDGetDeviceInfo(const char *device, void *info, int size);

// Erases the whole device. 0 or -1.
int KORRMTDErasePartition(const char *device);

// mode 1 locks the whole device, any other mode unlocks it. 0 or -1.
int KORRMTDILock(const char *device, int mode);
int KORRMTDUnlock(const char *device);

// Asks the driver to place the partition at flash base `base` with `size`
// bytes. 0 or -1.
int KORRMTDModifyPartitionSize(const char *device, unsigned int base, unsigned int size);

// Asks the driver to rewrite the directory entry named in `record` on the
// partition-table device. 0 or -1.
int KORRMTDModifyFISEntry(const char *device, const KORR_MTD_FIS_UPDATE *record);

// The update record for a partition: the name cut to 15 characters.
KORR_MTD_FIS_UPDATE KORRMTDMakeFISUpdate(std::string_view name, unsigned int base,
                                         unsigned int size, unsigned int data_length);

#endif  // KORR_UPDATER_MTD_H
