// Stand-in for the platform's count of a mounted-volume list.
#include <string>

#include "korr/error.h"
#include "platform/call_log.h"
#include "platform/volume_enum.h"

// Counts nodes by following pNext until null, so a null list gives 0, and reserved is only logged.
// A StandInCall failure sets OPERATION_FAILED and returns -1.
extern "C" int KORRMountVolInfoCount(const KORR_MOUNT_VOL_INFO *pList, int reserved) {
  if (korr::platform::StandInCall(
          "KORRMountVolInfoCount",
          {pList != nullptr ? pList->szMountPoint : "(null)", std::to_string(reserved)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  int count = 0;
  for (const KORR_MOUNT_VOL_INFO *volume = pList; volume != nullptr; volume = volume->pNext) {
    ++count;
  }
  return count;
}
