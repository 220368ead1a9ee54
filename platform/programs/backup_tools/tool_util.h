// What the backup tools share: failure reports to the system log, the
// cancel flag set by SIGTERM, and copying trees between folders that users
// can write into (a share, a backup destination).
//
// A copy works by descriptor only: every folder is opened from its parent's
// descriptor with O_NOFOLLOW, a file is read only after fstat shows a
// regular file (O_NONBLOCK, so a FIFO never hangs it), a link is read with
// readlinkat and never followed, and an entry is made under a new name in
// its folder (or the name it replaces removed first), so a link planted at
// the target is replaced, never followed.
// The descent into source and destination keeps a bounded number of
// folders open (korr::io::FolderChain), at any depth. A folder a user moves
// while the copy is below it does not stop the copy: what the walk holds
// is copied from where it went, what it can no longer reach is left out,
// and the folder is logged as vanished.
#ifndef KORR_PLATFORM_BACKUP_TOOLS_TOOL_UTIL_H
#define KORR_PLATFORM_BACKUP_TOOLS_TOOL_UTIL_H

#include <json/json.h>
#include <signal.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"

namespace korr::backup_tools {

// Logs the reason at error priority (and on stderr) and returns false.
bool Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Set by SIGTERM once InstallCancelHandler has run.
bool CancelRequested();
void InstallCancelHandler();
// Returns once SIGTERM has come (at once when it came before).
void WaitForCancel();

// While it lives, SIGTERM also ends a blocking wait (a lock): the call fails
// with EINTR and CancelRequested() tells why. Elsewhere calls are restarted.
class CancelEndsWaits {
 public:
  CancelEndsWaits();
  ~CancelEndsWaits();
  CancelEndsWaits(const CancelEndsWaits &) = delete;
  CancelEndsWaits &operator=(const CancelEndsWaits &) = delete;
};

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
// The components of "/A/B/C" (a leading "/" is required); false for an
// empty, ".", ".." or over-long component.
bool SplitAbsolute(const std::string &path, std::vector<std::string> &parts);
// Raises this process's limit of open descriptors to its hard limit: a
// restore holds the folders it made above its items until their times are
// set (a copy's descent holds a bounded number, korr::io::FolderChain).
void RaiseDescriptorLimit();

// Folders above copied items, each like its counterpart in the source
// (owner and mode before anything goes into it; times once everything
// below is in place), so that no folder on a copy's path is more open than
// the one it stands for, whoever made it.
class FolderMaker {
 public:
  // Opens the folder `name` of `dst_parent`, making it when it is missing
  // (first closed, 0700), and gives it the open source folder `src_fd`'s
  // owner and mode, through its own descriptor. -1 with errno on failure.
  int Open(int dst_parent, const std::string &name, int src_fd);
  // Gives the folders opened their source's times.
  void SetTimes();

