// The log line of the update routines: error priority, "file:line " first;
// UPDATE_ERR_ARGS are the arguments of a "[0x%04X %s:%d]" suffix naming the
// SDK error last recorded.
#ifndef UPDATER_UPDATE_LOG_H
#define UPDATER_UPDATE_LOG_H

#include <korr/error.h>
#include <syslog.h>

#define UPDATE_LOG(format, ...) \
  syslog(LOG_ERR, "%s:%d " format, KLIBC_SOURCE_FILE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define UPDATE_ERR_ARGS KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

#endif  // UPDATER_UPDATE_LOG_H
