// The option tree's description of the stored domain and LDAP settings.
#include <cstring>

#include "confbkp/coreservice/confbkp_coreservice.h"

namespace {

constexpr char kLdapListSource[] = "coreservice/confbkp_ad_ldap_list";

const char *ProfileLabel(const char *szProfile) {
  if (szProfile != nullptr && strcmp(szProfile, "standard") == 0) {
    return "ldap:profile_standard";
  }
  if (szProfile != nullptr && strcmp(szProfile, "domino") == 0) {
    return "ldap:profile_domino";
  }
  return "ldap:profile_customized";
}

}  // namespace

namespace KORR::Backup {

int KORRConfbkpLdapList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpLdapInfo info{};
  if (KORRConfbkpLDAPQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpLDAPQuery() failed", kLdapListSource, __LINE__);
    KORRConfbkpLDAPDestory(&info);
    return -1;
  }
  node.appendOnOff("ldap:enable_ldap_client", info.isEnableLDAP);
  if (info.isEnableLDAP != 0) {
    node.appendStr("ldap:ldap_server", info.szServerAddr);
    node.appendStr("ldap:security_type", info.szEncrypt);
    node.appendStr("ldap:base_dn", info.szBaseDN);
    node.appendMultiLan("ldap:profile_title", ProfileLabel(info.szProfile));
    node.appendOnOff("ldap:smb_support", info.isEnableCIFSsp);
    node.appendOnOff("ldap:idmap_support", info.szUidmapMin != 0 || info.szGidmapMin != 0);
  }
  KORRConfbkpLDAPDestory(&info);
  return 0;
}

bool KORRConfbkpIsEnableDomain(_tag_korr_confbkp *pConfBkp) {
  return CheckBkpWorkgroupOrDomain(pConfBkp) == 1;
}

}  // namespace KORR::Backup
