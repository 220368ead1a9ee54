// Failure reports, the cancel flag and tree copies of the backup tools.
#include "tool_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/io.h"
#include "base/path_walk.h"

namespace korr::backup_tools {

namespace {

using korr::io::UniqueFd;

volatile sig_atomic_t g_cancel = 0;

void OnTerm(int) {
  g_cancel = 1;
}

bool IsPlainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The plain names of an open folder, read through a descriptor of its own.
bool ListNames(int dir_fd, std::vector<std::string> &names) {
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  korr::io::DirPtr owner(dir);
  errno = 0;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (IsPlainName(name))
      names.push_back(std::move(name));
  }
  return errno == 0;
}

// The extended attributes a copy keeps, as rsync -X run by root does: all
// but the kernel's own "system." ones, save the ACL attributes of this
// system's kind. The default build keeps an entry's ACL in
// "user.korr_acl_*" (platform/korracl.h), the appliance in "system.".
bool IsKeptAttribute(std::string_view name) {
  return !name.starts_with("system.") || name.starts_with("system.korr_acl_");
}

// Without an ACL attribute a copy would answer to other users than its
// original.
bool IsAclAttribute(std::string_view name) {
  return name.starts_with("user.korr_acl_") || name.starts_with("system.korr_acl_");
}

// How often a read is tried again while the attributes keep growing.
constexpr int kAttributeReadTries = 8;

// The attribute names of an open entry (none where its file system keeps
// none); false with errno.
bool ListAttributes(int fd, std::vector<std::string> &names) {
  names.clear();
  std::string list;
  ssize_t size = -1;
  for (int tries = 0; size < 0 && tries < kAttributeReadTries; ++tries) {
    size = flistxattr(fd, nullptr, 0);
    if (size < 0)
      return errno == ENOTSUP;
    list.resize(static_cast<size_t>(size));
    size = size == 0 ? 0 : flistxattr(fd, list.data(), list.size());
    if (size < 0 && errno != ERANGE)
      return false;
  }
  if (size < 0)
    return false;
  list.resize(static_cast<size_t>(size));
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('\0', start);
    if (end == std::string::npos)
      end = list.size();
    if (end > start)
      names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// The value of the attribute `name` of an open entry; false with errno
// (ENODATA: it went since it was listed).
bool ReadAttribute(int fd, const std::string &name, std::string &value) {
  for (int tries = 0; tries < kAttributeReadTries; ++tries) {
    ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0)
      return false;
    value.resize(static_cast<size_t>(size));
    size = fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<size_t>(size));
      return true;
    }
    if (errno != ERANGE)
      return false;
  }
  return false;
}

// An attribute the copy's file system refused: logged, and false for an
// ACL.
bool AttributeRefused(const std::string &attribute, const std::string &name) {
  if (IsAclAttribute(attribute))
    return Fail("cannot keep the ACL [%s] of [%s]: %s", attribute.c_str(), name.c_str(),
                strerror(errno));
  syslog(LOG_WARNING, "cannot keep the extended attribute [%s] of [%s]: %m", attribute.c_str(),
         name.c_str());
  return true;
}

// Gives the open copy `to` the extended attributes of the open original
// `from` that a copy keeps; with `exact` (an entry that was there) it loses
// those the original lacks. A refused attribute is logged; false (logged)
// when the original's cannot be read or an ACL cannot be kept. `name` names
// the entry in the log.
bool KeepExtendedAttributes(int from, int to, const std::string &name, bool exact) {
  std::vector<std::string> names;
  if (!ListAttributes(from, names))
    return Fail("cannot read the extended attributes of [%s]: %s", name.c_str(), strerror(errno));
  std::erase_if(names, [](const std::string &attribute) { return !IsKeptAttribute(attribute); });
  std::string value;
  for (const auto &attribute : names) {
    if (!ReadAttribute(from, attribute, value)) {
      if (errno == ENODATA)
        continue;
      return Fail("cannot read the extended attribute [%s] of [%s]: %s", attribute.c_str(),
                  name.c_str(), strerror(errno));
    }
    if (fsetxattr(to, attribute.c_str(), value.data(), value.size(), 0) != 0 &&
        !AttributeRefused(attribute, name))
      return false;
  }
  if (!exact)
    return true;
  std::vector<std::string> present;
  if (!ListAttributes(to, present))
    return Fail("cannot read the extended attributes of [%s]: %s", name.c_str(), strerror(errno));
  for (const auto &attribute : present) {
    if (!IsKeptAttribute(attribute) ||
        std::find(names.begin(), names.end(), attribute) != names.end())
      continue;
    if (fremovexattr(to, attribute.c_str()) != 0 && errno != ENODATA &&
        !AttributeRefused(attribute, name))
      return false;
  }
  return true;
}

