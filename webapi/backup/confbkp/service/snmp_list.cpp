// The option tree's description of the stored SNMP agent settings; the
// SNMPv3 password is never shown.
#include "confbkp/service/confbkp_snmp.h"

namespace {

constexpr char kSource[] = "service/snmp_list";

}  // namespace

namespace KORR::Backup {

// The enable switch is always listed. The v1/v2c and v3 switches and the system lines appear only
// when the agent is on; community and account appear whenever stored, and the password only as a
// fixed mask. Example: agent off with community public lists snmp_enable off and snmp_rocommunity
// public.
int KORRConfbkpSNMPList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpSnmpInfo info{};
  if (KORRConfbkpSNMPQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpSNMPQuery() failed", kSource, __LINE__);
    // Strings filled before the failure are freed here too.
    KORRConfbkpSNMPDestory(&info);
    return -1;
  }
  node.appendOnOff("snmp:snmp_enable", info.isEnableSNMP);
  if (info.isEnableSNMP != 0) {
    node.appendOnOff("snmp:snmp_desc_v1_v2c", info.V1V2cRocommunity != nullptr ? 1 : 0);
  }
  if (info.V1V2cRocommunity != nullptr) {
    node.appendStr("snmp:snmp_rocommunity", info.V1V2cRocommunity);
  }
  if (info.isEnableSNMP != 0) {
    node.appendOnOff("snmp:snmp_desc_v3", info.V3Account != nullptr ? 1 : 0);
  }
  if (info.V3Account != nullptr) {
    node.appendStr("common:username", info.V3Account);
    node.appendStr("common:password", "********");
  }
  if (info.isEnableSNMP != 0) {
    node.appendStr("snmp:snmp_sysName", info.Nname != nullptr ? info.Nname : "");
    node.appendStr("snmp:snmp_sysLocation", info.Location != nullptr ? info.Location : "");
    node.appendStr("snmp:snmp_sysContact", info.Contact != nullptr ? info.Contact : "");
  }
  KORRConfbkpSNMPDestory(&info);
  return 0;
}

}  // namespace KORR::Backup
