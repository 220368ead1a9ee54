// The NFS server settings calls of the platform's SDK (the appliance
// supplies the real ones): the server's configuration, the NFSv4 ID mapping
// and the Kerberos keytab.
//
// The stand-ins keep the configuration in "/usr/korr/etc/nfs.conf"
// (key="value": read_size, write_size, principal, v4_enable, unix_pri_enable,
// statd_port, nlm_port, custom_port_enable), write the ID mapping as an
// idmapd.conf ([General] Domain, [Mapping] Nobody-User and Nobody-Group,
// [Translation] Method and GSS-Methods, [Static] name = mapped name), take
// Kerberos support from "support_nfs_kerberos" of the defaults file and
// install a keytab as "/etc/nfs/krb5.keytab" (0600). No NFS server runs.
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_NFS_CONF_H
#define KORR_PLATFORM_NFS_CONF_H

#include <stdint.h>

#include "korr/szhash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_NFS_CONF_FILE "/usr/korr/etc/nfs.conf"
#define KORR_NFS_KEYTAB "/etc/nfs/krb5.keytab"

typedef struct {
  int32_t readSize;
  int32_t writeSize;
  char szPrincipal[516];
  int32_t v4Enable;
  int32_t unixPriEnable; /* the default umask is applied */
  int32_t statdPort;
  int32_t nlmPort;
  int32_t customPortEnable;
} KORR_NFS_CONF;

typedef struct {
  char *Domain;
  char *NobodyUser;
  char *NobodyGroup;
  char *MapMethod;
  char *GSSMapMethod;
  KLIBSZHASH *StaticMap; /* name -> mapped name */
} KORR_NFS_IDMAP;

/* The configuration (defaults 8192, 8192, "", 0, 1, 0, 0, 0 when never set). */
int KORRNFSConfGet(KORR_NFS_CONF *pConf);
/* -1 (0x0D00) for a principal with a byte below 0x20, 0x7F, '"' or '\'. */
int KORRNFSConfSet(const KORR_NFS_CONF *pConf);
/* The ID mapping of "/etc/idmapd.conf" (empty texts and map when there is
 * none); NULL on failure. */
KORR_NFS_IDMAP *KORRNFSIDMapGet(void);
/* Writes the mapping as szPath, replacing it whole. -1 (0x0D00) for a value
 * with a byte below 0x20 or 0x7F, or a static name that is empty, holds '='
 * or starts with '[', '#' or ';'; the file is then left as it was. */
int KORRNFSIDMapSet(const char *szPath, const KORR_NFS_IDMAP *pMap);
void KORRNFSIDMapFree(KORR_NFS_IDMAP *pMap);
/* 1 when the model supports NFS with Kerberos, else 0. */
int KORRNFSSupportKerberos(void);
/* Installs the regular file szPath as the keytab (never through a link). */
int KORRNFSKeytabImport(const char *szPath);
/* Removes the installed keytab; 0 also when there is none. */
int KORRNFSKeytabRemove(void);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_NFS_CONF_H */
