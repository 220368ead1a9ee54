// Uploaded gzip tar archives, read with libarchive. What an archive unpacks
// to is counted from its own headers (the member's name, type and size as
// stored), never from the text of a listing, whose fields a name can forge.
// Unpacking goes over the same headers with the same count, so it makes
// exactly what was counted and stops where the count does: every member
// below the folder unpacked into, made by descriptor and never through a
// link, with no owner and no set-id bit of the archive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "confbkp/confbkp.h"
#include "confbkp/util/confbkp_internal.h"

namespace {

constexpr char kSource[] = "util/confbkp_util";
constexpr size_t kReadBlock = 64 << 10;

using korr::io::UniqueFd;

// What reading an archive's members came to.
enum class ArchiveRead {
  kWhole = 0,        // every member read (and unpacked)
  kOverCap = 1,      // a cap passed, or a name no file system holds
  kUnreadable = -1,  // no gzip tar archive, damaged, or a member not made
  kUnsafe = 2,       // a member that is never unpacked
};

enum class MemberKind { kFolder, kFile, kSymlink, kHardlink };

// One member as its header gives it, its names split into components.
struct Member {
  MemberKind kind = MemberKind::kFile;
  std::vector<std::string> parts;
  std::vector<std::string> link_parts;  // a hard link's target
  std::string symlink;                  // a symbolic link's text
  uint64_t size = 0;
  mode_t mode = 0;
  bool has_mtime = false;
  struct timespec mtime {};
};

// A name of the archive made relative (leading slashes dropped, as tar
// does) and split; kUnsafe for a ".." or an empty name, kOverCap for a name
// longer than a path or a component longer than a file name.
ArchiveRead SplitName(const char *name, std::vector<std::string> *parts) {
  if (name == nullptr)
    return ArchiveRead::kUnreadable;
  if (strnlen(name, PATH_MAX) >= PATH_MAX)
    return ArchiveRead::kOverCap;
  if (!korr::io::SplitBeneath(name, parts))
    return ArchiveRead::kUnsafe;
  for (const std::string &part : *parts) {
    if (part.size() > NAME_MAX)
      return ArchiveRead::kOverCap;
  }
  return ArchiveRead::kWhole;
}

// A symbolic link's text that stays inside the folder it is resolved in:
// relative, with no ".." (so no chain of such links climbs out either).
bool IsLinkInside(const char *text) {
  std::vector<std::string> parts;
  return text != nullptr && text[0] != '\0' && text[0] != '/' &&
         korr::io::SplitBeneath(text, &parts) && !parts.empty();
}

// The member of a header, or why it is not one that is unpacked: only
// folders, regular files, hard links within the archive and symbolic links
// that stay inside. A folder naming the folder itself ("./") is kWhole with
// no components.
ArchiveRead ReadMember(archive_entry *entry, Member *member) {
  ArchiveRead named = SplitName(archive_entry_pathname(entry), &member->parts);
  if (named != ArchiveRead::kWhole)
    return named;
  const int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  if (size < 0)
    return ArchiveRead::kUnreadable;
  member->size = static_cast<uint64_t>(size);
  member->mode = archive_entry_perm(entry) & 0777;
  if (archive_entry_mtime_is_set(entry)) {
    member->has_mtime = true;
    member->mtime.tv_sec = archive_entry_mtime(entry);
    member->mtime.tv_nsec = archive_entry_mtime_nsec(entry);
  }
  const mode_t type = archive_entry_filetype(entry);
  if (const char *target = archive_entry_hardlink(entry)) {
    member->kind = MemberKind::kHardlink;
    ArchiveRead linked = SplitName(target, &member->link_parts);
    if (linked != ArchiveRead::kWhole)
      return linked;
    if (member->link_parts.empty())
      return ArchiveRead::kUnsafe;
  } else if (type == AE_IFDIR) {
    member->kind = MemberKind::kFolder;
    return ArchiveRead::kWhole;
  } else if (type == AE_IFREG) {
    member->kind = MemberKind::kFile;
  } else if (type == AE_IFLNK) {
    member->kind = MemberKind::kSymlink;
    const char *text = archive_entry_symlink(entry);
    if (!IsLinkInside(text))
      return ArchiveRead::kUnsafe;
    member->symlink = text;
  } else {
    return ArchiveRead::kUnsafe;  // a device, a FIFO or a socket
  }
  return member->parts.empty() ? ArchiveRead::kUnsafe : ArchiveRead::kWhole;
}

// What unpacking the members makes: each member counts with every folder
// its name implies (unpacking makes them), each path once; and the
// members' sizes added up. A member that the unpack cannot make is refused
// here already, so that what is counted is what is unpacked: one whose
// name goes through a file or link of an earlier member, one that would
// put a file or link over a folder, a hard link to anything but a file or
// link of an earlier member.
class UnpackCount {
 public:
  ArchiveRead Add(const Member &member) {
    ++members_;
    bytes_ = member.size > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + member.size;
    if (member.kind == MemberKind::kHardlink && !IsFileCounted(member.link_parts))
      return ArchiveRead::kUnsafe;
    uint32_t node = 0;
    bool made = false;
    for (const std::string &part : member.parts) {
      if (!folders_[node])
        return ArchiveRead::kUnsafe;
      const auto at = nodes_.try_emplace({node, part}, static_cast<uint32_t>(folders_.size()));
      node = at.first->second;
      made = at.second;
      if (made)
        folders_.push_back(true);
      if (folders_.size() - 1 > kConfBkpMaxMembers)
        return ArchiveRead::kOverCap;
    }
    const bool folder = member.kind == MemberKind::kFolder;
    if (node != 0) {
      if (!made && folders_[node] && !folder)
        return ArchiveRead::kUnsafe;
      folders_[node] = folder;
    }
    return bytes_ <= kConfBkpMaxUnpackedBytes && members_ <= kConfBkpMaxMembers
               ? ArchiveRead::kWhole
               : ArchiveRead::kOverCap;
  }
  uint64_t bytes() const { return bytes_; }
  uint64_t members() const { return members_; }

