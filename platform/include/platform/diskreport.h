// The storage report profile calls of the platform's SDK (the appliance
// supplies the real ones).
//
// The stand-ins keep every profile in one JSON file,
// "/usr/korr/etc/diskreport/profiles.json": an object whose members are the
// profiles by name, each a JSON object the platform's report tool reads. No
// report is made here.
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_DISKREPORT_H
#define KORR_PLATFORM_DISKREPORT_H

#include <stddef.h>

#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_DISKREPORT_PROFILES "/usr/korr/etc/diskreport/profiles.json"

/* Adds the names of the profiles, sorted, to the list; blWithDefault is not
 * read. Their count, or -1. */
int KorrDarEnumProfile(KLIBSZLIST **ppList, int blWithDefault);
/* The profile's JSON text into the buffer; -1 when there is no such profile
 * or it does not fit. */
int KorrDarProfileToJson(const char *szProfile, char *szBuf, size_t cbBuf);
/* Creates or replaces the profile; -1 for a text that is no JSON object or a
 * name that is empty, longer than 255 bytes or holds '/' or a byte below 0x20. */
int KorrDarProfileSaveByJson(const char *szProfile, const char *szJson);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_DISKREPORT_H */
