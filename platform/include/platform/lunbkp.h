// The LUN backup library's task reader: one section of the LUN backup task
// file, over the SDK's sectioned-file reader.
#ifndef KORR_PLATFORM_LUNBKP_H
#define KORR_PLATFORM_LUNBKP_H

#include "korr/iscsi.h"

// Fills the record from the section of that name; fields whose keys the
// section lacks are left as they are. The number of keys read; 0 when there
// is no such section or file; -1 on failure.
int lunbkp_taskconfig_get(const char *section, KORR_LUNBKP_TASK *task);

#endif  // KORR_PLATFORM_LUNBKP_H
