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
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/io.h"

namespace korr::platform {

std::string JsonText(const Json::Value &value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

namespace {

// The text of a stored record: texts keep their bytes as given. The default
// writer turns bytes that are not UTF-8 into U+FFFD and swallows bytes after
// them, so a name stored by a caller would come back as another text; the
// reader takes such bytes as they stand.
std::string RecordText(const Json::Value &value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

}  // namespace

// False for any text that is not exactly one whole JSON value. *value is replaced only on success,
// so a failed parse leaves the caller's value as it was.
bool ParseJson(const std::string &text, Json::Value *value) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kJsonDepthLimit;
  // Text after the first value, as in "{} {}", makes the parse fail.
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value parsed;
  try {
    // The reader throws once the nesting passes the limit.
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors))
      return false;
  } catch (const std::exception &) {
    return false;
  }
  *value = std::move(parsed);
  return true;
}

// Checks strict UTF-8. Lead bytes C0, C1 and F5 to FF are refused, and so are cut-off sequences,
// overlong three- and four-byte forms, surrogates and code points above 10FFFF. Lead bytes C0 and
// C1 could only start overlong two-byte forms.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size())
      return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      // For "é", the bytes C3 A9: code starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
      code = (code << 6) | (next & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused; F4 90 80 80 decodes to 0x110000 and is
    // refused as well.
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
    i += length;
  }
  return true;
}

// Walks strings, object keys and array items at any depth; numbers, booleans and null pass.
bool HasValidUtf8(const Json::Value &value) {
  if (value.isString()) {
    const char *begin = nullptr;
    const char *end = nullptr;
    return !value.getString(&begin, &end) ||
           IsValidUtf8(std::string_view(begin, static_cast<size_t>(end - begin)));
  }
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!IsValidUtf8(it.name()) || !HasValidUtf8(*it))
        return false;
    }
    return true;
  }
  if (value.isArray()) {
    for (const auto &item : value) {
      if (!HasValidUtf8(item))
        return false;
    }
  }
  return true;
}

// bad_ ends up naming the first field found with the wrong type, or "(record)" when the record is
// not an object.
JsonFields::JsonFields(const Json::Value &record) : record_(record) {
  if (!record.isObject())
    bad_ = "(record)";
}

// A missing key gives null and marks nothing. A present key of another type gives null and is kept
// in bad_ if it is the first such key.
const Json::Value *JsonFields::Field(const char *key, bool (Json::Value::*is)() const) {
  if (!record_.isObject())
    return nullptr;
  const Json::Value *field = record_.find(key, key + strlen(key));
  if (field == nullptr)
    return nullptr;
  if ((field->*is)())
    return field;
  if (bad_.empty())
    bad_ = key;
  return nullptr;
}

std::string JsonFields::String(const char *key, const std::string &def) {
  const Json::Value *field = Field(key, &Json::Value::isString);
  return field != nullptr ? field->asString() : def;
}

int JsonFields::Int(const char *key, int def) {
  // isInt holds only for values that fit an int, so 3000000000 marks the field bad and yields def.
  const Json::Value *field = Field(key, &Json::Value::isInt);
  return field != nullptr ? field->asInt() : def;
}

int64_t JsonFields::Int64(const char *key, int64_t def) {
  const Json::Value *field = Field(key, &Json::Value::isInt64);
  return field != nullptr ? static_cast<int64_t>(field->asInt64()) : def;
}

bool JsonFields::Bool(const char *key, bool def) {
  const Json::Value *field = Field(key, &Json::Value::isBool);
  return field != nullptr ? field->asBool() : def;
}

Json::Value JsonFields::Object(const char *key) {
  const Json::Value *field = Field(key, &Json::Value::isObject);
  return field != nullptr ? *field : Json::Value(Json::objectValue);
}

// True for any present key, whatever its type, null included.
bool JsonFields::Has(const char *key) const {
  return record_.isObject() && record_.isMember(key);
}

JsonStore::~JsonStore() {
  if (fd_ >= 0)
    close(fd_);
}

// The leading-dot rule keeps out "." and ".." and the ".name.XXXXXX" temporaries that Write makes,
// so Names and Read never see them.
bool JsonStore::IsRecordName(const std::string &name) {
  return !name.empty() && name.size() <= 200 && name.front() != '.' &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Needs an absolute path. With create, each ancestor is made in turn: "/a/b" tries mkdir on "/a"
// and then "/a/b", and existing ones are accepted. The last component must not be a symlink. The
// old folder is closed only once the new one opens, so a failure keeps the old one.
bool JsonStore::Open(const std::string &path, bool create, mode_t mode) {
  if (path.empty() || path.front() != '/')
    return false;
  if (create) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
      std::string part = path.substr(0, slash);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
        return false;
      if (slash == std::string::npos)
        break;
    }
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  if (fd_ >= 0)
    close(fd_);
  fd_ = fd;
  path_ = path;
  return true;
}

