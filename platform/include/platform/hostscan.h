// The host-scan library libkorrhostscan (the appliance supplies the real
// one, which finds hosts on the local network): its table of hosts found,
// refreshed on demand and read as a hash of host name -> address.
//
// Here the network's answer is the file "/run/platform/hostscan/found"
// (one "NAME ADDRESS" line per host that tests write); KORRFHOSTDumpHost
// copies what it finds into the library's table
// "/run/platform/hostscan/hosts" (same lines) and KORRFHOSTGet2Hash reads
// that table. Both append to "/run/platform/calls/<function>" and fail while
// "/run/platform/fail/<function>" exists.
#ifndef KORR_PLATFORM_HOSTSCAN_H
#define KORR_PLATFORM_HOSTSCAN_H

#include "korr/szhash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_HOSTSCAN_FOUND_FILE "/run/platform/hostscan/found"
#define KORR_HOSTSCAN_TABLE_FILE "/run/platform/hostscan/hosts"

/* Brings the table up to date with the hosts found now (none when nothing
 * answers). 0, or -1 with 0x2A00 (failure marker, table not written). */
int KORRFHOSTDumpHost(void);
/* Sets name -> address in *ppHash for every host of the table (a missing
 * table has none). The number of hosts, or -1 with 0x0D00 (NULL), 0x0900
 * (table unreadable) or 0x2A00 (failure marker, hash not grown). */
int KORRFHOSTGet2Hash(KLIBSZHASH **ppHash);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_HOSTSCAN_H */
