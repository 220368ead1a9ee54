// Scratch folders and folder removal.
#include "tmp_folder.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/path_walk.h"
#include "base/scratch_folder.h"
#include "korr/error.h"
#include "platform/share_tmp_path.h"
#include "platform/volume_enum.h"

namespace {

// Prefix of every syslog line written here.
constexpr const char *kSource = "util";

}  // namespace

// Volumes that are not mounted, have no file system or are not writable are skipped. The largest
// internal volume and the largest other volume are kept, with a later one winning ties. Internal
// wins if it reaches kTmpSpaceThreshold, then other; otherwise the larger of the two wins,
// internal on a tie, and the result is null when both have zero bytes or none qualify. With 100
// KiB internal and 512 KiB USB, both under the threshold, USB is returned.
const KORR_MOUNT_VOL_INFO *VolumeTmpChoose(const KORR_MOUNT_VOL_INFO *list) {
  const KORR_MOUNT_VOL_INFO *internal = nullptr;
  const KORR_MOUNT_VOL_INFO *other = nullptr;
  for (const KORR_MOUNT_VOL_INFO *volume = list; volume != nullptr; volume = volume->pNext) {
    if (!volume->mounted || volume->fsType < 0 || access(volume->szMountPoint, W_OK) != 0) {
      continue;
    }
    // A reference to the matching slot lets one comparison keep the best of either kind.
    const KORR_MOUNT_VOL_INFO *&best =
        volume->locationType == KORR_VOLUME_LOC_INTERNAL ? internal : other;
    if (best == nullptr || volume->ullAvailBytes >= best->ullAvailBytes) {
      best = volume;
    }
  }
  if (internal != nullptr && internal->ullAvailBytes >= kTmpSpaceThreshold) {
    return internal;
  }
  if (other != nullptr && other->ullAvailBytes >= kTmpSpaceThreshold) {
    return other;
  }
  unsigned long long internal_space = internal != nullptr ? internal->ullAvailBytes : 0;
  unsigned long long other_space = other != nullptr ? other->ullAvailBytes : 0;
  if (internal_space == 0 && other_space == 0) {
    return nullptr;
  }
  return internal_space >= other_space ? internal : other;
}

// The unique_ptr frees the enumerated list on every return, so the chooser's pointer must not
// outlive it; path is set only on success.
int VolumeTmpPathGet(std::string &path) {
  std::unique_ptr<KORR_MOUNT_VOL_INFO, void (*)(KORR_MOUNT_VOL_INFO *)> volumes(
      KORRMountVolAllEnum(nullptr, KORRVolumeSupportLocGet(), 1), KORRMountVolInfoFree);
  const KORR_MOUNT_VOL_INFO *chosen = VolumeTmpChoose(volumes.get());
  if (chosen == nullptr) {
    syslog(LOG_ERR, "%s:%d cannot find a suitable temp space", kSource, __LINE__);
    return -1;
  }
  // The share tmp path for the chosen mount point is written into this buffer; a nonzero return is
  // logged and gives -1.
  char buffer[4095] = {};
  if (KORRShareTmpPathGet(chosen->szMountPoint, buffer, sizeof(buffer)) != 0) {
    syslog(LOG_ERR, "%s:%d vol temp path get failed. [%s]", kSource, __LINE__,
           chosen->szMountPoint);
    return -1;
  }
  path = buffer;
  return 0;
}

int TmpFolderGet(std::string &folder) {
  std::string base;
  if (VolumeTmpPathGet(base) != 0) {
    // Without a volume path, the folder is made under /tmp.
    base = "/tmp";
  }
  char name[4096];
  // name is used afterwards as the created path, so the call fills in the six X's in place; folder
  // is left unchanged on failure.
  snprintf(name, sizeof(name), "%s/BKP_TEMP_XXXXXX", base.c_str());
  if (!korr::io::ScratchFolderMake(name)) {
    syslog(LOG_ERR, "%s:%d mkdtemp() failed, errno=[%d/%m]", kSource, __LINE__, errno);
    return -1;
  }
  folder = std::string(name) + "/";
  return 0;
}

int tmp_folder_get(std::string &folder) {
  return TmpFolderGet(folder);
}

int RemoveAll(const char *path) {
  if (path == nullptr) {
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", kSource, __LINE__, "__null != path", 0);
    KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, kSource, __LINE__);
    return -1;
  }
  // The path itself is examined without following a link: a link is only
  // unlinked. Only a missing path counts as removed.
  struct stat status {};
  // ENOENT and ENOTDIR mean nothing is there, so they count as removed. Any other error, such as a
  // link loop, is logged and gives -1.
  if (lstat(path, &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return 0;
    }
    syslog(LOG_ERR, "%s:%d stat %s failed.", kSource, __LINE__, path);
    return -1;
  }
  if (!S_ISDIR(status.st_mode)) {
    unlink(path);
    return 0;
  }
  korr::io::RemoveFailure failure;
  // The trees removed here are unpacked archives: as deep as a path allows.
  bool removed = korr::io::RemoveTree(path, &failure, korr::io::kMaxPathDepth);
  if (!removed) {
    // failure.path is relative to path and is empty when the top folder itself failed, so the
    // logged entry is always the full path.
    const std::string entry =
        failure.path.empty() ? std::string(path) : std::string(path) + "/" + failure.path;
    // errno carries the failing step's error back to the caller.
    errno = failure.error;
    switch (failure.step) {
      case korr::io::RemoveStep::kOpenFolder:
        syslog(LOG_ERR, "%s:%d opendir %s failed.", kSource, __LINE__, entry.c_str());
        break;
      case korr::io::RemoveStep::kStat:
        syslog(LOG_ERR, "%s:%d stat %s failed.", kSource, __LINE__, entry.c_str());
        break;
      case korr::io::RemoveStep::kUnlink:
        syslog(LOG_ERR, "%s:%d unlink %s failed.", kSource, __LINE__, entry.c_str());
        break;
      case korr::io::RemoveStep::kRemoveFolder:
        syslog(LOG_ERR, "%s:%d Remove %s failed.", kSource, __LINE__, entry.c_str());
        break;
    }
  }
  korr::io::ScratchFolderRelease(path);
  return removed ? 0 : -1;
}
