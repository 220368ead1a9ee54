// The file manager's share class: tree paths resolved through the web file
// manager library for a user who may read the share, and sub-folder lists.
#include "cgi/vodozi_file_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "webfm/webfm.h"

namespace {

// True when a slash-separated component is exactly ".."; "a..b" passes. Running to start == size
// also checks the last component.
bool HasDotDot(const std::string &path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    if (path.compare(start, slash - start, "..") == 0 && slash - start == 2)
      return true;
    start = slash + 1;
  }
  return false;
}

// "/vol/share/x" is beneath "/vol/share" but "/vol/share2" is not, as the next character must be a
// slash; "/" holds every longer path.
bool Beneath(const std::string &path, const std::string &folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          (folder == "/" || path[folder.size()] == '/'));
}

}  // namespace

VodoziFileShare::VodoziFileShare() = default;
VodoziFileShare::~VodoziFileShare() = default;

// "/docs/a/b" gives share "docs" and rest "a/b". Users other than root need read privilege on the
// share; the library's path info supplies the real paths, and the share folder is kept for
// WfmCheckPath.
bool VodoziFileShare::WfmFullPathGet(const std::string &path, std::string &realPath,
                                     std::string &shareName, std::string &sharePath,
                                     std::string &rest, const std::string &user) {
  // Cleared first, so after a failed call WfmCheckPath refuses every path.
  share_folder_.clear();
  if (path.size() < 2 || path[0] != '/' || path.find('\0') != std::string::npos || HasDotDot(path))
    return Fail(kErrBadPath);
  size_t slash = path.find('/', 1);
  std::string share = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  if (share.empty())
    return Fail(kErrBadPath);
  if (user != "root" && !CheckShareReadPrivilege(user, share))
    return Fail(::WfmLibGetErr() == kWfmErrNotFound ? kErrNotFound : kErrNoPrivilege);
  PathInfo info;
  if (!PathInfoFactory::create(user, path, info))
    return Fail(::WfmLibGetErr() == kWfmErrNoPrivilege ? kErrNoPrivilege : kErrNotFound);
  realPath = info.getRealPath();
  shareName = info.getShareName();
  sharePath = info.getShareRealPath();
  rest = slash == std::string::npos ? "" : path.substr(slash + 1);
  share_folder_ = sharePath;
  error_ = 0;
  return true;
}

// realpath resolves symlinks and dots, then the result must be an existing folder inside the share
// folder from the last successful WfmFullPathGet; the code returned is also stored in error_.
int VodoziFileShare::WfmCheckPath(const std::string &realPath) {
  char resolved[PATH_MAX];
  struct stat st;
  if (share_folder_.empty() || realpath(realPath.c_str(), resolved) == nullptr ||
      stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
    return error_ = kErrNotFound;
  if (!Beneath(resolved, share_folder_))
    return error_ = kErrNoPrivilege;
  return 0;
}

bool VodoziFileShare::WfmLibEnumSubDir(const std::string &realPath,
                                       std::vector<_tag_SUBDIR_ENTRY_INFO_> &entries) {
  // O_NOFOLLOW fails the open when the last component is a symlink.
  int fd = open(realPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return Fail(kErrNotFound);
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return Fail(kErrNotFound);
  }
  std::string prefix = realPath == "/" ? "/" : realPath + "/";
  std::vector<_tag_SUBDIR_ENTRY_INFO_> found;
  bool partial = false;
  while (struct dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      continue;
    bool folder = entry->d_type == DT_DIR;
    // When d_type is unknown, fstatat without following decides, so symlinks to folders are never
    // listed; an entry removed meanwhile is skipped, other stat errors mark the list partial.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        partial = partial || errno != ENOENT;
        continue;
      }
      folder = S_ISDIR(st.st_mode);
    }
    if (folder)
      found.push_back({name, prefix + name});
  }
  closedir(dir);
  // Sorted by byte order of name and appended after what entries already holds; a partial list is
  // still appended before kErrPartial is reported.
  std::sort(found.begin(), found.end(),
            [](const auto &a, const auto &b) { return a.name < b.name; });
  entries.insert(entries.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
  if (partial)
    return Fail(kErrPartial);
  error_ = 0;
  return true;
}
