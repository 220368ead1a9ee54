// The system time zone: reading the zone name, the daylight-saving flag of
// the clock file, and setting a zone (zone file, short text, clock file,
// the library's and the kernel's zone).
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/file_rewrite.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/sysinfo.h"
#include "korr/timezone.h"
#include "net_internal.h"
#include "platform/kernel_tz.h"

using korr::services::kLockTimeoutSec;
using korr::services::ScopedLock;

namespace {

// Folder of zone files; a zone name from the list is appended to it to form the file whose bytes
// are copied to kLocaltime.
constexpr char kZoneFolder[] = "/usr/share/zoneinfo/Timezone/";
// Key file that maps each settable zone name to its short POSIX zone text; SetZone refuses names
// it does not hold.
constexpr char kZoneList[] = "/usr/share/zoneinfo/Timezone/tzlist";
constexpr char kLocaltime[] = "/etc/localtime";
constexpr char kShortZoneFile[] = "/etc/TZ";
constexpr char kClockFile[] = "/etc/sysconfig/clock";

// What the system library reads from a short POSIX zone text: whether it
// has daylight saving and its standard offset in minutes west of UTC. The
// process's own zone is put back afterwards.
struct ZoneRules {
  bool daylight_saving;
  // Taken from the library's timezone global, in seconds west, divided by 60: "EST5EDT" gives
  // 18000 / 60 = 300.
  int minutes_west;
};

ZoneRules ReadZoneRules(const std::string &short_zone) {
  // The pointer from getenv may not stay valid once setenv changes TZ, so its text is copied into
  // saved first; old still records whether TZ existed at all.
  const char *old = getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", short_zone.c_str(), 1);
  // tzset makes the library parse the new TZ into its daylight and timezone globals, which are
  // read on the next line.
  tzset();
  ZoneRules rules{daylight != 0, static_cast<int>(timezone / 60)};
  if (old != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // A second tzset brings the globals back to the restored TZ, so later local-time calls in the
  // process see the old zone again.
  tzset();
  return rules;
}

int SetZone(const char *requested) {
  // Exclusive lock on the info file, waiting up to kLockTimeoutSec; every later step, the kernel
  // call included, runs while it is held.
  ScopedLock lock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, kLockTimeoutSec);
  if (!lock.held()) {
    syslog(LOG_ERR, "%s(%d): lock file failed", "KORRZoneSet", __LINE__);
    return -1;
  }
  // The name "Kwajalein" is replaced by "Fiji" for the lookup, the file paths and the stored
  // value.
  const std::string zone = std::strcmp(requested, "Kwajalein") == 0 ? "Fiji" : requested;

  // Only a zone of the zone list can be set: its name becomes a path.
  char short_zone[80] = {};
  // A lookup result of 1 or less counts as not found. Names with ".." or a leading slash are
  // refused because the name is appended to kZoneFolder and could otherwise reach outside it.
  // zone[0] exists because KORRZoneSet refuses an empty name.
  if (KLIBCFileGetKeyValue(kZoneList, zone.c_str(), short_zone, sizeof(short_zone), 0) <= 1 ||
      zone.find("..") != std::string::npos || zone[0] == '/') {
    syslog(LOG_ERR, "%s (%d) Failed to get the short zone [%s] from [%s]", "KORRZoneSet", __LINE__,
           zone.c_str(), kZoneList);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const std::string zone_file = kZoneFolder + zone;
  struct stat status {};
  // The path must stay under 256 bytes and name a regular file; stat follows links, so a link to a
  // regular file passes.
  if (zone_file.size() >= 256 || stat(zone_file.c_str(), &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    syslog(LOG_ERR, "%s(%d): stat [%s] failed", "KORRZoneSet", __LINE__, zone_file.c_str());
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }

  std::string zone_data;
  // kLocaltime receives a copy of the zone file's bytes with mode 0644, not a link. From here on a
  // failing step returns -1 with the files of the earlier steps already changed.
  if (!korr::services::ReadWholeFile(zone_file.c_str(), &zone_data) ||
      !korr::services::ReplaceFile(kLocaltime, zone_data, 0644)) {
    syslog(LOG_ERR, "%s(%d): call system[%s] failed", "KORRZoneSet", __LINE__,
           ("copy " + zone_file + " to /etc/localtime").c_str());
    KLIBC_ERR(KLIBC_ERR_LOWER_LAYER);
    return -1;
  }
  // Stored as timezone="<name>"; only a result of 1 counts as written.
  if (KLIBCFileSetKeyValue(KORR_INFO_FILE, "timezone", zone.c_str(), "%s=\"%s\"\n") != 1) {
    syslog(LOG_ERR, "%s(%d): set key value failed for timezone [%s]", "KORRZoneSet", __LINE__,
           zone.c_str());
    return -1;
  }
  // The short text plus a line end, such as "JST-9\n".
  if (!korr::services::ReplaceFile(kShortZoneFile, std::string(short_zone) + "\n", 0644)) {
    syslog(LOG_ERR, "%s(%d): fclose failed", "KORRZoneSet", __LINE__);
    return -1;
  }
  // The clock file's "UTC" line follows the new zone's daylight saving.
  const ZoneRules rules = ReadZoneRules(short_zone);
  // For a short text with daylight saving the file holds three lines: ZONE=Timezone/<zone>,
  // UTC=true and ARC=false.
  const std::string clock = "ZONE=Timezone/" + zone +
                            "\nUTC=" + (rules.daylight_saving ? "true" : "false") + "\nARC=false\n";
  if (!korr::services::ReplaceFile(kClockFile, clock, 0644)) {
    syslog(LOG_ERR, "%s(%d): fopen SZF_CLOCK_TMP failed", "KORRZoneSet", __LINE__);
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // The library reads "/etc/localtime" anew (unless the process has TZ).
  tzset();
  // A kernel failure is only logged; the zone still counts as set and 1 is returned.
  if (!korr::platform::SetKernelTimeZone(rules.minutes_west))
    syslog(LOG_ERR, "%s(%d): set kernel time zone failed, errno=%d", "KORRZoneSet", __LINE__,
           errno);
  return 1;
}

}  // namespace

extern "C" int KORRZoneGet(char *szZone, int cbZone, int *pLen) {
  // A null szZone with cbZone 0 is a size query: only *pLen is filled and 0 is returned.
  if (pLen == nullptr || (szZone == nullptr && cbZone != 0) || cbZone < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A shared lock: readers do not wait on each other but do wait while SetZone holds its exclusive
  // lock.
  ScopedLock lock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_SHARED, kLockTimeoutSec);
  if (!lock.held())
    return -1;
  char zone[256] = {};
  int found = KLIBCFileGetKeyValue(KORR_INFO_FILE, "timezone", zone, sizeof(zone), 0);
  // 0 means the key is absent and sets NOT_FOUND; a negative result returns -1 without a new error
  // code here.
  if (found <= 0) {
    if (found == 0)
      KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  int length = static_cast<int>(std::strlen(zone));
  *pLen = length;
  int result = 0;
  if (szZone != nullptr || cbZone != 0) {
    // The buffer must hold the name and its NUL: a name of length 10 needs cbZone of 11 or more.
    // *pLen is already set, so a refused call still reports the needed size.
    if (cbZone <= length) {
      KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
      result = -1;
    } else {
      std::memcpy(szZone, zone, static_cast<size_t>(length) + 1);
    }
  }
  // The lock is released explicitly so that an unlock failure can override the result, a
  // buffer-too-small -1 included.
  if (!lock.Release()) {
    KLIBC_ERR(KLIBC_ERR_UNLOCK_FAILED);
    return -1;
  }
  return result;
}

extern "C" int KORRZoneIsDayLightSaving(int *pIsDST) {
  if (pIsDST == nullptr) {
    syslog(LOG_ERR, "%s: parameter error", "KORRZoneIsDayLightSaving");
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char value[64] = {};
  // No lock is taken here. The value is the UTC line that SetZone derives from the zone's daylight
  // saving.
  if (KLIBCFileGetKeyValue(kClockFile, "UTC", value, sizeof(value), 0) <= 0) {
    syslog(LOG_ERR, "%s: fail to get UTC", "KORRZoneIsDayLightSaving");
    return -1;
  }
  *pIsDST = std::strcmp(value, "true") == 0 ? 1 : 0;
  return 0;
}

extern "C" int KORRZoneSet(const char *szZone) {
  // An empty name is refused here, which is why SetZone can read its first character.
  if (szZone == nullptr || *szZone == '\0') {
    syslog(LOG_ERR, "%s(%d): szZone input null", "KORRZoneSet", __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] { return SetZone(szZone); });
}
