// The one path walker and tree remover for folders that users can write
// into: every step is taken relative to a descriptor with O_NOFOLLOW, so a
// link planted in the path, or swapped in while we work, is never followed.
#include "base/path_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/io.h"

namespace korr::io {
namespace {

RemoveHook g_remove_hook = nullptr;

// O_NOFOLLOW on a link gives ELOOP; with O_DIRECTORY or O_PATH some kernels
// answer ENOTDIR for a link instead: told apart here, so that callers see
// one number for "a link was in the way".
int LinkAware(int folder_fd, const char *name, int error) {
  struct stat st;
  if (error == ENOTDIR && fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return error;
}

int OpenStep(int folder_fd, const char *name, int flags, mode_t mode) {
  int fd = openat(folder_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0)
    errno = LinkAware(folder_fd, name, errno);
  return fd;
}

struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of an open folder. A folder of the caller's is listed
// through a private descriptor, so that its offset stays as it was; one the
// walk opened itself (`own`, read from its start) is listed directly.
bool ListFolder(int folder_fd, bool own, std::vector<Entry> *entries) {
  UniqueFd private_fd;
  if (!own) {
    private_fd = MakeFd(openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!private_fd.ok())
      return false;
    folder_fd = *private_fd;
  }
  // Not on the stack: a removal's walk is deeply recursive.
  alignas(struct dirent64) static thread_local char buffer[32768];
  for (;;) {
    const ssize_t length = getdents64(folder_fd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR)
      continue;
    if (length < 0)
      return false;
    if (length == 0)
      return true;
    for (ssize_t offset = 0; offset < length;) {
      const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + offset);
      offset += entry->d_reclen;
      const char *name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        continue;
      entries->push_back({name, entry->d_type});
    }
  }
}

// One removal: the file system it stays on, how deep it goes and, when the
// caller asked for a report, where to put the first failure. `path` is the
// entry being worked on, relative to where the removal started.
struct Removal {
  dev_t device;
  int max_depth;
  RemoveFailure *failure;
  std::string path;
  // A folder of the tree was moved or replaced while the walk was below
  // it: nothing more is removed anywhere.
  bool stopped = false;
};

// Records the failing step (when a report was asked for); always false.
bool Fail(Removal &removal, RemoveStep step) {
  if (removal.failure != nullptr) {
    int error = errno;
    removal.failure->step = step;
    removal.failure->path = removal.path;
    removal.failure->error = error;
    errno = error;
  }
  return false;
}

bool RemoveEntry(FolderChain &chain, const Entry &entry, Removal &removal);

// Empties the chain's current folder. The chain is where it was when this
// returns, unless it was lost (then nothing more is done anywhere).
bool EmptyFolder(FolderChain &chain, Removal &removal) {
  std::vector<Entry> entries;
  if (!ListFolder(chain.fd(), chain.depth() > 0, &entries))
    return Fail(removal, RemoveStep::kOpenFolder);
  const size_t length = removal.path.size();
  bool all = true;
  int first_error = 0;
  for (const auto &entry : entries) {
    if (g_remove_hook != nullptr)
      g_remove_hook(chain.fd(), entry.name.c_str());
    if (length != 0)
      removal.path += '/';
    removal.path += entry.name;
    bool removed = RemoveEntry(chain, entry, removal);
    removal.path.resize(length);
    if (removal.stopped)
      return false;
    if (!removed) {
      // A caller that wants the failure described gets the first one.
      if (removal.failure != nullptr)
        return false;
      if (all)
        first_error = errno;
      all = false;
    }
  }
  if (!all)
    errno = first_error;
  return all;
}

// Removes one entry of the chain's current folder, listed before. What the
// listing called a folder is opened with O_NOFOLLOW|O_DIRECTORY: when it
// has been swapped for a link or a file since, the open fails and the new
// entry is unlinked as it is.
bool RemoveEntry(FolderChain &chain, const Entry &entry, Removal &removal) {
  const char *name = entry.name.c_str();
  if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
    if (unlinkat(chain.fd(), name, 0) == 0 || errno == ENOENT)
      return true;
    if (errno != EISDIR && errno != EPERM)
      return Fail(removal, RemoveStep::kUnlink);
  }
  if (static_cast<int>(chain.depth()) > removal.max_depth) {
    errno = ELOOP;
    return Fail(removal, RemoveStep::kOpenFolder);
  }
  UniqueFd child =
      MakeFd(openat(chain.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (*child < 0) {
    if (errno == ENOENT)
      return true;
    if (errno != ENOTDIR && errno != ELOOP)
      return Fail(removal, RemoveStep::kOpenFolder);
    // Not a folder (any more): removed as what it is now.
    if (unlinkat(chain.fd(), name, 0) == 0 || errno == ENOENT)
      return true;
    return Fail(removal, RemoveStep::kUnlink);
  }
  if (!chain.Enter(std::move(child), entry.name))
    return Fail(removal, RemoveStep::kStat);
  if (chain.device() != removal.device) {
    // Another file system mounted here: never emptied from inside.
    chain.Leave();
    errno = EXDEV;
    return Fail(removal, RemoveStep::kRemoveFolder);
  }
  const bool emptied = EmptyFolder(chain, removal);
  if (removal.stopped)
    return false;
  if (!chain.Leave() || chain.left_moved()) {
    // The tree was moved while we were below: nothing more is removed.
    if (chain.left_moved())
      errno = ESTALE;
    removal.stopped = true;
    return Fail(removal, RemoveStep::kOpenFolder);
  }
  if (!emptied)
    return false;
  if (unlinkat(chain.fd(), name, AT_REMOVEDIR) == 0 || errno == ENOENT)
    return true;
  return Fail(removal, RemoveStep::kRemoveFolder);
}

}  // namespace

size_t FolderChain::DefaultOpenLevels() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return kOpenLevels;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur / 4 >= kMaxOpenLevels)
    return kMaxOpenLevels;
  return std::max<size_t>(static_cast<size_t>(limit.rlim_cur / 4), kOpenLevels);
}

