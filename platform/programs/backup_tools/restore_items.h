// Restoring items of a backup version: each item names a path inside the
// version ("/SHARE/REST", or "/@app/...") and the folder on this unit that
// stands for its first component; REST is restored below that folder at
// the same place. Version and destination are both opened by descriptor,
// links in either are never followed (tool_util.h). Folders the restore
// makes above an item are made like the version's (owner and mode).
//
// Each file is written under a partial name ".korrbkp.TOKEN.RANDOM" in its
// folder and renamed into place; TOKEN is random and new for each run,
// RANDOM for each file (another is drawn when the name is taken). A running
// restore holds (flock) its record in kRestoreRecords, which names the
// token and the destination folders, and then each partial name with its
// inode, noted before the entry is given its owner. Every restore first
// removes what restores that were killed left: for each record no live
// process holds, the partial files of its token below its destination
// folders that are the killed run's own (noted with that inode, or not yet
// noted and still root's with one link), then the record itself. Names of
// that form the run did not make are never written or removed.
//
// An item the version does not hold, and one whose entries could not all
// be restored (a folder that is not empty where a file belongs is never
// removed; an entry that failed, or went from the version), fails alone:
// the other items, and the item's other entries, are restored, and the
// restore ends failed. A cancel, or a destination out of space, stops it
// at once. The caller holds the version (OpenTrustedVersion) so that no
// delete removes it meanwhile.
#ifndef KORR_PLATFORM_BACKUP_TOOLS_RESTORE_ITEMS_H
#define KORR_PLATFORM_BACKUP_TOOLS_RESTORE_ITEMS_H

#include <string>
#include <vector>

#include "bkptask/bkptask_progress.h"

namespace korr::backup_tools {

// The records of running restores (root's alone).
inline constexpr char kRestoreRecords[] = "/usr/korr/etc/backup_tools/restores";

struct RestoreItem {
  std::string source;  // "/SHARE" or "/SHARE/A/B" inside the version
  std::string dest;    // absolute folder on this unit that stands for SHARE
  // Restore into `dest` itself under the item's last name (a whole share
  // under its name) instead of at its own place below `dest`.
  bool flat = false;
};

// Restores the items from the open version folder. With a progress record
// the total and transmitted sizes, the current share and each share's
// result (and the overall one, "") are written into it. Before anything is
// written the destinations' volumes must have room for the items' blocks.
// What was restored is synced before the tool ends. False when an item
// failed or on cancel (reasons logged).
bool RestoreItems(int version_fd, const std::vector<RestoreItem> &items, bool overwrite,
                  KORR::Backup::RestoreProgress *progress);

// Removes the partial files of restores that were killed (see above).
void SweepKilledRestores();

}  // namespace korr::backup_tools

#endif  // KORR_PLATFORM_BACKUP_TOOLS_RESTORE_ITEMS_H
