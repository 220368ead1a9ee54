// Paths of shares: the volume of a share path, the folder that holds the
// shares of a volume, the location type of a share path and folder states.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/argument_check.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "korr/volume.h"
#include "share_internal.h"

namespace {

using korr::accounts::kShareBin;

bool IsFolder(const char *path) {
  struct stat status {};
  // stat follows links, so a link to a folder counts as a folder here.
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// A folder itself, not a link to one (removable media can hold any link).
bool IsRealFolder(const char *path) {
  struct stat status {};
  return lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates the share folder of a removable volume: root's, 0755, never
// through a link planted in its place.
bool MakeShareBin(const std::string &path) {
  // EEXIST is accepted because something may already sit at the path; the lstat below then refuses
  // anything that is not a real folder.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return false;
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return false;
  // lchown acts on the entry itself, never a link target; owner and group become 0.
  return chmod(path.c_str(), 0755) == 0 && lchown(path.c_str(), 0, 0) == 0;
}

}  // namespace

extern "C" {

int KORRShareVolPathGet(const char *szSharePath, char *szVolPath, int cbVolPath) {
  KLIBC_CHECK_ARGUMENT_AS("((void *)0) != szSharePath", szSharePath != nullptr,
                          KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIBC_CHECK_ARGUMENT_AS("((void *)0) != szVolPath", szVolPath != nullptr,
                          KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIBC_CHECK_ARGUMENT_AS("0 < sizeVolPath", 0 < cbVolPath, KLIBC_ERR_BAD_PARAMETERS, -1);
  KORR_VOLUME_PATH_INFO info{};
  if (KORRVolumePathParse(szSharePath, &info) != 0) {
    KLIBC_ERR(KLIBC_ERR_NOT_VOLUME_PATH);
    return -1;
  }
  // snprintf cuts the volume path to cbVolPath - 1 bytes and always ends it with a NUL.
  snprintf(szVolPath, static_cast<size_t>(cbVolPath), "%s", info.szVolPath);
  return 0;
}

// On Plugmere removable volumes the share folder is "@sharebin" under the volume root (root /v
// gives /v/@sharebin), created when missing; everywhere else it is the volume root itself.
int KORRShareBinPathGet(const char *szPath, char *szBuf, int cbBuf) {
  if (szPath == nullptr || szBuf == nullptr || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORR_VOLUME_PATH_INFO info{};
  if (KORRVolumePathParse(szPath, &info) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to parse volume path of [%s]", KLIBC_SOURCE_FILE, __LINE__, szPath);
    return -1;
  }
  // The volume root must exist as a folder, so an unmounted volume is refused.
  if (!IsFolder(info.szVolPath)) {
    KLIBC_ERR(KLIBC_ERR_VOLUME_UNAVAILABLE);
    return -1;
  }
  bool removable = (info.iLocationType & KORR_VOLUME_LOC_MASK_REMOVABLE) != 0;
  if (!(KLIBCIsPlugmere() && removable)) {
    snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", info.szVolPath);
    return 0;
  }
  std::string bin = std::string(info.szVolPath) + "/" + kShareBin;
  if (!IsRealFolder(bin.c_str()) && !MakeShareBin(bin)) {
    syslog(LOG_ERR, "%s:%d Failed to mkdir, path=%s\n", KLIBC_SOURCE_FILE, __LINE__, bin.c_str());
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", bin.c_str());
  return 0;
}

// 1 internal, 2 removable, 3 removable with "@sharebin" anywhere in the path, 4 cluster, 0 for
// null, unparsable or other paths. Internal is tested first, so a type with both bits gives 1.
int KORRShareLocTypeGet(const char *szPath) {
  KORR_VOLUME_PATH_INFO info{};
  if (szPath == nullptr || KORRVolumePathParse(szPath, &info) != 0)
    return 0;
  if (info.iLocationType & KORR_VOLUME_LOC_MASK_INTERNAL)
    return 1;
  if (info.iLocationType & KORR_VOLUME_LOC_MASK_REMOVABLE)
    return strstr(szPath, kShareBin) != nullptr ? 3 : 2;
  if (info.iLocationType == KORR_VOLUME_LOC_CLUSTER)
    return 4;
  return 0;
}

int KORRShareCheckFolderState(const char *szPath) {
  if (szPath == nullptr || szPath[0] != '/') {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  struct stat status {};
  if (stat(szPath, &status) != 0)
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  // 1 only for a folder (links followed); any other existing entry gives 0.
  return S_ISDIR(status.st_mode) ? 1 : 0;
}

}  // extern "C"
