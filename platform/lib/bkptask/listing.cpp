// Listing folders of a destination by descriptor: links are listed as what
// they are and never entered.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "local_destination.h"

namespace KORR::Backup::internal {
namespace {

// A readdir stream over its own descriptor of the folder, so the caller's
// descriptor stays usable (and at its place) for fstatat and openat.
struct DirCloser {
  // closedir also closes the descriptor that fdopendir took over.
  void operator()(DIR *dir) const { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Reopens "." relative to `folder_fd`, so reading the stream never moves the caller's descriptor.
// When fdopendir fails, the fresh descriptor is closed here. A null stream means either step
// failed.
DirStream OpenStream(int folder_fd) {
  int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr && fd >= 0)
    close(fd);
  return DirStream(dir);
}

}  // namespace

bool ScanFolderTypes(int folder_fd,
                     const std::function<void(std::string &&name, bool folder)> &found) {
  DirStream dir = OpenStream(folder_fd);
  if (!dir)
    return false;
  // Names that fail IsPlainName are skipped before any stat.
  while (struct dirent *entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (!IsPlainName(name))
      continue;
    // The entry's type from the listing where the file system gives it.
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      // With AT_SYMLINK_NOFOLLOW, a link to a folder is still not a folder. A failed fstatat also
      // counts as not a folder.
      folder =
          fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    found(std::move(name), folder);
  }
  return true;
}

std::vector<std::string> SubFolders(int folder_fd) {
  std::vector<std::string> names;
  ScanFolderTypes(folder_fd, [&](std::string &&name, bool folder) {
    // Dot names are also left out here, not only names that fail IsPlainName.
    if (folder && name.front() != '.')
      names.push_back(std::move(name));
  });
  // The order is byte order from std::string comparison.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SubFolders(const Destination &dest, const std::string &relative) {
  korr::io::UniqueFd folder(dest.OpenFolder(relative));
  // A folder that cannot be opened gives the same empty result as an empty folder.
  return folder.ok() ? SubFolders(folder.get()) : std::vector<std::string>();
}

bool ScanFolder(int folder_fd, const char *skip,
                const std::function<void(std::string &&name, const struct stat &st)> &found) {
  DirStream dir = OpenStream(folder_fd);
  if (!dir)
    return false;
  while (struct dirent *entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    struct stat st;
    // Entries whose lstat fails, such as one removed between readdir and fstatat, are skipped
    // without notice.
    if (!IsPlainName(name) || (skip != nullptr && name == skip) ||
        fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    found(std::move(name), st);
  }
  return true;
}

bool ListFiles(int folder_fd, const std::string &prefix, const char *skip,
               std::list<FileInfo> &entries) {
  std::list<FileInfo> found;
  // Entries are collected into a local list and swapped in only on success, so `entries` is
  // unchanged when the folder cannot be listed. On success, its old content is discarded.
  if (!ScanFolder(folder_fd, skip, [&](std::string &&name, const struct stat &st) {
        FileInfo info;
        info.isDir = S_ISDIR(st.st_mode);
        // For a link, lstat's size is the length of the link's target path.
        info.size = static_cast<int64_t>(st.st_size);
        info.mtime = st.st_mtime;
        // This must come before the move of `name` on the next line.
        info.relativePath = Path::join(prefix, name);
        info.name = std::move(name);
        found.push_back(std::move(info));
      })) {
    return false;
  }
  // Sorted by name alone, so the prefix plays no part in the order.
  found.sort([](const FileInfo &a, const FileInfo &b) { return a.name < b.name; });
  entries.swap(found);
  return true;
}

}  // namespace KORR::Backup::internal

namespace KORR::Backup {

// Trims trailing slashes of `first` and leading slashes of `second`, then joins them with one
// slash. For example, join("a/", "/b") gives "a/b", join("/", "x") gives "/x", and join("a", "//")
// gives "a/". An empty side returns the other unchanged.
std::string Path::join(const std::string &first, const std::string &second) {
  if (first.empty())
    return second;
  if (second.empty())
    return first;
  size_t end = first.find_last_not_of('/');
  size_t begin = second.find_first_not_of('/');
  std::string head = end == std::string::npos ? std::string() : first.substr(0, end + 1);
  std::string tail = begin == std::string::npos ? std::string() : second.substr(begin);
  return head + "/" + tail;
}

}  // namespace KORR::Backup
