/*
 * The platform SDK's IPv6 tunnel functions: the tunnel's settings record and
 * the IPv6 addresses of an interface. The appliance's shared SDK libraries
 * supply the real ones. These stand-ins keep the record in the root-only
 * file "/etc/korrtunnel/tunnel.json" (mode 0600: it holds the password),
 * take the tunnel's on/off state from the init job "korrtunnel"
 * ("/sbin/initctl status"), and read addresses from the kernel
 * (/proc/net/if_inet6). Calls are logged and fail on demand as the other
 * stand-ins (platform/call_log.h); the password is not logged.
 */
#ifndef KORR_PLATFORM_SDK_TUNNEL_H
#define KORR_PLATFORM_SDK_TUNNEL_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_TUNNEL_CONFIG_FILE "/etc/korrtunnel/tunnel.json"

/* The tunnel's settings (545 bytes). */
typedef struct {
  char anonymous; /* 1 when the tunnel connects without authentication */
  char isp[256];
  char username[256];
  char password[32];
} KORR_TUNNEL_CONFIG;

/* Fills the record (zeroed when nothing is stored); 1 when the tunnel runs,
 * 0 when it does not, -1 on failure. */
int KORRTunnelConfigGet(KORR_TUNNEL_CONFIG *pConfig);
/* Stores the record; 0, or -1 on failure. */
int KORRTunnelConfigSet(const KORR_TUNNEL_CONFIG *pConfig);
/* Writes the interface's first IPv6 address that is not link-local into the
 * buffer (at most max addresses are looked at; the text is cut to the
 * buffer) and returns how many it found (0 for none, or when the kernel has
 * no IPv6), or -1 for bad arguments. */
int KORRLnxV6IPGet(const char *szIfName, char *szBuf, int max);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SDK_TUNNEL_H */
