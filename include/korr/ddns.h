/*
 * Dynamic DNS settings.
 *
 * One section per provider in "/etc/ddns.conf" (a provider being tried out:
 * section "Temp.Provider" of "/tmp/ddns.tmp"); the daemon's detected
 * addresses in "/tmp/ddns.info" and its last results in "/tmp/ddns.status"
 * and "/tmp/ddns.lastupdated", keyed by the provider entry's name. The
 * password is stored scrambled (korr/encoding.h) and read back in plain text
 * into the record; it is never logged.
 *
 * Reading never changes the settings: an incomplete entry (a required key
 * missing, a password that cannot be unscrambled) is skipped with -1 and
 * left for the caller to repair or delete with KORRDDNSConfigDel.
 */
#ifndef KORR_DDNS_H
#define KORR_DDNS_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_DDNS_CONF_FILE "/etc/ddns.conf"
#define KORR_DDNS_TEMP_FILE "/tmp/ddns.tmp"
#define KORR_DDNS_TEMP_PROVIDER "Temp.Provider"

/* One provider's settings and status. */
typedef struct {
  char szEnable[8];
  char szProvider[16];
  char reserved0[16];
  char szHostname[128];
  char szUsername[257];
  char szPassword[129]; /* plain */
  char szNet[16];       /* "MANUAL_V4", "MANUAL_V6", "MANUAL" or other */
  char szIP[16];        /* IPv4 address to publish */
  char szEnableHeartbeat[8];
  char szStatus[64];      /* "-" when none */
  char szLastUpdated[20]; /* "-" when none */
  char reserved1[6];
  char szIPv6[40]; /* IPv6 address to publish */
} KORR_DDNS_CONF;

/* A list of provider entry names. */
typedef struct _tag_korr_ddns_section_ {
  char szName[16];
  struct _tag_korr_ddns_section_ *next;
} KORR_DDNS_SECTION;

/* Daemon actions of KLIBServiceDDNSDaemonAction. */
#define KORR_DDNS_ACTION_STOP 1
#define KORR_DDNS_ACTION_RESTART 2
#define KORR_DDNS_ACTION_RELOAD 3
#define KORR_DDNS_ACTION_HUP 4

/* 1 when the entry exists and is complete, 0 when there is no such section,
 * -1 on error or for an incomplete entry. */
int KORRDDNSConfigGet(const char *szName, KORR_DDNS_CONF *pConf);
/* The number of sections put in front of *ppList (reverse file order), or
 * -1. */
int KORRDDNSEnumSection(const char *szFile, KORR_DDNS_SECTION **ppList);
void KORRDDNSSectionListFree(KORR_DDNS_SECTION *pList);
/* 1 and the detected address of "IPv4" or "IPv6"; 0 and "0.0.0.0" when
 * unknown. */
int KORRDDNSIpGet(const char *szKey, char *szBuf, int cbBuf);
/* Removes the entry's status keys and its section: the section removal's
 * result (1, or 0 when absent), or -1. */
int KORRDDNSConfigDel(const char *szName);
/* 1 done (or nothing to do), 0 daemon not running (actions 1 and 4), -1. */
int KLIBServiceDDNSDaemonAction(int action);

#ifdef __cplusplus
}
#endif

#endif /* KORR_DDNS_H */
