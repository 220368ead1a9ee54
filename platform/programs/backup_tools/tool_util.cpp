// Failure reports, the cancel flag and tree copies of the backup tools.
#include "tool_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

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

// Owner, mode and times of a copy follow its original.
void KeepAttributes(int fd, const struct stat &st) {
  // Not fatal: a copy that keeps the tool's owner or mode still holds the
  // bytes.
  (void)!fchown(fd, st.st_uid, st.st_gid);
  (void)!fchmod(fd, st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)!futimens(fd, times);
}

}  // namespace

bool Fail(const char *format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(LOG_ERR, "%s", text);
  fprintf(stderr, "%s\n", text);
  return false;
}

bool CancelRequested() {
  return g_cancel != 0;
}

void InstallCancelHandler() {
  struct sigaction action {};
  action.sa_handler = OnTerm;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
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

int MakeFolders(int root_fd, const std::vector<std::string> &parts) {
  UniqueFd folder(openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto &part : parts) {
    if (!folder.ok())
      return -1;
    if (!IsPlainName(part)) {
      errno = EINVAL;
      return -1;
    }
    if (mkdirat(folder.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return -1;
    folder.reset(
        openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folder.release();
}

bool TreeCopier::CopyEntry(int src_dir, const std::string &name, int dst_dir,
                           const std::string &dst_name) {
  if (CancelRequested()) {
    canceled_ = true;
    return false;
  }
  struct stat st;
  if (fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail("cannot read [%s]: %s", name.c_str(), strerror(errno));
  if (S_ISDIR(st.st_mode))
    return CopyFolder(src_dir, name, dst_dir, dst_name);
  if (S_ISREG(st.st_mode))
    return CopyFile(src_dir, name, dst_dir, dst_name);
  syslog(LOG_WARNING, "skipped [%s]: not a regular file or folder", name.c_str());
  return true;
}

bool TreeCopier::CopyChildren(int src_dir, int dst_dir) {
  std::vector<std::string> names;
  if (!ListNames(src_dir, names))
    return Fail("cannot list a folder: %s", strerror(errno));
  for (const auto &name : names) {
    if (!CopyEntry(src_dir, name, dst_dir, name))
      return false;
  }
  return true;
}

bool TreeCopier::CopyFile(int src_dir, const std::string &name, int dst_dir,
                          const std::string &dst_name) {
  struct stat existing;
  if (fstatat(dst_dir, dst_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!overwrite_)
      return true;
    if (S_ISDIR(existing.st_mode) && !korr::io::RemoveTreeAt(dst_dir, dst_name))
      return Fail("cannot replace the folder [%s]: %s", dst_name.c_str(), strerror(errno));
  }
  // The source may have been swapped since it was listed: opened as a
  // regular file or not at all.
  UniqueFd in(korr::io::OpenRegularFileAt(src_dir, name.c_str()));
  struct stat st;
  if (!in.ok() || fstat(in.get(), &st) != 0)
    return Fail("cannot open [%s]: %s", name.c_str(), strerror(errno));
  std::string temp = ".korrbkp." + std::to_string(getpid()) + "." + dst_name.substr(0, 200);
  unlinkat(dst_dir, temp.c_str(), 0);
  UniqueFd out(
      openat(dst_dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok())
    return Fail("cannot write [%s]: %s", dst_name.c_str(), strerror(errno));
  bool ok = true;
  char block[1 << 16];
  for (;;) {
    if (CancelRequested()) {
      canceled_ = true;
      ok = false;
      break;
    }
    ssize_t n = korr::io::ReadSome(in.get(), block, sizeof block);
    if (n == 0)
      break;
    if (n < 0 || !korr::io::WriteAll(out.get(), block, static_cast<size_t>(n), EIO)) {
      ok = Fail("cannot copy [%s]: %s", name.c_str(), strerror(errno));
      break;
    }
    bytes_ += static_cast<uint64_t>(n);
  }
  if (ok) {
    KeepAttributes(out.get(), st);
    ok = fsync(out.get()) == 0 && close(out.release()) == 0 &&
         renameat(dst_dir, temp.c_str(), dst_dir, dst_name.c_str()) == 0;
    if (!ok)
      Fail("cannot store [%s]: %s", dst_name.c_str(), strerror(errno));
  }
  if (!ok)
    unlinkat(dst_dir, temp.c_str(), 0);
  if (ok && progress_)
    progress_(bytes_);
  return ok;
}

bool TreeCopier::CopyFolder(int src_dir, const std::string &name, int dst_dir,
                            const std::string &dst_name) {
  UniqueFd src(openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!src.ok() || fstat(src.get(), &st) != 0)
    return Fail("cannot open the folder [%s]: %s", name.c_str(), strerror(errno));
  struct stat existing;
  if (fstatat(dst_dir, dst_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(existing.st_mode)) {
    // A file or a link where the folder belongs.
    if (!overwrite_)
      return true;
    if (unlinkat(dst_dir, dst_name.c_str(), 0) != 0)
      return Fail("cannot replace [%s]: %s", dst_name.c_str(), strerror(errno));
  }
  if (mkdirat(dst_dir, dst_name.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail("cannot make the folder [%s]: %s", dst_name.c_str(), strerror(errno));
  UniqueFd dst(openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst.ok())
    return Fail("cannot open the folder [%s]: %s", dst_name.c_str(), strerror(errno));
  if (!CopyChildren(src.get(), dst.get()))
    return false;
  KeepAttributes(dst.get(), st);
  return true;
}

uint64_t TreeSize(int dir_fd, const std::string &name) {
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return 0;
  if (S_ISREG(st.st_mode))
    return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode))
    return 0;
  UniqueFd folder(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return folder.ok() ? ChildrenSize(folder.get()) : 0;
}

uint64_t ChildrenSize(int dir_fd) {
  std::vector<std::string> names;
  ListNames(dir_fd, names);
  uint64_t total = 0;
  for (const auto &name : names)
    total += TreeSize(dir_fd, name);
  return total;
}

}  // namespace korr::backup_tools
