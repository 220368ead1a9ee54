// The option tree's description of the stored Apple file service settings.
#include "confbkp/service/confbkp_service.h"

namespace {

constexpr char kSource[] = "service/afp_list";

}  // namespace

namespace KORR::Backup {

// The service switch and Bonjour are always listed; the share and umask are listed only when the
// service is enabled.
int KORRConfbkpAFPList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpAfpInfo info{};
  if (KORRConfbkpAFPQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpAFPQuery() failed", kSource, __LINE__);
    // Released on failure too, since the query may have copied the share name.
    KORRConfbkpAFPDestory(&info);
    return -1;
  }
  node.appendOnOff("network:apple_enable", info.isEnableAFP);
  if (info.isEnableAFP != 0) {
    node.appendStr("network:network_time_machine", info.TimeMachineShare);
    node.appendOnOff("common:apply_default_umask", info.isEnableUmask);
  }
  node.appendOnOff("network:bonjourPrinter_enable", info.isEnableBonjour);
  KORRConfbkpAFPDestory(&info);
  return 0;
}

}  // namespace KORR::Backup
