// The option tree's description of the stored Windows domain or workgroup
// and of the stored LDAP client settings.
#include <cstring>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/util/confbkp_internal.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ad_ldap_list";

// Maps the stored profile name to a label key. Null, "customized" and any unknown name all give
// the customized label. Each test checks for null first, so strcmp never receives null.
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

// Reads the stored domain record and appends its nodes: a workgroup gets one node with its name,
// and a domain gets its settings and switches. The record is destroyed on every path, including a
// failed query, because the query may have copied some strings before it failed. The result is -1
// only when the query fails, and no node is appended then.
int KORRConfbkpAdList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpAdInfo info{};
  if (KORRConfbkpADQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpADQuery() failed", kSource, __LINE__);
    KORRConfbkpADDestory(&info);
    return -1;
  }
  // A stored isDomain of 0 is a workgroup, so only the name node is appended.
  if (info.isDomain == 0) {
    node.appendStr("network:wnds_group", ConfBkpText(info.Name));
    KORRConfbkpADDestory(&info);
    return 0;
  }
  node.appendStr("network:wnds_domain", ConfBkpText(info.Name));
  node.appendStr("network:domain_option_dns", ConfBkpText(info.DNS));
  // Only a Manage_Mode of 1 shows OU mode; 0 or any other value shows trust-domain mode.
  node.appendMultiLan("directory_service:domain_manage_mode",
                      info.Manage_Mode == 1 ? "directory_service:domain_ou_mode"
                                            : "directory_service:trust_domain_mode");
  node.appendStr("network:domain_kdc_ip", ConfBkpText(info.DC_IP));
  node.appendStr("network:domain_option_dc_netbios", ConfBkpText(info.NetBIOS));
  node.appendStr("network:domain_option_dc_fqdn", ConfBkpText(info.FQDN));
  // An empty register NIC means every interface, so a translated label is shown instead of an
  // empty string.
  if (info.AdvConf.szRegisterNic[0] == '\0') {
    node.appendMultiLan("domain:dns_register_nic", "domain:all_interface");
  } else {
    node.appendStr("domain:dns_register_nic", info.AdvConf.szRegisterNic);
  }
  // Shown on when a schedule JSON text was saved; a null or empty Schedule (no update task) shows
  // off.
  node.appendOnOff("directory_service:domain_update_period",
                   info.Schedule != nullptr && info.Schedule[0] != '\0' ? 1 : 0);
  node.appendOnOff("network:domain_options_sync_time_enable", info.isSyncNTP);
  node.appendOnOff("domain:enable_domain_server_signing", info.AdvConf.blServerSigning);
  node.appendOnOff("domain:enable_rpc_enum_usergroup", info.AdvConf.blNT4Enum);
  node.appendOnOff("domain:disable_admin", info.AdvConf.blDisableDomainAdmins);
  node.appendInt("domain:domain_nested_group", info.AdvConf.winbindExpandGroups);
  KORRConfbkpADDestory(&info);
  return 0;
}

// The enable switch is always appended, and the detail nodes only when LDAP is enabled. On a
// failed query the result is -1 and nothing is appended.
int KORRConfbkpLdapList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpLdapInfo info{};
  if (KORRConfbkpLDAPQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpLDAPQuery() failed", kSource, __LINE__);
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
    // On when either minimum is nonzero: uid 0 and gid 10000 gives on, both 0 gives off. The
    // maxima are not looked at.
    node.appendOnOff("ldap:idmap_support", info.szUidmapMin != 0 || info.szGidmapMin != 0);
  }
  KORRConfbkpLDAPDestory(&info);
  return 0;
}

// Both results are ignored, so a failed domain query still lets the LDAP nodes be appended.
int KORRConfbkpAdLdapList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  KORRConfbkpAdList(pConfBkp, node);
  KORRConfbkpLdapList(pConfBkp, node);
  return 0;
}

// Only a stored isDomain of exactly 1 counts; a null handle or a failed query yields 0, which
// gives false.
bool KORRConfbkpIsEnableDomain(_tag_korr_confbkp *pConfBkp) {
  return CheckBkpWorkgroupOrDomain(pConfBkp) == 1;
}

}  // namespace KORR::Backup
