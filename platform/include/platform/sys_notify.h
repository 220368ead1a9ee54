// The platform's system notifications. The stand-in appends one JSON line
// per notification to KORR_SYS_NOTIFY_LOG: {"tag": tag, "values": {the
// placeholders}}. Its failure marker (platform/call_log.h) is named after
// the function.
#ifndef KORR_PLATFORM_SYS_NOTIFY_H
#define KORR_PLATFORM_SYS_NOTIFY_H

#include "korr/szhash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_SYS_NOTIFY_LOG "/run/platform/notify/sent"

/* Sends the notification `szTag` with its placeholders: 0, or -1. */
int KORRSysNotifySendNotifiction(const char *szTag, KLIBSZHASH *pHash);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SYS_NOTIFY_H */
