// Paths inside folders that users can write into (volumes, shares, backed-up
// data, a service account's folder). A user there can put a link, or swap a
// folder for a link at any moment, so nothing below a trusted folder is ever
// resolved by the kernel as a whole path:
//
// - OpenBeneath opens a path below a folder's descriptor one component at a
//   time with O_NOFOLLOW: a link anywhere in the path (the last component
//   too) fails with ELOOP, a ".." component with EXDEV, and the result is
//   always a descendant of the folder as it was when each step was taken.
// - RemoveTreeAt removes a tree by descriptor: each folder is opened with
//   O_NOFOLLOW|O_DIRECTORY, listed, and its entries removed with unlinkat
//   relative to that descriptor; a link is removed as a link, a folder that
//   was swapped for a link after the listing is never entered, and no
//   other file system is entered. It holds a bounded number of descriptors
//   at any depth (FolderChain). A folder moved or replaced while the walk
//   is below it stops the removal (ESTALE): it never goes on elsewhere.
// - FolderChain is the descent of every walk of a tree: a bounded number of
//   its folders stay open; a closed one is reopened by name from an open
//   one above it, and must be the very folder that was entered, or it is
//   never worked on.
// - OpenRegularFile opens a file a user may have placed without hanging on
//   a FIFO or a device: O_NONBLOCK|O_NOFOLLOW, then anything but a regular
//   file is refused.
// Failures return -1 or false with errno set; descriptors are O_CLOEXEC.
#ifndef KORR_BASE_PATH_WALK_H
#define KORR_BASE_PATH_WALK_H

#include <linux/limits.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace korr::io {

// The components of a relative path: empty and "." components are dropped;
// false when one is "..".
bool SplitBeneath(std::string_view relative, std::vector<std::string> *parts);

// Opens `relative` below the folder `root_fd` (empty: the folder itself).
// The folders on the way are opened O_PATH|O_DIRECTORY|O_NOFOLLOW; the last
// component gets `flags` with O_NOFOLLOW and O_CLOEXEC added (and `mode`
// when flags hold O_CREAT).
int OpenBeneath(int root_fd, std::string_view relative, int flags, mode_t mode = 0);

// OpenBeneath from `anchor`, a folder the caller trusts (opened as given);
// everything after it is walked without following a link.
int OpenBelow(const std::string &anchor, std::string_view relative, int flags, mode_t mode = 0);

// Opens `name` in `folder_fd` read-only as a regular file, in blocking
// mode: a link fails with ELOOP, a folder with EISDIR, any other type (FIFO,
// device, socket) with EINVAL, and none of them is waited on.
int OpenRegularFileAt(int folder_fd, const char *name);
// The same below `root_fd` through OpenBeneath.
int OpenRegularBeneath(int root_fd, std::string_view relative);

// How many folder levels below the folder it starts in a tree walk goes:
// the remover stops there (ELOOP), and the backup tools copy no deeper, so
// whatever they copy can be removed again.
inline constexpr int kMaxTreeDepth = 512;
// The most folder levels a tree can have when every path in it, from where
// it starts, fits in PATH_MAX: what unpacking an archive of whole names can
// make. Removing such a tree goes this deep.
inline constexpr int kMaxPathDepth = PATH_MAX / 2;

// The folders a walk has entered below a folder the caller holds open. A
// walk of any depth fits in a share of the process's descriptors, and a
// path is never built (a deep one exceeds PATH_MAX): the chain keeps the
// top levels, the deepest ones and evenly spaced ones between open, at
// most `open_levels` in all, and closes the rest.
//
// A closed level comes back only as the very folder entered: it is reopened
// by the names recorded on the way down, from the nearest level still open,
// each step O_NOFOLLOW|O_DIRECTORY and checked against the identity taken
// when it was entered (device, inode and, where the file system keeps it,
// birth time). A level that cannot be reached that way (a folder on the way
// was moved, removed or replaced) is cut off: fd() answers -1 until the
// walk has climbed above it, and the walk goes on from there. What moved
// with an open level is reached through it, wherever it went.
class FolderChain {
 public:
  // The default number of open levels: a quarter of the soft limit of open
  // files, within these bounds.
  static constexpr size_t kOpenLevels = 32;
  static constexpr size_t kMaxOpenLevels = 8192;
  static size_t DefaultOpenLevels();

  // `top_fd` stays the caller's and open while the chain is used.
  explicit FolderChain(int top_fd, size_t open_levels = DefaultOpenLevels());
  FolderChain(const FolderChain &) = delete;
  FolderChain &operator=(const FolderChain &) = delete;

