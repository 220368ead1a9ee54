// Attribute folders ("@xaDir"): their paths, their creation, and the Mac
// Finder attributes. Root works inside shared folders that users can write,
// so nothing here follows a link a user may have planted: folders are opened
// with O_NOFOLLOW and changed through their descriptors.
#include "korr/eadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "acl_internal.h"
#include "base/io.h"
#include "base/path_walk.h"
#include "internal/argument_check.h"
#include "internal/boundary.h"
#include "korr/error.h"
#include "korr/volume.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr char kCheckAlphabet[] = "1234567890abcdefghijklmnopqrstuvwxyz-_=+';[]{}~`.!@#$%^&*() ";
constexpr char kResourceFork[] = "com.apple.ResourceFork";
constexpr char kFinderInfo[] = "com.apple.FinderInfo";

#define LOG(...) syslog(LOG_ERR, __VA_ARGS__)
#define HERE KLIBC_SOURCE_FILE, __LINE__
#define CHECK_ARGUMENT(condition) \
  KLIBC_CHECK_ARGUMENT_AS(#condition, condition, KLIBC_ERR_BAD_PARAMETERS, -1)

void TooLong() {
  errno = ENAMETOOLONG;
  KLIBC_ERR(KLIBC_ERR_BAD_ATTR_PATH);
}

// D and B of a path without its trailing '/'.
struct Split {
  std::string_view folder;  // empty when the path has no '/'
  std::string_view base;
  bool has_slash;
};

Split SplitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {{}, path, false};
  }
  return {path.substr(0, slash), path.substr(slash + 1), true};
}

std::string_view DropTrailingSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  return path;
}

std::string AttributeFolder(const Split &split, bool flat) {
  std::string folder;
  if (split.has_slash) {
    folder.append(split.folder).append("/");
  }
  folder.append(KORR_EA_DIR_NAME);
  if (!flat) {
    folder.append("/").append(split.base);
  }
  return folder;
}

