// Stand-in for the appliance kernel's extended file status calls.
#include "platform/korrstat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace korr::platform {
namespace {

// Fault settings installed by SetStatFaults and read by ExtendedStat and Fill, shared by every
// call in the process.
StatFaults g_stat_faults;
// Counts every ExtendedStat call, including ones that fail; StatCallCount reads it back.
int g_calls = 0;

bool Exists(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// The folder's names, sorted byte-wise.
std::vector<std::string> Names(const std::string &folder) {
  std::vector<std::string> names;
  // An empty folder means the path is relative and the component being matched sits in the current
  // directory.
  DIR *dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent *entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  closedir(dir);
  // Sorting makes the caseless match deterministic: if both "DATA" and "data" exist, "DATA" sorts
  // first in byte order and is chosen.
  std::sort(names.begin(), names.end());
  return names;
}

// The path with every component that does not exist as written replaced by
// the first name of its folder that matches caselessly; false with ENOENT
// when a component matches nothing.
bool ResolveCaseless(const char *path, CaselessCompare compare, std::string *resolved) {
  std::string_view rest = path;
  // A leading slash is kept. Repeated slashes give empty parts, which are skipped below, so "//a"
  // resolves like "/a".
  std::string out = rest.starts_with('/') ? "/" : "";
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) {
      continue;
    }
    std::string folder = out;
    std::string candidate = out + part;
    // A component that exists as written is kept without a scan, and "." and ".." are never
    // matched caselessly.
    if (part != "." && part != ".." && !Exists(candidate)) {
      bool found = false;
      for (const std::string &name : Names(folder)) {
        if (compare(name.c_str(), part.c_str()) == 0) {
          // For example, "/Data/x" with only "/data" present gives "/data" for this part, and
          // "/data/x" is tried next.
          candidate = out + name;
          found = true;
          break;
        }
      }
      if (!found) {
        errno = ENOENT;
        return false;
      }
    }
    out = candidate;
    if (!rest.empty()) {
      // The separator is added only before another component, so a trailing slash is dropped.
      out += '/';
    }
  }
  *resolved = out;
  return true;
}

KORRTIMESPEC TimeOf(const statx_timestamp &stamp) {
  // Seconds and nanoseconds are narrowed to 32 bits.
  return KORRTIMESPEC{static_cast<int32_t>(stamp.tv_sec), static_cast<int32_t>(stamp.tv_nsec)};
}

void Fill(const struct statx &status, int flags, KORRSTAT *record) {
  // Each flag fills only its own group of fields; groups not asked for keep the zeros written
  // before the call.
  if (flags & KORRST_STAT) {
    record->dev = makedev(status.stx_dev_major, status.stx_dev_minor);
    record->ino = status.stx_ino;
    record->mode = status.stx_mode;
    record->nlink = status.stx_nlink;
    record->uid = status.stx_uid;
    record->gid = status.stx_gid;
    record->rdev = makedev(status.stx_rdev_major, status.stx_rdev_minor);
    record->size = static_cast<int64_t>(status.stx_size);
    record->blksize = status.stx_blksize;
    record->blocks = status.stx_blocks;
    record->firstTime = TimeOf(status.stx_atime);
    record->secondTime = TimeOf(status.stx_mtime);
    record->thirdTime = TimeOf(status.stx_ctime);
  }
  // Creation time stays zero when the file system did not report it or when the fault setting
  // hides it.
  if ((flags & KORRST_CREATE_TIME) && (status.stx_mask & STATX_BTIME) &&
      !g_stat_faults.hide_create_time) {
    record->createTime = TimeOf(status.stx_btime);
  }
}

}  // namespace

int ReadArchiveBits(const char *path, int fd, bool follow, uint32_t *bits) {
  char text[32] = {};
  ssize_t length;
  if (path == nullptr) {
    // One byte is held back so the buffer stays NUL-terminated for strtoul.
    length = fgetxattr(fd, kArchiveBitsAttribute, text, sizeof text - 1);
  } else if (follow) {
    length = getxattr(path, kArchiveBitsAttribute, text, sizeof text - 1);
  } else {
    length = lgetxattr(path, kArchiveBitsAttribute, text, sizeof text - 1);
  }
  if (length < 0) {
    // No attribute, or a file (a link) or file system that holds none.
    if (errno == ENODATA || errno == ENOTSUP || errno == EPERM) {
      *bits = 0;
      return 0;
    }
    return -1;
  }
  *bits = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  return 0;
}

int WriteArchiveBits(const char *path, uint32_t bits) {
  char text[32];
  // Written as hex with a 0x prefix and without the terminating NUL; flags 0 creates or replaces
  // the attribute.
  int length = std::snprintf(text, sizeof text, "0x%X", bits);
  return setxattr(path, kArchiveBitsAttribute, text, static_cast<size_t>(length), 0);
}

int ExtendedStat(StatCall call, const char *path, int fd, int flags, KORRSTAT *record,
                 CaselessCompare compare) {
  ++g_calls;
  // Any call whose flags exactly equal the configured fault flags fails with EIO before the file
  // is touched.
  if (flags == g_stat_faults.fail_flags) {
    errno = EIO;
    return -1;
  }
  std::string resolved;
  if (call != StatCall::kDescriptor) {
    resolved = path;
    // Caseless resolution runs only when asked for, and its result is used both for statx and for
    // the archive attribute.
    if ((flags & KORRST_IS_CASELESS) && !ResolveCaseless(path, compare, &resolved)) {
      return -1;
    }
  }
  struct statx status;
  unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
  int result;
  if (call == StatCall::kDescriptor) {
    // AT_EMPTY_PATH makes statx describe the descriptor itself.
    result = statx(fd, "", AT_EMPTY_PATH, mask, &status);
  } else {
    int at_flags = call == StatCall::kLinkPath ? AT_SYMLINK_NOFOLLOW : 0;
    result = statx(AT_FDCWD, resolved.c_str(), at_flags, mask, &status);
  }
  if (result != 0) {
    return -1;
  }
  // The record is zeroed first, so every field Fill does not set reads 0.
  std::memset(record, 0, sizeof *record);
  Fill(status, flags, record);
  if (flags & KORRST_ARCHIVE) {
    const char *target = call == StatCall::kDescriptor ? nullptr : resolved.c_str();
    // Only the path call follows a final symlink for the attribute; the link call reads the
    // attribute of the link itself.
    if (ReadArchiveBits(target, fd, call == StatCall::kPath, &record->archiveBits) != 0) {
      return -1;
    }
  }
  return 0;
}

void SetStatFaults(const StatFaults &faults) {
  g_stat_faults = faults;
}

int StatCallCount() {
  return g_calls;
}

}  // namespace korr::platform
