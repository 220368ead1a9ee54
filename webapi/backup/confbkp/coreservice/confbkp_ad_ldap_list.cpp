// The option tree's description of the stored Windows domain or workgroup.
#include "confbkp/coreservice/confbkp_coreservice.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ad_ldap_list";

const char *Text(const char *sz) {
  return sz != nullptr ? sz : "";
}

}  // namespace

namespace KORR::Backup {

int KORRConfbkpAdList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpAdInfo info{};
  if (KORRConfbkpADQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpADQuery() failed", kSource, __LINE__);
    KORRConfbkpADDestory(&info);
    return -1;
  }
  if (info.isDomain == 0) {
    node.appendStr("network:wnds_group", Text(info.Name));
    KORRConfbkpADDestory(&info);
    return 0;
  }
  node.appendStr("network:wnds_domain", Text(info.Name));
  node.appendStr("network:domain_option_dns", Text(info.DNS));
  node.appendMultiLan("directory_service:domain_manage_mode",
                      info.Manage_Mode == 1 ? "directory_service:domain_ou_mode"
                                            : "directory_service:trust_domain_mode");
  node.appendStr("network:domain_kdc_ip", Text(info.DC_IP));
  node.appendStr("network:domain_option_dc_netbios", Text(info.NetBIOS));
  node.appendStr("network:domain_option_dc_fqdn", Text(info.FQDN));
  if (info.AdvConf.szRegisterNic[0] == '\0') {
    node.appendMultiLan("domain:dns_register_nic", "domain:all_interface");
  } else {
    node.appendStr("domain:dns_register_nic", info.AdvConf.szRegisterNic);
  }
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

}  // namespace KORR::Backup
