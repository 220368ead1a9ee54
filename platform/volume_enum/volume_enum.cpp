// Stand-in for the platform's mounted-volume enumeration, over the SDK's
// volume table and the mount table.
#include "platform/volume_enum.h"

#include <cstring>
#include <string>

#include "korr/error.h"
#include "korr/sysinfo.h"
#include "korr/volume.h"
#include "platform/call_log.h"

extern "C" {

// Returns only the volumes that are mounted, have a location bit in locationMask and, when
// szVolPath is given, have exactly that mount point. Each node KORRMountVolInfoEnum returned is
// either moved to the result or freed here, so the caller owns the returned chain alone.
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
  // tail points at the link to fill next, so kept nodes keep their enumeration order.
  KORR_MOUNT_VOL_INFO **tail = &head;
  while (all != nullptr) {
    KORR_MOUNT_VOL_INFO *node = all;
    all = all->pNext;
    // Cutting the link first means a freed node never points into the rest of the list.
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

int KORRVolumeSupportLocGet(void) {
  if (korr::platform::StandInCall("KORRVolumeSupportLocGet", {})) {
    return 0;
  }
  int locations = KORR_VOLUME_LOC_INTERNAL;
  // The X location is added only when KLIBCSupportDualHead returns nonzero.
  if (KLIBCSupportDualHead()) {
    locations |= KORR_VOLUME_LOC_X;
  }
  return locations;
}

}  // extern "C"