// Takes ownership of folder_fd and closes it even when it is refused for not being a folder.
bool JsonStore::Adopt(int folder_fd, const std::string &path) {
  struct stat st;
  if (folder_fd < 0 || fstat(folder_fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (folder_fd >= 0)
      close(folder_fd);
    return false;
  }
  if (fd_ >= 0)
    close(fd_);
  fd_ = folder_fd;
  path_ = path;
  return true;
}

// A bad name, a missing entry, a non-regular file or one of 64 MiB or more fails silently; only
// text that is not valid JSON is logged.
bool JsonStore::Read(const std::string &name, Json::Value *value) const {
  if (fd_ < 0 || !IsRecordName(name))
    return false;
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (64 << 20);
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    ok = io::PreadAll(fd, text.data(), text.size(), 0, EIO);
  }
  close(fd);
  if (!ok)
    return false;
  if (!ParseJson(text, value)) {
    syslog(LOG_ERR, "%s:%d unreadable record [%s/%s]", __FILE__, __LINE__, path_.c_str(),
           name.c_str());
    return false;
  }
  return true;
}

// The text goes to a temporary in the folder, takes mode whatever the umask, is synced and then
// renamed over the name, so readers see the old record or the new one whole. The folder sync makes
// the rename last.
bool JsonStore::Write(const std::string &name, const Json::Value &value, mode_t mode) const {
  if (fd_ < 0 || !IsRecordName(name))
    return false;
  std::string text = RecordText(value) + "\n";
  // The temporary is made in the folder's descriptor, never through a path,
  // by the one temporary-copy helper, whose names a sweep after a kill knows.
  std::string temp_name = "." + name + ".XXXXXX";
  int fd = io::MakeTemporaryCopyAt(fd_, temp_name.data(), O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    syslog(LOG_ERR, "%s:%d failed to store [%s/%s] (%m)", __FILE__, __LINE__, path_.c_str(),
           name.c_str());
    return false;
  }
  bool ok =
      io::WriteAll(fd, text.data(), text.size(), EIO) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // close is evaluated first so it runs even after an earlier failure, and its own error still
  // fails the write.
  ok = close(fd) == 0 && ok;
  if (ok && renameat(fd_, temp_name.c_str(), fd_, name.c_str()) == 0) {
    fsync(fd_);
    return true;
  }
  syslog(LOG_ERR, "%s:%d failed to store [%s/%s] (%m)", __FILE__, __LINE__, path_.c_str(),
         name.c_str());
  unlinkat(fd_, temp_name.c_str(), 0);
  return false;
}

// A symlink or folder with the name counts as absent.
bool JsonStore::Exists(const std::string &name) const {
  struct stat st;
  return fd_ >= 0 && IsRecordName(name) &&
         fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool JsonStore::Remove(const std::string &name) const {
  if (fd_ < 0 || !IsRecordName(name))
    return false;
  // A record that is already missing counts as removed.
  if (unlinkat(fd_, name.c_str(), 0) != 0)
    return errno == ENOENT;
  fsync(fd_);
  return true;
}

std::vector<std::string> JsonStore::Names() const {
  std::vector<std::string> names;
  // A duplicate is opened because closedir closes the descriptor that fdopendir was given, and
  // that must not be fd_.
  int fd = fd_ < 0 ? -1 : dup(fd_);
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0)
      close(fd);
    return names;
  }
  // The duplicate shares its read position with fd_, so without this rewind an earlier listing
  // would leave it at the end.
  rewinddir(dir);
  // Lists only entries the folder reports as regular files with valid record names; the names are
  // sorted afterwards.
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (entry->d_type == DT_REG && IsRecordName(name))
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Takes an exclusive flock on the folder descriptor, waiting while another holder has it and
// retrying when a signal interrupts. For a store that is not open nothing is locked; the
// destructor releases the lock.
JsonStore::Lock::Lock(const JsonStore &store) : fd_(store.fd_) {
  while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

JsonStore::Lock::~Lock() {
  if (fd_ >= 0)
    flock(fd_, LOCK_UN);
}

}  // namespace korr::platform
