// The module's one tree remover: a file or a folder tree removed by
// descriptor (openat, unlinkat), never through a joined path and never
// following a link, so no path length cuts a name short and a folder
// swapped for a link is not entered. Callers give their own log texts
// through the failure callback.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_UTIL_REMOVE_TREE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_UTIL_REMOVE_TREE_H

#include <functional>
#include <string>

namespace korr::confbkp {

enum class RemoveStep {
  kOpenDir,    // a folder could not be opened or listed
  kStat,       // an entry could not be examined
  kUnlink,     // an entry that is no folder could not be removed
  kRemoveDir,  // an emptied folder could not be removed
};

// Told of the first failure: the step, the entry's path (for messages only)
// and errno.
using RemoveFailure = std::function<void(RemoveStep step, const std::string &path, int error)>;

// Empties the folder `path` (opened without following a last-component
// link) depth first and removes it. The first failure stops the walk:
// false after on_failure was called.
bool RemoveFolderTree(const std::string &path, const RemoveFailure &on_failure);

}  // namespace korr::confbkp

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_UTIL_REMOVE_TREE_H
