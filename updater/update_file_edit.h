// File edits shared by the update routines.
#ifndef UPDATER_UPDATE_FILE_EDIT_H
#define UPDATER_UPDATE_FILE_EDIT_H

#include <sys/types.h>

#include <functional>
#include <string_view>

namespace korr::updater {

// Drops every line (with its newline) for which drop answers true, through a
// copy beside the file and a rename. The number of lines dropped (0 leaves
// the file untouched, also when it does not exist), or -1 with the file as it
// was.
int DropLines(const char *path, const std::function<bool(std::string_view)> &drop);

// Replaces the whole text of a file through a copy and a rename (keeping its
// owner and mode), or creates it with newMode when it does not exist.
bool ReplaceFileText(const char *path, std::string_view text, mode_t newMode);

}  // namespace korr::updater

#endif  // UPDATER_UPDATE_FILE_EDIT_H
