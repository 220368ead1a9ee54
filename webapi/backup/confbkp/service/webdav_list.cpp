// The option tree's description of the stored WebDAV server settings.
#include "confbkp/service/confbkp_webdav.h"

namespace {

// Tag put in front of each log line from this file, printed with __LINE__ as "source:line".
constexpr char kSource[] = "service/webdav_list";

}  // namespace

namespace KORR::Backup {

// Fills node from the stored WebDAV settings. It returns -1 when the query fails, before anything
// is appended, and 0 otherwise.
int KORRConfbkpWebDAVList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpWebDavInfo info{};
  if (KORRConfbkpWebDAVQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpWebDAVQuery() failed", kSource, __LINE__);
    return -1;
  }
  node.appendOnOff("service:service_webdav", info.isEnableWebDAV);
  if (info.isEnableWebDAV != 0) {
    // The HTTP and HTTPS ports both go under the same label, so the nearest switch above tells
    // which port it is.
    node.appendInt("app_port_alias:desc_port", info.port);
  }
  node.appendOnOff("service:service_webdav_https", info.isEnableHttps);
  if (info.isEnableHttps != 0) {
    node.appendInt("app_port_alias:desc_port", info.httpsPort);
  }
  // When both HTTP and HTTPS are off, CalDAV, anonymous access, infinite depth, the transfer log
  // and bandwidth are left out of the tree entirely.
  if (info.isEnableWebDAV == 0 && info.isEnableHttps == 0) {
    return 0;
  }
  node.appendOnOff("service:service_caldav", info.isEnableCalDav);
  node.appendOnOff("service:service_webdav_anonymous", info.isEnableAnon);
  node.appendOnOff("service:service_webdav_enable_depth_infinity", info.isEnableDepthInfinity);
  node.appendOnOff("service:service_webdav_transfer_log", info.isEnableLog);
  node.appendOnOff("bandwidth:bandwidth_enable", info.isEnableBandwidth);
  return 0;
}

}  // namespace KORR::Backup
