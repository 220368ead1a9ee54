// File locks between CGI processes and account names from a form.
#include "cgi/web_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Parents come first since mkdir makes one level; only the last, holding the lock files, gets
// 0700.
constexpr const char *kLockFolders[] = {"/run/platform", "/run/platform/cgi",
                                        "/run/platform/cgi/locks"};

// The lock folder, made when missing: a real folder of this user that no
// other may write to, else -1.
int OpenLockFolder() {
  // mkdir errors, such as an existing folder, are ignored; the checks after open decide.
  for (const char *folder : kLockFolders)
    mkdir(folder, folder == kLockFolders[2] ? 0700 : 0755);
  int fd = open(kLockFolders[2], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// '%' is escaped so names stay distinct: "/a/b" gives "%2Fa%2Fb.lock" and "%2F" gives
// "%252F.lock".
std::string LockName(std::string_view path) {
  std::string name;
  for (char c : path) {
    if (c == '%')
      name += "%25";
    else if (c == '/')
      name += "%2F";
    else
      name += c;
  }
  return name + ".lock";
}

}  // namespace

// Returns a descriptor holding an exclusive flock, for UnlockFile, or -1; with wait false a lock
// held elsewhere gives -1 at once.
int WebUtils::LockFile(const char *path, bool wait) {
  if (path == nullptr || *path == '\0')
    return -1;
  std::string name = LockName(path);
  if (name.size() > NAME_MAX)
    return -1;
  int folder = OpenLockFolder();
  if (folder < 0)
    return -1;
  int fd =
      openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  close(folder);
  if (fd < 0)
    return -1;
  int result;
  do {
    // EINTR retries; O_NONBLOCK on open does not make flock non-blocking, only LOCK_NB does.
    result = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void WebUtils::UnlockFile(int handle) {
  if (handle < 0)
    return;
  flock(handle, LOCK_UN);
  close(handle);
}

// Trims spaces and tabs, then copies with a NUL, so the name must be shorter than size: " bob "
// fits a buffer of 4. Control characters, DEL, '/' and ':' give -1.
int WebUtils::ParseInputUserName(const char *input, char *buffer, size_t size) {
  if (input == nullptr || buffer == nullptr || size == 0)
    return -1;
  std::string_view name(input);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
    name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
    name.remove_suffix(1);
  if (name.empty() || name.size() >= size)
    return -1;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '/' || c == ':')
      return -1;
  }
  memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  return 0;
}