FolderChain::FolderChain(int top_fd, size_t open_levels)
    : top_fd_(top_fd), budget_(std::max<size_t>(open_levels, 4)) {
  top_ = budget_ / 4;
  window_ = budget_ / 4;
}

int FolderChain::fd() const {
  if (cut_ != kNotCut && levels_.size() > cut_)
    return -1;
  return levels_.empty() ? top_fd_ : levels_.back().fd.get();
}

bool FolderChain::ReadIdentity(int fd, Identity *id) {
  // The birth time tells a folder from one that got its freed inode number
  // later; without statx (or a file system that keeps it) device and inode
  // are all there is.
  static std::atomic<bool> use_statx{true};
  if (use_statx.load(std::memory_order_relaxed)) {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &stx) == 0) {
      id->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
      id->ino = static_cast<ino_t>(stx.stx_ino);
      id->has_birth = (stx.stx_mask & STATX_BTIME) != 0;
      id->birth = {static_cast<time_t>(stx.stx_btime.tv_sec),
                   static_cast<long>(stx.stx_btime.tv_nsec)};
      return true;
    }
    if (errno != ENOSYS && errno != EPERM)
      return false;
    use_statx.store(false, std::memory_order_relaxed);
  }
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;
  *id = {st.st_dev, st.st_ino, false, {}};
  return true;
}

bool FolderChain::SameFolder(const Identity &recorded, const Identity &found) {
  if (recorded.dev != found.dev || recorded.ino != found.ino)
    return false;
  return !recorded.has_birth || !found.has_birth ||
         (recorded.birth.tv_sec == found.birth.tv_sec &&
          recorded.birth.tv_nsec == found.birth.tv_nsec);
}

bool FolderChain::KeptOpen(size_t index, size_t depth) const {
  return index < top_ || index + window_ >= depth || (index - top_) % stride_ == 0;
}

