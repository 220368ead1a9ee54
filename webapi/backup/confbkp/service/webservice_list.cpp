// The option tree's description of the stored web hosting settings.
#include "confbkp/service/confbkp_webservice.h"

namespace {

// Tag put in front of each log line from this file, printed with __LINE__ as "source:line".
constexpr char kSource[] = "service/webservice_list";

}  // namespace

namespace KORR::Backup {

// Builds the tree from the stored settings. On a failed query it frees whatever was partly read
// and returns -1.
int KORRConfbkpWebServiceList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpWebServInfo info{};
  if (KORRConfbkpWebServiceQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpWebServiceQuery() failed", kSource, __LINE__);
    KORRConfbkpWebServiceDestory(&info);
    return -1;
  }
  bool hosting = info.isEnableSpindel != 0;
  // The web service and local user switches are always listed. The PHP lines below appear only
  // when hosting is on.
  node.appendOnOff("service:service_web", info.isEnableSpindel);
  node.appendOnOff("service:service_web_localuser_enable", info.isEnableLocalWeb);
  if (hosting) {
    node.appendOnOff("service:service_web_php_cache_enabled", info.isEnablePHPCache);
    node.appendOnOff("service:service_web_php_display_errors", info.isEnableDisplayErr);
    node.appendOnOff("service:service_web_php_openbasedir_customize", info.isEnableOpenBaseDir);
    if (info.isEnableOpenBaseDir != 0) {
      // The path is shown only when customizing is on, because otherwise it only mirrors the
      // defaults file.
      node.appendStr("open_basedir", info.OpenBaseDir);
    }
  }
  node.appendOnOff("service:service_httpport", info.isEnableAddPort);
  if (info.isEnableAddPort != 0) {
    node.appendInt("app_port_alias:desc_port", info.HttpPort);
  }
  node.appendOnOff("service:service_web_secureui", info.isEnableHttps);
  if (info.isEnableHttps != 0) {
    // SPDY, HSTS and the HTTPS port are listed only when HTTPS is on. A stored port of 0 is shown
    // as an off switch under the same label.
    node.appendOnOff("service:enable_spdy", info.isEnableSPDY);
    node.appendOnOff("service:enable_hsts", info.isEnableHSTS);
    if (info.HttpsPort != 0) {
      node.appendInt("service:service_httpsport", info.HttpsPort);
    } else {
      node.appendOnOff("service:service_httpsport", 0);
    }
  }
  // Frees the text members and virtual hosts that the query allocated.
  KORRConfbkpWebServiceDestory(&info);
  return 0;
}

}  // namespace KORR::Backup
