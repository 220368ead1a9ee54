// Boot images on a separate boot medium: the boot partition of a USB boot
// device or of an eMMC unit, and the UBI boot volume of NAND units.
//
// The kernel ("zImage"), the ramdisk and the vendor data are plain files on
// the medium, mounted on "/tmp/bootmnt", and listed with their checksums in
// the medium's "checksum.korr". A plan row (gUpdtBootPartitionTable) names an
// image twice: `partition`, its name on a boot partition, and `file`, its
// name in the upgrade folder (the current folder) and on the UBI volume; the
// two differ only for the ramdisk ("rd.gz" and "rd.bin"). Each kind of medium
// uses its one name throughout (install, checksum lines, restore or roll
// back, dump check). The backup keeps an image under both names when the
// medium holds both.
//
// One install runs: KORRBootInitPatch (which images the upgrade brings),
// KORRBootBackupPatch (old images and the medium's list into
// "<volume>/korrb@ckup", emptied first, so only this run's backups, or the
// complete backup of an interrupted run that the driver keeps, are ever
// restored), KORRBootDoPatch or KORRUbifsVolumeDoPatch (copy the images in
// and rebuild the medium's list from the upgrade's list, lines picked by the
// exact name the medium uses), KORRBootVerifyPatch or
// KORRUbifsVolumeVerifyPatch, and after a failure KORRBootRestorePatch or
// UPDTBootImagesRollBack, which put the images and the list back as they
// were. Images are copied in-process; the only programs started are the flash
// tools and the checksum tool, with argument vectors.
//
// The boot lock: a USB boot partition is shared with other processes of the
// appliance. KORRBootUnlock takes the System V semaphore 0x09335808 (waiting
// at most KORR_BOOT_LOCK_WAIT_SECONDS, scaled by the clock seam), raises the
// kernel's install reference and mounts the partition; KORRBootLock unmounts
// it and gives back exactly what it took. A process never gives back a
// semaphore or a reference it does not hold, so the semaphore never goes
// above 1 through this process.
#ifndef KORR_UPDATER_BOOT_IMAGE_H
#define KORR_UPDATER_BOOT_IMAGE_H

#include <string>

#include "flash_patch.h"

#define KORR_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define KORR_BOOT_DEVICE "/dev/korrboot2"
#define KORR_BOOT_BACKUP_FOLDER "korrb@ckup"
#define KORR_BOOT_DEFAULT_VOLUME "/volume1"
#define KORR_USB_BOOT_INDICATOR "/proc/sys/kernel/korr_dyn_module"
#define KORR_INSTALL_REFCOUNT "/proc/sys/kernel/korr_install_flag"
#define KORR_BOOT_SEM_KEY 0x09335808
#define KORR_BOOT_LOCK_WAIT_SECONDS 60
#define KORR_NANDDUMP_TOOL "/usr/korr/bin/nanddump"
#define KORR_SYSTEM_PATCH_FILES 5
#define KORR_SYSTEM_PATCH_SLOT 64

// The volume whose "korrb@ckup" folder keeps the old images ("/volume1"
// until set). The driver sets its target volume before the boot steps.
void UPDTBootBackupVolumeSet(const char *volume);
const char *UPDTBootBackupVolumeGet(void);
// "<volume>/korrb@ckup".
std::string UPDTBootBackupFolder(void);

// 1 when "/proc/sys/kernel/korr_dyn_module" holds a number other than 0.
int KORRIsUSBBoot(void);

// KORRBootLockSet(KORR_BOOT_DEVICE, 1): mounts under the lock; 0 or -1.
int KORRBootUnlock(void);
// KORRBootLockSet(KORR_BOOT_DEVICE, 0): unmounts and releases; always 0.
int KORRBootLock(void);
// Mode 1 mounts `device` (NULL: KORR_BOOT_DEVICE) on "/tmp/bootmnt" as ext2,
// then vfat, under the lock (0 or -1); any other mode unmounts and releases
// the lock (0). When the semaphore cannot be taken in time the mount still
// goes ahead, without the lock ("Wait fail" is logged).
int KORRBootLockSet(const char *device, int mode);

// The boot-lock semaphore set, created with the value 1 when new. 1 and
// *semId, or 0.
int KORRBootSemGet(int *semId);
// Gives back the semaphore this process took. 1 when raised; 0 when it
// could not be, or when this process does not hold it.
int KORRBootSemPost(void);
// Drops the install reference this process raised (USB-booted units), then
// gives back the semaphore. 0 when the reference could not be dropped.
int KORRBootInstallFlagRefDec(void);

// Marks each row update 1 when the upgrade brings its file (datalen: its
// allocated size), else 0 (datalen: the allocated size of the image on the
// medium, 0 when none). A missing required file fails. 0 or -1.
int KORRBootInitPatch(UPDT_PATCH_INFO *plan, int count);
// Empties "<volume>/korrb@ckup" (its completion marker first, see
// backup_marker.h), then copies the medium's list and the old image of every
// row to be written into it, under the partition name and, when it differs,
// the file name (whichever the medium holds), and marks it complete. An image
// that exists but cannot be copied fails the step. 0 or -1.
int KORRBootBackupPatch(UPDT_PATCH_INFO *plan, int count);
// Installs the images of the rows to be written and rebuilds the medium's
// list from the upgrade's (repair: replaces only their lines, and only when
// the installed and the upgrade's build are equal). 0; -1; or the positive
// error number of a failed version read.
int KORRBootDoPatch(UPDT_PATCH_INFO *plan, int count, int repair);
// Puts back the backed-up image of every row that was to be written (deletes
// it when there was none) and the medium's list. 0, or -1 when anything
// could not be restored (the others are still restored).
int KORRBootRestorePatch(UPDT_PATCH_INFO *plan, int count);
// KORRCksumCheckDir("/tmp/bootmnt"): 0 or its code.
int KORRBootVerifyPatch(void);

// UBI boot volume (mounted on "/tmp/bootmnt"): copies each image in under
// its file name, with the upgrade's list line of that name, and also writes
// "zImage", "rd.gz" and "vendor" to their raw partitions. 0 or -1.
int KORRUbifsVolumeDoPatch(UPDT_PATCH_INFO *plan, int count);
// Checks the volume's list, then dumps each raw partition written and
// compares its checksum ("/usr/bin/cksum FILE") with the image's; a
// mismatch fails. 0 or -1.
int KORRUbifsVolumeVerifyPatch(UPDT_PATCH_INFO *plan, int count);
// Puts the backed-up images of the driver's plan (UPDTFlashState) back into
// the volume and their raw partitions, and the volume's list. 0 or -1.
int UPDTBootImagesRollBack(void);

// Replaces in `target` every line that contains `pattern` by the first line
// of `source` that contains it (a plain substring match). The target is
// rewritten through a synced temporary beside it. 0 or -1.
int UPDTFileLinesRemove(const char *source, const char *target, const char *pattern);

// Copies min(size, 320) bytes of the system patch file names (5 slots of 64
// bytes: "zImage", "rd.bin", "updater", "VERSION", "RedBoot.msys") and sets
// *count to 5. 0, or -1 for a NULL or empty argument.
int KORRSystemPatchFileGet(char *buffer, unsigned size, int *count);

#endif  // KORR_UPDATER_BOOT_IMAGE_H
