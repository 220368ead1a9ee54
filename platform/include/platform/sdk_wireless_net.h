/*
 * The platform SDK's interface switches that the Wi-Fi functions use. The
 * appliance's shared SDK libraries supply the real ones; these stand-ins
 * work on the interfaces of the sandbox's network namespace.
 */
#ifndef KORR_PLATFORM_SDK_WIRELESS_NET_H
#define KORR_PLATFORM_SDK_WIRELESS_NET_H

#include "korr/network.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when the interface was brought up (or taken down), 0 on failure. */
int KLIBNetIfUp(const char *szIfName);
int KLIBNetIfDown(const char *szIfName);
/* 1 when the interface is up, 0 when it is down or unknown. */
int KORRNetIsIFUp(const char *szIfName);
/* Applies a network-card record: with ipMode 1 the address and mask go to
 * the interface; the interface's settings file
 * "/etc/sysconfig/network-scripts/ifcfg-<name>" gets DEVICE, BOOTPROTO
 * ("static" or "dhcp"), IPADDR and NETMASK. 0, or -1 (bad record, kernel
 * refusal, file not written). */
int KORRNetSetCard1(const KORR_NET_INFO *pInfo, int flags);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SDK_WIRELESS_NET_H */
