// The NFS rule calls of the platform's SDK (the appliance supplies the real
// ones): the rules of one share in the exports file, read and replaced as a
// whole.
//
// The file is in the exports(5) form, one line per share: the share path
// (blanks, tabs, '\' and '"' written as octal escapes "\040"...), then one
// "host(options)" per rule. Options written and read: "rw"/"ro",
// "root_squash"/"no_root_squash", "sync"/"async", "insecure"/"secure", and
// "sec=" with the flavours "sys", "krb5", "krb5i", "krb5p" joined by ':'.
// Other options on a line read back as nothing.
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_NFS_RULE_H
#define KORR_PLATFORM_NFS_RULE_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_NFS_EXPORTS "/etc/exports"

/* One rule: the flags are 0 or 1 (privilege 1 is read-write). */
typedef struct _tag_nfs_option_extend_ {
  char host[1024];
  int privilege;
  int root_squash;
  int sync;
  int insecure;
  int krb5;
  int krb5i;
  int krb5p;
  int sys;
  struct _tag_nfs_option_extend_ *next;
} NFS_OPTION_EXTEND;

/* The rules of one share, in file order. */
typedef struct _tag_nfs_rule_extend_ {
  char path[508];
  NFS_OPTION_EXTEND *pOption;
} NFS_RULE_EXTEND;

/* 1 with a new set in *ppRule (free with KORRNFSRuleExtFree) when the file
 * holds a line of the share path, 0 (and no set) when it holds none or does
 * not exist, -1 when it cannot be read. */
int KORRNFSRuleExtGet(const char *szExports, const char *szSharePath, NFS_RULE_EXTEND **ppRule);
/* Replaces the share's line of "/etc/exports" with the rules of the set
 * (NULL or no rule: the line is removed). -1 with 0x0D00, file unchanged,
 * when a host is empty or holds a blank, a control byte, '(', ')', '"',
 * '\' or ',', or a flag is not 0 or 1. */
int KORRNFSRuleExtSetAll(const char *szSharePath, const NFS_RULE_EXTEND *pRule);
void KORRNFSRuleExtFree(NFS_RULE_EXTEND *pRule);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_NFS_RULE_H */
