// File locks of the package tool: flock on the package file itself.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/path_walk.h"
#include "pkg/package.h"

namespace KORRPackageTool {

int PMSLockFile(const std::string &path, bool exclusive) {
  int fd = korr::io::OpenRegularFileAt(AT_FDCWD, path.c_str());
  if (fd < 0)
    return -1;
  while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

void PMSUnlockFile(int lock) {
  if (lock >= 0)
    close(lock);
}

}  // namespace KORRPackageTool
