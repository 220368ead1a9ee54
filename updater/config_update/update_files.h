// Helpers of the settings update routines: whole-file replacement and line
// edits by copy and rename, file copies, program runs with argument vectors,
// and the checks that values read from stored files pass before they reach a
// file or a command.
//
// Every write goes through the SDK's copy-and-rename step: a file is either
// its old or its new whole self, a rewritten file keeps its owner and mode,
// and a failure leaves no temporary behind. Failures record the SDK error
// code (korr/error.h) so that callers can log it with the
// "[0x%04X %s:%d]" suffix.
#ifndef UPDATER_UPDATE_FILES_H
#define UPDATER_UPDATE_FILES_H

#include <korr/error.h>
#include <sys/types.h>
#include <syslog.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update_log.h"

// The suffix naming the SDK error last recorded (its arguments:
// UPDATE_ERR_ARGS).
#define UPDATE_ERR_SUFFIX "[0x%04X %s:%d]"

namespace korr::updater {

// True when the path is a regular file (links followed).
bool IsRegularFile(const char *path);
// True when the path is a folder (links followed).
bool IsDirectory(const char *path);
// True when nothing at all is at the path (not even a dangling link).
bool IsMissing(const char *path);

// Runs a program with an argument vector (argv[0] is the program's path),
// standard streams on "/dev/null": its exit status, or -1 when it could not
// be run or died by a signal.
int RunProgram(const std::vector<std::string> &argv);

// Makes the folder and its parents ("/bin/mkdir -p") unless it is there.
bool MakeFolders(const char *path);

// Replaces the file's content by text. An existing file keeps its owner and
// mode; a new one gets exactly newMode. False (error recorded) on failure.
bool WriteWholeFile(const char *path, std::string_view text, mode_t newMode);

// Copies a regular file over (or to) another path by copy and rename. An
// existing target keeps its owner and mode; a new one gets the source's mode.
bool CopyFile(const char *from, const char *to);

// Hands each line of the file (with its newline) to edit, which returns
// nullopt to keep it or the text to write instead (empty: drop it). The file
// is rewritten only when a line changed. The number of lines changed, or -1.
int EditLines(const char *path,
              const std::function<std::optional<std::string>(std::string_view)> &edit);

// True when the name is a host name: 1 to 64 letters, digits, "-" and ".",
// beginning with a letter or digit.
bool IsHostName(std::string_view name);

}  // namespace korr::updater

#endif  // UPDATER_UPDATE_FILES_H
