// The platform SDK's blocking file lock, over the SDK's timed one (which
// opens the lock file without following a link).
#include "platform/file_lock.h"

#include "korr/filelock.h"

extern "C" int KLIBCFileLockByFile(const char *path, int exclusive, int *descriptor) {
  return KLIBCFileLockTimeByFile(path, exclusive, -1, descriptor);
}
