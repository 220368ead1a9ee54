// Volume paths: parsing a path into its volume and location type, the
// volume's UUID, and folder chains created with owner and mode.
//
// Parsing follows the scan patterns of the volume layouts in a fixed order;
// a pattern matches when all of its numbers were read, so anything after the
// numbers (even a missing tail) is accepted: "/volume12abc" is "/volume12".
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/volume.h"

namespace {

// substr stops at the end of the text, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void SetVolPath(KORR_VOLUME_PATH_INFO *pInfo, int type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// vsnprintf cuts the formatted root to the size of szVolPath and always ends it with a NUL. The
// location type is set in the same call, so callers change both fields together, and only on a
// match.
void SetVolPath(KORR_VOLUME_PATH_INFO *pInfo, int type, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(pInfo->szVolPath, sizeof(pInfo->szVolPath), format, args);
  va_end(args);
  pInfo->iLocationType = type;
}

// "/volumeUSB%d/<component>/..." and "/volumeSATA%d/<component>/...": true
// when the second component is exactly `share` (a component of 4096 bytes
// or more never is).
bool SecondComponentIs(const char *szPath, const char *format, std::string_view share, int *n) {
  // %4095[^/] stores at most 4095 bytes plus the NUL, which fits the buffer. The form matches only
  // when sscanf reports both the number and the component.
  char component[4096] = {};
  if (sscanf(szPath, format, n, component) != 2) {
    return false;
  }
  return share == component;
}

// Order matters. The snapshot form comes first because "/volume%d/%*s" also reads
// "/volume1.snap_3/share" and would return "/volume1". Each numbered USB or SATA share form comes
// before the form that compares the bare share name. Nothing in pInfo is written when no form
// matches.
bool ParseVolumePath(const char *szPath, KORR_VOLUME_PATH_INFO *pInfo) {
  int n = 0, m = 0, a = 0, b = 0;
  // Both numbers must be read. "/volume12abc" reads 12, stops at "a" and returns 1, so it falls
  // through to the plain form.
  if (sscanf(szPath, "/volume%d.snap_%d/%*s", &n, &m) == 2) {
    SetVolPath(pInfo, KORR_VOLUME_LOC_INTERNAL, "%s%d.snap_%d", "/volume", n, m);
    return true;
  }
  // "/volumeX2" gives 0 here because no digit follows "/volume", so the internal and X forms never
  // both match.
  if (sscanf(szPath, "/volume%d/%*s", &n) == 1) {
    SetVolPath(pInfo, KORR_VOLUME_LOC_INTERNAL, "%s%d", "/volume", n);
    return true;
  }
  if (sscanf(szPath, "/volumeGluster%d/%*s", &n) == 1) {
    SetVolPath(pInfo, KORR_VOLUME_LOC_CLUSTER, "%s%d", "/volumeGluster", n);
    return true;
  }
  if (sscanf(szPath, "/volumeX%d/%*s", &n) == 1) {
    SetVolPath(pInfo, KORR_VOLUME_LOC_X, "%s%d", "/volumeX", n);
    return true;
  }
  // For "usbshare2/dir" only the first share number is read (return 2), so the path falls to the
  // generic form below. There "usbshare2" is not the exact name, and that form fails too.
  if (sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/%*s", &n, &a, &b) == 3) {
    SetVolPath(pInfo, KORR_VOLUME_LOC_USB, "%s%d/%s%d-%d", "/volumeUSB", n, "usbshare", a, b);
    return true;
  }
  if (SecondComponentIs(szPath, "/volumeUSB%d/%4095[^/]*/%*s", "usbshare", &n)) {
    SetVolPath(pInfo, KORR_VOLUME_LOC_USB, "%s%d/%s", "/volumeUSB", n, "usbshare");
    return true;
  }
  if (sscanf(szPath, "/volumeSATA%d/satashare%d-%d/%*s", &n, &a, &b) == 3) {
    SetVolPath(pInfo, KORR_VOLUME_LOC_SATA, "%s%d/%s%d-%d", "/volumeSATA", n, "satashare", a, b);
    return true;
  }
  if (SecondComponentIs(szPath, "/volumeSATA%d/%4095[^/]*/%*s", "satashare", &n)) {
    SetVolPath(pInfo, KORR_VOLUME_LOC_SATA, "%s%d/%s", "/volumeSATA", n, "satashare");
    return true;
  }
  // This handles a SATA volume with no number, which the "/volumeSATA%d" forms above cannot read.
  // Any path with this start whose share is not satashare<a>-<b> maps to the bare
  // "/volumeSATA/satashare", for example "/volumeSATA/satashare2".
  bool sataShare = StartsWith(szPath, "/volumeSATA/satashare");
  if (sataShare && sscanf(szPath, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2) {
    SetVolPath(pInfo, KORR_VOLUME_LOC_SATA, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
    return true;
  }
  if (sataShare) {
    SetVolPath(pInfo, KORR_VOLUME_LOC_SATA, "%s/%s", "/volumeSATA", "satashare");
    return true;
  }
  return false;
}

// One entry of the prefix table that KORRVolumePathTypeGet scans: a path start and the location
// type it gives.
struct VolumePrefix {
  std::string_view prefix;
  int type;
};

// Longer prefixes first: "/volume" would match them all.
constexpr VolumePrefix kVolumePrefixes[] = {
    {"/volumeX", KORR_VOLUME_LOC_X},       {"/volumeUSB", KORR_VOLUME_LOC_USB},
    {"/volumeSATA", KORR_VOLUME_LOC_SATA}, {"/volumeGluster", KORR_VOLUME_LOC_CLUSTER},
    {"/volume", KORR_VOLUME_LOC_INTERNAL},
};

// The decimal number at the start of `rest` (0 when there is none).
int LeadingNumber(std::string_view rest) {
  // The guard stops before the multiply once number exceeds 214748363. That keeps number * 10 + 9
  // at most 2147483639, below INT_MAX, so a longer digit run is cut rather than wrapped.
  int number = 0;
  for (char c : rest) {
    if (c < '0' || c > '9' || number > 214748363) {
      break;
    }
    number = number * 10 + (c - '0');
  }
  return number;
}

// Returns true when rest is empty or holds only digits up to the first slash: "12/x" and "" pass,
// "1a/x" fails.
bool OnlyDigitsToSlash(std::string_view rest) {
  for (char c : rest) {
    if (c == '/') {
      return true;
    }
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int KORRVolumePathParse(const char *szPath, KORR_VOLUME_PATH_INFO *pInfo) {
  if (szPath == nullptr || pInfo == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // pInfo is written only when a form matches; a path that fits no form returns -1 without setting
  // the error code.
  return ParseVolumePath(szPath, pInfo) ? 0 : -1;
}

extern "C" int KORRVolumePathTypeGet(const char *szPath, int pOut[2]) {
  if (szPath == nullptr || pOut == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string_view path(szPath);
  // The first matching prefix wins, and the table order makes that the most specific one.
  for (const auto &[prefix, type] : kVolumePrefixes) {
    if (!StartsWith(path, prefix)) {
      continue;
    }
    std::string_view rest = path.substr(prefix.size());
    bool numbered = type == KORR_VOLUME_LOC_INTERNAL || type == KORR_VOLUME_LOC_X;
    // A non-digit after "/volume" or "/volumeX" ends the scan with no match, and the shorter
    // "/volume" entry is not retried, so "/volumeX3b" gives 0. The USB, SATA and cluster prefixes
    // skip this check.
    if (numbered && !OnlyDigitsToSlash(rest)) {
      break;
    }
    // For "/volume" alone the rest is empty, which gives number 0 and the internal type.
    pOut[0] = LeadingNumber(rest);
    pOut[1] = type;
    return 1;
  }
  syslog(LOG_DEBUG, "%s:%d NOT supported volume path: %s", KLIBC_SOURCE_FILE, __LINE__, szPath);
  return 0;
}

extern "C" int KORRFSUuidGet(const char *szPath, char *szBuf, int cbBuf) {
  if (szPath == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORR_VOLUME_PATH_INFO info{};
  if (KORRVolumePathParse(szPath, &info) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to parse volume path from [%s]", KLIBC_SOURCE_FILE, __LINE__,
           szPath);
    return -1;
  }
  // The key is the parsed volume root, not the path passed in, and szBuf and cbBuf are passed
  // straight through. A negative result is a read failure and zero is a missing key; both are
  // reported as -1.
  int found = KLIBCFileGetKeyValue(KORR_VOLUME_UUID_MAP, info.szVolPath, szBuf, cbBuf, 0);
  if (found < 0) {
    syslog(LOG_ERR, "%s:%d Fail to get uuid of [%s] from [%s]", KLIBC_SOURCE_FILE, __LINE__,
           info.szVolPath, KORR_VOLUME_UUID_MAP);
    return -1;
  }
  if (found == 0) {
    syslog(LOG_ERR, "%s:%d key [%s] not found in [%s]", KLIBC_SOURCE_FILE, __LINE__, info.szVolPath,
           KORR_VOLUME_UUID_MAP);
    return -1;
  }
  return 0;
}

// ---- Folder chains ----

namespace {

// Restores the process umask when the call ends.
class UmaskScope {
 public:
  // The umask is cleared only when active, so mkdir applies the requested mode bits unchanged;
  // saved_ is read only in that case.
  explicit UmaskScope(bool clear) : active_(clear) {
    if (active_) {
      saved_ = umask(0);
    }
  }
  ~UmaskScope() {
    if (active_) {
      umask(saved_);
    }
  }
  // Copying is deleted so that the saved umask is restored exactly once.
  UmaskScope(const UmaskScope &) = delete;
  UmaskScope &operator=(const UmaskScope &) = delete;

 private:
  bool active_;
  mode_t saved_ = 0;
};

// change is true when either id was given; the id that was not given is filled with the process's
// effective id.
struct Owner {
  bool change;
  uid_t uid;
  gid_t gid;
};

// Gives a folder just made its owner through a descriptor opened without
// following links: a link planted in its place is refused, never followed.
bool ChangeOwner(const std::string &folder, const Owner &owner) {
  if (!owner.change) {
    return true;
  }
  // O_NOFOLLOW makes open fail on a symbolic link and O_DIRECTORY makes it fail on anything but a
  // folder, so fchown can reach only a real folder at that path.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool changed = fchown(fd, owner.uid, owner.gid) == 0;
  // The errno from fchown is kept across close, so the caller sees why the ownership change
  // failed.
  int saved = errno;
  close(fd);
  errno = saved;
  return changed;
}

// The outcome of one step of the walk.
enum class Step { kDone, kFailed };

// Makes sure `part` (a leading part of the path) is a folder.
Step EnsureFolder(const std::string &part, bool last, bool replaceNonDir, mode_t mode,
                  const Owner &owner) {
  struct stat status {};
  // stat follows links, so a link that resolves to a folder is accepted as that folder and left in
  // place.
  if (stat(part.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return Step::kDone;
  }
  // Something other than a folder is there: a file, a link to a non-folder, or a link to nothing,
  // which stat alone would miss.
  if (lstat(part.c_str(), &status) == 0) {
    if (!replaceNonDir) {
      // The last component gives EEXIST, and a middle one gives ENOTDIR because the later parts
      // cannot be made below it.
      errno = last ? EEXIST : ENOTDIR;
      KLIBC_ERR(last ? KLIBC_ERR_ALREADY_EXISTS : KLIBC_ERR_NOT_A_FOLDER);
      return Step::kFailed;
    }
    // unlink removes the entry itself, never the target of a link.
    if (unlink(part.c_str()) != 0) {
      KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
      return Step::kFailed;
    }
  }
  // The umask still masks the mode unless UmaskScope cleared it. A failed ownership change is
  // reported as a mkdir failure, and the new folder stays in place.
  if (mkdir(part.c_str(), mode) != 0 || !ChangeOwner(part, owner)) {
    KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
    return Step::kFailed;
  }
  return Step::kDone;
}

int MakeFolderChain(const char *szPath, char **ppStop, int blReplaceNonDir, int uid, int gid,
                    int mode) {
  // The umask is cleared only for an explicit mode; with -1 the folders get 0777 filtered through
  // the caller's umask.
  UmaskScope umaskScope(mode != -1);
  mode_t folderMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
  Owner owner{uid != -1 || gid != -1, uid == -1 ? geteuid() : static_cast<uid_t>(uid),
              gid == -1 ? getegid() : static_cast<gid_t>(gid)};
  // The walk goes left to right and stops at the first prefix that fails. For "/volume1/file/sub"
  // the steps are "/volume1" (end 8), then "/volume1/file" (end 13). If that step fails, *ppStop
  // is szPath + 13, which reads "/sub".
  size_t length = strlen(szPath);
  size_t end = 0;
  while (end < length) {
    size_t slash = std::string_view(szPath, length).find('/', end);
    end = slash == std::string_view::npos ? length : slash;
    // The slash at index 0 is stepped over rather than checked as a folder of its own.
    if (end == 0) {  // the root of an absolute path
      end = 1;
      continue;
    }
    // last is true when only slashes follow, so in "/volume1/file/" the name "file" is the final
    // component.
    bool last = std::string_view(szPath + end, length - end).find_first_not_of('/') ==
                std::string_view::npos;
    Step step =
        EnsureFolder(std::string(szPath, end), last, blReplaceNonDir != 0, folderMode, owner);
    if (step == Step::kFailed) {
      if (ppStop != nullptr) {
        *ppStop = const_cast<char *>(szPath) + end;
      }
      return -1;
    }
    // Runs of slashes are skipped, so "a//b" yields the steps "a" and "a//b" and never an empty
    // component.
    while (end < length && szPath[end] == '/') {
      ++end;
    }
  }
  // On success the stop pointer is left at the terminating NUL.
  if (ppStop != nullptr) {
    *ppStop = const_cast<char *>(szPath) + length;
  }
  return 0;
}

}  // namespace

extern "C" int KORRFSMkdirP(const char *szPath, char **ppStop, int blReplaceNonDir, int uid,
                            int gid, int mode) {
  // Null and empty paths are rejected before any umask change or filesystem call.
  if (szPath == nullptr) {
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", KLIBC_SOURCE_FILE, __LINE__,
           "((void *)0) != szPath", 0);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (*szPath == '\0') {
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", KLIBC_SOURCE_FILE, __LINE__,
           "0 != *szPath", 0);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::io::AtBoundary(
      -1, [&] { return MakeFolderChain(szPath, ppStop, blReplaceNonDir, uid, gid, mode); });
}
