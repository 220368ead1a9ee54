/*
 * Network interfaces and addresses.
 *
 * What the system's interfaces are and how they are configured: the list of
 * usable interfaces with their addresses, one interface's state and IP
 * settings, whether it uses DHCP, the host name, address and netmask tests,
 * traffic counters and the local ports in use. Two writers: the bridge keys
 * of an interface's settings file and the files of the DHCP service.
 *
 * Interface settings live in "/etc/sysconfig/network-scripts/ifcfg-<name>"
 * (key=value); the DHCP client leaves its results in
 * "/etc/dhcpc/dhcpcd-<name>.info". Readers of these files and of the host
 * name hold the network lock (0x100) shared for at most five seconds.
 * Interface names become parts of paths: a name that is empty, longer than
 * 15 characters, "." or "..", or holds "/", a blank or a control character is
 * refused with 0x0D00.
 */
#ifndef KORR_NETWORK_H
#define KORR_NETWORK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface selection types of KLIBNetGetInterfaceInfo. */
#define KLIB_NET_TYPE_NO_MASTER 1 /* no bonding masters, no VLAN interfaces */
#define KLIB_NET_TYPE_NO_SLAVE 2  /* no bonding slaves, VLAN parents replaced */
#define KLIB_NET_TYPE_HA_SKIP_HB 0x4
#define KLIB_NET_TYPE_LOOPBACK_OK 8
#define KLIB_NET_TYPE_HA_CLUSTER 0x10

/* Status of a listed interface. */
#define KLIB_NET_STATUS_RUNNING 2

/* One interface as listed. */
typedef struct {
  char szIfName[16];
  unsigned char mac[6];
  char szIP[64]; /* IPv4 address, dotted */
  int reserved0;
  int status; /* KLIB_NET_STATUS_RUNNING when the carrier is up, else 0 */
  int flags;  /* the kernel's interface flags */
  int reserved[3];
  char szNetmask[20];
} KLIB_NET_INTERFACE;

/* One interface's IP settings. */
typedef struct {
  int ipMode; /* 1 static address, 0 DHCP */
  int up;     /* read: running; bridge settings: start at boot */
  char szIfName[16];
  unsigned char mac[6];
  char szIP[20];
  char szNetmask[22];
} KORR_NET_INFO;

/* Traffic counters of one interface. */
typedef struct {
  int inUse;
  char szName[16];
  int64_t rxBytes;
  int64_t txBytes;
  int64_t rxPackets;
  int64_t txPackets;
} KORR_NET_STAT;

/* Kinds of KORR_NET_BRIDGE_CONF. */
#define KORR_NET_BRIDGE_NONE 1      /* a plain interface */
#define KORR_NET_BRIDGE_MASTER 2    /* a bridge */
#define KORR_NET_BRIDGE_LOCAL_LAN 3 /* a bridge of the local LAN */
#define KORR_NET_BRIDGE_MEMBER 4    /* a member of a bridge */

/* Bridge settings of one interface. */
typedef struct {
  int type; /* KORR_NET_BRIDGE_* */
  char szIfName[16];
  char szPartner[16]; /* a bridge's primary member, or the bridge a member joins */
} KORR_NET_BRIDGE_CONF;

/* Settings of the DHCP service on one interface. */
typedef struct {
  int reserved0;
  int reserved1;
  int leaseTime;
  char szRangeStart[20];
  char szRangeEnd[20];
  char szIfName[16];
  char szDomain[4096];
  char szDNS1[20];
  char szDNS2[20];
  char szNetmask[20];
  char szRouter[20];
  char reserved[4096];
  char szTag[64]; /* the DHCP tag, also the second name part of the files */
} KORR_DHCP_SERVER_CONF;

/* The interfaces of a type (flags above), at most max; pInfos NULL only
 * counts. -1 with 0x0D00 or the counters' code. */
int KLIBNetGetInterfaceInfo(KLIB_NET_INTERFACE *pInfos, int max, int type);
/* 1 up, 0 down, -1 (0x0D00, 0x3400 socket, 0x3600 flags); both outputs may
 * be NULL. */
int KORRNetGetIfInfo(const char *szIfname, KLIB_NET_INTERFACE *pIf, KORR_NET_INFO *pInfo);
/* 0 or -1: ip mode, address and netmask of the settings or DHCP results. */
int KORRNetGetIfIPConfig(const char *szIfname, KORR_NET_INFO *pInfo);
/* 1 found, 0 not found, -1: the index-th type-2 interface, or the one whose
 * configured address is szIP. */
int KORRNetGetCard1(int index, const char *szIP, KORR_NET_INFO *pInfo);
/* 1 when the interface is listed for the type, else 0 (0xBC00). */
int KORRNetIsDevTypeMatch(const char *szIfname, int type);
/* 1 when "BOOTPROTO" is "static", else 0. */
int KORRNetIfIsStaticIP(const char *szIfname);
/* 1 when "BOOTPROTO" is "dhcp", else 0; an existing settings file without
 * the key gets "BOOTPROTO=static". */
int BlKORRLnxIsDHCP(const char *szIfname);
/* 1 and the configured address, 0 when not a type-2 interface, -1 when no
 * address is configured. */
int KORRILnxGetIP(const char *szIfname, char *szIP, int cbIP);
/* 1 and the host name up to its first "." (64 bytes), 0 for an empty one,
 * -1 with 0x8100. */
int KORRLnxGetHostname(char *szHost);
/* 1 for a unicast IPv4 address text (first part 1..223 but not 127), else 0
 * with 0x1000. Parts are read in automatic base ("010" is 8, "0x10" 16). */
int BlKLIBIsIpAddr(const char *szIP);
/* 1 for a netmask, rewritten in place as "%d.%d.%d.%d"; else 0 (0x1000). */
int BlKLIBIsIpMask(char *szMask);
/* The number of dotted parts read into values (4 for a whole address). */
int KORRNetSepIP(const char *szIP, unsigned values[4]);
/* The prefix length of a netmask, 0 when invalid (0x1000) or all zeros. */
int KORRNetCalMask(const unsigned values[4]);
/* 1 when both addresses lie in one subnet under the mask (IPv4 or IPv6). */
int KORRNetIsSameSubnet(const char *szAddr1, const char *szAddr2, const char *szMask);
/* n zeroed counters records with inUse 1, or NULL. */
KORR_NET_STAT *KORRNetStatInit(unsigned n);
/* Counters of "/proc/net/dev" sorted by name: the number read, or -1. */
int KORRNetStatGetAll(KORR_NET_STAT *pStats, int max);
void KORRNetStatFree(KORR_NET_STAT *pStats);
/* 0 or -1: the distinct local TCP (tcp 1) or UDP ports in low..high;
 * *pCount is the room on entry and the number found on return. */
int KORRNetGetPortUsedInRange(int *pPorts, int *pCount, int low, int high, int tcp);
/* 0 or -1: writes the bridge (and, with pIP, address) keys of the
 * interface's settings file, keeping a copy as "<file>.saved". */
int KORRNetSetBridgeConfig(const KORR_NET_INFO *pIP, const KORR_NET_BRIDGE_CONF *pBridge);
/* 1 or 0: writes "/etc/dhcpd/dhcpd-<if>-<tag>.info" and, when enabled,
 * ".conf". */
int KORRNetSetDhcpServerConfigFiles(const KORR_DHCP_SERVER_CONF *pConf, int enable);
/* No high-availability cluster runs in this system: always 0. */
int KORRHAIsRunning(void);

#ifdef __cplusplus
}
#endif

#endif /* KORR_NETWORK_H */
