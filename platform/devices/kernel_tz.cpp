// The kernel's time zone: set on the appliance, recorded elsewhere.
#include "platform/kernel_tz.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace korr::platform {

bool SetKernelTimeZone(int minutes_west) {
#ifdef KORR_APPLIANCE
  struct timezone zone {};
  zone.tz_minuteswest = minutes_west;
  zone.tz_dsttime = 0;
  return settimeofday(nullptr, &zone) == 0;
#else
  const std::string record = kKernelTzRecord;
  // If a file named record + ".fail" exists, the call fails with EPERM.
  if (access((record + ".fail").c_str(), F_OK) == 0) {
    errno = EPERM;
    return false;
  }
  // The result is ignored, so an existing directory is fine.
  mkdir("/run/platform", 0755);
  std::ofstream out(record, std::ios::trunc);
  out << minutes_west << "\n";
  out.flush();
  // Any open or write failure is reported as EIO.
  if (!out) {
    errno = EIO;
    return false;
  }
  return true;
#endif
}

}  // namespace korr::platform
