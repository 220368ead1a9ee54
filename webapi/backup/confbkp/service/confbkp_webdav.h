// The WebDAV server settings in the configuration backup ("webdav"): the
// "WebDAV_" rows of "confbkp_config_tb", under the routines' common contract
// (confbkp_service.h), with the HTTP and HTTPS ports for the restore's port
// check. The import changes only what differs from the live settings, and
// does nothing for a backup without WebDAV rows.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_WEBDAV_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_WEBDAV_H

#include <stdint.h>

#include "confbkp/confbkp.h"
#include "confbkp/option_tree.h"

struct ConfbkpWebDavInfo {
  int32_t isEnableWebDAV;
  int32_t port;  // 0: the live port stays
  int32_t isEnableHttps;
  int32_t httpsPort;  // 0: the live port stays
  int32_t isEnableLog;
  int32_t isEnableAnon;
  int32_t isEnableCalDav;
  int32_t isEnableDepthInfinity;
  int32_t isEnableBandwidth;
  char szBandwidthPlan[256];
};

int KORRConfbkpWebDAVQuery(_tag_korr_confbkp *pConfBkp, ConfbkpWebDavInfo *pInfo);
// Appends {"webdav_http", port} and {"webdavs_https", httpsPort} for the
// stored services that are on; -1 for a port outside 1-65535.
int KORRConfbkpWebDAVPortGet(_tag_korr_confbkp *pConfBkp, ConfbkpPort **ppPortHead);
int KORRConfbkpWebDAVExport(_tag_korr_confbkp *pConfBkp);
// Stops at the first failing step; ports outside 0-65535 fail it before
// anything is written.
int KORRConfbkpWebDAVImport(_tag_korr_confbkp *pConfBkp);

namespace KORR::Backup {
int KORRConfbkpWebDAVList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_WEBDAV_H
