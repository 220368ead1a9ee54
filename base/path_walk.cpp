// The one path walker and tree remover for folders that users can write
// into: every step is taken relative to a descriptor with O_NOFOLLOW, so a
// link planted in the path, or swapped in while we work, is never followed.
#include "base/path_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The entries of an open folder (a private descriptor is used, so the
// caller's offset and descriptor stay as they were).
bool ListFolder(int folder_fd, std::vector<Entry> *entries) {
  int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  errno = 0;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..")
      entries->push_back({std::move(name), entry->d_type});
    errno = 0;
  }
  int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
}

// One removal: the file system it stays on, how deep it goes and, when the
// caller asked for a report, where to put the first failure. `path` is the
// entry being worked on, relative to where the removal started.
struct Removal {
  dev_t device;
  int max_depth;
  RemoveFailure *failure;
  std::string path;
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
  if (!ListFolder(chain.fd(), &entries))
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
    if (chain.lost())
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
  struct stat st;
  if (fstat(*child, &st) != 0)
    return Fail(removal, RemoveStep::kStat);
  if (st.st_dev != removal.device) {
    // Another file system mounted here: never emptied from inside.
    errno = EXDEV;
    return Fail(removal, RemoveStep::kRemoveFolder);
  }
  if (!chain.Enter(std::move(child)))
    return Fail(removal, RemoveStep::kStat);
  const bool emptied = EmptyFolder(chain, removal);
  if (chain.lost())
    return false;
  if (!chain.Leave()) {
    // The tree was moved while we were below: nothing more is removed.
    return Fail(removal, RemoveStep::kOpenFolder);
  }
  if (!emptied)
    return false;
  if (unlinkat(chain.fd(), name, AT_REMOVEDIR) == 0 || errno == ENOENT)
    return true;
  return Fail(removal, RemoveStep::kRemoveFolder);
}

}  // namespace

int FolderChain::fd() const {
  if (lost_)
    return -1;
  return levels_.empty() ? top_fd_ : levels_.back().fd.get();
}

bool FolderChain::Enter(UniqueFd folder) {
  if (lost_) {
    errno = ESTALE;
    return false;
  }
  struct stat st;
  if (fstat(*folder, &st) != 0)
    return false;
  levels_.push_back({std::move(folder), st.st_dev, st.st_ino});
  // The open levels are the deepest ones: the one that falls out of them
  // is closed, to be reopened from below on the way back up.
  if (levels_.size() > open_levels_)
    levels_[levels_.size() - 1 - open_levels_].fd.reset();
  return true;
}

bool FolderChain::Leave() {
  if (lost_ || levels_.empty()) {
    errno = lost_ ? ESTALE : EINVAL;
    return false;
  }
  Level left = std::move(levels_.back());
  levels_.pop_back();
  if (levels_.empty() || levels_.back().fd.ok())
    return true;
  // The folder above was closed: reopened from below, it must be the one
  // entered.
  Level &above = levels_.back();
  UniqueFd parent = MakeFd(openat(*left.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!parent.ok() || fstat(*parent, &st) != 0) {
    lost_ = true;
    return false;
  }
  if (st.st_dev != above.dev || st.st_ino != above.ino) {
    errno = ESTALE;
    lost_ = true;
    return false;
  }
  above.fd = std::move(parent);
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
