// Folders of JSON records for the platform's stores.
#include "platform/json_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "platform/whole_io.h"

namespace korr::platform {

// An empty indentation makes the writer emit compact JSON on one line.
std::string JsonText(const Json::Value &value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

bool ParseJson(const std::string &text, Json::Value *value) {
  Json::CharReaderBuilder reader;
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(reader, in, value, &errors);
}

JsonStore::~JsonStore() {
  if (fd_ >= 0)
    close(fd_);
}

// A leading dot also excludes ".", ".." and Write's ".NAME.XXXXXX" temporaries. Together with no
// slash and no NUL, this keeps each name a single entry of this folder.
bool JsonStore::IsRecordName(const std::string &name) {
  return !name.empty() && name.size() <= 200 && name.front() != '.' &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool JsonStore::Open(const std::string &path, bool create, mode_t mode) {
  if (path.empty() || path.front() != '/')
    return false;
  if (create) {
    // Creates each prefix in turn: for "/a/b" it makes "/a", then "/a/b". mode applies only to new
    // folders; existing ones pass through EEXIST.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
      std::string part = path.substr(0, slash);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
        return false;
      if (slash == std::string::npos)
        break;
    }
  }
  // O_NOFOLLOW refuses a symlink as the last component. The old descriptor is replaced only after
  // the new one opens, so a failed Open leaves the store as it was.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  if (fd_ >= 0)
    close(fd_);
  fd_ = fd;
  path_ = path;
  return true;
}

bool JsonStore::Read(const std::string &name, Json::Value *value) const {
  if (fd_ < 0 || !IsRecordName(name))
    return false;
  // O_NONBLOCK keeps a FIFO at that name from blocking the open; S_ISREG then rejects it, along
  // with records of 64 MiB or more.
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (64 << 20);
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    ok = PreadAll(fd, text.data(), text.size(), 0, EIO);
  }
  close(fd);
  return ok && ParseJson(text, value);
}

bool JsonStore::Write(const std::string &name, const Json::Value &value, mode_t mode) const {
  if (fd_ < 0 || !IsRecordName(name))
    return false;
  std::string text = JsonText(value) + "\n";
  // The temporary sits in the same folder so that renameat replaces the record atomically; its
  // leading dot hides it from Names.
  std::string temp = path_ + "/." + name + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0)
    return false;
  std::string temp_name = temp.substr(path_.size() + 1);
  // The data is synced before the rename, so a reader sees either the old record or the whole new
  // one.
  bool ok = WriteAll(fd, text.data(), text.size(), EIO) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && renameat(fd_, temp_name.c_str(), fd_, name.c_str()) == 0) {
    // Syncing the folder makes the rename itself durable.
    fsync(fd_);
    return true;
  }
  syslog(LOG_ERR, "%s:%d failed to store [%s/%s] (%m)", __FILE__, __LINE__, path_.c_str(),
         name.c_str());
  unlinkat(fd_, temp_name.c_str(), 0);
  return false;
}

bool JsonStore::Exists(const std::string &name) const {
  struct stat st;
  return fd_ >= 0 && IsRecordName(name) &&
         fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool JsonStore::Remove(const std::string &name) const {
  if (fd_ < 0 || !IsRecordName(name))
    return false;
  if (unlinkat(fd_, name.c_str(), 0) != 0)
    return errno == ENOENT;
  fsync(fd_);
  return true;
}

std::vector<std::string> JsonStore::Names() const {
  std::vector<std::string> names;
  // A dup is used because closedir closes the descriptor it wraps, and fd_ must stay open. The dup
  // shares fd_'s offset, so rewinddir starts the listing at the beginning.
  int fd = fd_ < 0 ? -1 : dup(fd_);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0)
      close(fd);
    return names;
  }
  rewinddir(dir);
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Only entries the file system reports as DT_REG are kept; entries reported as DT_UNKNOWN are
    // skipped.
    if (entry->d_type == DT_REG && IsRecordName(name))
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// An advisory exclusive flock on the store's folder descriptor, retried after EINTR; a store with
// no open folder takes no lock. The store must outlive the Lock, which shares its descriptor.
JsonStore::Lock::Lock(const JsonStore &store) : fd_(store.fd_) {
  while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

JsonStore::Lock::~Lock() {
  if (fd_ >= 0)
    flock(fd_, LOCK_UN);
}

}  // namespace korr::platform
