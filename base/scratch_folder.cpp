// Scratch folders held by flock, and the sweep of those a killed run left.
#include "base/scratch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"

namespace korr::io {
namespace {

using korr::io::UniqueFd;

constexpr const char *kPrefixes[] = {"confbkp_", "BKP_TEMP_"};
constexpr size_t kUniqueLength = 6;

// The folders this process holds, by path (no trailing "/").
std::mutex g_held_mutex;
std::map<std::string, int> &Held() {
  static auto *held = new std::map<std::string, int>;
  return *held;
}

std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// The lock file, locked shared (to make) or exclusive (to sweep); not
// valid when it cannot be had.
UniqueFd LockScratch(int operation) {
  UniqueFd fd(open(kScratchLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok())
    return fd;
  while (flock(fd.get(), operation) != 0) {
    if (errno != EINTR)
      return UniqueFd();
  }
  return fd;
}

// An exclusive flock on the folder, without waiting; the held descriptor or
// an invalid one (errno EWOULDBLOCK while someone else holds it).
UniqueFd HoldFolder(int parent_fd, const char *name) {
  UniqueFd fd(openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return UniqueFd();
  return fd;
}

}  // namespace

bool IsScratchName(const std::string &name) {
  for (const char *prefix : kPrefixes) {
    size_t length = strlen(prefix);
    if (name.size() != length + kUniqueLength || name.compare(0, length, prefix) != 0)
      continue;
    for (size_t i = length; i < name.size(); ++i) {
      if (!isalnum(static_cast<unsigned char>(name[i])))
        return false;
    }
    return true;
  }
  return false;
}

bool ScratchFolderMake(char *path_template) {
  // Without the lock file a folder is still made and held: only a sweep
  // at the same moment could miss that it is new.
  UniqueFd order = LockScratch(LOCK_SH);
  if (mkdtemp(path_template) == nullptr)
    return false;
  UniqueFd held = HoldFolder(AT_FDCWD, path_template);
  if (!held.ok()) {
    int error = errno;
    rmdir(path_template);
    errno = error;
    return false;
  }
  std::lock_guard<std::mutex> guard(g_held_mutex);
  Held()[WithoutSlash(path_template)] = held.release();
  return true;
}

void ScratchFolderRelease(const std::string &path) {
  std::lock_guard<std::mutex> guard(g_held_mutex);
  auto found = Held().find(WithoutSlash(path));
  if (found == Held().end())
    return;
  close(found->second);
  Held().erase(found);
}

int ScratchFoldersSweep(const std::string &base,
                        const std::function<bool(const std::string &)> &kept) {
  UniqueFd order = LockScratch(LOCK_EX);
  if (!order.ok())
    return 0;
  UniqueFd base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd.ok())
    return 0;
  std::vector<std::string> names;
  {
    korr::io::DirPtr dir(fdopendir(dup(base_fd.get())));
    if (!dir)
      return 0;
    while (const dirent *entry = readdir(dir.get())) {
      if (IsScratchName(entry->d_name))
        names.emplace_back(entry->d_name);
    }
  }
  std::string prefix = WithoutSlash(base);
  if (prefix != "/")
    prefix += "/";
  int removed = 0;
  for (const std::string &name : names) {
    struct stat status {};
    if (fstatat(base_fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != geteuid())
      continue;
    const std::string path = prefix + name;
    {
      std::lock_guard<std::mutex> guard(g_held_mutex);
      if (Held().count(path) != 0)
        continue;
    }
    if (kept && kept(path + "/"))
      continue;
    UniqueFd held = HoldFolder(base_fd.get(), name.c_str());
    if (!held.ok())
      continue;  // a live run holds it
    if (korr::io::RemoveTreeAt(base_fd.get(), name))
      ++removed;
  }
  return removed;
}

}  // namespace korr::io
