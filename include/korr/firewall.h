/*
 * Firewall services and rule files.
 *
 * A firewall service is a named set of ports with a title and description
 * for the user interface: the built-in services of the system and every
 * section of the service port files (korr/service_port.h). The rules of one
 * network adapter live in "<folder>/<adapter>.conf" (folder "/etc/firewall"):
 * an "ADAPTER..." section with the default policy and "RULE_<n>" sections
 * naming the services they allow or deny ("SYS:" or "RESERVED:" and a list
 * of service ids, optionally followed by ":dest" or ":src").
 *
 * Results: a count or 0 on success, -1 after recording the reason.
 */
#ifndef KORR_FIREWALL_H
#define KORR_FIREWALL_H

#include <stdint.h>

#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_FW_RULE_DIR "/etc/firewall"
#define KORR_FW_SCRIPT "/usr/korr/etc/rc.d/S01iptables.sh"

typedef struct _tag_korr_firewall_service_ {
  char szName[64];
  int32_t blEnabled;
  int32_t blPortForward;
  char szTitleSection[64];
  char szTitleKey[128];
  char szTitle[128];
  char szDescSection[64];
  char szDescKey[128];
  char szDesc[128];
  int32_t dstProtocol;
  KLIBSZLIST *pDstPorts; /* "%d" or "%d-%d" */
  int32_t srcProtocol;
  KLIBSZLIST *pSrcPorts; /* may be NULL */
  struct _tag_korr_firewall_service_ *pNext;
} KORR_FW_SERVICE;

typedef struct KORR_FW_RULE {
  int32_t id;
  int32_t enabled;
  char szSource[128];
  char *szPorts; /* the service reference, filtered */
  int32_t protocol;
  int32_t allow;
  struct KORR_FW_RULE *pNext;
} KORR_FW_RULE;

typedef struct {
  char szAdapter[128];
  int32_t policy;
  KORR_FW_RULE *pRules;
} KORR_FW_RULES;

int KORRFwServiceEnum(KORR_FW_SERVICE **ppList);
KORR_FW_SERVICE *KORRFWServiceFind(KORR_FW_SERVICE *pList, const char *szName);
void KORRFwServiceFree(KORR_FW_SERVICE *pList);
int KORRFwRuleGetByAdapter(const char *szFolder, const char *szAdapter, KORR_FW_RULES **ppRules);
char *KORRFwRuleServiceFilter(const char *szPorts, KORR_FW_SERVICE *pList);
void KORRFwRulesFree(KORR_FW_RULES *pRules);
void KORRFwRuleListFree(KORR_FW_RULE *pRule);
int KORRFwBufRuleInit(KORR_FW_RULE **ppRule);
int KORRFwServCheckExist(const char *szService);
int KORRFwRulesReload(const char *szFolder, int *pFlag);
int KORRFwRuleHup(void);
int KORRFtpDefaultPasvPortGet(int range[2]);

#ifdef __cplusplus
}
#endif

#endif /* KORR_FIREWALL_H */
