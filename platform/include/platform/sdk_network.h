/*
 * The platform SDK's network functions beyond ours: one interface's record
 * read from the kernel, and a trial DHCP request. The appliance's shared SDK
 * libraries supply the real ones; these stand-ins read the interfaces of the
 * sandbox's network namespace and take DHCP leases from the wireless world
 * (wireless_core/world.h, "dhcp"), recording each call there.
 */
#ifndef KORR_PLATFORM_SDK_NETWORK_H
#define KORR_PLATFORM_SDK_NETWORK_H

#include "korr/network.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Selection of KORRNetIFGetInfo: the one interface named. */
#define KORR_NETIF_BY_NAME 0

/* The number of interfaces found (1, or 0 when none has the name) with the
 * record's name, MAC, up flag, IPv4 address and netmask as the kernel has
 * them (empty texts without an address); ipMode is left as it was. -1 for a
 * NULL argument, another selection, or a name that is empty, longer than 15
 * characters, "." or "..", or holds "/", a blank or a control character. */
int KORRNetIFGetInfo(const char *szIfName, int type, KORR_NET_INFO *pInfo);

/* A trial DHCP request for the interface named in the record: the lease is
 * left in "/etc/dhcpc/dhcpcd-<name>.info" (IPADDR, NETMASK, ... one
 * KEY=value line each) as the DHCP client leaves it. 0, or -1 when the name
 * is refused (as above), no DHCP server answers or the file cannot be
 * written. */
int KORRIGetDHCPTestNetInfo(KORR_NET_INFO *pInfo);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SDK_NETWORK_H */