 private:
  // True when the path names a file or link of an earlier member.
  bool IsFileCounted(const std::vector<std::string> &parts) const {
    uint32_t node = 0;
    for (const std::string &part : parts) {
      if (!folders_[node])
        return false;
      const auto at = nodes_.find({node, part});
      if (at == nodes_.end())
        return false;
      node = at->second;
    }
    return node != 0 && !folders_[node];
  }

  uint64_t bytes_ = 0;
  uint64_t members_ = 0;
  // (folder's node, name) -> node; node 0 is the folder unpacked into.
  std::map<std::pair<uint32_t, std::string>, uint32_t> nodes_;
  // By node: a folder (made by a member or implied by a name), else a file
  // or a link.
  std::vector<bool> folders_ = {true};
};

struct ArchiveFree {
  void operator()(archive *reader) const { archive_read_free(reader); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// A reader of the gzip tar archive at `path` (a regular file; a FIFO is
// not waited on); null when it is none.
ArchivePtr OpenArchive(const char *path, UniqueFd *fd) {
  fd->reset(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!fd->ok() || fstat(fd->get(), &status) != 0 || !S_ISREG(status.st_mode))
    return nullptr;
  const int flags = fcntl(fd->get(), F_GETFL);
  if (flags < 0 || fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return nullptr;
  ArchivePtr reader(archive_read_new());
  if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
      archive_read_open_fd(reader.get(), fd->get(), kReadBlock) != ARCHIVE_OK)
    return nullptr;
  // Only gzip: an archive that is not compressed is no archive of ours.
  if (archive_filter_count(reader.get()) != 2 ||
      archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
    return nullptr;
  return reader;
}

// Reads every header of the archive at `path`, counting each member into
// `count` until a cap is passed, and hands each member counted to `each`
// (which may read its data); a false from `each` stops the read.
ArchiveRead ReadMembers(const char *path, UnpackCount *count,
                        const std::function<bool(const Member &, archive *)> &each) {
  UniqueFd fd;
  ArchivePtr reader = OpenArchive(path, &fd);
  if (!reader)
    return ArchiveRead::kUnreadable;
  for (;;) {
    archive_entry *entry = nullptr;
    const int got = archive_read_next_header(reader.get(), &entry);
    if (got == ARCHIVE_EOF)
      return ArchiveRead::kWhole;
    if (got != ARCHIVE_OK && got != ARCHIVE_WARN)
      return ArchiveRead::kUnreadable;
    Member member;
    const ArchiveRead read = ReadMember(entry, &member);
    if (read != ArchiveRead::kWhole)
      return read;
    const ArchiveRead counted = count->Add(member);
    if (counted != ArchiveRead::kWhole)
      return counted;
    if (each && !each(member, reader.get()))
      return ArchiveRead::kUnreadable;
  }
}

// Makes members below one folder, each step by descriptor with O_NOFOLLOW:
// a link on the way (one the archive made too) fails the member. Folders
// that a name implies are made as tar makes them (0777 less the umask).
class Unpacker {
 public:
  explicit Unpacker(int root_fd) : root_fd_(root_fd) {}

  bool Put(const Member &member, archive *reader) {
    std::vector<std::string> folders(member.parts.begin(), member.parts.end() - 1);
    const int parent = Folder(folders);
    if (parent < 0)
      return false;
    const char *name = member.parts.back().c_str();
    switch (member.kind) {
      case MemberKind::kFolder:
        return PutFolder(parent, name, member.mode);
      case MemberKind::kFile:
        return RemoveNonFolder(parent, name) && PutFile(parent, name, member, reader);
      case MemberKind::kSymlink:
        return RemoveNonFolder(parent, name) &&
               symlinkat(member.symlink.c_str(), parent, name) == 0;
      case MemberKind::kHardlink:
        return PutHardlink(parent, member);
    }
    return false;
  }

 private:
  // The open folder `parts` below the root, made when missing; the last one
  // opened is kept, as members of one folder follow each other. -1 when a
  // component is no folder (or a link).
  int Folder(const std::vector<std::string> &parts) {
    if (parts.empty())
      return root_fd_;
    if (cached_.ok() && parts == cached_parts_)
      return cached_.get();
    cached_.reset();
    UniqueFd folder = OpenFolder(parts, true);
    if (!folder.ok())
      return -1;
    cached_ = std::move(folder);
    cached_parts_ = parts;
    return cached_.get();
  }

  UniqueFd OpenFolder(const std::vector<std::string> &parts, bool make) const {
    UniqueFd at;
    for (const std::string &part : parts) {
      const int from = at.ok() ? at.get() : root_fd_;
      constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int fd = openat(from, part.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT && make) {
        if (mkdirat(from, part.c_str(), 0777) != 0 && errno != EEXIST)
          return UniqueFd();
        fd = openat(from, part.c_str(), kFlags);
      }
      if (fd < 0)
        return UniqueFd();
      at.reset(fd);
    }
    return at;
  }

  // Clears the name for a new member: what stands there goes unless it is a
  // folder (a folder is never replaced).
  static bool RemoveNonFolder(int parent, const char *name) {
    return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  }

  static bool PutFolder(int parent, const char *name, mode_t mode) {
    if (mkdirat(parent, name, mode) == 0)
      return true;
    struct stat status {};
    if (errno != EEXIST || fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (S_ISDIR(status.st_mode))
      return true;
    return RemoveNonFolder(parent, name) && mkdirat(parent, name, mode) == 0;
  }

  // The member's data at the offsets it gives (a sparse member leaves
  // holes), never past the size its header gave and counted.
  static bool PutFile(int parent, const char *name, const Member &member, archive *reader) {
    UniqueFd fd(
        openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, member.mode));
    if (!fd.ok())
      return false;
    for (;;) {
      const void *block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int got = archive_read_data_block(reader, &block, &size, &offset);
      if (got == ARCHIVE_EOF)
        break;
      if (got != ARCHIVE_OK && got != ARCHIVE_WARN)
        return false;
      if (offset < 0 || static_cast<uint64_t>(offset) > member.size ||
          size > member.size - static_cast<uint64_t>(offset) ||
          !korr::io::PwriteAll(fd.get(), block, size, offset, EIO))
        return false;
    }
    if (ftruncate(fd.get(), static_cast<off_t>(member.size)) != 0)
      return false;
    if (member.has_mtime) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, member.mtime};
      futimens(fd.get(), times);
    }
    return close(fd.release()) == 0;
  }

  // A second name for a file the archive made earlier (a folder cannot
  // have one); no link is followed to find it.
  bool PutHardlink(int parent, const Member &member) {
    if (member.link_parts == member.parts)
      return true;
    std::vector<std::string> folders(member.link_parts.begin(), member.link_parts.end() - 1);
    UniqueFd target_folder = OpenFolder(folders, false);
    const int from = folders.empty() ? root_fd_ : target_folder.get();
    if (from < 0)
      return false;
    const char *target = member.link_parts.back().c_str();
    const char *name = member.parts.back().c_str();
    struct stat status {};
    if (fstatat(from, target, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode))
      return false;
    return RemoveNonFolder(parent, name) && linkat(from, target, parent, name, 0) == 0;
  }

  const int root_fd_;
  UniqueFd cached_;
  std::vector<std::string> cached_parts_;
};

}  // namespace

int ConfBkpTarListedSize(const char *szTar, uint64_t *pBytes, uint64_t *pMembers) {
  CONFBKP_ARG_CHECK(szTar != nullptr, "NULL != szTar", -1);
  CONFBKP_ARG_CHECK(pBytes != nullptr && pMembers != nullptr, "NULL != pBytes", -1);
  UnpackCount count;
  const ArchiveRead read = ReadMembers(szTar, &count, nullptr);
  *pBytes = count.bytes();
  *pMembers = count.members();
  return static_cast<int>(read);
}

int ConfBkpUntarDir(const char *sourceTarFilePath, const char *targetParentDirPath) {
  CONFBKP_ARG_CHECK(sourceTarFilePath != nullptr, "((void *)0) != sourceTarFilePath", -1);
  CONFBKP_ARG_CHECK(targetParentDirPath != nullptr, "NULL != targetParentDirPath", -1);
  // Counted whole first: nothing is written from an archive that passes a
  // cap or holds a member that is never unpacked.
  uint64_t bytes = 0;
  uint64_t members = 0;
  const int listed = ConfBkpTarListedSize(sourceTarFilePath, &bytes, &members);
  if (listed != 0) {
    confbkp_message(0, "%s:%d [%s] is not unpacked (%d)", kSource, __LINE__, sourceTarFilePath,
                    listed);
    return -1;
  }
  UniqueFd root(open(targetParentDirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) {
    confbkp_message(0, "%s:%d open [%s] failed, err=[%d/%m]", kSource, __LINE__,
                    targetParentDirPath, errno);
    return -1;
  }
  // The unpack counts again as it goes: an archive changed since its count
  // still makes no more than the caps allow.
  Unpacker unpacker(root.get());
  UnpackCount count;
  const ArchiveRead read =
      ReadMembers(sourceTarFilePath, &count, [&](const Member &member, archive *reader) {
        return member.parts.empty() || unpacker.Put(member, reader);
      });
  if (read != ArchiveRead::kWhole) {
    confbkp_message(0, "%s:%d unpacking [%s] into [%s] failed (%d), err=[%d/%m]", kSource, __LINE__,
                    sourceTarFilePath, targetParentDirPath, static_cast<int>(read), errno);
    return -1;
  }
  return 0;
}
