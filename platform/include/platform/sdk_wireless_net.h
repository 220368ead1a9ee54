/*
 * The platform SDK's interface switches that the Wi-Fi functions use. The
 * appliance's shared SDK libraries supply the real ones; these stand-ins
 * work on the interfaces of the sandbox's network namespace.
 */
#ifndef KORR_PLATFORM_SDK_WIRELESS_NET_H
#define KORR_PLATFORM_SDK_WIRELESS_NET_H

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when the interface was brought up (or taken down), 0 on failure. */
int KLIBNetIfUp(const char *szIfName);
int KLIBNetIfDown(const char *szIfName);
/* 1 when the interface is up, 0 when it is down or unknown. */
int KORRNetIsIFUp(const char *szIfName);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SDK_WIRELESS_NET_H */
