/*
 * Small I/O and C-boundary helpers shared inside the SDK and the updater.
 *
 * Whole transfers retry a call interrupted by a signal (EINTR) and go on
 * after a partial one until every byte has moved. When the call moves no
 * byte at all (a write of 0, or the end of a file before the count), the
 * transfer fails and sets errno to the caller's `stuck_errno`; 0 leaves
 * errno as the call left it.
 *
 * Handles: unique_ptr owners for descriptors, FILE streams and folder
 * streams. AtBoundary runs the body of a C-linkage function so that no
 * exception crosses the boundary: an allocation failure records 0x0200,
 * any other exception 0x2A00, and the caller's failure value is returned.
 */
#ifndef KORR_SDK_CORE_INTERNAL_IO_H
#define KORR_SDK_CORE_INTERNAL_IO_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "korr/error.h"

namespace korr::io {

// Calls step(done, left) until `size` bytes have moved; step returns what
// one call moved (or -1 with errno set) for the bytes from offset `done` on.
template <typename Step>
bool TransferAll(size_t size, int stuck_errno, Step &&step) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = step(done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0 && stuck_errno != 0) {
        errno = stuck_errno;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// write(2) until all of data is written.
bool WriteAll(int fd, const void *data, size_t size, int stuck_errno = 0);
inline bool WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, text.data(), text.size());
}
// pwrite(2) of all of data at offset.
bool PwriteAll(int fd, const void *data, size_t size, off_t offset, int stuck_errno = 0);
// read(2) of exactly size bytes; a short file fails.
bool ReadAll(int fd, void *data, size_t size, int stuck_errno = 0);
// read(2) retried on EINTR: bytes read, 0 at the end, -1 on an error.
ssize_t ReadSome(int fd, void *data, size_t size);
// Reads until size bytes or the end: the bytes read, or -1 on an error.
ssize_t ReadUpTo(int fd, void *data, size_t size);
// Reads a descriptor to its end, so that a child writing to it never blocks
// on a full pipe; keeps the first `keep` bytes.
std::string ReadToEnd(int fd, size_t keep);
// Waits for a child (retrying on EINTR): its exit status, or -1 when it did
// not exit normally or cannot be waited for.
int WaitExitStatus(pid_t pid);

// A descriptor owned through a unique_ptr; a negative one is not closed.
struct FdCloser {
  void operator()(const int *fd) const {
    if (*fd >= 0) {
      close(*fd);
    }
    delete fd;
  }
};
using UniqueFd = std::unique_ptr<int, FdCloser>;
inline UniqueFd MakeFd(int fd) {
  return UniqueFd(new int(fd));
}

struct FileCloser {
  void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Syncs the folder that holds `path`, so that a rename or a new name in it
// survives a power cut. False with errno when it cannot be opened or synced.
bool SyncParentFolder(const std::string &path);

// The names in a folder that start with prefix, sorted; none when the folder
// cannot be opened.
std::vector<std::string> SortedEntries(const char *folder, std::string_view prefix);

template <typename Result, typename Body>
Result AtBoundary(Result failure, Body &&body,
                  std::source_location where = std::source_location::current()) {
  // The failure is recorded at the calling function's own file and line.
  std::string_view path = where.file_name();
  const char *file = where.file_name() + (path.rfind('/') + 1);
  int line = static_cast<int>(where.line());
  try {
    return body();
  } catch (const std::bad_alloc &) {
    KLIBCErrSetEx(KLIBC_ERR_OUT_OF_MEMORY, file, line);
  } catch (...) {
    KLIBCErrSetEx(KLIBC_ERR_OPERATION_FAILED, file, line);
  }
  return failure;
}

}  // namespace korr::io

#endif  // KORR_SDK_CORE_INTERNAL_IO_H
