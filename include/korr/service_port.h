/*
 * Service port files, port ranges, port conflicts, virtual hosts and the
 * port-file writers.
 *
 * A port file is a sectioned file in "/usr/korr/etc/services.d" (system
 * services) or "/usr/local/etc/services.d" (package services): an optional
 * [global] section (version, support_key, run_key) and one section per
 * service with "title", "desc", "dst.ports" and optionally "title_key",
 * "desc_key", "port_forward" and "src.ports". A port value is a list of ports
 * and "low:high" ranges, optionally followed by "/" and "tcp", "udp" or
 * "tcp,udp" (both when absent). Section names are letters, digits, "-", "."
 * and "_"; other sections are skipped by the readers and refused by the
 * writers.
 *
 * Parsed lists are singly linked and built by prepending, so their order is
 * the reverse of the text. A KLIBPORTRANGE keeps its items sorted by first
 * port, disjoint and not touching.
 *
 * Before a writer changes a service's ports, KLIBIsPortConflict checks them
 * against the other services, the router's port-forward rules, the system
 * ports of "/etc/korrinfo.conf" and the ports in use on this machine. A
 * write goes to the port file, then to the firewall and the router tool;
 * callers that need all-or-nothing wrap it in KORRServiceConfTmpCopy and
 * KORRServiceConfTmpRestore or KORRServiceConfTmpRemove.
 *
 * Results: 0 (or a count or a flag) on success, -1 after recording the
 * reason (korr/error.h).
 */
#ifndef KORR_SERVICE_PORT_H
#define KORR_SERVICE_PORT_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_SERVICE_CONF_SYSTEM_DIR "/usr/korr/etc/services.d"
#define KORR_SERVICE_CONF_PACKAGE_DIR "/usr/local/etc/services.d"
#define KORR_PORTFORWARD_RULE_FILE "/etc/portforward/rule.conf"
#define KORR_ROUTER_TOOL "/usr/korr/sbin/korrroutertool"

/* Folders of KORRServiceConfEnum and locations of KORR_SERVICE_CONF_INFO. */
#define KORR_SERVICE_CONF_SYSTEM 0x1
#define KORR_SERVICE_CONF_PACKAGE 0x2

/* Protocol flags. */
#define KORR_SERVICE_PROTO_TCP 1
#define KORR_SERVICE_PROTO_UDP 2
#define KORR_SERVICE_PROTO_BOTH 3

/* Port directions and item types. */
#define KORR_SERVICE_PORT_SRC 0
#define KORR_SERVICE_PORT_DST 1
#define KORR_SERVICE_PORT_SINGLE 0
#define KORR_SERVICE_PORT_RANGE 1

typedef struct KORR_SERVICE_CONF_PORT {
  int dir;      /* 0 source, 1 destination */
  int type;     /* 0 single port, 1 range */
  int protocol; /* 1 tcp, 2 udp, 3 both */
  int from;     /* the port, or the range's first port */
  int to;       /* the range's last port; 0 for a single port */
  struct KORR_SERVICE_CONF_PORT *next;
} KORR_SERVICE_CONF_PORT;

typedef struct KORR_SERVICE_CONF_SECTION {
  char name[256];
  char titleSection[64];
  char titleKey[128];
  char title[128];
  char descSection[64];
  char descKey[128];
  char desc[128];
  int portForward;
  KORR_SERVICE_CONF_PORT *srcPorts;
  KORR_SERVICE_CONF_PORT *dstPorts;
  struct KORR_SERVICE_CONF_SECTION *next;
} KORR_SERVICE_CONF_SECTION;

typedef struct KORR_SERVICE_CONF {
  int version;
  char supportKey[128];
  char runKey[128];
  KORR_SERVICE_CONF_SECTION *sections;
  struct KORR_SERVICE_CONF *next;
} KORR_SERVICE_CONF;

/* ---- port files ----------------------------------------------------------- */

int KORRServiceConfEnum(KORR_SERVICE_CONF **ppList, int folders);
int KORRServiceConfGet(const char *szPath, KORR_SERVICE_CONF **ppList);
int KORRServiceConfSectionGet(const char *szPath, const char *szSection,
                              KORR_SERVICE_CONF_SECTION **ppList);
int KORRServiceConfPortsGet(const char *szValue, int dir, KORR_SERVICE_CONF_PORT **ppList);
int KORRServiceConfPortsToStr(const KORR_SERVICE_CONF_PORT *pList, char *szPorts, int cbPorts,
                              char *szProto, int cbProto);
int KORRServiceComposePortInfo(const KORR_SERVICE_CONF_PORT *pPort,
                               KORR_SERVICE_CONF_PORT **ppList);
