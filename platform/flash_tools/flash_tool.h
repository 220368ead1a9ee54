// Shared pieces of the flash tool stand-ins: device geometry and whole
// writes. The appliance supplies the real tools; these act on MTD devices
// through the MTD seam, so in the sandbox they work on the emulated devices
// (erase to 0xFF, bit-clearing writes, locks and injected faults).
#ifndef KORR_PLATFORM_FLASH_TOOL_H
#define KORR_PLATFORM_FLASH_TOOL_H

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/mtd_device.h"

namespace korr::platform::flash_tool {

inline bool Geometry(MtdDevice &device, const char *path, MtdInfoUser *info) {
  if (device.Ioctl(kMemGetInfo, info) != 0) {
    fprintf(stderr, "%s: MEMGETINFO failed: %s\n", path, strerror(errno));
    return false;
  }
  return true;
}

inline bool WriteAll(MtdDevice &device, const char *data, size_t count) {
  while (count > 0) {
    ssize_t n = device.Write(data, count);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace korr::platform::flash_tool

#endif  // KORR_PLATFORM_FLASH_TOOL_H