  // The folder the walk is in: the top, or the last one entered; -1 while
  // it cannot be reached.
  int fd() const;
  // How many folders have been entered below the top (cut off ones too).
  size_t depth() const { return levels_.size(); }
  // The folder the walk is in cannot be reached (fd() is -1).
  bool lost() const { return fd() < 0; }
  // The device of the folder the walk is in (below the top), as entered.
  dev_t device() const { return levels_.empty() ? 0 : levels_.back().id.dev; }

  // Goes into `folder`, the entry `name` of the current folder, which the
  // caller opened (O_DIRECTORY|O_NOFOLLOW); its identity is taken from it.
  // False with errno when it cannot be examined (the chain stays where it
  // was) or the current folder cannot be reached (ESTALE).
  bool Enter(UniqueFd folder, std::string name);
  // The same for a folder whose name the caller does not keep: it is found
  // by its inode in the folder above when it must be reopened.
  bool Enter(UniqueFd folder) { return Enter(std::move(folder), std::string()); }
  // Back to the folder above the current one. False with errno when that
  // one cannot be reached: ESTALE when a folder on the way is not the one
  // entered any more, else why it could not be opened. The walk then keeps
  // climbing (each Leave false with the same errno) until it is above the
  // level that was cut off.
  bool Leave();
  // After a Leave that answered true: the folder left was no longer the
  // entry of its name in the folder reached (it was moved or replaced while
  // the walk was below it).
  bool left_moved() const { return left_moved_; }

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool has_birth = false;
    struct timespec birth = {};
  };
  struct Level {
    UniqueFd fd;  // closed when the chain does not keep it open
    Identity id;
    std::string name;  // empty: found by the inode
  };
  static bool ReadIdentity(int fd, Identity *id);
  static bool SameFolder(const Identity &recorded, const Identity &found);
  // Whether the level `index` stays open while the chain is `depth` deep.
  bool KeptOpen(size_t index, size_t depth) const;
  void Close(size_t index);
  // Closes evenly spaced levels more (twice the spacing) until the chain
  // keeps no more than its budget open.
  void Thin();
  // Opens the closed level `index` by name from the nearest open level.
  bool Reopen(size_t index);

  static constexpr size_t kNotCut = static_cast<size_t>(-1);

  int top_fd_;
  size_t budget_;
  size_t top_;     // the first levels, always open
  size_t window_;  // the deepest levels, open
  size_t stride_ = 1;
  size_t open_ = 0;
  std::vector<Level> levels_;
  size_t cut_ = kNotCut;  // the first level that cannot be reached
  int cut_error_ = 0;
  bool left_moved_ = false;
};

// The step of a removal that failed.
enum class RemoveStep {
  kOpenFolder,    // a folder could not be opened or listed, or lies too deep,
                  // or the folder above is not the one entered (ESTALE)
  kStat,          // an entry could not be examined
  kUnlink,        // an entry that is no folder could not be removed
  kRemoveFolder,  // a folder could not be removed (another file system is
                  // mounted on it: EXDEV)
};

// What stopped a removal: the step, the failing entry's path relative to
// where the removal started ("" for that entry or folder itself, "a/b"
// below it) and errno.
struct RemoveFailure {
  RemoveStep step = RemoveStep::kOpenFolder;
  std::string path;
  int error = 0;
};

// Removes `name` inside `folder_fd` and everything below it. An entry that
// is gone already counts as removed. False with errno when anything stayed.
// Without `failure` the walk removes what it can; with it, the walk stops
// at the first failure and describes it there. A folder more than
// `max_depth` levels below `name` is not entered (ELOOP).
bool RemoveTreeAt(int folder_fd, const std::string &name, RemoveFailure *failure = nullptr,
                  int max_depth = kMaxTreeDepth);
// Removes everything inside the open folder, which itself stays.
bool RemoveChildren(int folder_fd, RemoveFailure *failure = nullptr);
// RemoveTreeAt for the last component of `path` (trailing slashes ignored);
// the folders before it are the caller's and are opened as given.
bool RemoveTree(const std::string &path, RemoveFailure *failure = nullptr,
                int max_depth = kMaxTreeDepth);

// Test seam: called after a folder has been listed and before each of its
// entries is removed, with the folder's descriptor and the entry's name.
using RemoveHook = void (*)(int folder_fd, const char *name);
void SetRemoveTreeHook(RemoveHook hook);

}  // namespace korr::io

#endif  // KORR_BASE_PATH_WALK_H
