// flock locks on version folders (version_lock.h). A lock ends when the
// open folder is closed, so a caller that fails simply closes it.
#include "version_lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace KORR::Backup::internal {
namespace {

bool Lock(int folder_fd, int operation) {
  int result;
  do {
    result = flock(folder_fd, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno == EWOULDBLOCK)
    errno = EBUSY;
  return result == 0;
}

}  // namespace

bool LockVersionShared(int folder_fd) {
  if (!Lock(folder_fd, LOCK_SH))
    return false;
  // A delete that ended between the open and the lock left the folder
  // without a name: what it still lists is not the version.
  struct stat st;
  if (fstat(folder_fd, &st) != 0)
    return false;
  if (st.st_nlink == 0) {
    errno = ENOENT;
    return false;
  }
  return true;
}

bool LockVersionAlone(int folder_fd) {
  return Lock(folder_fd, LOCK_EX);
}

}  // namespace KORR::Backup::internal