// Owner, extended attributes (those of the open original `from`, unless
// -1) and mode of a copy follow its original. The owner goes first: a
// change of owner clears the set-id bits and a file capability, which the
// attributes and the mode then set; the mode comes after the ACL, so a
// copy never stands open without it. With `exact` (an entry that was
// there) the copy loses the attributes its original lacks.
bool KeepOwnerAndMode(int fd, const struct stat &st, int from = -1, const std::string &name = {},
                      bool exact = false) {
  return fchown(fd, st.st_uid, st.st_gid) == 0 &&
         (from < 0 || KeepExtendedAttributes(from, fd, name, exact)) &&
         fchmod(fd, st.st_mode & 07777) == 0;
}

bool KeepTimes(int fd, const struct stat &st) {
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  return futimens(fd, times) == 0;
}

// Owner, extended attributes, mode and times of a copy follow its original.
bool KeepAttributes(int fd, const struct stat &st, int from = -1, const std::string &name = {},
                    bool exact = false) {
  return KeepOwnerAndMode(fd, st, from, name, exact) && KeepTimes(fd, st);
}

// Random characters in a partial name, and the names tried before a copy
// gives up (only others' files can take them).
constexpr size_t kPartialRandom = 12;
constexpr int kPartialAttempts = 64;

// A path below a destination root as a log line shows it: its middle cut
// out when long.
std::string ShownPath(const std::string &path) {
  constexpr size_t kShown = 1024;
  if (path.size() <= kShown)
    return path;
  // Names are at most 255 bytes: a "/" lies in either half.
  return path.substr(0, path.rfind('/', kShown / 2)) + "/..." +
         path.substr(path.find('/', path.size() - kShown / 2));
}

}  // namespace

bool Fail(const char *format, ...) {
  // The caller's errno tells why: logging must not change it.
  const int error = errno;
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(LOG_ERR, "%s", text);
  fprintf(stderr, "%s\n", text);
  errno = error;
  return false;
}

bool CancelRequested() {
  return g_cancel != 0;
}

namespace {

void SetCancelHandler(int flags) {
  struct sigaction action {};
  action.sa_handler = OnTerm;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void InstallCancelHandler() {
  SetCancelHandler(SA_RESTART);
  // The backup library starts the tool with SIGTERM blocked, so that a
  // cancel that comes before this handler is kept for it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
}

void WaitForCancel() {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked between the test and the wait, so no SIGTERM slips in there.
  sigprocmask(SIG_BLOCK, &term, &old);
  sigset_t waiting = old;
  sigdelset(&waiting, SIGTERM);
  while (!CancelRequested())
    sigsuspend(&waiting);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

CancelEndsWaits::CancelEndsWaits() {
  SetCancelHandler(0);
}

CancelEndsWaits::~CancelEndsWaits() {
  SetCancelHandler(SA_RESTART);
}

bool Arguments::Has(const std::string &name) const {
  for (const auto &arg : args_) {
    if (arg == name)
      return true;
  }
  return false;
}

bool Arguments::Value(const std::string &name, std::string &value) const {
  for (size_t i = 0; i + 1 < args_.size(); ++i) {
    if (args_[i] == name) {
      value = args_[i + 1];
      return true;
    }
  }
  return false;
}

bool ParseJson(const std::string &text, Json::Value &value) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception &) {
    return false;
  }
}

bool ReadSmallFile(const std::string &path, size_t limit, std::string &text) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit)
    return false;
  text = korr::io::ReadToEnd(fd.get(), limit);
  return true;
}

