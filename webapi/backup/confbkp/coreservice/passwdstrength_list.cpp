// The option tree's description of the stored password strength rules.
#include "confbkp/coreservice/confbkp_coreservice.h"

namespace {

constexpr char kSource[] = "coreservice/passwdstrength_list";

}  // namespace

namespace KORR::Backup {

// Lists the forget-password setting first. It then lists either only an "enforce off" entry, when
// the rules do not apply, or the four condition flags and the minimum length.
int KORRConfbkpPasswdStrengthList(_tag_korr_confbkp *pConfBkp, ServiceNode &node) {
  ConfbkpPasswdStrengthInfo info{};
  if (KORRConfbkpPasswdStrengthQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpPasswdStrengthQuery() failed", kSource, __LINE__);
    return -1;
  }
  node.appendOnOff("passwd:forget_pass_enable", info.isForgetPassword);
  if (info.isApplyPasswdRule == 0) {
    node.appendOnOff("passwd:passwd_strength_enforce", 0);
    return 0;
  }
  node.appendOnOff("passwd:exclude_username", info.isExcludeUsername);
  node.appendOnOff("passwd:mixed_case", info.isMixedCase);
  node.appendOnOff("passwd:included_numeric_char", info.isIncludeNumericChar);
  node.appendOnOff("passwd:included_special_char", info.isIncludeSpecialChar);
  // The minimum length shows the length itself when it is enabled, and "off" otherwise.
  if (info.isEnableMinLength != 0) {
    node.appendInt("passwd:min_length_enable", info.minLength);
  } else {
    node.appendOnOff("passwd:min_length_enable", 0);
  }
  return 0;
}

}  // namespace KORR::Backup
