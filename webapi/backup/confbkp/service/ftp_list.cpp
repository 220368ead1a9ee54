// The option tree's description of the stored FTP settings.
#include <cstdio>

#include "confbkp/service/confbkp_ftp.h"
#include "platform/ftp.h"

namespace {

// Source tag put before every log message in this file, so the log shows which settings module
// failed.
constexpr char kSource[] = "service/ftp_list";

}  // namespace

namespace KORR::Backup {

// Reads the stored FTP settings and appends them to node, each under its label key. On a failed
// query it logs, releases whatever the query may have filled, and returns -1 without appending
// anything. The detailed options are listed only when FTP itself is enabled.
int KORRConfbkpFTPList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpFtpInfo info{};
  if (KORRConfbkpFTPQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpFTPQuery() failed", kSource, __LINE__);
    KORRConfbkpFTPDestory(&info);
    return -1;
  }
  // With FTP off, mode is forced to 0, so the plain FTP and FTPES switches both show off. With FTP
  // on, isEnableSSL is tested as a bit set, one bit per mode.
  int mode = info.isEnableFTP != 0 ? info.isEnableSSL : 0;
  node.appendOnOff("ftp:ftp_enable", mode & KORR_FTP_MODE_PLAIN);
  node.appendOnOff("ftp:ftpes_enabled", mode & KORR_FTP_MODE_FTPES);
  // SFTP is listed whatever isEnableFTP holds, because it does not depend on the FTP switch.
  node.appendOnOff("ftp:sftp_enabled", info.isEnableSFTP);
  if (info.isEnableFTP != 0) {
    node.appendInt("ftp:ftp_port", info.port);
    // Port 22 is shown as the "same port as SSH" label rather than as a number.
    if (info.sftp_port == 22) {
      node.appendMultiLan("confbackup:confbkp_sftp_port", "ftp:sftp_ssh_same_port");
    } else {
      node.appendInt("confbackup:confbkp_sftp_port", info.sftp_port);
    }
    // Both ends 0 means no passive range is stored, so the default-range label is shown. For
    // example, 55000 and 55999 would instead appear as "55000 ~ 55999".
    if (info.lowPort == 0 && info.highPort == 0) {
      node.appendMultiLan("ftp:ftp_pasv_port_range", "service:service_dl_default_port");
    } else {
      char range[32];
      snprintf(range, sizeof range, "%d ~ %d", info.lowPort, info.highPort);
      node.appendStr("ftp:ftp_pasv_port_range", range);
    }
    node.appendOnOff("ftp:ftp_pasv_ext_ip", info.isReportInPSAV);
    // Three states come from two flags: isEnableUTF8 0 gives disabled; otherwise isUseUTF8 nonzero
    // gives forced, and 0 gives auto.
    node.appendMultiLan("ftp:ftp_utf8_desc", info.isEnableUTF8 == 0 ? "ftp:ftp_utf8_disabled"
                                             : info.isUseUTF8 != 0  ? "ftp:ftp_utf8_forced"
                                                                    : "ftp:ftp_utf8_auto");
    node.appendOnOff("ftp:ftp_xferlog", info.isEnableLog);
    node.appendInt("ftp:ftp_enable_max_conn_per_ip", info.limit_connection);
    // -1 means the record has no flow-control value, so no entry is added.
    if (info.isEnableFlowControl != -1) {
      node.appendOnOff("ftp:ftp_flow_ctrl", info.isEnableFlowControl);
    }
    if (info.upload_limit == 0 && info.download_limit == 0) {
      node.appendOnOff("ftp:ftp_flow_ctrl", 0);
    } else {
      node.appendInt("ftp:ftp_max_upload", info.upload_limit);
      node.appendInt("ftp:ftp_max_download", info.download_limit);
    }
    node.appendOnOff("ftp:ftp_user_chroot", info.isChroot);
    node.appendOnOff("ftp:ftp_anonymous", info.isEnableAnon);
    if (info.isEnableAnon != 0) {
      // When the anonymous chroot flag is -1, only the path is listed, under the chroot key.
      // Otherwise the flag and the root directory are listed separately.
      if (info.isEnableAnonChroot == -1) {
        node.appendStr("ftp:ftp_anonymous_chroot", info.szChrootAnon);
      } else {
        node.appendOnOff("ftp:ftp_anonymous_chroot", info.isEnableAnonChroot);
        node.appendStr("ftp:ftp_root_dir", info.szChrootAnon);
      }
    }
    node.appendOnOff("common:apply_default_umask", info.isEnableUmask);
    node.appendOnOff("ftp:fxp_enable", info.isEnableFXP);
    node.appendOnOff("ftp:fips_enable", info.isEnableFIPS);
    node.appendInt("ftp:ftp_timeout", info.timeout);
    node.appendOnOff("bandwidth:bandwidth_enable", info.isEnableBandwidthLimit);
    node.appendOnOff("ftp:ftp_support_ascii_mode", info.isEnableASCII);
  }
  // The query's resources are released on the success path as well.
  KORRConfbkpFTPDestory(&info);
  return 0;
}

}  // namespace KORR::Backup
