// The platform SDK's subvolume calls. On Btrfs they use the file system's
// own subvolumes (ioctls on the parent folder's descriptor); elsewhere a
// folder is a subvolume when it is recorded in the subvolume list of the
// snapshot bookkeeping, and deleting one removes its tree by descriptor.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/path_walk.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "platform/call_log.h"
#include "platform/share_snapshot.h"

namespace {

// The object id of a subvolume's root folder on Btrfs.
constexpr ino_t kBtrfsSubvolRootIno = 256;

std::string SubvolumeList() {
  return std::string(korr::platform::kShareSnapshotDir) + "/subvolumes";
}

using Fd = korr::io::UniqueFd;

// Splits an absolute path into its parent folder and last component.
bool SplitLast(const std::string &path, std::string *parent, std::string *name) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return false;
  *parent = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
  return korr::platform::SnapshotNameIsBare(name->c_str());
}

bool Recorded(const std::string &path) {
  char value[8];
  return KLIBCFileGetKeyValue(SubvolumeList().c_str(), path.c_str(), value, sizeof value, 0) > 0;
}

}  // namespace

namespace korr::platform {

bool SnapshotNameIsBare(const char *name) {
  if (name == nullptr || *name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return false;
  size_t length = 0;
  for (const char *p = name; *p != '\0'; ++p, ++length) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '[' || c == ']')
      return false;
  }
  return length < NAME_MAX;
}

bool OnBtrfs(const std::string &path) {
  struct statfs fs {};
  return statfs(path.c_str(), &fs) == 0 && static_cast<uint32_t>(fs.f_type) == BTRFS_SUPER_MAGIC;
}

bool SubVolCreate(const std::string &path) {
  std::string parent;
  std::string name;
  if (!SplitLast(path, &parent, &name)) {
    errno = EINVAL;
    return false;
  }
  Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return false;
  if (OnBtrfs(parent)) {
    struct btrfs_ioctl_vol_args args {};
    strncpy(args.name, name.c_str(), sizeof args.name - 1);
    return ioctl(dir.get(), BTRFS_IOC_SUBVOL_CREATE, &args) == 0;
  }
  if (mkdirat(dir.get(), name.c_str(), 0755) != 0)
    return false;
  std::string list = SubvolumeList();
  mkdir(kShareSnapshotDir, 0755);
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr ||
      KLIBCFileSetKeyValue(list.c_str(), real, "1", KLIBC_FILE_DEFAULT_FORMAT) < 0) {
    unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
    return false;
  }
  return true;
}

// Records a folder made as a copy (a snapshot off Btrfs) as a subvolume.
bool SubVolRecord(const std::string &path) {
  mkdir(kShareSnapshotDir, 0755);
  return KLIBCFileSetKeyValue(SubvolumeList().c_str(), path.c_str(), "1",
                              KLIBC_FILE_DEFAULT_FORMAT) >= 0;
}

// Deletes the subvolume `name` of the folder `parent_fd` (whose path is
// `parent`).
bool SubVolDeleteAt(int parent_fd, const std::string &parent, const std::string &name) {
  if (OnBtrfs(parent)) {
    struct btrfs_ioctl_vol_args args {};
    strncpy(args.name, name.c_str(), sizeof args.name - 1);
    return ioctl(parent_fd, BTRFS_IOC_SNAP_DESTROY, &args) == 0;
  }
  std::string path = (parent == "/" ? "" : parent) + "/" + name;
  if (!korr::io::RemoveTreeAt(parent_fd, name))
    return false;
  KLIBCFileRemoveKey(SubvolumeList().c_str(), path.c_str());
  return true;
}

}  // namespace korr::platform

extern "C" {

int KORRBtrfsIsSubVol(const char *szPath) {
  if (korr::platform::StandInCall("KORRBtrfsIsSubVol", {szPath != nullptr ? szPath : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  struct stat st {};
  if (szPath == nullptr || lstat(szPath, &st) != 0) {
    KLIBC_ERR(szPath == nullptr ? KLIBC_ERR_BAD_PARAMETERS : KLIBC_ERR_STAT_FAILED);
    return -1;
  }
  if (!S_ISDIR(st.st_mode))
    return 0;
  if (korr::platform::OnBtrfs(szPath))
    return st.st_ino == kBtrfsSubvolRootIno ? 1 : 0;
  char real[PATH_MAX];
  if (realpath(szPath, real) == nullptr) {
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return -1;
  }
  return Recorded(real) ? 1 : 0;
}

int ShareBtrfsDeleteSubVol(const char *szPath) {
  if (korr::platform::StandInCall("ShareBtrfsDeleteSubVol",
                                  {szPath != nullptr ? szPath : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
    return -1;
  }
  std::string parent;
  std::string name;
  if (szPath == nullptr || !SplitLast(szPath, &parent, &name)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KORRBtrfsIsSubVol(szPath) != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char real[PATH_MAX];
  if (realpath(parent.c_str(), real) == nullptr) {
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return -1;
  }
  Fd dir(open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || !korr::platform::SubVolDeleteAt(dir.get(), real, name)) {
    KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
    return -1;
  }
  return 0;
}

}  // extern "C"
