// The LUN backup library's task reader.
#include "platform/lunbkp.h"

int lunbkp_taskconfig_get(const char *section, KORR_LUNBKP_TASK *task) {
  if (section == nullptr || task == nullptr)
    return -1;
  return KORRiSCSILunBkpTaskConfigGet(section, task);
}
