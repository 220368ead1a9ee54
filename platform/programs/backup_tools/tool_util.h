// What the backup tools share: failure reports to the system log, the
// cancel flag set by SIGTERM, and copying trees between folders that users
// can write into (a share, a backup destination).
//
// A copy works by descriptor only: every folder is opened from its parent's
// descriptor with O_NOFOLLOW, a file is read only after fstat shows a
// regular file (O_NONBLOCK, so a FIFO never hangs it), and a file is written
// under a temporary name in its folder and renamed over the target, so a
// link planted at the target is replaced, never followed. Links, FIFOs,
// devices and sockets are not copied (each is logged).
#ifndef KORR_PLATFORM_BACKUP_TOOLS_TOOL_UTIL_H
#define KORR_PLATFORM_BACKUP_TOOLS_TOOL_UTIL_H

#include <json/json.h>
#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korr::backup_tools {

// Logs the reason at error priority (and on stderr) and returns false.
bool Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Set by SIGTERM once InstallCancelHandler has run.
bool CancelRequested();
void InstallCancelHandler();

// A text argument list: the value that follows each "--name" or "-n".
class Arguments {
 public:
  Arguments(int argc, char **argv) : args_(argv + 1, argv + argc) {}
  bool Has(const std::string &name) const;
  // The value after `name`; false when absent or last.
  bool Value(const std::string &name, std::string &value) const;

 private:
  std::vector<std::string> args_;
};

// Parses JSON text of a request or a job file (bounded nesting).
bool ParseJson(const std::string &text, Json::Value &value);
// Reads a small regular file (at most `limit` bytes) that a user could have
// replaced: no link followed, no FIFO waited on.
bool ReadSmallFile(const std::string &path, size_t limit, std::string &text);

// Opens an absolute folder path the unit configured (a volume, a share's
// folder) without following a link anywhere on the way.
int OpenFolderPath(const std::string &path);
// Opens, making what is missing (mode 0755), the folders `parts` below the
// open folder `root_fd`; each part a plain name, no link followed.
int MakeFolders(int root_fd, const std::vector<std::string> &parts);
// The components of "/A/B/C" (a leading "/" is required); false for an
// empty, ".", ".." or over-long component.
bool SplitAbsolute(const std::string &path, std::vector<std::string> &parts);

// Copies entries from one open folder into another.
class TreeCopier {
 public:
  // With `overwrite` an existing entry is replaced, else it is kept and
  // skipped. `progress` hears the bytes copied so far after each file.
  explicit TreeCopier(bool overwrite, std::function<void(uint64_t)> progress = nullptr)
      : overwrite_(overwrite), progress_(std::move(progress)) {}

  // Copies the entry `name` of `src_dir` into `dst_dir` as `dst_name`.
  bool CopyEntry(int src_dir, const std::string &name, int dst_dir, const std::string &dst_name);
  // Copies every entry of `src_dir` into `dst_dir`.
  bool CopyChildren(int src_dir, int dst_dir);

  uint64_t bytes() const { return bytes_; }
  bool canceled() const { return canceled_; }

 private:
  bool CopyFile(int src_dir, const std::string &name, int dst_dir, const std::string &dst_name);
  bool CopyFolder(int src_dir, const std::string &name, int dst_dir, const std::string &dst_name);

  bool overwrite_;
  std::function<void(uint64_t)> progress_;
  uint64_t bytes_ = 0;
  bool canceled_ = false;
};

// The bytes of the regular files of the entry `name` of an open folder and
// everything below it (links not followed).
uint64_t TreeSize(int dir_fd, const std::string &name);
// The same for every entry of an open folder.
uint64_t ChildrenSize(int dir_fd);

}  // namespace korr::backup_tools

#endif  // KORR_PLATFORM_BACKUP_TOOLS_TOOL_UTIL_H
