// Restoring items of a backup version into folders of this unit, and the
// removal of what killed restores left.
#include "restore_items.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>

#include "base/io.h"
#include "base/path_walk.h"
#include "tool_util.h"

namespace korr::backup_tools {

namespace {

using korr::io::UniqueFd;

constexpr int kDone = 1;
constexpr int kFailed = 3;
constexpr int kCanceled = 4;
constexpr size_t kTokenLength = 16;
// A record names each partial file of its run (a line of about 30 bytes).
constexpr size_t kRecordLimit = 256 << 20;

// The partial names a killed run noted (the characters after its prefix)
// and the inodes they had.
using NotedPartials = std::unordered_map<std::string, ino_t>;

std::string Join(const std::vector<std::string> &parts, size_t from, size_t to) {
  std::string path;
  for (size_t i = from; i < to; ++i)
    path += (path.empty() ? "" : "/") + parts[i];
  return path;
}

std::string PartialPrefix(const std::string &token) {
  return ".korrbkp." + token + ".";
}

bool IsToken(const std::string &name) {
  return name.size() == kTokenLength &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Opens the records' folder, making it (root's alone) when missing. The
// records are locked: a folder that is not root's alone is refused
// (logged), as what others could put or open there.
int OpenRecords() {
  std::vector<std::string> parts;
  SplitAbsolute(kRestoreRecords, parts);
  UniqueFd folder(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; i < parts.size() && folder.ok(); ++i) {
    if (mkdirat(folder.get(), parts[i].c_str(), i + 1 == parts.size() ? 0700 : 0755) != 0 &&
        errno != EEXIST)
      return -1;
    folder.reset(
        openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st;
  if (!folder.ok() || fstat(folder.get(), &st) != 0)
    return -1;
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
    Fail("restore: %s refused: owner %u, mode %04o", kRestoreRecords,
         static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    errno = EPERM;
    return -1;
  }
  return folder.release();
}

// Whether an entry under the killed run's partial name `suffix` is the
// run's own: noted with this inode, or (killed before it noted it) still
// as it was made, root's with one link, a file 0600 or a link. No one else
// can make such an entry; another's under a noted name has another inode.
bool IsOwnPartial(const struct stat &st, const std::string &suffix, const NotedPartials &noted) {
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return false;
  auto found = noted.find(suffix);
  if (found != noted.end())
    return found->second == st.st_ino;
  return st.st_uid == 0 && st.st_nlink == 1 &&
         (S_ISLNK(st.st_mode) || (st.st_mode & 07777) == 0600);
}

// Removes the killed run's own entries named with `prefix` below the
// chain's current folder (not its sub-folders of other file systems, never
// through a link); a folder that moves out of reach while the sweep is
// below it is not swept further.
void RemovePartials(korr::io::FolderChain &chain, const std::string &prefix,
                    const NotedPartials &noted, dev_t device) {
  if (chain.depth() > static_cast<size_t>(korr::io::kMaxTreeDepth))
    return;
  UniqueFd list_fd(openat(chain.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR *dir = list_fd.ok() ? fdopendir(list_fd.get()) : nullptr;
  if (dir == nullptr)
    return;
  list_fd.release();
  korr::io::DirPtr owner(dir);
  std::vector<std::string> folders;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    if (name.compare(0, prefix.size(), prefix) == 0 && entry->d_type != DT_DIR) {
      struct stat st;
      if (fstatat(chain.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          IsOwnPartial(st, name.substr(prefix.size()), noted) &&
          unlinkat(chain.fd(), name.c_str(), 0) == 0)
        syslog(LOG_WARNING, "removed [%s] that a killed restore left", name.c_str());
      continue;
    }
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
      folders.push_back(std::move(name));
  }
  owner.reset();
  for (const auto &name : folders) {
    // The folder moved away while a sub-folder was swept: its other
    // entries are out of reach from here.
    if (chain.lost())
      return;
    UniqueFd child(
        openat(chain.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!child.ok() || fstat(child.get(), &st) != 0 || st.st_dev != device ||
        !chain.Enter(std::move(child), name))
      continue;
    RemovePartials(chain, prefix, noted, device);
    chain.Leave();
  }
}

// The record of this run: held until the process ends or removes it.
class RestoreRecord {
 public:
  RestoreRecord() = default;
  RestoreRecord(const RestoreRecord &) = delete;
  RestoreRecord &operator=(const RestoreRecord &) = delete;
  ~RestoreRecord() { End(); }

  // Writes the record naming the destination folders; false when it
  // cannot be written (logged).
  bool Start(const std::vector<RestoreItem> &items) {
    unsigned char random[kTokenLength / 2];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return Fail("restore: no random token: %s", strerror(errno));
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char byte : random) {
      token_ += kHex[byte >> 4];
      token_ += kHex[byte & 15];
    }
    Json::Value record(Json::objectValue);
    record["prefix"] = PartialPrefix(token_);
    record["folders"] = Json::Value(Json::arrayValue);
    for (const auto &item : items)
      record["folders"].append(item.dest);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, record) + "\n";
    folder_.reset(OpenRecords());
    const std::string temp = token_ + ".new";
    if (folder_.ok())
      fd_.reset(openat(folder_.get(), temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Held before it has its name, so a sweep never takes it for a dead
    // run's.
    bool ok = fd_.ok() && flock(fd_.get(), LOCK_EX) == 0 &&
              korr::io::WriteAll(fd_.get(), text.data(), text.size(), EIO) &&
              fsync(fd_.get()) == 0 &&
              renameat(folder_.get(), temp.c_str(), folder_.get(), token_.c_str()) == 0 &&
              fsync(folder_.get()) == 0;
    if (!ok) {
      int error = errno;
      if (folder_.ok())
        unlinkat(folder_.get(), temp.c_str(), 0);
      fd_.reset();
      return Fail("restore: cannot write its record in %s: %s", kRestoreRecords, strerror(error));
    }
    return true;
  }

  // Notes a partial file made (see IsOwnPartial). Not synced: only a kill
  // is met this way, not a power cut.
  bool Note(const std::string &partial, ino_t inode) {
    const std::string line = partial.substr(prefix().size()) + " " + std::to_string(inode) + "\n";
    if (fd_.ok() && korr::io::WriteAll(fd_.get(), line.data(), line.size(), EIO))
      return true;
    return Fail("restore: cannot note a partial file in its record: %s", strerror(errno));
  }

  // Once every file is in place (and synced).
  void End() {
    if (fd_.ok())
      unlinkat(folder_.get(), token_.c_str(), 0);
    fd_.reset();
  }

  std::string prefix() const { return PartialPrefix(token_); }

 private:
  std::string token_;
  UniqueFd folder_;
  UniqueFd fd_;
};

struct Opened {
  std::vector<std::string> parts;   // SHARE, then the path below it
  UniqueFd source_parent;           // the folder in the version that holds the item
  UniqueFd dest_root;               // the folder on the unit that stands for SHARE
  std::vector<std::string> below;   // where dest_parent lies below dest_root
  std::vector<UniqueFd> made_like;  // the version's folders `below` stands for
  UniqueFd dest_parent;             // the folder on the unit that receives it
  mode_t mask = 0;                  // taken from the item's top entries
};

// The mode bits of entries below a folder that the folder keeps useless:
// without the search bit for others, others pass it only as members of its
// group, which need not be the entries' group, so both count as kept out.
mode_t KeptOut(const struct stat &st) {
  return (st.st_mode & S_IXOTH) != 0 ? 0 : 077;
}
// What a destination folder keeps out for sure.
mode_t KeptOutAtDestination(const struct stat &st) {
  if ((st.st_mode & S_IXOTH) != 0)
    return 0;
  return (st.st_mode & S_IXGRP) != 0 ? 007 : 077;
}

bool Open(int version_fd, const RestoreItem &item, Opened &opened) {
  if (!SplitAbsolute(item.source, opened.parts) || opened.parts.empty())
    return Fail("restore: bad item [%s]", item.source.c_str());
  const auto &parts = opened.parts;
  // A whole share is its folder's content; anything else an entry of its
  // parent folder.
  size_t parent_end = parts.size() == 1 ? 1 : parts.size() - 1;
  opened.source_parent.reset(
      korr::io::OpenBeneath(version_fd, Join(parts, 0, parent_end), O_RDONLY | O_DIRECTORY));
  struct stat item_st;
  if (!opened.source_parent.ok() ||
      (parts.size() > 1 && fstatat(opened.source_parent.get(), parts.back().c_str(), &item_st,
                                   AT_SYMLINK_NOFOLLOW) != 0))
    return Fail("restore: [%s] is not in the version: %s", item.source.c_str(), strerror(errno));
  opened.dest_root.reset(OpenFolderPath(item.dest));
  if (!opened.dest_root.ok())
    return Fail("restore: cannot open the destination [%s]: %s", item.dest.c_str(),
                strerror(errno));
  // The folders above the item in the version, and the names they get at
  // the destination.
  size_t first = 1;
  if (item.flat)
    first = parts.size() == 1 ? 0 : parent_end;
  // The version's folders above the item that are not made again at the
  // destination: when one of them kept other users out and the
  // destination does not, the item's top entries keep them out instead.
  UniqueFd source(dup(version_fd));
  mode_t kept_out = 0;
  for (size_t i = 0; i < first && source.ok(); ++i) {
    source.reset(korr::io::OpenBeneath(source.get(), parts[i], O_RDONLY | O_DIRECTORY));
    struct stat st;
    if (source.ok() && fstat(source.get(), &st) == 0)
      kept_out |= KeptOut(st);
  }
  struct stat dest_st;
  if (kept_out != 0 && fstat(opened.dest_root.get(), &dest_st) == 0)
    opened.mask = kept_out & ~KeptOutAtDestination(dest_st);
  for (size_t i = first; i < parent_end && source.ok(); ++i) {
    source.reset(korr::io::OpenBeneath(source.get(), parts[i], O_RDONLY | O_DIRECTORY));
    if (source.ok())
      opened.made_like.emplace_back(dup(source.get()));
    opened.below.push_back(parts[i]);
  }
  if (!source.ok())
    return Fail("restore: [%s] is not in the version: %s", item.source.c_str(), strerror(errno));
  return true;
}

// Makes the folders above the item at the destination.
bool MakeDestination(const RestoreItem &item, FolderMaker &maker, Opened &opened) {
  UniqueFd dest(dup(opened.dest_root.get()));
  for (size_t i = 0; i < opened.below.size() && dest.ok(); ++i)
    dest.reset(maker.Open(dest.get(), opened.below[i], opened.made_like[i].get()));
  if (!dest.ok())
    return Fail("restore: cannot make the folders of [%s] in [%s]: %s", item.source.c_str(),
                item.dest.c_str(), strerror(errno));
  opened.dest_parent = std::move(dest);
  return true;
}

// Syncs each destination file system once.
bool SyncDestinations(const std::vector<Opened> &opened) {
  std::map<dev_t, int> volumes;
  for (const auto &entry : opened) {
    struct stat st;
    if (fstat(entry.dest_root.get(), &st) == 0)
      volumes.emplace(st.st_dev, entry.dest_root.get());
  }
  for (const auto &[device, fd] : volumes) {
    (void)device;
    if (syncfs(fd) != 0)
      return Fail("restore: cannot sync the restored files: %s", strerror(errno));
  }
  return true;
}

// Reads a record (a line of JSON, then the partial names noted); false
// when it is not one of this run's token.
bool ReadRecord(int record_fd, const std::string &token, Json::Value &value, NotedPartials &noted) {
  struct stat st;
  if (fstat(record_fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kRecordLimit)
    return false;
  const std::string text = korr::io::ReadToEnd(record_fd, kRecordLimit);
  size_t end = text.find('\n');
  if (end == std::string::npos || !ParseJson(text.substr(0, end), value) || !value.isObject() ||
      value["prefix"] != PartialPrefix(token) || !value["folders"].isArray())
    return false;
  while (end + 1 < text.size()) {
    size_t start = end + 1;
    end = text.find('\n', start);
    if (end == std::string::npos)
      break;  // cut off by the kill: its file is still root's
    const std::string line = text.substr(start, end - start);
    size_t space = line.find(' ');
    if (space != std::string::npos)
      noted[line.substr(0, space)] = strtoull(line.c_str() + space + 1, nullptr, 10);
  }
  return true;
}

}  // namespace

void SweepKilledRestores() {
  UniqueFd folder(OpenRecords());
  if (!folder.ok())
    return;
  std::vector<std::string> names;
  {
    UniqueFd list_fd(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *dir = list_fd.ok() ? fdopendir(list_fd.get()) : nullptr;
    if (dir == nullptr)
      return;
    list_fd.release();
    korr::io::DirPtr owner(dir);
    while (struct dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(std::move(name));
    }
  }
  for (const auto &name : names) {
    // Only records belong here: anything else goes unread.
    struct stat st;
    if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISDIR(st.st_mode)) {
      korr::io::RemoveTreeAt(folder.get(), name);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      unlinkat(folder.get(), name.c_str(), 0);
      continue;
    }
    const bool unnamed = name.size() == kTokenLength + 4 && name.ends_with(".new") &&
                         IsToken(name.substr(0, kTokenLength));
    if (!IsToken(name) && !unnamed)
      continue;
    UniqueFd record(
        openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!record.ok() || fstat(record.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (!record.ok() && errno == ENOENT)
        continue;
      unlinkat(folder.get(), name.c_str(), 0);  // swapped since it was examined
      continue;
    }
    // Only a record a restore made (root's, 0600) is locked.
    if (st.st_uid != 0 || (st.st_mode & 077) != 0)
      continue;
    if (flock(record.get(), LOCK_EX | LOCK_NB) != 0)
      continue;  // a live restore holds it
    Json::Value value;
    NotedPartials noted;
    if (!unnamed && ReadRecord(record.get(), name, value, noted)) {
      for (const auto &path : value["folders"]) {
        UniqueFd dest(path.isString() ? OpenFolderPath(path.asString()) : -1);
        if (!dest.ok() || fstat(dest.get(), &st) != 0)
          continue;
        korr::io::FolderChain chain(dest.get());
        RemovePartials(chain, PartialPrefix(name), noted, st.st_dev);
      }
    }
    unlinkat(folder.get(), name.c_str(), 0);
  }
}

bool RestoreItems(int version_fd, const std::vector<RestoreItem> &items, bool overwrite,
                  KORR::Backup::RestoreProgress *progress) {
  auto failed = [&] {
    if (progress != nullptr)
      progress->setShareResult("", kFailed);
    return false;
  };
  SweepKilledRestores();
  RestoreRecord record;
  if (!record.Start(items))
    return failed();
  TreeCopier::Options options;
  options.overwrite = overwrite;
  // An entry that fails is logged and the rest of its item restored, as
  // rsync does; the item ends failed.
  options.keep_going = true;
  // The version does not change: an entry gone from it is not restored.
  options.fixed_source = true;
  options.partial_prefix = record.prefix();
  options.partial_made = [&record](const std::string &partial, ino_t inode) {
    return record.Note(partial, inode);
  };
  time_t shown = 0;
  auto report = [&](uint64_t bytes) {
    if (progress != nullptr && time(nullptr) != shown) {
      shown = time(nullptr);
      progress->setTransmittedSize(bytes);
    }
  };
  TreeCopier copier(options, report);

  // Each share's result: the first item of it that did not end done
  // decides it.
  bool ok = true;
  std::map<std::string, int> results;
  std::vector<bool> usable(items.size(), false);
  auto settle = [&](size_t i, int result) {
    if (result != kDone)
      ok = false;
    std::vector<std::string> parts;
    const std::string share =
        SplitAbsolute(items[i].source, parts) && !parts.empty() ? parts.front() : items[i].source;
    int &share_result = results[share];
    if (share_result == 0 || share_result == kDone)
      share_result = result;
    if (progress != nullptr)
      progress->setShareResult(share, share_result);
  };

  // Room first: what the items' files take, on each destination volume.
  FolderMaker maker;
  std::vector<Opened> opened(items.size());
  TreeTotals total;
  std::map<dev_t, std::pair<uint64_t, uint64_t>> needed;  // volume: needed, free
  for (size_t i = 0; i < items.size(); ++i) {
    const auto &parts = opened[i].parts;
    TreeTotals totals;
    if (!Open(version_fd, items[i], opened[i]) ||
        !copier.Measure(opened[i].source_parent.get(), parts.size() == 1 ? "" : parts.back(),
                        opened[i].below.size(), totals)) {
      settle(i, kFailed);
      continue;
    }
    usable[i] = true;
    total.bytes += totals.bytes;
    struct stat st;
    if (fstat(opened[i].dest_root.get(), &st) == 0) {
      auto &volume = needed[st.st_dev];
      volume.first += totals.allocated;
      volume.second = FreeBytes(opened[i].dest_root.get());
    }
  }
  for (const auto &[device, volume] : needed) {
    (void)device;
    if (volume.first > volume.second) {
      Fail("restore: not enough space: the items need %llu bytes, the destination has %llu free",
           static_cast<unsigned long long>(volume.first),
           static_cast<unsigned long long>(volume.second));
      return failed();
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (usable[i] && !MakeDestination(items[i], maker, opened[i])) {
      usable[i] = false;
      settle(i, kFailed);
    }
  }
  if (progress != nullptr) {
    progress->setTotalSize(total.bytes);
    progress->setTransmittedSize(0);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!usable[i])
      continue;
    if (copier.canceled()) {
      settle(i, kCanceled);
      continue;
    }
    // Out of space (or the like): no item after is tried either.
    if (copier.stopped()) {
      Fail("restore: [%s] was not restored: the restore stopped", items[i].source.c_str());
      settle(i, kFailed);
      continue;
    }
    const auto &parts = opened[i].parts;
    if (progress != nullptr)
      progress->setCurrentShare(items[i].source);
    copier.SetDestination(opened[i].dest_root.get(), opened[i].below);
    copier.SetTopMask(opened[i].mask);
    const size_t conflicts = copier.conflicts();
    const size_t failures = copier.failures();
    bool done;
    if (parts.size() == 1) {
      done = copier.CopyChildren(opened[i].source_parent.get(), opened[i].dest_parent.get());
    } else {
      done = copier.CopyEntry(opened[i].source_parent.get(), parts.back(),
                              opened[i].dest_parent.get(), parts.back());
    }
    if (!done) {
      Fail("restore: [%s] %s", items[i].source.c_str(),
           copier.canceled() ? "canceled" : "was not restored");
    } else {
      if (copier.conflicts() != conflicts)
        Fail("restore: [%s] was not restored whole: %zu of its entries were left as they stood",
             items[i].source.c_str(), copier.conflicts() - conflicts);
      if (copier.failures() != failures)
        Fail("restore: [%s] was not restored whole: %zu of its entries could not be restored",
             items[i].source.c_str(), copier.failures() - failures);
      done = copier.conflicts() == conflicts && copier.failures() == failures;
    }
    settle(i, done ? kDone : (copier.canceled() ? kCanceled : kFailed));
  }
  maker.SetTimes();
  // Every file stays under its partial name until it is whole; one sync
  // makes what was renamed into place lasting.
  ok = SyncDestinations(opened) && ok;
  record.End();
  if (progress != nullptr) {
    progress->setTransmittedSize(copier.bytes());
    progress->setShareResult("", ok ? kDone : (copier.canceled() ? kCanceled : kFailed));
  }
  return ok;
}

}  // namespace korr::backup_tools