bool CopyOut(const std::string &text, char *buffer, int size) {
  if (text.size() + 1 > static_cast<size_t>(size)) {
    TooLong();
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// RAII switch of the effective user to root; Restore() reports whether the
// switch back worked.
class EaRootScope {
 public:
  EaRootScope() : user_(geteuid()) {}
  bool Enter() {
    if (user_ == 0) {
      return true;
    }
    if (seteuid(0) != 0) {
      return false;
    }
    entered_ = true;
    return true;
  }
  bool Restore() {
    if (!entered_) {
      return true;
    }
    entered_ = false;
    return seteuid(user_) == 0;
  }
  ~EaRootScope() { Restore(); }
  EaRootScope(const EaRootScope &) = delete;
  EaRootScope &operator=(const EaRootScope &) = delete;

 private:
  uid_t user_;
  bool entered_ = false;
};

// One level of an attribute folder: `name` inside the folder `parent_fd`.
// The folder's descriptor, or -1.
korr::io::UniqueFd MakeLevel(int parent_fd, const char *name) {
  bool created = mkdirat(parent_fd, name, 0777) == 0;
  if (!created && errno != EEXIST) {
    KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
    return korr::io::MakeFd(-1);
  }
  auto fd =
      korr::io::MakeFd(openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (*fd < 0) {
    // A link or a file in the way: never worked through.
    LOG("%s:%d Failed to open [%s] as a folder: %m", HERE, name);
    KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
    return fd;
  }
  if (!created) {
    return fd;
  }
  if (fchmod(*fd, 0777) != 0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return korr::io::MakeFd(-1);
  }
  char fd_path[64];
  std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", *fd);
  if (KORRGetFSType(fd_path, 0) == KORR_FS_TYPE_HFSPLUS) {
    unsigned char finder[32] = {};
    finder[8] = 0x40;
    if (fsetxattr(*fd, kFinderInfo, finder, sizeof finder, 0) != 0) {
      KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
      return korr::io::MakeFd(-1);
    }
  }
  korr::accounts::SetEADirAclOn(nullptr, *fd);
  return fd;
}

// The folder that holds the last component of `path` (no trailing '/'),
// opened without following a link anywhere below the volume's root: on a
// volume the walk starts at the volume folder, elsewhere at "/" (or at the
// working folder for a relative path), and every component after that is
// opened with O_NOFOLLOW. `last` gets the last component.
korr::io::UniqueFd OpenParentFolder(const std::string &path, std::string *last) {
  size_t slash = path.rfind('/');
  *last = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string anchor = path.front() == '/' ? "/" : ".";
  KORR_VOLUME_PATH_INFO volume{};
  if (path.front() == '/' && KORRVolumePathParse(path.c_str(), &volume) == 0) {
    std::string root = volume.szVolPath;
    if (folder == root || folder.compare(0, root.size() + 1, root + "/") == 0)
      anchor = root;
  }
  std::string below =
      anchor == "." ? folder : folder.substr(std::min(folder.size(), anchor.size()));
  return korr::io::MakeFd(korr::io::OpenBelow(anchor, below, O_PATH | O_DIRECTORY));
}

// Makes the attribute folder `path`, and with both levels the folder above
// it first; see KORREAMkdir.
int MakeAttributeFolders(bool both_levels, std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  std::string upper = path;
  std::string lower;
  if (both_levels) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    upper = slash == 0 ? "/" : path.substr(0, slash);
    lower = path.substr(slash + 1);
  }
  korr::io::UniqueFd upper_fd = korr::io::MakeFd(-1);
  if (upper == "/") {
    upper_fd = korr::io::MakeFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    std::string name;
    auto parent = path.empty() ? korr::io::MakeFd(-1) : OpenParentFolder(upper, &name);
    if (*parent < 0 || name.empty()) {
      // A link in the way, or no such folder: nothing is made.
      LOG("%s:%d Failed to open the folder of [%s]: %m", HERE, upper.c_str());
      KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
      return -1;
    }
    upper_fd = MakeLevel(*parent, name.c_str());
  }
  if (*upper_fd < 0)
    return -1;
  if (!both_levels)
    return 0;
  return *MakeLevel(*upper_fd, lower.c_str()) < 0 ? -1 : 0;
}

// The flat form's name: B itself, or B shortened to 242 bytes.
std::string FlatName(std::string_view base) {
  if (base.size() <= KORR_EA_FLAT_NAME_MAX) {
    return std::string(base);
  }
  int sum = 0;
  for (size_t i = KORR_EA_FLAT_NAME_MAX - 1; i < base.size(); ++i) {
    sum += static_cast<signed char>(base[i]);
  }
  constexpr int kAlphabetSize = sizeof kCheckAlphabet - 1;
  // A negative sum (bytes of 0x80 and above) wraps into the alphabet too.
  char check = kCheckAlphabet[((sum % kAlphabetSize) + kAlphabetSize) % kAlphabetSize];
  std::string_view tail = base.substr(base.size() - 6);
  size_t dot = tail.rfind('.');
  if (dot == std::string_view::npos) {
    return std::string(base.substr(0, KORR_EA_FLAT_NAME_MAX - 1)) + check;
  }
  std::string_view extension = tail.substr(dot);
  return std::string(base.substr(0, KORR_EA_FLAT_NAME_MAX - 1 - extension.size())) + check +
         std::string(extension);
}

}  // namespace

extern "C" int KORREADirPath(int blFlat, const char *szPath, char *szBuf, int cbBuf) {
  if (szPath == nullptr || *szPath == '\0' || szBuf == nullptr) {
    errno = ENOENT;
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  size_t length = std::strlen(szPath);
  if (length + 7 > kPathMax - 1 || length + 7 > static_cast<size_t>(cbBuf)) {
    TooLong();
    return -1;
  }
  std::string folder = AttributeFolder(SplitPath(DropTrailingSlash(szPath)), blFlat != 0);
  return CopyOut(folder, szBuf, cbBuf) ? 0 : -1;
}

extern "C" int KORREAADPath(const char *szPath, char *szBuf, int cbBuf) {
  if (szPath == nullptr || szBuf == nullptr || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  Split split = SplitPath(DropTrailingSlash(szPath));
  if (split.base.size() > 253) {
    TooLong();
    return -1;
  }
  std::string path;
  if (split.has_slash) {
    path.append(split.folder).append("/");
  }
  path.append("._").append(split.base);
  return CopyOut(path, szBuf, cbBuf) ? 0 : -1;
}

extern "C" int KORREAPathGet(int blFlat, const char *szPath, const char *szName, char *szBuf,
                             int cbBuf, int kind) {
  if (kind == KORR_EA_KIND_APPLEDOUBLE) {
    return KORREAADPath(szPath, szBuf, cbBuf);
  }
  if (kind != KORR_EA_KIND_XADIR || szPath == nullptr || szName == nullptr || szBuf == nullptr ||
      cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::io::AtBoundary(-1, [&] {
    std::string_view path = DropTrailingSlash(szPath);
    size_t needed = path.size() + std::strlen(szName) + 8 + (blFlat ? 1 : 0);
    if (needed > kPathMax || needed > static_cast<size_t>(cbBuf)) {
      TooLong();
      return -1;
    }
    Split split = SplitPath(path);
    std::string result = AttributeFolder(split, blFlat != 0) + "/";
    if (blFlat) {
      result += FlatName(split.base) + "@";
    }
    result += szName;
    // A path cut to the buffer would name another file: refused instead.
    return CopyOut(result, szBuf, cbBuf) ? 0 : -1;
  });
}

extern "C" int KORREAMkdir(int blBothLevels, const char *szEADirPath) {
  CHECK_ARGUMENT(((void *)0) != szEADirPath);
  return korr::io::AtBoundary(-1, [&] {
    std::string path = szEADirPath;
    EaRootScope root;
    if (!root.Enter()) {
      KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
      return -1;
    }
    int result = MakeAttributeFolders(blBothLevels != 0, path);
    if (!root.Restore()) {
      LOG("%s:%d Fail to seteuid() back. %m", HERE);
      KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
      return -1;
    }
    return result;
  });
}

extern "C" int KORREAResourceForkSet(const char *szPath, const void *pValue, int cbValue,
                                     int flags) {
  CHECK_ARGUMENT(((void *)0) != szPath);
  CHECK_ARGUMENT(((void *)0) != pValue);
  CHECK_ARGUMENT(0 <= cbValue);
  EaRootScope root;
  // The file itself, never a link in its place; its mode is changed through
  // the descriptor.
  auto file = korr::io::MakeFd(open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat status;
  if (*file < 0 || fstat(*file, &status) != 0) {
    LOG("%s:%d Fail to stat(%s). %m", HERE, szPath);
    KLIBC_ERR(errno == ELOOP ? KLIBC_ERR_WRONG_FILE : KLIBC_ERR_STAT_FAILED);
    return -1;
  }
  if (S_ISDIR(status.st_mode) || !S_ISREG(status.st_mode)) {
    KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
    return -1;
  }
  bool mode_changed = false;
  if (!(status.st_mode & S_IXUSR)) {
    if (!root.Enter()) {
      LOG("%s:%d Fail to seteuid(0). %m", HERE);
    }
    if (fchmod(*file, (status.st_mode & 07777) | S_IXUSR) != 0) {
      LOG("%s:%d Fail to chmod. %m", HERE);
    } else {
      mode_changed = true;
    }
  }
  int result = -1;
  char fork_path[64];
  std::snprintf(fork_path, sizeof fork_path, "/proc/self/fd/%d/rsrc", *file);
  struct stat fork_status {};
  if (stat(fork_path, &fork_status) != 0) {
    LOG("%s:%d Fail to stat(%s). %m", HERE, szPath);
    fork_status.st_size = 0;
  }
  if (fork_status.st_size == 0 && (flags & KORR_EA_XATTR_REPLACE)) {
    errno = ENODATA;
    KLIBC_ERR(KLIBC_ERR_OBJECT_MISSING);
  } else if (fork_status.st_size != 0 && (flags & KORR_EA_XATTR_CREATE)) {
    errno = EEXIST;
    KLIBC_ERR(KLIBC_ERR_ALREADY_EXISTS);
  } else {
    auto fork = korr::io::MakeFd(
        open(fork_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (*fork < 0) {
      LOG("%s:%d Fail to open(%s). %m", HERE, szPath);
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    } else if (!korr::io::TransferAll(
                   static_cast<size_t>(cbValue), EIO, [&](size_t done, size_t left) {
                     return write(*fork, static_cast<const char *>(pValue) + done, left);
                   })) {
      LOG("%s:%d Fail to write(%s). %m", HERE, szPath);
      KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    } else {
      result = 0;
    }
  }
  if (mode_changed && fchmod(*file, status.st_mode & 07777) != 0) {
    LOG("%s:%d Fail to chmod. %m", HERE);
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    result = -1;
  }
  if (!root.Restore()) {
    LOG("%s:%d Fail to seteuid() back. %m", HERE);
    KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
    result = -1;
  }
  return result;
}

extern "C" int KORREAXattrSet(const char *szPath, const char *szName, const void *pValue,
                              int cbValue, int flags) {
  CHECK_ARGUMENT(((void *)0) != szPath);
  CHECK_ARGUMENT(((void *)0) != szName);
  const void *szValue = pValue;
  CHECK_ARGUMENT(((void *)0) != szValue);
  CHECK_ARGUMENT(0 <= cbValue);
  if (std::strcmp(szName, kResourceFork) == 0) {
    return KORREAResourceForkSet(szPath, pValue, cbValue, flags);
  }
  if (setxattr(szPath, szName, pValue, static_cast<size_t>(cbValue), flags) != 0) {
    KLIBCErrSet(korr::accounts::AclErrnoCode(errno));
    return -1;
  }
  return 0;
}
