// The option tree's description of the stored home service settings.
#include "confbkp/coreservice/confbkp_coreservice.h"
#include "korr/sysinfo.h"

namespace {

constexpr char kSource[] = "coreservice/homeservice_list";

}  // namespace

namespace KORR::Backup {

// Reads the stored settings into a zeroed record and appends them to the node in a fixed order.
// The domain and LDAP entries appear only where supported, and the volume is given as its number.
int KORRConfbkpHomeServiceList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpHomeServiceInfo info{};
  if (KORRConfbkpHomeServiceQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpHomeServiceQuery() failed", kSource, __LINE__);
    return -1;
  }
  node.appendOnOff("user:user_home_enable", info.isEnableHomeService);
  node.appendInt("user:user_volume", info.volumeID);
  if (KLIBCSupportGet("supportdomain")) {
    node.appendOnOff("domain:domain_user_home_enable", info.isIncludeDomainUser);
  }
  if (KLIBCSupportGet("supportldap")) {
    node.appendOnOff("ldap:ldap_user_home_enable", info.isIncludeLDAPUser);
  }
  node.appendOnOff("share:share_enable_recycle_bin", info.isEnableRecycleBin);
  return 0;
}

}  // namespace KORR::Backup
