// The option tree's description of the stored Windows file service
// settings.
#include <cstring>

#include "confbkp/service/confbkp_service.h"
#include "korr/sysinfo.h"

namespace {

constexpr char kSource[] = "service/cifs_list";

}  // namespace

namespace KORR::Backup {

// Adds one entry per stored setting to node. With the service off, only its on/off entry is added.
// Returns -1 only when the store cannot be read.
int KORRConfbkpCIFSList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpCifsInfo info{};
  if (KORRConfbkpCIFSQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpCIFSQuery() failed", kSource, __LINE__);
    // The failed query may still have left an allocated WinsServer, which this frees.
    KORRConfbkpCIFSDestory(&info);
    return -1;
  }
  node.appendOnOff("network:samba_enable", info.Enable_Win_File_Service);
  if (info.Enable_Win_File_Service != 0) {
    const KORR_SMB_ADV_CONF &adv = info.AdvConf;
    node.appendStr("network:netif_wins", info.WinsServer);
    // SMB2 shows as on for any protocol but "NT1", large MTU only for "SMB2_10". For example,
    // "SMB3" gives SMB2 on and large MTU off.
    node.appendOnOff("network:cifs_smb2_enable", strcmp(info.Max_Protocol, "NT1") != 0);
    node.appendOnOff("network:cifs_large_mtu_enable", strcmp(info.Max_Protocol, "SMB2_10") == 0);
    // Matches the export, which stores the shadow copy row only when this support flag is set.
    if (KLIBCSupportGet("support_share_snapshot")) {
      node.appendOnOff("network:smb_disable_shadow_copy", adv.blDisableShadowCopy);
    }
    node.appendOnOff("network:cifs_oplock", info.Optimize_DB);
    node.appendOnOff("network:network_lmb_enable", info.Enable_Local_Master_Browser);
    node.appendOnOff("service:service_smb_transfer_log", info.Enable_Transfer_Log);
    node.appendOnOff("network:smb_enable_dirsort", adv.blSortedDirectories);
    node.appendOnOff("network:smb_enable_vetofile", adv.blEnableVetoFiles);
    node.appendStr("network:smb_vetofile_list", adv.szVetoFiles);
    node.appendOnOff("network:smb_enable_symlink", adv.blFollowSymlinks);
    node.appendOnOff("network:smb_enable_widelink", adv.blWideLinks);
    node.appendOnOff("network:smb_enable_msdfs", adv.blMsdfsRoot);
    node.appendOnOff("network:smb_reset_on_zero_vc", adv.blResetOnZeroVC);
    node.appendOnOff("network:smb_enhance_log", adv.logLevel);
    node.appendOnOff("common:apply_default_umask", adv.blDefaultMasks);
  }
  // Frees the WinsServer the query allocated.
  KORRConfbkpCIFSDestory(&info);
  return 0;
}

}  // namespace KORR::Backup
