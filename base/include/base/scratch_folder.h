// Scratch folders of the backup module and the backup tool
// ("confbkp_XXXXXX" of an export, "BKP_TEMP_XXXXXX" of the workers and of
// the tool's configuration backup) and their clean-up after a kill.
//
// A folder is made by root with mkdtemp (a new name, mode 0700) and held
// by the process that made it through an exclusive flock on the folder, for
// as long as the process (or a child it forked) lives. Making a folder and
// sweeping take one lock file under root-only "/run" (shared to make,
// exclusive to sweep), so a folder is never seen between its mkdtemp and
// its flock. A sweep removes, by descriptor and never following a link, each
// scratch folder of root in a temporary folder that no live process holds
// and that the caller does not keep (a finished backup waiting for its
// download).
#ifndef KORR_BASE_SCRATCH_FOLDER_H
#define KORR_BASE_SCRATCH_FOLDER_H

#include <functional>
#include <string>

namespace korr::io {

// The lock file that orders making and sweeping.
inline constexpr char kScratchLockPath[] = "/run/confbkp_scratch.lock";

// mkdtemp on `path_template` (ending in "XXXXXX"), and the folder held by
// this process. False with errno when it could not be made; a folder made
// but not held is removed again.
bool ScratchFolderMake(char *path_template);

// Lets go of a folder this process made (called once it is removed); a
// path it does not hold is ignored. A trailing "/" is ignored.
void ScratchFolderRelease(const std::string &path);

// True when `name` is a scratch folder name: "confbkp_" or "BKP_TEMP_" and
// six letters or digits.
bool IsScratchName(const std::string &name);

// Removes the scratch folders in the folder `base` that were left by
// processes that died: only real folders owned by this user, never a link,
// none that a live process holds, none for which `kept` (given the folder's
// path with a final "/") says true. The number removed.
int ScratchFoldersSweep(const std::string &base,
                        const std::function<bool(const std::string &)> &kept);

}  // namespace korr::io

#endif  // KORR_BASE_SCRATCH_FOLDER_H
