// The answer of a device seam's refused or failed request: -1 with errno set,
// as the kernel answers a system call.
#ifndef KORR_PLATFORM_DEVICES_REQUEST_ERROR_H
#define KORR_PLATFORM_DEVICES_REQUEST_ERROR_H

#include <cerrno>

namespace korr::platform {

inline int Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace korr::platform

#endif  // KORR_PLATFORM_DEVICES_REQUEST_ERROR_H
