// The NFS server settings in the configuration backup ("nfs"): the "NFS_"
// rows of "confbkp_config_tb", the static ID map in "confbkp_nfs_idmap_tb"
// and the Kerberos keytab as the archive "nfsBackupInfo" beside the store,
// under the routines' common contract (confbkp_service.h).
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_NFS_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_NFS_H

#include <stdint.h>

#include "confbkp/confbkp.h"
#include "confbkp/option_tree.h"
#include "platform/nfs_conf.h"

struct ConfbkpNfsInfo {
  int32_t isEnableNFS;
  int32_t V4Enable;
  int32_t DefUnixEnable;
  int32_t ReadSize;
  int32_t WriteSize;
  int32_t StatdPort;
  int32_t NlmPort;
  int32_t CustomPortEnable;
  char Principal[516];
  KORR_NFS_IDMAP *IdMap;  // owned; freed by Destory
};

// The caller zeroes the record; a failure leaves it for Destory.
int KORRConfbkpNFSQuery(_tag_korr_confbkp *pConfBkp, ConfbkpNfsInfo *pInfo);
int ConfbkpNFSIdMapQuery(_tag_korr_confbkp *pConfBkp, ConfbkpNfsInfo *pInfo);
int KORRConfbkpNFSDestory(ConfbkpNfsInfo *pInfo);
int KORRConfbkpNFSExport(_tag_korr_confbkp *pConfBkp);
int ConfbkpNFSExportIDMap(_tag_korr_confbkp *pConfBkp);
int KORRBackupNFSKerberosKeyBkp(_tag_korr_confbkp *pConfBkp);
// Keytab problems are only logged; the run key, configuration and ID map
// fail the import.
int KORRConfbkpNFSImport(_tag_korr_confbkp *pConfBkp);

namespace KORR::Backup {
int KORRConfbkpNFSList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_NFS_H
