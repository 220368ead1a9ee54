// Scratch folders on a data volume, and folder removal.
//
// Restores and configuration backups unpack large files, so scratch folders
// go to the roomiest writable data volume rather than the system partition
// ("/tmp" only when no volume qualifies).
#ifndef KORR_WEBAPI_BACKUP_TMP_FOLDER_H
#define KORR_WEBAPI_BACKUP_TMP_FOLDER_H

#include <string>

#include "korr/volumetab.h"

// A volume with at least this much space available counts as roomy.
inline constexpr unsigned long long kTmpSpaceThreshold = 0x100000;

// The volume of the list to hold scratch folders: skipping volumes without
// file-system information or whose mount path is not writable, the internal
// volume (location 1) with the most space when it is roomy, else the roomiest
// other volume when it is roomy, else the one of the two with more space
// (internal on a tie) when it has any. A later volume with the same space
// replaces an earlier one. Null when none qualifies.
const KORR_MOUNT_VOL_INFO *VolumeTmpChoose(const KORR_MOUNT_VOL_INFO *list);

// The temporary folder of the chosen mounted volume. 0, or -1 with `path`
// unchanged.
int VolumeTmpPathGet(std::string &path);

// A new, empty scratch folder (mode 0700) named "BKP_TEMP_" and six more
// characters, on the chosen volume or in "/tmp", with one "/" at its end.
// 0, or -1 with `folder` unchanged. The caller removes it with RemoveAll.
int TmpFolderGet(std::string &folder);
int tmp_folder_get(std::string &folder);

// Removes a file, a link (never what it points to) or a folder tree, walking
// by descriptor without following links. 0 when the path is gone or never
// existed; -1 when it cannot be examined for another reason than being
// missing, or when anything stays (what was removed stays removed).
int RemoveAll(const char *path);

#endif  // KORR_WEBAPI_BACKUP_TMP_FOLDER_H
