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
#include <memory>

#include "base/io.h"
#include "platform/mtd_device.h"

namespace korr::platform::flash_tool {

// Opens the device and reads its geometry; null (reported on standard
// error) when either fails.
inline std::unique_ptr<MtdDevice> OpenWithGeometry(const char *path, int flags, MtdInfoUser *info) {
  std::unique_ptr<MtdDevice> device = MtdDevice::Open(path, flags);
  if (device == nullptr) {
    fprintf(stderr, "%s: %s\n", path, strerror(errno));
    return nullptr;
  }
  if (device->Ioctl(kMemGetInfo, info) != 0) {
    fprintf(stderr, "%s: MEMGETINFO failed: %s\n", path, strerror(errno));
    return nullptr;
  }
  return device;
}

inline bool WriteAll(MtdDevice &device, const char *data, size_t count) {
  return io::TransferAll(count, ENOSPC,
                         [&](size_t done, size_t left) { return device.Write(data + done, left); });
}

}  // namespace korr::platform::flash_tool

#endif  // KORR_PLATFORM_FLASH_TOOL_H
