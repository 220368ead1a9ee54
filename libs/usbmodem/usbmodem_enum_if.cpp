// KORRUSBModemEnumIf: the USB modems' interfaces are the sysfs network
// entries ppp100 and up; lower numbers are other point-to-point links.
#include <glob.h>
#include <syslog.h>

#include <cstdio>
#include <memory>

#include "korr/error.h"
#include "korr/usbmodem.h"

namespace {

// Tag printed at the start of this file's syslog lines.
constexpr char kSource[] = "usbmodem_enum_if.c";
// Units below this value are skipped, so ppp0 is never listed while ppp100 is.
constexpr int kFirstModemUnit = 100;

// Deleter for the unique_ptr, so globfree runs on every return after glob, error returns included.
struct GlobFree {
  void operator()(glob_t *found) const { globfree(found); }
};

}  // namespace

// Returns how many names were pushed. It returns 0 when glob matched nothing, and -1 for a null
// list, a glob memory or directory error, or a failed push. Names pushed before a failed push stay
// in the list.
extern "C" int KORRUSBModemEnumIf(KLIBSZLIST **list) {
  if (list == nullptr) {
    KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  glob_t found{};
  int rc = glob("/sys/class/net/ppp*", GLOB_ONLYDIR, nullptr, &found);
  std::unique_ptr<glob_t, GlobFree> release(&found);
  if (rc == GLOB_NOSPACE) {
    syslog(LOG_ERR, "%s:%d Failed to allocate memory to hold the result", kSource, __LINE__);
    return -1;
  }
  if (rc == GLOB_ABORTED) {
    syslog(LOG_ERR, "%s:%d There was an error opening a directory", kSource, __LINE__);
    return -1;
  }
  if (rc != 0)
    return 0;

  int count = 0;
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    const char *path = found.gl_pathv[i];
    int unit = 0;
    if (std::sscanf(path, "/sys/class/net/ppp%d", &unit) != 1) {
      syslog(LOG_DEBUG, "%s:%d Failed to parse usbmodem id [%s], errno=%m", kSource, __LINE__,
             path);
      continue;
    }
    if (unit < kFirstModemUnit)
      continue;
    char name[32];
    // The name is rebuilt from the parsed number. A path ending "ppp0100" parses to 100 and is
    // pushed as "ppp100".
    std::snprintf(name, sizeof(name), "ppp%d", unit);
    if (KLIBCSzListPush(list, name) < 0)
      return -1;
    ++count;
  }
  return count;
}
