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

bool RemoveEntry(int folder_fd, const Entry &entry, dev_t device, int depth);

bool EmptyFolder(int folder_fd, dev_t device, int depth) {
  std::vector<Entry> entries;
  if (!ListFolder(folder_fd, &entries))
    return false;
  bool all = true;
  int first_error = 0;
  for (const auto &entry : entries) {
    if (g_remove_hook != nullptr)
      g_remove_hook(folder_fd, entry.name.c_str());
    if (!RemoveEntry(folder_fd, entry, device, depth)) {
      if (all)
        first_error = errno;
      all = false;
    }
  }
  if (!all)
    errno = first_error;
  return all;
}

// Removes one entry of a listed folder. What the listing called a folder is
// opened with O_NOFOLLOW|O_DIRECTORY: when it has been swapped for a link or
// a file since, the open fails and the new entry is unlinked as it is.
bool RemoveEntry(int folder_fd, const Entry &entry, dev_t device, int depth) {
  const char *name = entry.name.c_str();
  if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
    if (unlinkat(folder_fd, name, 0) == 0 || errno == ENOENT)
      return true;
    if (errno != EISDIR && errno != EPERM)
      return false;
  }
  if (depth > kMaxTreeDepth) {
    errno = ELOOP;
    return false;
  }
  UniqueFd child = MakeFd(openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (*child < 0) {
    if (errno == ENOENT)
      return true;
    if (errno != ENOTDIR && errno != ELOOP)
      return false;
    // Not a folder (any more): removed as what it is now.
    return unlinkat(folder_fd, name, 0) == 0 || errno == ENOENT;
  }
  struct stat st;
  if (fstat(*child, &st) != 0)
    return false;
  if (st.st_dev != device) {
    // Another file system mounted here: never emptied from inside.
    errno = EXDEV;
    return false;
  }
  if (!EmptyFolder(*child, device, depth + 1))
    return false;
  child.reset();
  return unlinkat(folder_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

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

bool RemoveTreeAt(int folder_fd, const std::string &name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  struct stat st;
  if (fstat(folder_fd, &st) != 0)
    return false;
  return RemoveEntry(folder_fd, Entry{name, DT_UNKNOWN}, st.st_dev, 0);
}

bool RemoveChildren(int folder_fd) {
  struct stat st;
  if (fstat(folder_fd, &st) != 0)
    return false;
  return EmptyFolder(folder_fd, st.st_dev, 0);
}

void SetRemoveTreeHook(RemoveHook hook) {
  g_remove_hook = hook;
}

}  // namespace korr::io
