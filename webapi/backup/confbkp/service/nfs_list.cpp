// The option tree's description of the stored NFS server settings.
#include <cstdio>

#include "confbkp/service/confbkp_nfs.h"

namespace {

// Tag put in front of this file's log messages.
constexpr char kSource[] = "service/nfs_list";

}  // namespace

namespace KORR::Backup {

// Values come from KORRConfbkpNFSQuery, so settings missing from the backup show that query's
// defaults. The map is released on both the failure and the success path.
int KORRConfbkpNFSList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpNfsInfo info{};
  if (KORRConfbkpNFSQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpNFSQuery() failed", kSource, __LINE__);
    KORRConfbkpNFSDestory(&info);
    return -1;
  }
  node.appendOnOff("nfs:nfs_enable", info.isEnableNFS);
  node.appendOnOff("nfs:nfs_enable_version_4", info.V4Enable);
  node.appendStr("nfs:nfs_v4_domain", info.IdMap != nullptr ? info.IdMap->Domain : "");
  node.appendOnOff("common:apply_default_umask", info.DefUnixEnable);
  node.appendOnOff("nfs:nfs_custom_port", info.CustomPortEnable);
  node.appendInt("nfs:nfs_statd_port", info.StatdPort);
  node.appendInt("nfs:nfs_nlm_port", info.NlmPort);
  // Sizes are shown in KB only when both are above 1024, using integer division: 8192 shows as
  // "8KB" and 1536 as "1KB". Otherwise both are shown as raw numbers.
  if (info.ReadSize > 1024 && info.WriteSize > 1024) {
    char size[32];
    snprintf(size, sizeof size, "%dKB", info.ReadSize / 1024);
    node.appendStr("nfs:nfs_prefer_read_size", size);
    snprintf(size, sizeof size, "%dKB", info.WriteSize / 1024);
    node.appendStr("nfs:nfs_prefer_write_size", size);
  } else {
    node.appendInt("nfs:nfs_prefer_read_size", info.ReadSize);
    node.appendInt("nfs:nfs_prefer_write_size", info.WriteSize);
  }
  // The principal is listed only on devices that support Kerberos.
  if (KORRNFSSupportKerberos() != 0) {
    node.appendStr("nfs:nfs_krb5_principal", info.Principal);
  }
  KORRConfbkpNFSDestory(&info);
  return 0;
}

}  // namespace KORR::Backup
