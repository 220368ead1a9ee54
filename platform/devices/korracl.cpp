// Stand-in for the appliance kernel's ACL and archive interface (see
// platform/korracl.h); the appliance build issues the kernel's own calls.
#include "platform/korracl.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/korrstat.h"

namespace korr::platform {
namespace {

// Holds the errno to report and how many more calls should fail with it.
struct Fault {
  int error = 0;
  int times = 0;
};
// There is one fault slot per AclCall value.
Fault g_acl_faults[static_cast<int>(AclCall::kCount)];

// Each injected failure uses up one of its count. With a zero count or zero error, the real call
// goes ahead.
bool Injected(AclCall call) {
  Fault &fault = g_acl_faults[static_cast<int>(call)];
  if (fault.times <= 0 || fault.error == 0) {
    return false;
  }
  --fault.times;
  errno = fault.error;
  return true;
}

#ifndef KORR_APPLIANCE
// "system.x" is kept as "user.x".
std::string StoredName(const char *name) {
  // Only the leading "system." is replaced. For example, "system.x" becomes "user.x", and other
  // names pass unchanged.
  std::string text = name;
  constexpr std::string_view kSystem = "system.";
  if (text.starts_with(kSystem)) {
    text.replace(0, kSystem.size(), "user.");
  }
  return text;
}

// The file's path: the caller's, or the one the descriptor leads to.
bool FilePath(const char *path, int fd, std::string *out) {
  if (path != nullptr) {
    *out = path;
    return true;
  }
  // Without a path, the name is read from the descriptor's /proc/self/fd link. An unreadable link
  // fails with EBADF.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) {
    errno = EBADF;
    return false;
  }
  out->assign(target, static_cast<size_t>(length));
  return true;
}

bool UnderMount(const std::string &file, const std::string &mount) {
  if (mount == "/") {
    return true;
  }
  // The mount must match whole path components. For example, "/vol" covers "/vol" and "/vol/a" but
  // not "/volume".
  return file.starts_with(mount) && (file.size() == mount.size() || file[mount.size()] == '/');
}
#endif

}  // namespace

// Replaces any fault already set for that call.
void InjectAclFault(AclCall call, int error, int times) {
  g_acl_faults[static_cast<int>(call)] = Fault{error, times};
}

void ClearAclFaults() {
  for (Fault &fault : g_acl_faults) {
    fault = Fault{};
  }
}

#ifdef KORR_APPLIANCE

ssize_t AclAttrGet(const char *path, int fd, const char *name, void *value, size_t size) {
  if (Injected(AclCall::kGet)) {
    return -1;
  }
  return path != nullptr ? getxattr(path, name, value, size) : fgetxattr(fd, name, value, size);
}

int AclAttrSet(const char *path, int fd, const char *name, const void *value, size_t size,
               int flags) {
  if (Injected(AclCall::kSet)) {
    return -1;
  }
  return path != nullptr ? setxattr(path, name, value, size, flags)
                         : fsetxattr(fd, name, value, size, flags);
}

int AclAttrRemove(const char *path, int fd, const char *name) {
  if (Injected(AclCall::kRemove)) {
    return -1;
  }
  return path != nullptr ? removexattr(path, name) : fremovexattr(fd, name);
}

int AclSupport(const char *path, int fd, int type) {
  if (Injected(AclCall::kSupport)) {
    return -1;
  }
  return static_cast<int>(syscall(413, path, fd, type));
}

int ArchiveBitsSet(int fd, uint32_t bits) {
  if (Injected(AclCall::kArchiveSet)) {
    return -1;
  }
  return static_cast<int>(syscall(427, fd, bits));
}

int ArchiveCommand(int fd) {
  if (Injected(AclCall::kArchiveCommand)) {
    return -1;
  }
  return fcntl(fd, 525);
}

#else

ssize_t AclAttrGet(const char *path, int fd, const char *name, void *value, size_t size) {
  if (Injected(AclCall::kGet)) {
    return -1;
  }
  // The attribute name is mapped before the kernel call, so get, set and remove all use the same
  // stored name.
  std::string stored = StoredName(name);
  return path != nullptr ? getxattr(path, stored.c_str(), value, size)
                         : fgetxattr(fd, stored.c_str(), value, size);
}

int AclAttrSet(const char *path, int fd, const char *name, const void *value, size_t size,
               int flags) {
  if (Injected(AclCall::kSet)) {
    return -1;
  }
  std::string stored = StoredName(name);
  return path != nullptr ? setxattr(path, stored.c_str(), value, size, flags)
                         : fsetxattr(fd, stored.c_str(), value, size, flags);
}

int AclAttrRemove(const char *path, int fd, const char *name) {
  if (Injected(AclCall::kRemove)) {
    return -1;
  }
  std::string stored = StoredName(name);
  return path != nullptr ? removexattr(path, stored.c_str()) : fremovexattr(fd, stored.c_str());
}

int AclSupport(const char *path, int fd, int type) {
  if (Injected(AclCall::kSupport)) {
    return -1;
  }
  std::string file;
  if (!FilePath(path, fd, &file)) {
    return -1;
  }
  // A missing file fails with the errno from access.
  if (access(file.c_str(), F_OK) != 0) {
    return -1;
  }
  std::ifstream table(kAclSupportTable);
  std::string line;
  std::string best;
  bool supported = false;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string mount;
    // Each table line is a mount followed by type numbers. Mounts that do not cover the file, or
    // are shorter than the best match so far, are skipped. A later line of equal length replaces
    // the earlier one.
    if (!(fields >> mount) || !UnderMount(file, mount) || mount.size() < best.size()) {
      continue;
    }
    best = mount;
    // The flag is reset so that a shorter mount matched earlier does not decide the answer.
    supported = false;
    int listed = 0;
    while (fields >> listed) {
      supported = supported || listed == type;
    }
  }
  // Returns 1 only if the type is listed on the best matching line. No match, or no table, gives
  // 0.
  return supported ? 1 : 0;
}

int ArchiveBitsSet(int fd, uint32_t bits) {
  if (Injected(AclCall::kArchiveSet)) {
    return -1;
  }
  char text[32];
  // The bits are stored as hex text without a terminator. For example, bits 0x21 are written as
  // "0x21", four bytes.
  int length = std::snprintf(text, sizeof text, "0x%X", bits);
  return fsetxattr(fd, kArchiveBitsAttribute, text, static_cast<size_t>(length), 0);
}

int ArchiveCommand(int fd) {
  if (Injected(AclCall::kArchiveCommand)) {
    return -1;
  }
  // Only checks that the descriptor is open, returning 0 if it is and -1 if not.
  return fcntl(fd, F_GETFD) < 0 ? -1 : 0;
}

#endif

}  // namespace korr::platform
