// Saving the row "workgroup_domain_ldap": the domain settings, then the
// LDAP settings.
#include "confbkp/coreservice/confbkp_coreservice.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ad_ldap_export";

} // namespace

int KORRConfbkpAdLdapExport(_tag_korr_confbkp *pConfBkp) {
  if (KORRConfbkpADExport(pConfBkp) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpADExport() failed", kSource, __LINE__);
    return -1;
  }
  if (KORRConfbkpLDAPExport(pConfBkp) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpLDAPExport() failed", kSource,
                    __LINE__);
    return -1;
  }
  return 0;
}
