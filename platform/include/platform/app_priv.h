// Application-privilege calls of the platform's SDK (the appliance supplies
// the real ones): the rules that say which applications a user, a group or
// everyone may use and from which client addresses, the older per-user
// lists of permitted applications, and the rule lists they travel in.
//
// The stand-ins keep everything in one JSON record,
// KORR_APP_PRIV_DIR "/store": {"rules": [{"type", "id", "app", "allow",
// "deny"}...], "users": {name: [application...]}, "default":
// [application...]}. A store without "default" has the built-in default
// list below. Each function logs its call and fails the way the real one can
// when its failure marker is set (platform/call_log.h).
#ifndef KORR_PLATFORM_APP_PRIV_H
#define KORR_PLATFORM_APP_PRIV_H

#include "korr/szlist.h"

#define KORR_APP_PRIV_DIR "/usr/korr/etc/app_privilege"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- rule lists ------------------------------------------------------------ */

/* A list that keeps its own copy of every item appended (the copy and free
 * functions are the list's); items stay in append order. */
typedef struct _tag_klibc_dlist_ KLIBCDLIST;
typedef void *(*KLIBCDListCopyFunc)(const void *pItem);
typedef void (*KLIBCDListFreeFunc)(void *pItem);
/* Called for each item; a negative result stops the walk. */
typedef int (*KLIBCDListEachFunc)(void *pItem, void *pArg);

KLIBCDLIST *KLIBCDListAlloc(KLIBCDListCopyFunc funcCopy, KLIBCDListFreeFunc funcFree);
/* 0, or -1 (0x0D00 for a NULL argument, 0x0200 out of memory). */
int KLIBCDListAppend(KLIBCDLIST *pList, const void *pItem);
/* 0 when every call returned at least 0; else the first negative result. */
int KLIBCDListForEach(KLIBCDLIST *pList, KLIBCDListEachFunc func, void *pArg);
int KLIBCDListCount(const KLIBCDLIST *pList);
/* The item at an index (from 0), or NULL. */
void *KLIBCDListGet(const KLIBCDLIST *pList, int index);
void KLIBCDListFree(KLIBCDLIST *pList);

/* ---- rules ------------------------------------------------------------------ */

/* Rule types. */
#define KLIB_APP_PRIV_RULE_USER 0
#define KLIB_APP_PRIV_RULE_GROUP 1
#define KLIB_APP_PRIV_RULE_EVERYONE 2 /* stored with id 0 */

/* The address that stands for every client. */
#define KLIB_APP_PRIV_ANY_IP "0.0.0.0"

typedef struct _tag_klib_app_priv_rule_ {
  int type;             /* KLIB_APP_PRIV_RULE_* */
  unsigned int id;      /* uid, gid, or 0 for everyone */
  char szApp[256];      /* application name */
  KLIBSZLIST *pAllowIP; /* allowed client addresses */
  KLIBSZLIST *pDenyIP;  /* denied client addresses */
} KLIBAPPPRIVRULE;

/* A new rule with empty address lists; NULL out of memory. */
KLIBAPPPRIVRULE *KLIBAppPrivRuleAlloc(void);
void KLIBAppPrivRuleFree(KLIBAPPPRIVRULE *pRule);
/* A list of rules (KLIBCDListFree). */
KLIBCDLIST *KLIBAppPrivDListAlloc(void);

/* Appends every stored rule, in store order. 0 or -1. */
int KLIBAppPrivRuleList(KLIBCDLIST *pList);
/* Appends the stored rules for everyone. 0 or -1. */
int KLIBAppPrivRuleDefaultGet(KLIBCDLIST *pList);
/* Stores the rules of the list: each replaces the stored rule of the same
 * type, id and application, or is added. A rule with an empty application
 * name, an unknown type, an address holding a byte below 0x20 or a ',',
 * refuses the whole list (0x0D00) and nothing is stored. 0 or -1. */
int KLIBAppPrivRuleSet(KLIBCDLIST *pList);
/* Removes the stored rules of the same type, id and application as those of
 * the list. 0 or -1. */
int KLIBAppPrivRuleDel(KLIBCDLIST *pList);
/* Removes every rule of the user (or group) of that name; -1 with 0x1D00
 * (0x1800 for a group) when it does not exist. */
int KLIBAppPrivUserDel(const char *szName);
int KLIBAppPrivGroupDel(const char *szName);

/* ---- the older per-user lists ---------------------------------------------- */

/* 1 when the user has a list of his own, 0 when not, -1 on failure. */
int KLIBUserPrivilegeExist(const char *szName);
/* A new list of the user's permitted applications; NULL when he has none or
 * on failure. */
KLIBSZLIST *KLIBUserPrivilegeGet(const char *szName);
/* A new list of the default applications; NULL on failure. */
KLIBSZLIST *KLIBUserPrivilegeGetDefault(void);
/* The applications an old application word stands for: bit i of the word
 * permits the i-th default application. A new list; NULL for a negative
 * word (0x0D00) or on failure. */
KLIBSZLIST *KLIBUserPrivilegeConvertOld(int word);

#ifdef __cplusplus
}
#endif

#endif  // KORR_PLATFORM_APP_PRIV_H
