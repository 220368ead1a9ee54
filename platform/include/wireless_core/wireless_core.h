/*
 * The plain Wi-Fi calls of libkorrwireless-core (the appliance supplies the
 * real library). The stand-in names the one adapter "wlan0", takes support
 * from "/etc.defaults/korrinfo.conf" and, to end a client connection, records
 * the call in the wireless world (wireless_core/world.h; "fail" makes it
 * fail) and drops the connection's state files.
 */
#ifndef KORR_PLATFORM_WIRELESS_CORE_WIRELESS_CORE_H
#define KORR_PLATFORM_WIRELESS_CORE_WIRELESS_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The wireless interface's name (at most 15 characters). */
const char *KORRWirelessInterfaceGet(void);
/* Nonzero when the appliance supports wireless. */
int KORRWirelessIsSupported(void);
/* Ends the current client connection: 0, or -1. */
int KORRWirelessNetworkDisconnect(void);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_WIRELESS_CORE_WIRELESS_CORE_H */
