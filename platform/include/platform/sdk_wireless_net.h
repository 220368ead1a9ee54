/*
 * The platform SDK's interface switches that the Wi-Fi functions use. The
 * appliance's shared SDK libraries supply the real ones; these stand-ins
 * work on the interfaces of the sandbox's network namespace.
 */
#ifndef KORR_PLATFORM_SDK_WIRELESS_NET_H
#define KORR_PLATFORM_SDK_WIRELESS_NET_H

#include "korr/network.h"
#include "korr/szlist.h"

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
/* Reads back what the SDK's bridge writer left in the bridge's settings
 * file: the card (name, ONBOOT as `up`, static address and mask) and the
 * bridge (type 3 with LOCAL_LAN "yes", else 2; PRIMARY as partner). 0, or
 * -1 when the file is missing or not a bridge's. */
int KORRNetGetBridgeConfig(const char *szBridge, KORR_NET_INFO *pCard,
                           KORR_NET_BRIDGE_CONF *pBridge);
/* Reads back the DHCP service files of the SDK's writer
 * ("/etc/dhcpd/dhcpd-<if>-<tag>.conf", and "enable" of its ".info" as
 * reserved0, 1 for "yes"): 1 when there is a configuration, else 0. */
int KORRNetGetDhcpServerConf(const char *szIfName, const char *szTag, KORR_DHCP_SERVER_CONF *pConf);
/* Pushes the bridge's member interfaces (its sysfs "brif" folder) onto the
 * list: their number, or -1. */
int KLIBNetBridgeSlaveEnum(const char *szBridge, KLIBSZLIST **ppList);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SDK_WIRELESS_NET_H */
