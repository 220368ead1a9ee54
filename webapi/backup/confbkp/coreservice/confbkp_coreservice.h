// Core service settings in the configuration backup: the user home service
// ("Homeservice_" rows) and the password strength rules ("Passwdstrength_"
// rows) of "confbkp_config_tb", under the routines' common contract (see
// confbkp/service/confbkp_service.h). Their records own no memory, so there
// is no Destory.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_CORESERVICE_CONFBKP_CORESERVICE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_CORESERVICE_CONFBKP_CORESERVICE_H

#include <stdint.h>

#include "confbkp/confbkp.h"
#include "confbkp/option_tree.h"

struct ConfbkpHomeServiceInfo {
  int32_t isEnableHomeService;
  int32_t isIncludeDomainUser;
  int32_t isIncludeLDAPUser;
  int32_t volumeID;
  int32_t isEnableRecycleBin;
  char volumePath[4096];
};

int KORRConfbkpHomeServiceQuery(_tag_korr_confbkp *pConfBkp, ConfbkpHomeServiceInfo *pInfo);
int KORRConfbkpHomeServiceExport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpHomeServiceImport(_tag_korr_confbkp *pConfBkp);

struct ConfbkpPasswdStrengthInfo {
  int32_t isApplyPasswdRule;
  int32_t isExcludeUsername;
  int32_t isMixedCase;
  int32_t isIncludeNumericChar;
  int32_t isIncludeSpecialChar;
  int32_t isEnableMinLength;
  int32_t minLength;
  int32_t isForgetPassword;
};

int KORRConfbkpPasswdStrengthQuery(_tag_korr_confbkp *pConfBkp, ConfbkpPasswdStrengthInfo *pInfo);
int KORRConfbkpPasswdStrengthExport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpPasswdStrengthImport(_tag_korr_confbkp *pConfBkp);

namespace KORR::Backup {
int KORRConfbkpHomeServiceList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
int KORRConfbkpPasswdStrengthList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_CORESERVICE_CONFBKP_CORESERVICE_H
