// The LUN backup library's task reader.
#include "platform/lunbkp.h"

#include "platform/call_log.h"

int lunbkp_taskconfig_get(const char *section, KORR_LUNBKP_TASK *task) {
  // A true StandInCall result returns -1 before the arguments are checked; otherwise the call
  // passes straight to KORRiSCSILunBkpTaskConfigGet.
  if (korr::platform::StandInCall("lunbkp_taskconfig_get", {section != nullptr ? section : ""}))
    return -1;
  if (section == nullptr || task == nullptr)
    return -1;
  return KORRiSCSILunBkpTaskConfigGet(section, task);
}
