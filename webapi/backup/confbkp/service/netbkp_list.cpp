// The option tree's description of the stored network backup settings.
#include "confbkp/service/confbkp_ftp.h"

namespace {

// Source tag put before every log message in this file.
constexpr char kSource[] = "service/netbkp_list";

}  // namespace

namespace KORR::Backup {

// Appends the stored network backup settings to node. When the service is enabled, the enable
// entry names the rsync mode; otherwise it shows off. A failed query releases the record and
// returns -1.
int KORRConfbkpNetBkpList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpNetBkpInfo info{};
  if (KORRConfbkpNetBkpQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpNetBkpQuery() failed", kSource, __LINE__);
    KORRConfbkpNetBkpDestory(&info);
    return -1;
  }
  if (info.isEnableNetBkp != 0) {
    node.appendMultiLan("service:service_netbkp_enable",
                        info.isRsync_Mode != 0 ? "service:service_netbkp_tradrsync_enable"
                                               : "service:service_netbkp_korrrsync_enable");
  } else {
    node.appendOnOff("service:service_netbkp_enable", 0);
  }
  node.appendInt("netbackup:netbkp_sshd_port", info.rsyncSshdPort);
  node.appendOnOff("k2k:k2k_wiz_lbl_svc_enable", info.isEnableK2K);
  // PairName is never null after a successful query: it is either copied from a row or left zeroed
  // by the memset.
  node.appendStr("k2k:k2k_wiz_lbl_svr_pair", info.PairName);
  node.appendOnOff("chronwell:cwb_lbl_enable_service", info.isEnableChronwellBkp);
  // The query's -1 default means the backup has no version backup row, so the entry is omitted.
  if (info.isEnableVersionBkp >= 0) {
    node.appendOnOff("backup:versionbkp_lbl_enable_service", info.isEnableVersionBkp);
  }
  // Frees the pair texts the query copied.
  KORRConfbkpNetBkpDestory(&info);
  return 0;
}

}  // namespace KORR::Backup
