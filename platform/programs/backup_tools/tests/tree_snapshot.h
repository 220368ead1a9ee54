// What the backup tools' tests compare between a source, a version and a
// restored tree: each entry's type, mode, owner, size, modification time
// (to the nanosecond), allocated blocks, link text, data (hole by hole),
// extended attributes and hard-link identity; and which entries another
// user can read.
#ifndef KORR_PLATFORM_BACKUP_TOOLS_TESTS_TREE_SNAPSHOT_H
#define KORR_PLATFORM_BACKUP_TOOLS_TESTS_TREE_SNAPSHOT_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korr::backup_tools_tests {

struct TreeEntry {
  char type = '?';  // 'd', 'f', 'l'
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t mtime_ns = 0;
  uint64_t size = 0;                          // files and links
  uint64_t blocks = 0;                        // files
  std::string text;                           // a link's text; a file's data segments
  std::string linked;                         // a hard-linked file: the first path of its inode
  std::map<std::string, std::string> xattrs;  // extended attributes by name

  bool operator==(const TreeEntry &) const = default;
  std::string Describe() const {
    std::ostringstream out;
    out << type << " " << std::oct << mode << std::dec << " " << uid << ":" << gid << " t"
        << mtime_ns << " s" << size << " b" << blocks << " [" << text.size() << " bytes] "
        << linked;
    for (const auto &[name, value] : xattrs)
      out << " " << name << "[" << value.size() << " bytes]";
    return out.str();
  }
};

using TreeSnapshot = std::map<std::string, TreeEntry>;

// A file's data as "offset:bytes" for each data segment.
inline std::string DataSegments(const std::string &path, off_t size) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return "unreadable";
  off_t offset = 0;
  while (offset < size) {
    off_t data = lseek(fd, offset, SEEK_DATA);
    if (data < 0)
      break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    std::string bytes(static_cast<size_t>(hole - data), '\0');
    ssize_t n = pread(fd, bytes.data(), bytes.size(), data);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    text += std::to_string(data) + ":" + bytes;
    offset = hole;
  }
  close(fd);
  return text;
}

// The extended attributes of the entry at `path` (a link's own).
inline std::map<std::string, std::string> Xattrs(const std::string &path) {
  std::map<std::string, std::string> xattrs;
  std::string names(65536, '\0');
  ssize_t size = llistxattr(path.c_str(), names.data(), names.size());
  names.resize(size < 0 ? 0 : static_cast<size_t>(size));
  for (size_t start = 0; start < names.size(); start = names.find('\0', start) + 1) {
    const std::string name = names.c_str() + start;
    std::string value(65536, '\0');
    ssize_t length = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(length < 0 ? 0 : static_cast<size_t>(length));
    xattrs[name] = length < 0 ? "unreadable" : value;
  }
  return xattrs;
}

// The entries below `root` by their paths relative to it ("." the root
// itself, left out unless `with_root`).
inline void SnapshotInto(const std::string &root, const std::string &relative, TreeSnapshot &tree,
                         std::map<std::pair<dev_t, ino_t>, std::string> &inodes) {
  const std::string path = relative == "." ? root : root + "/" + relative;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  TreeEntry entry;
  entry.mode = st.st_mode & 07777;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  entry.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  entry.xattrs = Xattrs(path);
  if (S_ISLNK(st.st_mode)) {
    entry.type = 'l';
    entry.size = static_cast<uint64_t>(st.st_size);
    std::string text(4096, '\0');
    ssize_t n = readlink(path.c_str(), text.data(), text.size());
    entry.text = text.substr(0, n < 0 ? 0 : static_cast<size_t>(n));
  } else if (S_ISREG(st.st_mode)) {
    entry.type = 'f';
    entry.size = static_cast<uint64_t>(st.st_size);
    entry.blocks = static_cast<uint64_t>(st.st_blocks);
    entry.text = DataSegments(path, st.st_size);
    if (st.st_nlink > 1)
      entry.linked = inodes.emplace(std::make_pair(st.st_dev, st.st_ino), relative).first->second;
  } else if (S_ISDIR(st.st_mode)) {
    entry.type = 'd';
  }
  tree[relative] = entry;
  if (entry.type != 'd')
    return;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr)
    return;
  std::vector<std::string> names;
  while (dirent *child = readdir(dir)) {
    std::string name = child->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto &name : names)
    SnapshotInto(root, relative == "." ? name : relative + "/" + name, tree, inodes);
}

inline TreeSnapshot Snapshot(const std::string &root, bool with_root = true) {
  TreeSnapshot tree;
  std::map<std::pair<dev_t, ino_t>, std::string> inodes;
  SnapshotInto(root, ".", tree, inodes);
  if (!with_root)
    tree.erase(".");
  return tree;
}

// The differences of two snapshots, one line each ("" when equal).
inline std::string Differences(const TreeSnapshot &expected, const TreeSnapshot &actual) {
  std::string out;
  for (const auto &[path, entry] : expected) {
    auto found = actual.find(path);
    if (found == actual.end())
      out += "missing [" + path + "]\n";
    else if (!(found->second == entry))
      out += "[" + path + "] " + entry.Describe() + " became " + found->second.Describe() + "\n";
  }
  for (const auto &[path, entry] : actual) {
    if (expected.count(path) == 0)
      out += "added [" + path + "] " + entry.Describe() + "\n";
  }
  return out;
}

// The entries of `tree` (below `root`) that the user `uid` (group `uid`,
// no others) can open for reading: files and folders; links are not read.
inline std::set<std::string> ReadableAs(uid_t uid, const std::string &root,
                                        const TreeSnapshot &tree) {
  std::vector<std::string> paths;
  for (const auto &[path, entry] : tree) {
    if (entry.type != 'l')
      paths.push_back(path);
  }
  int fds[2];
  if (pipe(fds) != 0)
    return {"pipe failed"};
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
      _exit(1);
    for (uint32_t i = 0; i < paths.size(); ++i) {
      const std::string path = paths[i] == "." ? root : root + "/" + paths[i];
      int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        if (write(fds[1], &i, sizeof i) != sizeof i)
          _exit(1);
      }
    }
    _exit(0);
  }
  close(fds[1]);
  std::set<std::string> readable;
  uint32_t index;
  while (read(fds[0], &index, sizeof index) == sizeof index)
    readable.insert(index < paths.size() ? paths[index] : "?");
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    readable.insert("the reader failed");
  return readable;
}

// Entries of `actual` that are readable while not in `allowed`.
inline std::string MoreReadable(const std::set<std::string> &allowed,
                                const std::set<std::string> &actual) {
  std::string out;
  for (const auto &path : actual) {
    if (allowed.count(path) == 0)
      out += "[" + path + "] readable\n";
  }
  return out;
}

}  // namespace korr::backup_tools_tests

#endif  // KORR_PLATFORM_BACKUP_TOOLS_TESTS_TREE_SNAPSHOT_H
