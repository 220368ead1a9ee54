// Stand-in for the platform's mounted-volume enumeration, over the SDK's
// volume table and the mount table.
#include "platform/volume_enum.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "korr/error.h"
#include "korr/sysinfo.h"
#include "korr/volume.h"
#include "platform/call_log.h"

extern "C" {

// Filters the full list from KORRMountVolInfoEnum, keeping in order the nodes that have mounted ==
// 1, share a bit with locationMask and, when szVolPath is given, have exactly that mount point;
// the others are freed one by one. The caller owns the result, which is null when nothing matches.
KORR_MOUNT_VOL_INFO *KORRMountVolAllEnum(const char *szVolPath, int locationMask,
                                         int blWithBricks) {
  if (korr::platform::StandInCall("KORRMountVolAllEnum",
                                  {szVolPath != nullptr ? szVolPath : "(null)",
                                   std::to_string(locationMask), std::to_string(blWithBricks)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return nullptr;
  }
  KORR_MOUNT_VOL_INFO *all = KORRMountVolInfoEnum(0, blWithBricks);
  KORR_MOUNT_VOL_INFO *head = nullptr;
  // tail always points at the pNext slot the next kept node fills, so each append takes constant
  // time.
  KORR_MOUNT_VOL_INFO **tail = &head;
  while (all != nullptr) {
    KORR_MOUNT_VOL_INFO *node = all;
    all = all->pNext;
    // Unlinking before the test leaves each kept node ending the list until another is appended
    // after it.
    node->pNext = nullptr;
    bool wanted = node->mounted == 1 && (node->locationType & locationMask) != 0 &&
                  (szVolPath == nullptr || strcmp(szVolPath, node->szMountPoint) == 0);
    if (!wanted) {
      KORRMountVolInfoFree(node);
      continue;
    }
    *tail = node;
    tail = &node->pNext;
  }
  return head;
}

// The internal location is always reported, and KORR_VOLUME_LOC_X is added only on dual-head
// systems. A StandInCall failure returns 0, no location, without setting an error.
int KORRVolumeSupportLocGet(void) {
  if (korr::platform::StandInCall("KORRVolumeSupportLocGet", {})) {
    return 0;
  }
  int locations = KORR_VOLUME_LOC_INTERNAL;
  if (KLIBCSupportDualHead()) {
    locations |= KORR_VOLUME_LOC_X;
  }
  return locations;
}

int KORRMountVolInfoSearch(KORR_MOUNT_VOL_INFO *pList, KORR_MOUNT_VOL_SEARCH criterion,
                           KORR_MOUNT_VOL_INFO **ppFound) {
  if (korr::platform::StandInCall(
          "KORRMountVolInfoSearch",
          {std::to_string(criterion.volNum),
           criterion.pWritable != nullptr ? std::to_string(*criterion.pWritable) : "(null)",
           criterion.szMountPoint != nullptr ? criterion.szMountPoint : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (pList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A volNum of 0, a null pWritable and a null or empty szMountPoint each mean that criterion is
  // unset; with none set the loop never runs and the result is 0.
  bool any = criterion.volNum != 0 || criterion.pWritable != nullptr ||
             (criterion.szMountPoint != nullptr && criterion.szMountPoint[0] != '\0');
  for (KORR_MOUNT_VOL_INFO *volume = pList; any && volume != nullptr; volume = volume->pNext) {
    // Every set criterion must match, so for volNum 3 and szMountPoint "/volume3" a node numbered
    // 3 mounted at "/volume2" is skipped. The first match returns 1 and is stored in ppFound when
    // that is given.
    if ((criterion.volNum != 0 && volume->volNum != criterion.volNum) ||
        (criterion.pWritable != nullptr && volume->writable != *criterion.pWritable) ||
        (criterion.szMountPoint != nullptr && criterion.szMountPoint[0] != '\0' &&
         strcmp(volume->szMountPoint, criterion.szMountPoint) != 0)) {
      continue;
    }
    if (ppFound != nullptr) {
      *ppFound = volume;
    }
    return 1;
  }
  return 0;
}

int VolumePathParseEx(const char *szPath, KORR_VOLUME_PATH_INFO *pInfo) {
  if (korr::platform::StandInCall("VolumePathParseEx", {szPath != nullptr ? szPath : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  return KORRVolumePathParse(szPath, pInfo);
}

int KORRFSHasMountPointType(const char *szPath, int typeMask) {
  if (korr::platform::StandInCall("KORRFSHasMountPointType", {szPath != nullptr ? szPath : "(null)",
                                                              std::to_string(typeMask)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (szPath == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::ifstream mounts("/proc/mounts");
  if (!mounts) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Trailing slashes are dropped but a lone "/" stays, so "/volume1/" and "/volume1" both become
  // "/volume1".
  std::string base = szPath;
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  static const char *const kRemote[] = {"cifs", "smb3", "nfs", "nfs4", "davfs", "fuse.sshfs"};
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device;
    std::string point;
    std::string type;
    fields >> device >> point >> type;
    // The added "/" keeps siblings out: with base "/volume1", "/volume1/net" is below it but
    // "/volume10" is not.
    bool below = point == base || point.rfind(base + "/", 0) == 0;
    // Only bit 32 of typeMask is consulted, and with it clear the result is 0. With it set, a type
    // from kRemote mounted at or below the path returns 1.
    if (!below || (typeMask & 32) == 0) {
      continue;
    }
    for (const char *remote : kRemote) {
      if (type == remote) {
        return 1;
      }
    }
  }
  return 0;
}

}  // extern "C"
