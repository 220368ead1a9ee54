// File locks between CGI processes and account names from a form.
#include "cgi/web_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

int WebUtils::LockFile(const char *path, bool wait) {
  if (path == nullptr)
    return -1;
  // The lock is taken on a separate file named path + ".lock", never on path itself. O_NOFOLLOW
  // refuses a symlink at that name.
  std::string lock_path = std::string(path) + ".lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0)
    return -1;
  int result;
  do {
    // With wait false, LOCK_NB makes a held lock fail at once. A signal interruption retries
    // either way.
    result = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The handle is the descriptor returned by LockFile. A negative handle, as from a failed lock, is
// ignored.
void WebUtils::UnlockFile(int handle) {
  if (handle < 0)
    return;
  flock(handle, LOCK_UN);
  close(handle);
}

int WebUtils::ParseInputUserName(const char *input, char *buffer, size_t size) {
  if (input == nullptr || buffer == nullptr || size == 0)
    return -1;
  std::string_view name(input);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
    name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
    name.remove_suffix(1);
  // The buffer needs room for the terminator. For example, "  bob\t" trims to "bob", which fits
  // size 4 but not size 3.
  if (name.empty() || name.size() >= size)
    return -1;
  for (char c : name) {
    // Control characters, DEL, '/' and ':' all reject the name.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '/' || c == ':')
      return -1;
  }
  memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  return 0;
}
