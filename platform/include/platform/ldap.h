// LDAP client calls of the platform's SDK (the appliance supplies the real
// ones) over "/usr/korr/etc/nslcd.conf" and its profile files.
//
// A profile file holds nslcd.conf lines; its search filters and attribute
// maps are the lines "filter <map> <filter>" and "map <map> <attribute>
// <value>", read into hashes keyed "<map>" and "<map> <attribute>". Each
// function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h).
#ifndef KORR_PLATFORM_LDAP_H
#define KORR_PLATFORM_LDAP_H

#include "korr/szhash.h"

#define KORR_LDAP_NSLCD_CONF "/usr/korr/etc/nslcd.conf"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the filters and maps of the profile file into the two hashes (made
 * by the caller). 0, or -1 (0x0900 when the file cannot be read, 0x0D00 for
 * a NULL argument). */
int KORRLDAPNslcdProfileGet(const char *szProfile, KLIBSZHASH **ppFilter, KLIBSZHASH **ppMap);

#ifdef __cplusplus
}
#endif

#endif  // KORR_PLATFORM_LDAP_H