bool SplitAbsolute(const std::string &path, std::vector<std::string> &parts) {
  parts.clear();
  if (path.empty() || path.front() != '/')
    return false;
  size_t start = 1;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (!part.empty()) {
      if (!IsPlainName(part))
        return false;
      parts.push_back(std::move(part));
    }
    if (slash == std::string::npos)
      break;
    start = slash + 1;
  }
  return true;
}

int OpenFolderPath(const std::string &path) {
  std::vector<std::string> parts;
  if (!SplitAbsolute(path, parts)) {
    errno = EINVAL;
    return -1;
  }
  std::string relative;
  for (const auto &part : parts)
    relative += (relative.empty() ? "" : "/") + part;
  return korr::io::OpenBelow("/", relative, O_RDONLY | O_DIRECTORY);
}

void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int FolderMaker::Open(int dst_parent, const std::string &name, int src_fd) {
  if (!IsPlainName(name)) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (fstat(src_fd, &st) != 0)
    return -1;
  if (mkdirat(dst_parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return -1;
  // A folder that stood there (whoever made it) is changed only through
  // its own descriptor: never a link's target.
  UniqueFd folder(
      openat(dst_parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok() || !KeepOwnerAndMode(folder.get(), st, src_fd, name, true))
    return -1;
  Made entry{UniqueFd(dup(folder.get())), {st.st_atim, st.st_mtim}};
  if (entry.fd.ok())
    made_.push_back(std::move(entry));
  return folder.release();
}

void FolderMaker::SetTimes() {
  // Innermost first: setting a folder's times never changes its parent's.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    (void)!futimens(it->fd.get(), it->times);
  made_.clear();
}

uint64_t FreeBytes(int folder_fd) {
  struct statvfs fs;
  if (fstatvfs(folder_fd, &fs) != 0)
    return UINT64_MAX;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

void TreeCopier::SetDestination(int root_fd, std::vector<std::string> parts) {
  root_fd_ = root_fd;
  dst_path_ = std::move(parts);
}

bool TreeCopier::IsExcluded(const struct stat &st) const {
  for (const auto &folder : excluded_) {
    if (folder.dev == st.st_dev && folder.ino == st.st_ino)
      return true;
  }
  return false;
}

struct stat TreeCopier::Masked(const struct stat &st) const {
  struct stat masked = st;
  if (level_ == 0)
    masked.st_mode &= ~top_mask_;
  return masked;
}

std::string TreeCopier::MakePartial(const std::function<bool(const std::string &)> &make) {
  static const char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int attempt = 0; attempt < kPartialAttempts; ++attempt) {
    unsigned char random[kPartialRandom];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return "";
    std::string name = options_.partial_prefix;
    for (unsigned char byte : random)
      name += kCharacters[byte & 63];
    if (make(name))
      return name;
    if (errno != EEXIST)
      return "";
  }
  errno = EEXIST;
  return "";
}

bool TreeCopier::NotePartial(int dst_dir, const std::string &temp, ino_t inode) {
  if (options_.partial_prefix.empty() || !options_.partial_made ||
      options_.partial_made(temp, inode))
    return true;
  int error = errno;
  unlinkat(dst_dir, temp.c_str(), 0);
  errno = error;
  return false;
}

bool TreeCopier::CopyEntry(int src_dir, const std::string &name, int dst_dir,
                           const std::string &dst_name) {
  if (CancelRequested()) {
    canceled_ = true;
    return false;
  }
  struct stat st;
  if (fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return Vanished(name);
    return Fail("cannot read [%s]: %s", name.c_str(), strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (IsExcluded(st)) {
      syslog(LOG_WARNING, "left out [%s]: it holds the backup's own target", name.c_str());
      return true;
    }
    return CopyFolder(src_dir, name, dst_dir, dst_name);
  }
  if (S_ISREG(st.st_mode))
    return CopyFile(src_dir, name, st, dst_dir, dst_name);
  if (S_ISLNK(st.st_mode))
    return CopyLink(src_dir, name, st, dst_dir, dst_name);
  syslog(LOG_WARNING, "skipped [%s]: not a regular file, link or folder", name.c_str());
  return true;
}

bool TreeCopier::CopyChildren(int src_dir, int dst_dir) {
  std::vector<std::string> names;
  if (!ListNames(src_dir, names))
    return Fail("cannot list a folder: %s", strerror(errno));
  for (const auto &name : names) {
    if (chains_ != nullptr) {
      // The folder moved out of reach while an entry of it was copied:
      // the folder that moved is logged as it is left.
      if (chains_->src.lost() || chains_->dst.lost())
        return true;
      src_dir = chains_->src.fd();
      dst_dir = chains_->dst.fd();
    }
    if (!CopyEntry(src_dir, name, dst_dir, name) && !PassOver(name))
      return false;
  }
  return true;
}

bool TreeCopier::Moved(const std::string &dst_name, bool reached, bool source) {
  const std::string path = ShownPath(DestinationPath(dst_name));
  if (source && options_.fixed_source) {
    // A version does not change: what went from a folder held open failed
    // entry by entry; a folder out of reach fails itself.
    if (reached)
      return true;
    errno = 0;  // the line says why
    return Fail("[%s] changed or went from the version while it was copied", path.c_str());
  }
  syslog(LOG_WARNING, "vanished [%s]: moved while it was copied%s", path.c_str(),
         reached ? ", copied from where it went" : "");
  return true;
}

bool TreeCopier::Vanished(const std::string &name) {
  if (options_.fixed_source) {
    errno = 0;  // the line says why
    return Fail("[%s] changed or went from the version while it was copied", name.c_str());
  }
  syslog(LOG_WARNING, "vanished [%s]: changed or removed while it was copied", name.c_str());
  return true;
}

bool TreeCopier::PassOver(const std::string &dst_name) {
  const int error = errno;
  if (!options_.keep_going || canceled_ || stopped_)
    return false;
  Fail("[%s] not copied: %s", ShownPath(DestinationPath(dst_name)).c_str(),
       error != 0 ? strerror(error) : "see the line above");
  // Without descriptors, memory, space or a writable destination, every
  // entry after would fail as well: the copy stops at the first.
  if (error == EMFILE || error == ENFILE || error == ENOMEM || error == EROFS || error == ENOSPC ||
      error == EDQUOT) {
    stopped_ = true;
    return false;
  }
  ++failures_;
  return true;
}

std::string TreeCopier::DestinationPath(const std::string &dst_name) const {
  std::string path;
  for (const auto &part : dst_path_)
    path += part + "/";
  return path + dst_name;
}

bool TreeCopier::Conflict(const std::string &dst_name, const struct stat &existing) {
  ++conflicts_;
  const char *what = S_ISDIR(existing.st_mode)   ? "a folder"
                     : S_ISREG(existing.st_mode) ? "a file"
                     : S_ISLNK(existing.st_mode) ? "a link"
                                                 : "an entry";
  Fail("[%s] not copied: %s stands at its place", DestinationPath(dst_name).c_str(), what);
  return true;
}

bool TreeCopier::MakeRoom(int dst_dir, const std::string &dst_name, mode_t type, bool &kept) {
  kept = false;
  struct stat existing;
  if (fstatat(dst_dir, dst_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || Fail("cannot read [%s]: %s", dst_name.c_str(), strerror(errno));
  if (!options_.overwrite) {
    kept = true;
    return (existing.st_mode & S_IFMT) == type || Conflict(dst_name, existing);
  }
  // A rename replaces a file or a link; an empty folder goes first. One
  // that holds anything stays (its entries are not the copy's to remove).
  if (S_ISDIR(existing.st_mode)) {
    if (unlinkat(dst_dir, dst_name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
      return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
      return Fail("cannot replace the folder [%s]: %s", dst_name.c_str(), strerror(errno));
    kept = true;
    return Conflict(dst_name, existing);
  }
  if (options_.partial_prefix.empty() && !S_ISDIR(existing.st_mode) &&
      unlinkat(dst_dir, dst_name.c_str(), 0) != 0 && errno != ENOENT)
    return Fail("cannot replace [%s]: %s", dst_name.c_str(), strerror(errno));
  return true;
}

bool TreeCopier::Store(int dst_dir, const std::string &temp, const std::string &dst_name) {
  if (temp == dst_name)
    return true;
  if (renameat(dst_dir, temp.c_str(), dst_dir, dst_name.c_str()) == 0)
    return true;
  int error = errno;
  unlinkat(dst_dir, temp.c_str(), 0);
  return Fail("cannot store [%s]: %s", dst_name.c_str(), strerror(error));
}

bool TreeCopier::CopyLink(int src_dir, const std::string &name, const struct stat &st, int dst_dir,
                          const std::string &dst_name) {
  std::string text(static_cast<size_t>(st.st_size) + 2, '\0');
  ssize_t length = readlinkat(src_dir, name.c_str(), text.data(), text.size());
  if (length < 0) {
    if (errno == ENOENT || errno == EINVAL)
      return Vanished(name);
    return Fail("cannot read the link [%s]: %s", name.c_str(), strerror(errno));
  }
  if (static_cast<size_t>(length) >= text.size())
    return Vanished(name);  // changed since it was examined
  text.resize(static_cast<size_t>(length));
  bool kept = false;
  if (!MakeRoom(dst_dir, dst_name, S_IFLNK, kept))
    return false;
  if (kept)
    return true;
  auto make = [&](const std::string &temp) {
    return symlinkat(text.c_str(), dst_dir, temp.c_str()) == 0;
  };
  std::string temp =
      options_.partial_prefix.empty() ? (make(dst_name) ? dst_name : "") : MakePartial(make);
  struct stat made;
  if (temp.empty() || fstatat(dst_dir, temp.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 ||
      !NotePartial(dst_dir, temp, made.st_ino))
    return Fail("cannot make the link [%s]: %s", dst_name.c_str(), strerror(errno));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (fchownat(dst_dir, temp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 ||
      utimensat(dst_dir, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    unlinkat(dst_dir, temp.c_str(), 0);
    return Fail("cannot keep the owner and times of [%s]: %s", dst_name.c_str(), strerror(error));
  }
  return Store(dst_dir, temp, dst_name);
}

bool TreeCopier::HardLink(const LinkedFile &first, int dst_dir, const std::string &dst_name) {
  std::string parent;
  for (size_t i = 0; i + 1 < first.path.size(); ++i)
    parent += (i ? "/" : "") + first.path[i];
  UniqueFd folder(korr::io::OpenBeneath(first.root_fd, parent, O_PATH | O_DIRECTORY));
  if (!folder.ok())
    return false;
  // A partial name is noted before the link is made: its inode is known.
  auto make = [&](const std::string &temp) {
    return (options_.partial_prefix.empty() || !options_.partial_made ||
            options_.partial_made(temp, first.copy.ino)) &&
           linkat(folder.get(), first.path.back().c_str(), dst_dir, temp.c_str(), 0) == 0;
  };
  std::string temp =
      options_.partial_prefix.empty() ? (make(dst_name) ? dst_name : "") : MakePartial(make);
  if (temp.empty())
    return false;
  // The first copy's name may have been swapped since: only its own inode
  // is linked.
  struct stat st;
  if (fstatat(dst_dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != first.copy.dev || st.st_ino != first.copy.ino) {
    unlinkat(dst_dir, temp.c_str(), 0);
    return false;
  }
  return Store(dst_dir, temp, dst_name);
}

// Copies the data of `in` (size `size`) into `out` from offset `offset` to
// `end`: in the kernel where it can, else through a buffer.
bool TreeCopier::CopyRange(int in, int out, off_t offset, off_t end) {
  while (offset < end) {
    if (CancelRequested()) {
      canceled_ = true;
      return false;
    }
    size_t chunk = static_cast<size_t>(std::min<off_t>(end - offset, kCopyChunk));
    ssize_t n = -1;
    if (use_copy_range_) {
      loff_t in_offset = offset, out_offset = offset;
      n = copy_file_range(in, &in_offset, out, &out_offset, chunk, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        use_copy_range_ = false;
        continue;
      }
    } else {
      if (buffer_.empty())
        buffer_.resize(kBufferSize);
      n = pread(in, buffer_.data(), std::min(chunk, buffer_.size()), offset);
      if (n > 0 && !korr::io::PwriteAll(out, buffer_.data(), static_cast<size_t>(n), offset, EIO))
        return false;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;  // the file shrank while it was copied
    offset += n;
  }
  return true;
}

void TreeCopier::KeepLinked(int dst_dir, const std::string &dst_name, const struct stat &listed) {
  if (root_fd_ < 0 || linked_.count({listed.st_dev, listed.st_ino}) != 0)
    return;
  const struct stat copied = Masked(listed);
  struct stat kept;
  if (fstatat(dst_dir, dst_name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(kept.st_mode) || kept.st_uid != copied.st_uid || kept.st_gid != copied.st_gid ||
      (kept.st_mode & 07777) != (copied.st_mode & 07777) || kept.st_size != copied.st_size ||
      kept.st_mtim.tv_sec != copied.st_mtim.tv_sec ||
      kept.st_mtim.tv_nsec != copied.st_mtim.tv_nsec)
    return;
  LinkedFile entry{root_fd_, dst_path_, {kept.st_dev, kept.st_ino}};
  entry.path.push_back(dst_name);
  linked_.emplace(Identity{listed.st_dev, listed.st_ino}, std::move(entry));
}

bool TreeCopier::CopyData(int in, int out, const struct stat &st) {
  const off_t size = st.st_size;
  // Holes are kept where the file has fewer blocks than its size needs.
  if (static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(size)) {
    off_t offset = 0;
    while (offset < size) {
      off_t data = lseek(in, offset, SEEK_DATA);
      if (data < 0 && errno == ENXIO)
        break;
      if (data < 0)
        return CopyRange(in, out, offset, size) && ftruncate(out, size) == 0;
      off_t hole = lseek(in, data, SEEK_HOLE);
      if (hole < 0)
        hole = size;
      if (!CopyRange(in, out, data, std::min(hole, size)))
        return false;
      offset = hole;
    }
    return ftruncate(out, size) == 0;
  }
  return CopyRange(in, out, 0, size);
}

bool TreeCopier::CopyFile(int src_dir, const std::string &name, const struct stat &listed,
                          int dst_dir, const std::string &dst_name) {
  // A backup writes into a new folder: the place is cleared only when the
  // name turns out to be taken.
  const bool direct = options_.partial_prefix.empty() && options_.overwrite;
  const bool linked = listed.st_nlink > 1;
  bool kept = false;
  if (!direct && !MakeRoom(dst_dir, dst_name, S_IFREG, kept))
    return false;
  if (kept) {
    if (linked)
      KeepLinked(dst_dir, dst_name, listed);
    return true;
  }
  auto first = linked ? linked_.find({listed.st_dev, listed.st_ino}) : linked_.end();
  if (first != linked_.end() && direct && !MakeRoom(dst_dir, dst_name, S_IFREG, kept))
    return false;
  if (kept)
    return true;
  if (first != linked_.end()) {
    if (HardLink(first->second, dst_dir, dst_name)) {
      bytes_ += static_cast<uint64_t>(listed.st_size);
      return true;
    }
    syslog(LOG_WARNING, "[%s] copied apart from its hard link: %m", name.c_str());
  }
  // Opened as a regular file or not at all: it may have been swapped since
  // it was listed. No atime change where the kernel allows it.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd in(openat(src_dir, name.c_str(), flags | O_NOATIME));
  if (!in.ok() && errno == EPERM)
    in.reset(openat(src_dir, name.c_str(), flags));
  struct stat st;
  if (!in.ok()) {
    if (errno == ENOENT || errno == ELOOP)
      return Vanished(name);
    return Fail("cannot open [%s]: %s", name.c_str(), strerror(errno));
  }
  if (fstat(in.get(), &st) != 0)
    return Fail("cannot open [%s]: %s", name.c_str(), strerror(errno));
  if (!S_ISREG(st.st_mode))
    return Vanished(name);
  const int out_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out;
  auto make = [&](const std::string &temp) {
    out.reset(openat(dst_dir, temp.c_str(), out_flags, 0600));
    return out.ok();
  };
  std::string temp = dst_name;
  if (!options_.partial_prefix.empty()) {
    temp = MakePartial(make);
  } else if (!make(temp) && errno == EEXIST && direct) {
    if (!MakeRoom(dst_dir, dst_name, S_IFREG, kept))
      return false;
    if (kept)
      return true;
    make(temp);
  }
  struct stat made;
  if (out.ok() && (fstat(out.get(), &made) != 0 || !NotePartial(dst_dir, temp, made.st_ino)))
    out.reset();
  if (!out.ok())
    return Fail("cannot write [%s]: %s", dst_name.c_str(), strerror(errno));
  bool ok = CopyData(in.get(), out.get(), st);
  if (!ok && !canceled_)
    Fail("cannot copy [%s]: %s", name.c_str(), strerror(errno));
  if (ok) {
    ok = KeepAttributes(out.get(), Masked(st), in.get(), dst_name);
    if (!ok)
      Fail("cannot keep the attributes of [%s]: %s", dst_name.c_str(), strerror(errno));
  }
  struct stat copy {};
  if (ok && linked)
    ok = fstat(out.get(), &copy) == 0;
  if (ok) {
    ok = close(out.release()) == 0;
    if (!ok)
      Fail("cannot store [%s]: %s", dst_name.c_str(), strerror(errno));
  }
  if (!ok) {
    unlinkat(dst_dir, temp.c_str(), 0);
    return false;
  }
  if (!Store(dst_dir, temp, dst_name))
    return false;
  if (linked && root_fd_ >= 0) {
    LinkedFile entry{root_fd_, dst_path_, {copy.st_dev, copy.st_ino}};
    entry.path.push_back(dst_name);
    linked_.emplace(Identity{listed.st_dev, listed.st_ino}, std::move(entry));
  }
  bytes_ += static_cast<uint64_t>(st.st_size);
  if (progress_)
    progress_(bytes_);
  return true;
}

bool TreeCopier::TooDeep(const std::string &dst_name) {
  const std::string path = ShownPath(DestinationPath(dst_name));
  if (!options_.leave_out_deep) {
    errno = ELOOP;  // why, for a copy that goes on past it
    return Fail("[%s] lies more than %d folders deep: not copied", path.c_str(),
                korr::io::kMaxTreeDepth);
  }
  syslog(LOG_WARNING, "left out [%s]: it lies more than %d folders deep", path.c_str(),
         korr::io::kMaxTreeDepth);
  ++left_out_;
  return true;
}

bool TreeCopier::CopyFolder(int src_dir, const std::string &name, int dst_dir,
                            const std::string &dst_name) {
  if (dst_path_.size() + 1 > static_cast<size_t>(korr::io::kMaxTreeDepth))
    return TooDeep(dst_name);
  UniqueFd src(openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!src.ok()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
      return Vanished(name);
    return Fail("cannot open the folder [%s]: %s", name.c_str(), strerror(errno));
  }
  if (fstat(src.get(), &st) != 0)
    return Fail("cannot open the folder [%s]: %s", name.c_str(), strerror(errno));
  struct stat existing;
  bool exists = fstatat(dst_dir, dst_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !S_ISDIR(existing.st_mode)) {
    // A file or a link where the folder belongs.
    if (!options_.overwrite)
      return Conflict(dst_name, existing);
    if (unlinkat(dst_dir, dst_name.c_str(), 0) != 0)
      return Fail("cannot replace [%s]: %s", dst_name.c_str(), strerror(errno));
    exists = false;
  }
  // Made closed. It gets the source's owner and mode before anything goes
  // into it, and its times once it is filled, whether it was there or not
  // and whoever made it: a folder is never more open than its source.
  if (!exists && mkdirat(dst_dir, dst_name.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail("cannot make the folder [%s]: %s", dst_name.c_str(), strerror(errno));
  UniqueFd dst(openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst.ok())
    return Fail("cannot open the folder [%s]: %s", dst_name.c_str(), strerror(errno));
  const struct stat masked = Masked(st);
  if (!KeepOwnerAndMode(dst.get(), masked, src.get(), dst_name, exists))
    return Fail("cannot keep the attributes of [%s]: %s", dst_name.c_str(), strerror(errno));
  // The outermost folder starts the descents at the folders given.
  std::unique_ptr<Chains> outer;
  if (chains_ == nullptr) {
    outer = std::make_unique<Chains>(src_dir, dst_dir);
    chains_ = outer.get();
  }
  struct Reset {
    TreeCopier *copier;
    bool outer;
    ~Reset() {
      if (outer)
        copier->chains_ = nullptr;
    }
  } reset{this, outer != nullptr};
  if (!chains_->src.Enter(std::move(src), name))
    return Fail("cannot open the folder [%s]: %s", name.c_str(), strerror(errno));
  if (!chains_->dst.Enter(std::move(dst), dst_name)) {
    const int error = errno;
    chains_->src.Leave();
    return Fail("cannot open the folder [%s]: %s", dst_name.c_str(), strerror(error));
  }
  dst_path_.push_back(dst_name);
  ++level_;
  bool ok = CopyChildren(chains_->src.fd(), chains_->dst.fd());
  --level_;
  dst_path_.pop_back();
  // A user may move a folder of a live tree at any time. What moved with
  // a folder the walk holds open was copied from where it went; a folder
  // that could not be reached again (moved while it was closed) ends the
  // copy of what lies below it, and the walk goes on above.
  const bool src_reached = !chains_->src.lost();
  const bool reached = src_reached && !chains_->dst.lost();
  if (ok && reached && !KeepTimes(chains_->dst.fd(), masked))
    ok = Fail("cannot keep the times of [%s]: %s", dst_name.c_str(), strerror(errno));
  const bool src_back = chains_->src.Leave();
  const int src_error = errno;
  const bool dst_back = chains_->dst.Leave();
  if (!src_back || !dst_back) {
    // Above the folder that moved: its own Leave tells.
    const int error = src_back ? errno : src_error;
    if (error == ESTALE)
      return ok;
    if (stopped_ || canceled_)
      return false;  // logged where it stopped
    errno = error;
    return Fail("cannot open the folder above [%s] again: %s", dst_name.c_str(), strerror(error));
  }
  if (!reached || chains_->src.left_moved() || chains_->dst.left_moved())
    return Moved(dst_name, reached, !src_reached || chains_->src.left_moved()) && ok;
  return ok;
}

bool TreeCopier::Measure(int src_dir, const std::string &name, size_t depth, TreeTotals &totals) {
  std::set<Identity> seen;
  korr::io::FolderChain chain(src_dir);
  if (!name.empty())
    return MeasureEntry(chain, name, depth, totals, seen);
  std::vector<std::string> names;
  if (!ListNames(src_dir, names))
    return Fail("cannot list a folder: %s", strerror(errno));
  for (const auto &child : names) {
    if (!MeasureEntry(chain, child, depth, totals, seen))
      return false;
  }
  return true;
}

bool TreeCopier::MeasureEntry(korr::io::FolderChain &chain, const std::string &name, size_t depth,
                              TreeTotals &totals, std::set<Identity> &seen) {
  struct stat st;
  if (fstatat(chain.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return true;  // vanished: the copy logs it
  if (S_ISREG(st.st_mode)) {
    totals.bytes += static_cast<uint64_t>(st.st_size);
    if (st.st_nlink == 1 || seen.insert({st.st_dev, st.st_ino}).second)
      totals.allocated += static_cast<uint64_t>(st.st_blocks) * 512;
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    totals.allocated += static_cast<uint64_t>(st.st_blocks) * 512;
    return true;
  }
  if (!S_ISDIR(st.st_mode) || IsExcluded(st))
    return true;
  if (depth + 1 > static_cast<size_t>(korr::io::kMaxTreeDepth))
    return options_.leave_out_deep ||
           Fail("[%s] lies more than %d folders deep: not copied", name.c_str(),
                korr::io::kMaxTreeDepth);  // the copy names what it leaves out
  totals.allocated += static_cast<uint64_t>(st.st_blocks) * 512;
  UniqueFd folder(
      openat(chain.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok())
    return true;
  std::vector<std::string> names;
  if (!ListNames(folder.get(), names))
    return Fail("cannot list the folder [%s]: %s", name.c_str(), strerror(errno));
  if (!chain.Enter(std::move(folder), name))
    return Fail("cannot list the folder [%s]: %s", name.c_str(), strerror(errno));
  for (const auto &child : names) {
    // Moved out of reach (the copy logs it).
    if (chain.lost())
      break;
    if (!MeasureEntry(chain, child, depth + 1, totals, seen))
      return false;
  }
  return chain.Leave() || errno == ESTALE ||
         Fail("cannot open the folder above [%s] again: %s", name.c_str(), strerror(errno));
}

}  // namespace korr::backup_tools