void FolderChain::Close(size_t index) {
  if (levels_[index].fd.ok()) {
    levels_[index].fd.reset();
    --open_;
  }
}

void FolderChain::Thin() {
  const size_t depth = levels_.size();
  while (open_ > budget_ && stride_ < depth) {
    stride_ *= 2;
    for (size_t i = top_; i + window_ < depth; ++i) {
      if (!KeptOpen(i, depth))
        Close(i);
    }
  }
}

bool FolderChain::Enter(UniqueFd folder, std::string name) {
  if (lost()) {
    errno = ESTALE;
    return false;
  }
  Identity id;
  if (!ReadIdentity(*folder, &id))
    return false;
  levels_.push_back({std::move(folder), id, std::move(name)});
  ++open_;
  // The level that falls out of the deepest ones is closed, unless the
  // chain keeps it for another reason.
  const size_t depth = levels_.size();
  if (depth > window_ && !KeptOpen(depth - 1 - window_, depth))
    Close(depth - 1 - window_);
  Thin();
  return true;
}

namespace {

// The name under which the folder `parent_fd` lists the folder of device
// `dev` and inode `ino`; empty when it lists none. (Entries are examined:
// the inode a listing gives may not be the one stat gives, on an overlay.)
std::string NameOfFolder(int parent_fd, dev_t dev, ino_t ino) {
  std::vector<Entry> entries;
  if (!ListFolder(parent_fd, false, &entries))
    return "";
  for (const auto &entry : entries) {
    struct stat st;
    if ((entry.type == DT_DIR || entry.type == DT_UNKNOWN) &&
        fstatat(parent_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino)
      return entry.name;
  }
  return "";
}

}  // namespace

bool FolderChain::Reopen(size_t index) {
  size_t first = index;
  while (first > 0 && !levels_[first - 1].fd.ok())
    --first;
  int parent = first == 0 ? top_fd_ : levels_[first - 1].fd.get();
  for (size_t i = first; i <= index; ++i) {
    Level &level = levels_[i];
    const std::string name =
        level.name.empty() ? NameOfFolder(parent, level.id.dev, level.id.ino) : level.name;
    UniqueFd folder;
    if (name.empty())
      errno = ENOENT;
    else
      folder =
          MakeFd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Identity found;
    if (!folder.ok() || !ReadIdentity(*folder, &found) || !SameFolder(level.id, found)) {
      // Gone, a link or a file now, or another folder at its name: what
      // lies below was moved away and is out of reach from here.
      int error = errno;
      if (folder.ok() || error == ENOENT || error == ENOTDIR || error == ELOOP)
        error = ESTALE;
      cut_ = i;
      cut_error_ = error;
      errno = error;
      return false;
    }
    level.fd = std::move(folder);
    ++open_;
    parent = level.fd.get();
    if (i > first && !KeptOpen(i - 1, index + 1))
      Close(i - 1);
  }
  Thin();
  return true;
}

bool FolderChain::Leave() {
  left_moved_ = false;
  if (levels_.empty()) {
    errno = EINVAL;
    return false;
  }
  Level left = std::move(levels_.back());
  levels_.pop_back();
  if (left.fd.ok())
    --open_;
  if (cut_ != kNotCut) {
    if (levels_.size() > cut_) {
      errno = cut_error_;
      return false;
    }
    cut_ = kNotCut;
    left_moved_ = true;
  }
  if (!levels_.empty() && !levels_.back().fd.ok() && !Reopen(levels_.size() - 1))
    return false;
  // The folder left is held open still, so its inode number is not free:
  // device and inode tell whether its name still leads to it.
  struct stat st;
  if (left.fd.ok() && !left.name.empty() &&
      (fstatat(fd(), left.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
       st.st_dev != left.id.dev || st.st_ino != left.id.ino))
    left_moved_ = true;
  return true;
}

bool SplitBeneath(std::string_view relative, std::vector<std::string> *parts) {
  parts->clear();
  while (!relative.empty()) {
    size_t slash = relative.find('/');
    std::string_view part = relative.substr(0, slash);
    if (part == "..") {
      errno = EXDEV;
      return false;
    }
    if (!part.empty() && part != ".")
      parts->emplace_back(part);
    if (slash == std::string_view::npos)
      break;
    relative.remove_prefix(slash + 1);
  }
  return true;
}

int OpenBeneath(int root_fd, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!SplitBeneath(relative, &parts))
    return -1;
  if (parts.empty())
    return OpenStep(root_fd, ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0);
  UniqueFd folder = MakeFd(-1);
  int at = root_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = OpenStep(at, parts[i].c_str(), O_PATH | O_DIRECTORY, 0);
    if (next < 0)
      return -1;
    folder = MakeFd(next);
    at = next;
  }
  return OpenStep(at, parts.back().c_str(), flags, mode);
}

