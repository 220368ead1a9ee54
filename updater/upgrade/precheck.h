// Pre-upgrade checks.
//
// Before anything is changed the updater decides whether the upgrade in its
// folder fits this unit: same model, a newer build (or at least as new from an
// installer), not too old an installed version, room in the system partition
// for the unpacked archive and room on an internal data volume for the
// packages. Each refusal is logged and returned as an error number (below);
// three of them also leave a sentence for the user under "extramsg" in the
// message file. Nothing else is changed on disk: the system partition mounted
// on "/tmpRoot" for an installer's check is always unmounted again.
#ifndef UPDATER_PRECHECK_H
#define UPDATER_PRECHECK_H

#include <cstdint>

#include "version_number.h"

// Error numbers of the checks (they become the updater's, with the letter A).
enum : int {
  UPDT_ERR_MOUNT_ROOT = 5,       // system partition not mountable on "/tmpRoot"
  UPDT_ERR_SYSTEM_VERSION = 6,   // installed version file incomplete or bad
  UPDT_ERR_PATCH_VERSION = 7,    // the upgrade's VERSION incomplete or bad
  UPDT_ERR_SYSTEM_UNIQUE = 8,    // installed model identifier missing
  UPDT_ERR_PATCH_UNIQUE = 9,     // upgrade's model identifier missing
  UPDT_ERR_BUILD_RULE = 10,      // build number not newer
  UPDT_ERR_MODEL_MISMATCH = 12,  // another model
  UPDT_ERR_MAJOR_TOO_OLD = 13,   // a major version below 2
  UPDT_ERR_NO_SPACE = 16,        // system partition or data volumes too small
  UPDT_ERR_UPGRADE_FIRST = 20,   // installed version below the direct-upgrade minimum
};

// The installed system's version.
struct UPDT_SYSTEM_VERSION {
  char unique[129];
  int major;
  int minor;
  int version;  // major * 100 + (minor % 100)
  int buildnumber;
  int buildphase;
};

// The upgrade's version and the space (KB) its parts need once unpacked.
struct UPDT_PATCH_VERSION {
  char unique[129];
  int major;
  int minor;
  int buildphase;
  int buildnumber;
  int version;            // major * 100 + (minor % 100)
  uint64_t archiveSize;   // "extractsize"
  uint64_t packageSize;   // "packageextractsize"
  uint64_t indexSize;     // "indexdbextractsize"
  uint64_t iconPackSize;  // "korrhdpackimgextractsize"
};

// Reads root + "/etc.defaults/korrinfo.conf" and root + "/etc.defaults/VERSION".
// A number out of its field's range counts as unreadable.
// 0; -1 with *pError 6 or 8; -1 without *pError for a NULL argument.
int UPDTSystemVersionGet(const char *szRoot, UPDT_SYSTEM_VERSION *pVersion, int *pError);

// Reads folder + "/VERSION". 0; -1 with *pError 7 or 9; -1 for a NULL argument.
int UPDTPatchVersionGet(const char *szFolder, UPDT_PATCH_VERSION *pVersion, int *pError);

// The version rule. blDisk: the version compared is that of a system on a disk.
// 0 when the upgrade may go on; -1 with *pError 10, 13 or 20; -1 for NULL.
int UPDTVersionCheck(const UPDT_SYSTEM_VERSION *pInstalled, const UPDT_PATCH_VERSION *pUpgrade,
                     int blNoInitrd, int blDisk, int *pError);

// 1 when `neededKB` fits into the system partition with 10240 KB to spare.
int UPDTSystemPartitionSizeCheck(uint64_t neededKB);

// 1 when the system partition will be grown on this unit's disk layout.
int UPDTSystemPartitionResizableCheck(uint64_t partition1Sectors);

// Every check in turn for the upgrade in the current folder. The upgrade's
// version record is left in *pUpgrade. The error number; 0 when all passed.
int CheckPackageSize(int blNoInitrd, UPDT_PATCH_VERSION *pUpgrade);

#endif  // UPDATER_PRECHECK_H
