/*
 * Name servers, name resolution and reachability.
 *
 * The name-server list lives in "/etc/resolv.conf", rebuilt from the
 * administrator's list "/etc/resolv.conf.static" (static mode) or from the
 * parts the network scripts write under "/etc/iproute2/config/" (automatic
 * mode; key "dns_mode" of "/etc/korrinfo.conf"). Readers and the rebuild
 * hold the network lock (0x100), shared and exclusive. Every file is
 * replaced by copy and rename, so a reader sees the old or the new list.
 *
 * Resolution asks the system resolver and, for a single-label name it does
 * not know, the NetBIOS lookup "/usr/bin/nmblookup" (run with an argument
 * vector, never through a shell).
 */
#ifndef KORR_DNS_H
#define KORR_DNS_H

#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One resolved address. */
typedef struct {
  char szAddr[46]; /* IPv4 dotted or IPv6 text */
  int family;      /* 2 IPv4, 10 IPv6 */
} KORR_NET_ADDR;

/* 0 or -1: appends the name servers of "/etc/resolv.conf" in file order. */
int KORRNetDNSListGet(KLIBSZLIST **ppList);
/* 0 and the first name server (empty when none), or -1. */
int KORRNetDNSGet(char *szBuf, int cbBuf);
/* 0 or -1 (0x0D00 unless an address): makes szServer the only static server. */
int KORRNetDNSSet(const char *szServer);
/* 0 or -1: writes the static list and switches to static mode. */
int KORRNetDNSListSet(KLIBSZLIST *pList);
/* 0 or -1: "static" or "auto", then rebuilds the resolver file. */
int KORRNetDNSModeSet(const char *szMode);
/* 0 or -1: rebuilds "/etc/resolv.conf" for the current mode and tells the
 * services that cache it. */
int KORRNetDNSUpdate(void);
/* 2 for an IPv4 address text, 10 for IPv6, 0 otherwise. */
int KORRNetAddrFamilyGet(const char *szAddr);
/* The number of addresses found; at most max are stored in pAddrs (may be
 * NULL), with countAll the further ones are counted. port -1: none. */
int KORRNetResolveHostEx(const char *szHost, int port, KORR_NET_ADDR *pAddrs, int max,
                         int countAll);
int KORRNetResolveHost(const char *szHost, KORR_NET_ADDR *pAddrs, int max, int countAll);
/* 1 when a TCP connection to the host and port could be made within
 * timeoutSec seconds per address, else 0. */
int KORRNetIsConnected(const char *szHost, int port, int timeoutSec);

#ifdef __cplusplus
}
#endif

#endif /* KORR_DNS_H */