 private:
  struct Made {
    korr::io::UniqueFd fd;
    struct timespec times[2];
  };
  std::vector<Made> made_;
};

// Sizes of what a copy will read and write.
struct TreeTotals {
  uint64_t bytes = 0;      // file sizes (what the progress counts)
  uint64_t allocated = 0;  // blocks the files use, each inode once
};

// The free bytes of the file system of an open folder (for an unprivileged
// writer: what root keeps back does not count).
uint64_t FreeBytes(int folder_fd);

// Copies trees between folders as `rsync -aHSX --numeric-ids` keeps them:
// files (holes kept, found by SEEK_DATA/SEEK_HOLE), folders (empty ones
// too), symbolic links as links with their text as is, hard links within
// one copier as one file; owners, modes, times (to the nanosecond) and the
// extended attributes of files and folders (all but the kernel's "system."
// ones; the ACL attributes of this system's kind included), read and
// written through the open entries. A folder that was there and is
// replaced loses the attributes its original lacks. One the destination
// refuses is logged; a refused ACL fails the entry, as the copy would be
// open to others than its original. Links keep none (Linux allows no
// "user." attribute on a link). FIFOs, devices and sockets are skipped and
// logged. Nothing is synced: the caller syncs the destination's file
// system once at its end.
//
// An entry that vanishes from the source while it is copied is skipped and
// logged; from a source that must not change (Options::fixed_source, a
// version) it fails like an entry that cannot be copied. A folder at an
// entry's place is never removed unless it is empty: a non-empty one
// stays, as does, without overwrite, any entry of another type; each is
// logged and counted in conflicts(), and the copy goes on.
// An entry below the one given that cannot be copied (a read error, a name
// the destination refuses, a folder that cannot be made or listed: then
// nothing below it is tried) stops the copy, or with Options::keep_going
// is logged with its path, counted in failures(), and its siblings are
// copied. A cancel, and running out of descriptors, memory or space (or a
// destination turned read-only), stop it either way; with keep_going the
// entry met is logged with its path once, and stopped() tells it.
// A folder deeper than kMaxTreeDepth below the destination root is
// refused, or left out (logged) with Options::leave_out_deep: the tree
// remover goes no deeper, and a restore, whose items lie no deeper in
// their destination than in the version, can write whatever a backup
// holds.
class TreeCopier {
 public:
  struct Options {
    // Replace an existing entry; else it is kept and skipped.
    bool overwrite = true;
    // Write each file and link under a partial name in its folder, made of
    // `partial_prefix` and random characters (another drawn when the name
    // is taken), and rename it into place; empty: write it under its own
    // name (a backup's version is whole only once its manifest says so).
    std::string partial_prefix;
    // Told each partial name made and its inode before the entry is given
    // its owner, so that a sweep after a kill can tell it from what others
    // put there under such a name; false stops the copy of the entry.
    std::function<bool(const std::string &partial, ino_t inode)> partial_made;
    // Leave a folder that lies too deep out (logged with its path, as a
    // vanished entry is) and go on; else it fails the copy.
    bool leave_out_deep = false;
    // Go on past an entry that failed below the one given (see above): a
    // backup's version is whole or discarded, a restore brings back all it
    // can.
    bool keep_going = false;
    // The source is a version, which does not change: an entry gone from
    // it is a failure, not one that vanished from a live share.
    bool fixed_source = false;
  };

  explicit TreeCopier(Options options, std::function<void(uint64_t)> progress = nullptr)
      : options_(std::move(options)), progress_(std::move(progress)) {}

  // Leaves the folder of this identity out wherever it is met (logged).
  void Exclude(const struct stat &folder) { excluded_.push_back({folder.st_dev, folder.st_ino}); }

  // Where the next copies go: `dst_dir` (given to CopyEntry/CopyChildren)
  // is the folder `parts` below the open folder `root_fd`, which stays open
  // as long as the copier is used.
  void SetDestination(int root_fd, std::vector<std::string> parts);

  // Mode bits taken away from the entries that CopyEntry and CopyChildren
  // are given (not from what lies below them): a restore elsewhere keeps
  // the protection that folders above them gave.
  void SetTopMask(mode_t mask) { top_mask_ = mask; }

  // Copies the entry `name` of `src_dir` into `dst_dir` as `dst_name`.
  bool CopyEntry(int src_dir, const std::string &name, int dst_dir, const std::string &dst_name);
  // Copies every entry of `src_dir` into `dst_dir`.
  bool CopyChildren(int src_dir, int dst_dir);

  // What copying the entry `name` of `src_dir` (or, with an empty name,
  // every entry of it) below the destination's folder `depth` levels deep
  // will need, added to `totals`; false (logged) when a folder cannot be
  // read, or lies too deep and is not left out.
  bool Measure(int src_dir, const std::string &name, size_t depth, TreeTotals &totals);

  uint64_t bytes() const { return bytes_; }
  bool canceled() const { return canceled_; }
  // Entries not copied because what stands at their place stays.
  size_t conflicts() const { return conflicts_; }
  // Entries that failed and were passed over (Options::keep_going).
  size_t failures() const { return failures_; }
  // Folders left out because they lie too deep (Options::leave_out_deep).
  size_t left_out() const { return left_out_; }
  // An entry failed for want of space, descriptors, memory or a writable
  // destination: the copy stopped there (Options::keep_going; logged).
  bool stopped() const { return stopped_; }

 private:
  struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator<(const Identity &other) const {
      return dev != other.dev ? dev < other.dev : ino < other.ino;
    }
  };
  struct LinkedFile {
    int root_fd;
    std::vector<std::string> path;  // below root_fd
    Identity copy;                  // the copy's inode
  };

