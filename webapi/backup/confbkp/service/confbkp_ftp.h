// The FTP settings ("ftp") and the network backup settings ("netbkp") in
// the configuration backup: the "FTP_" and "NetBKP_" rows of
// "confbkp_config_tb", under the routines' common contract
// (confbkp_service.h), each with a PortGet that appends the ports the
// stored settings would open.
//
// Every port an import writes lies in 1 to 65535 (a passive range of 0 and
// 0 is the default range), and every stored text it writes passes
// ConfBkpServiceTextValid; otherwise the import fails before it writes
// anything.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_FTP_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_FTP_H

#include <stdint.h>

#include "confbkp/confbkp.h"
#include "confbkp/option_tree.h"

// ---- FTP ("ftp") ----------------------------------------------------------------

struct ConfbkpFtpInfo {
  int32_t isEnableFTP;
  int32_t port;
  int32_t lowPort;
  int32_t highPort;
  int32_t isReportInPSAV;
  char *szExtIP;
  int32_t isEnableUTF8;
  int32_t isUseUTF8;
  int32_t isEnableLog;
  int32_t isEnableSSL;  // mode bits: 1 plain FTP, 2 FTPES
  int32_t limit_connection;
  int32_t isEnableFlowControl;  // -1: not in the backup
  int32_t upload_limit;
  int32_t download_limit;
  int32_t isChroot;
  char *szChrootList;  // read from older backups only
  char *szChrootUidList;
  char *szChrootRuleList;
  int32_t isEnableAnon;
  int32_t isEnableAnonChroot;  // -1: not in the backup
  char *szChrootAnon;
  int32_t isEnableFXP;
  int32_t isEnableSFTP;
  int32_t isEnableBandwidthLimit;
  int32_t timeout;
  int32_t sftp_port;
  int32_t isEnableFIPS;
  int32_t isEnableASCII;
  int32_t isEnableUmask;
  char szBandwidthPlan[256];
};

// The live settings into a record (zero-filled here); 0 or -1.
int ConfbkpFTPInfoGet(ConfbkpFtpInfo *pInfo);
int KORRConfbkpFTPQuery(_tag_korr_confbkp *pConfBkp, ConfbkpFtpInfo *pInfo);
int KORRConfbkpFTPDestory(ConfbkpFtpInfo *pInfo);
int KORRConfbkpFTPPortGet(_tag_korr_confbkp *pConfBkp, ConfbkpPort **ppPort);
int KORRConfbkpFTPExport(_tag_korr_confbkp *pConfBkp);
// Fails without writing when the stored FTP port is in use by another
// program (the live FTP port excepted).
int KORRConfbkpFTPImport(_tag_korr_confbkp *pConfBkp);

// ---- network backup ("netbkp") ------------------------------------------------

struct ConfbkpNetBkpInfo {
  int32_t isEnableNetBkp;
  int32_t rsyncSshdPort;  // 22 when not in the backup
  int32_t isRsync_Mode;
  int32_t isEnableK2K;
  char *PairID;
  char *PairName;
  int32_t isEnableChronwellBkp;
  int32_t isEnableVersionBkp;  // -1: not in the backup
  int32_t isEnableBandwidthLimit;
  char szBandwidthPlan[256];
};

#define KORR_CHRONWELL_DIR "/usr/korr/etc/chronwell"
#define KORR_CHRONWELL_SERVER_CONF KORR_CHRONWELL_DIR "/server.conf"

int KORRConfbkpNetBkpQuery(_tag_korr_confbkp *pConfBkp, ConfbkpNetBkpInfo *pInfo);
int KORRConfbkpNetBkpDestory(ConfbkpNetBkpInfo *pInfo);
int KORRConfbkpNetBkpPortGet(_tag_korr_confbkp *pConfBkp, ConfbkpPort **ppPort);
int KORRConfbkpNetBkpInsertDB(_tag_korr_confbkp *pConfBkp, const ConfbkpNetBkpInfo *pInfo);
int KORRConfbkpNetBkpExport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpNetBkpImport(_tag_korr_confbkp *pConfBkp);
// Switch the network backup service on (a volume chosen first when none
// is) but paused, or off.
int StartNetBkpService(void);
int StopNetBkpService(void);

namespace KORR::Backup {
int KORRConfbkpFTPList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
int KORRConfbkpNetBkpList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_FTP_H