int KORRServiceComposeSectionInfo(const KORR_SERVICE_CONF_SECTION *pSection,
                                  KORR_SERVICE_CONF_SECTION **ppList);
void KORRServiceConfPortsFree(KORR_SERVICE_CONF_PORT *pList);
void KORRServiceConfSectionFree(KORR_SERVICE_CONF_SECTION *pList);
void KORRServiceConfFree(KORR_SERVICE_CONF *pList);
int KORRServiceSSHPortGet(unsigned *pPort);

/* ---- port ranges and conflicts -------------------------------------------- */

typedef struct {
  int count;
  KORR_SERVICE_CONF_PORT *ports;
} KLIBPORTRANGE;

/* Checks of KLIBIsPortConflict. */
#define KLIB_PORT_CHECK_FORWARD 0x2  /* router port-forward rules */
#define KLIB_PORT_CHECK_SERVICES 0x4 /* firewall services and port files */
#define KLIB_PORT_CHECK_SYSTEM 0x8   /* system ports of the settings */
#define KLIB_PORT_CHECK_IN_USE 0x10  /* ports in use on this machine */

/* 1 conflict, 0 none, -1 error. Conflicting items are added to
 * *ppConflicts (NULL or an earlier list; free with
 * KORRServiceConfPortsFree). */
int KLIBIsPortConflict(const char *szSkipServices, const char *szPorts, const char *szProtocols,
                       int mask, KORR_SERVICE_CONF_PORT **ppConflicts);
KLIBPORTRANGE *KLIBPortRangeCreate(void);
void KLIBPortRangeDestory(KLIBPORTRANGE *pRange);
int KLIBPortRangeAdd(KLIBPORTRANGE *pRange, KORR_SERVICE_CONF_PORT *pPort);
int KLIBPortRangeImport(KLIBPORTRANGE *pRange, const char *szPorts);
int KLIBPortRangeJoin(KLIBPORTRANGE *pDst, const KLIBPORTRANGE *pSrc);
int KLIBPortRangeOverlap(const KLIBPORTRANGE *pA, const KLIBPORTRANGE *pB, KLIBPORTRANGE *pOut);

/* ---- virtual hosts of user web sites -------------------------------------- */

#define KORR_VHOST_FILE "/etc/httpd/sites-enabled-user/httpd-vhost.conf-user"
#define KORR_VHOST_SSL_FILE "/etc/httpd/sites-enabled-user/httpd-ssl-vhost.conf-user"

typedef struct KORR_VHOST_INFO {
  int kind; /* 0 plain, 1 encrypted */
  int port;
  char *serverName;
  char *docRoot; /* without its leading "/" */
  struct KORR_VHOST_INFO *next;
} KORR_VHOST_INFO;

int KORRVHostPortGet(const char *szPath, int *pPorts, int maxPorts);
int KORRVHostInfoGet(const char *szPath, int kind, KORR_VHOST_INFO **ppList);
int KORRVHostInfoListGet(KORR_VHOST_INFO **ppList);
/* Frees a list of virtual-host records. */
void KORRVHostInfoFree(KORR_VHOST_INFO *pList);

/* ---- writers and backups -------------------------------------------------- */

/* Targets (also the conflict check's mask) and restart bits. */
#define KORR_SERVICE_CONF_TARGET_FIREWALL 0x1
#define KORR_SERVICE_CONF_TARGET_ROUTER 0x2
#define KORR_SERVICE_CONF_TARGET_FILE 0x4
#define KORR_SERVICE_CONF_RESTART_FIREWALL 0x1
#define KORR_SERVICE_CONF_RESTART_ROUTER 0x2

typedef struct {
  int mode;        /* 1..2; 2 applies the restart mask after the write */
  int restartMask; /* 1..31 */
  int writeMode;   /* 1..3; 1 writes the section into the port file */
  int targetMask;  /* 1..31 */
  char szFile[256];
  char szSection[256];
  int location; /* 1..3 */
} KORR_SERVICE_CONF_INFO;

int KORRServiceConfPortsSet(const KORR_SERVICE_CONF_INFO *pInfo,
                            const KORR_SERVICE_CONF_PORT *pPorts);
int KORRServiceConfSectionSet(const KORR_SERVICE_CONF_INFO *pInfo,
                              const KORR_SERVICE_CONF_SECTION *pSection);
int KORRServiceConfServRestart(int restartMask);
int KORRServiceConfTmpCopy(const KORR_SERVICE_CONF_INFO *pInfo);
int KORRServiceConfTmpRestore(const KORR_SERVICE_CONF_INFO *pInfo);
int KORRServiceConfTmpRemove(const KORR_SERVICE_CONF_INFO *pInfo);

#ifdef __cplusplus
}
#endif

#endif /* KORR_SERVICE_PORT_H */