  // The attributes a copy of `st` gets (the top mask applied).
  struct stat Masked(const struct stat &st) const;
  bool CopyFile(int src_dir, const std::string &name, const struct stat &st, int dst_dir,
                const std::string &dst_name);
  bool CopyLink(int src_dir, const std::string &name, const struct stat &st, int dst_dir,
                const std::string &dst_name);
  bool CopyFolder(int src_dir, const std::string &name, int dst_dir, const std::string &dst_name);
  // The folder `dst_name` of the destination lies too deep: refused or
  // left out (see leave_out_deep).
  bool TooDeep(const std::string &dst_name);
  bool HardLink(const LinkedFile &first, int dst_dir, const std::string &dst_name);
  bool CopyData(int in, int out, const struct stat &st);
  bool CopyRange(int in, int out, off_t offset, off_t end);
  // Clears the place `dst_name` for a new entry of the type `type`
  // (S_IFREG, S_IFLNK), or sets `kept` when what stands there stays;
  // false when that failed (logged).
  bool MakeRoom(int dst_dir, const std::string &dst_name, mode_t type, bool &kept);
  // The entry `name` went from the source, or changed, while it was
  // copied: skipped (logged), or a failure from a fixed source.
  bool Vanished(const std::string &name);
  // Logs an entry left out because `existing` stays at its place.
  bool Conflict(const std::string &dst_name, const struct stat &existing);
  // The entry `dst_name` of the folder being copied into, as a path below
  // the destination root.
  std::string DestinationPath(const std::string &dst_name) const;
  // Counts and logs the entry `dst_name` that failed (errno: why) and
  // answers true when the copy goes on past it (see keep_going).
  bool PassOver(const std::string &dst_name);
  // Makes a partial entry through `make` (given the name to use) under a
  // new name until one is free; the name made, or "" (errno set).
  std::string MakePartial(const std::function<bool(const std::string &)> &make);
  bool NotePartial(int dst_dir, const std::string &temp, ino_t inode);
  bool Store(int dst_dir, const std::string &temp, const std::string &dst_name);
  // A file kept at its place without overwrite that is the copy of the
  // hard-linked `listed` (a run before made it) is what its other names
  // are linked to.
  void KeepLinked(int dst_dir, const std::string &dst_name, const struct stat &listed);
  bool IsExcluded(const struct stat &st) const;
  bool MeasureEntry(korr::io::FolderChain &chain, const std::string &name, size_t depth,
                    TreeTotals &totals, std::set<Identity> &seen);
  // The folder `dst_name` just left was moved while the copy was below it
  // (logged), in the source when `source`: `reached` when the walk held it
  // and copied it from where it went, else what lay below it was out of
  // reach. A version's folder that moved fails the copy where its entries
  // did not already.
  bool Moved(const std::string &dst_name, bool reached, bool source);

  // The descents of the copy under way, source and destination, from the
  // folders the caller gave: below them a folder's descriptor changes as
  // deeper ones are entered and left.
  struct Chains {
    Chains(int src_dir, int dst_dir) : src(src_dir), dst(dst_dir) {}
    korr::io::FolderChain src;
    korr::io::FolderChain dst;
  };

  static constexpr off_t kCopyChunk = 8 << 20;
  static constexpr size_t kBufferSize = 1 << 17;

  Options options_;
  std::function<void(uint64_t)> progress_;
  std::vector<Identity> excluded_;
  std::map<Identity, LinkedFile> linked_;
  int root_fd_ = -1;
  mode_t top_mask_ = 0;
  size_t level_ = 0;  // folders entered below what the caller gave
  Chains *chains_ = nullptr;
  std::vector<std::string> dst_path_;
  size_t conflicts_ = 0;
  size_t failures_ = 0;
  size_t left_out_ = 0;
  bool use_copy_range_ = true;
  std::vector<char> buffer_;
  uint64_t bytes_ = 0;
  bool canceled_ = false;
  bool stopped_ = false;
};

}  // namespace korr::backup_tools

#endif  // KORR_PLATFORM_BACKUP_TOOLS_TOOL_UTIL_H
