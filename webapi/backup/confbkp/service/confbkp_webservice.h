// The web hosting settings in the configuration backup ("webservice"): the
// "WebServ_" rows of "confbkp_config_tb" and the virtual hosts of
// "confbkp_vhost_tb", under the routines' common contract
// (confbkp_service.h), with the additional HTTP port and the HTTPS port for
// the restore's port check. The import changes only what differs from the
// live settings, one area at a time.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_WEBSERVICE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_WEBSERVICE_H

#include <stdint.h>

#include "confbkp/confbkp.h"
#include "confbkp/option_tree.h"
#include "platform/web_server.h"

#define KORR_PHP_USER_SETTINGS "/etc/php/conf.d/user-settings.ini"
#define KORR_PHP_USER_SETTINGS_DEFAULT "/etc.defaults/php/conf.d/user-settings.ini"

struct ConfbkpWebServInfo {
  char *isEnableSafeModeExeDir;  // read by the query only
  char *OpenBaseDir;
  int32_t HttpPort;
  int32_t HttpsPort;  // 0: none
  int32_t isEnableSpindel;
  int32_t isEnableLocalWeb;
  int32_t isEnableRegGlobal;  // read by the query only
  int32_t isEnablePHPCache;
  int32_t isEnableDisplayErr;
  int32_t isEnableOpenBaseDir;
  int32_t isEnableAddPort;
  int32_t isEnableHttps;
  int32_t isEnableSPDY;
  int32_t isEnableHSTS;
  KORR_VHOST *VHosts;  // in row order
};

// Fills a record the caller cleared; a failure leaves it for Destory.
int KORRConfbkpWebServiceQuery(_tag_korr_confbkp *pConfBkp, ConfbkpWebServInfo *pInfo);
int KORRConfbkpWebServiceDestory(ConfbkpWebServInfo *pInfo);
// Appends {"http_extra", HTTP port} when the additional port is on and
// {"https_extra", HTTPS port} when that port is not 0; -1 for a port
// outside 1-65535.
int KORRConfbkpWebServicePortGet(_tag_korr_confbkp *pConfBkp, ConfbkpPort **ppPortHead);
int KORRConfbkpWebServiceExport(_tag_korr_confbkp *pConfBkp);
// Stops at the first failing step (a failed virtual-host step is only
// logged); a port outside its range fails it before anything is written.
int KORRConfbkpWebServiceImport(_tag_korr_confbkp *pConfBkp);

namespace KORR::Backup {
int KORRConfbkpWebServiceList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_WEBSERVICE_H
