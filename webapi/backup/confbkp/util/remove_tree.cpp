// Tree removal by descriptor.
#include "confbkp/util/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace korr::confbkp {
namespace {

// The names in the folder, without "." and ".."; false with errno when it
// cannot be listed. The listing reads a duplicate, so dir_fd stays open.
bool ListNames(int dir_fd, std::vector<std::string> *names) {
  // fdopendir takes over the descriptor it is given, and closedir closes it, so a duplicate is
  // listed; the caller's dir_fd stays usable for fstatat and unlinkat.
  int list_fd = dup(dir_fd);
  if (list_fd < 0) {
    return false;
  }
  DIR *dir = fdopendir(list_fd);
  if (dir == nullptr) {
    int error = errno;
    close(list_fd);
    errno = error;
    return false;
  }
  // readdir returns null both at the end and on error, so errno is cleared before each call; only
  // a nonzero errno afterwards marks a failure.
  errno = 0;
  while (const dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names->push_back(std::move(name));
    }
    errno = 0;
  }
  int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
}

// Empties the open folder dir_fd (its path `path` for messages).
bool EmptyFolder(int dir_fd, const std::string &path, const RemoveFailure &on_failure) {
  // Every name is collected before anything is removed, so the directory stream is never read
  // while entries vanish from it.
  std::vector<std::string> names;
  if (!ListNames(dir_fd, &names)) {
    on_failure(RemoveStep::kOpenDir, path, errno);
    return false;
  }
  for (const std::string &name : names) {
    std::string entry_path = path + "/" + name;
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so a link to a folder is unlinked as a file and its
    // target is left alone.
    if (fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      on_failure(RemoveStep::kStat, entry_path, errno);
      return false;
    }
    if (!S_ISDIR(status.st_mode)) {
      if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
        on_failure(RemoveStep::kUnlink, entry_path, errno);
        return false;
      }
      continue;
    }
    // If the entry became a link after fstatat, O_NOFOLLOW makes this open fail, and the walk
    // stops with kOpenDir.
    int child = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      on_failure(RemoveStep::kOpenDir, entry_path, errno);
      return false;
    }
    // Each level of depth keeps one descriptor open during the recursion; the child's is closed
    // before the folder itself is removed.
    bool emptied = EmptyFolder(child, entry_path, on_failure);
    close(child);
    if (!emptied) {
      return false;
    }
    if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
      on_failure(RemoveStep::kRemoveDir, entry_path, errno);
      return false;
    }
  }
  return true;
}

}  // namespace

bool RemoveFolderTree(const std::string &path, const RemoveFailure &on_failure) {
  int dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    on_failure(RemoveStep::kOpenDir, path, errno);
    return false;
  }
  bool emptied = EmptyFolder(dir_fd, path, on_failure);
  close(dir_fd);
  if (!emptied) {
    return false;
  }
  if (rmdir(path.c_str()) != 0) {
    on_failure(RemoveStep::kRemoveDir, path, errno);
    return false;
  }
  return true;
}

}  // namespace korr::confbkp