int OpenBelow(const std::string &anchor, std::string_view relative, int flags, mode_t mode) {
  UniqueFd root = MakeFd(open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (*root < 0)
    return -1;
  return OpenBeneath(*root, relative, flags, mode);
}

int OpenRegularFileAt(int folder_fd, const char *name) {
  UniqueFd fd = MakeFd(OpenStep(folder_fd, name, O_RDONLY | O_NONBLOCK, 0));
  if (*fd < 0)
    return -1;
  struct stat st;
  if (fstat(*fd, &st) != 0)
    return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  int flags = fcntl(*fd, F_GETFL);
  if (flags < 0 || fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return -1;
  return fd.release();
}

int OpenRegularBeneath(int root_fd, std::string_view relative) {
  std::vector<std::string> parts;
  if (!SplitBeneath(relative, &parts))
    return -1;
  if (parts.empty()) {
    errno = EISDIR;
    return -1;
  }
  std::string last = parts.back();
  std::string folder_path = std::string(relative.substr(0, relative.rfind('/') + 1));
  if (relative.find('/') == std::string_view::npos)
    folder_path.clear();
  UniqueFd folder = MakeFd(OpenBeneath(root_fd, folder_path, O_PATH | O_DIRECTORY));
  if (*folder < 0)
    return -1;
  return OpenRegularFileAt(*folder, last.c_str());
}

bool RemoveTreeAt(int folder_fd, const std::string &name, RemoveFailure *failure, int max_depth) {
  Removal removal{0, max_depth, failure, {}};
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return Fail(removal, RemoveStep::kOpenFolder);
  }
  struct stat st;
  if (fstat(folder_fd, &st) != 0)
    return Fail(removal, RemoveStep::kStat);
  removal.device = st.st_dev;
  FolderChain chain(folder_fd);
  return RemoveEntry(chain, Entry{name, DT_UNKNOWN}, removal);
}

bool RemoveChildren(int folder_fd, RemoveFailure *failure) {
  Removal removal{0, kMaxTreeDepth, failure, {}};
  struct stat st;
  if (fstat(folder_fd, &st) != 0)
    return Fail(removal, RemoveStep::kStat);
  removal.device = st.st_dev;
  FolderChain chain(folder_fd);
  return EmptyFolder(chain, removal);
}

bool RemoveTree(const std::string &path, RemoveFailure *failure, int max_depth) {
  std::string_view rest = path;
  while (rest.size() > 1 && rest.back() == '/')
    rest.remove_suffix(1);
  size_t slash = rest.rfind('/');
  std::string folder = slash == std::string_view::npos ? "."
                       : slash == 0                    ? "/"
                                                       : std::string(rest.substr(0, slash));
  std::string name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  UniqueFd folder_fd = MakeFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (*folder_fd < 0) {
    if (errno == ENOENT)
      return true;
    Removal removal{0, max_depth, failure, {}};
    return Fail(removal, RemoveStep::kOpenFolder);
  }
  return RemoveTreeAt(*folder_fd, name, failure, max_depth);
}

void SetRemoveTreeHook(RemoveHook hook) {
  g_remove_hook = hook;
}

}  // namespace korr::io
