// Whole reads and writes shared by the stand-ins: a call interrupted by a
// signal (EINTR) is retried, a partial one goes on until every byte has
// moved. When a call moves no byte at all the transfer fails and sets errno
// to the caller's `stuck_errno` (0 leaves errno as the call left it).
#ifndef KORR_PLATFORM_WHOLE_IO_H
#define KORR_PLATFORM_WHOLE_IO_H

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

namespace korr::platform {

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

inline bool WriteAll(int fd, const void *data, size_t size, int stuck_errno = 0) {
  const char *bytes = static_cast<const char *>(data);
  return TransferAll(size, stuck_errno,
                     [&](size_t done, size_t left) { return write(fd, bytes + done, left); });
}

inline bool PwriteAll(int fd, const void *data, size_t size, off_t offset, int stuck_errno = 0) {
  const char *bytes = static_cast<const char *>(data);
  return TransferAll(size, stuck_errno, [&](size_t done, size_t left) {
    return pwrite(fd, bytes + done, left, offset + static_cast<off_t>(done));
  });
}

inline bool PreadAll(int fd, void *data, size_t size, off_t offset, int stuck_errno = 0) {
  char *bytes = static_cast<char *>(data);
  return TransferAll(size, stuck_errno, [&](size_t done, size_t left) {
    return pread(fd, bytes + done, left, offset + static_cast<off_t>(done));
  });
}

// read(2) retried on EINTR: bytes read, 0 at the end, -1 on an error.
inline ssize_t ReadSome(int fd, void *data, size_t size) {
  for (;;) {
    ssize_t n = read(fd, data, size);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

// The path an open descriptor was opened with (empty when unknown).
inline std::string PathOfFd(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length < 0) {
    return {};
  }
  return std::string(target, static_cast<size_t>(length));
}

}  // namespace korr::platform

#endif  // KORR_PLATFORM_WHOLE_IO_H
