// Restoring the row "workgroup_domain_ldap" in an order that never leaves
// the appliance in a domain and bound to LDAP at once: a workgroup backup
// sets the workgroup before LDAP is bound or unbound, a domain backup
// unbinds LDAP before the domain is joined. A failed domain change or bind
// is written to the administrator log and the other step still runs.
#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/eventlog.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ad_ldap_import";
constexpr unsigned long kDomainFailedEvent = 0x12100117;
constexpr unsigned long kWorkgroupFailedEvent = 0x12100118;
constexpr unsigned long kLdapFailedEvent = 0x12100119;

} // namespace

int AdImportStep(_tag_korr_confbkp *pConfBkp) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfbkp", -1);
  int ret = KORRConfbkpADImport(pConfBkp);
  if (ret == 0) {
    return 0;
  }
  confbkp_message(0, "%s:%d Failed to KORRConfbkpADImport!", kSource, __LINE__);
  if (ret == -1) {
    KORRLogSet1(5, 3, kWorkgroupFailedEvent, "", "", "", "");
    return 0;
  }
  if (ret == -2) {
    KORRLogSet1(5, 3, kDomainFailedEvent, "", "", "", "");
    return 0;
  }
  return -3;
}

int LdapImportStep(_tag_korr_confbkp *pConfBkp) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfbkp", -1);
  if (KORRConfbkpLDAPImport(pConfBkp) != 0) {
    confbkp_message(0, "%s:%d Failed to KORRConfbkpLDAPImport!", kSource,
                    __LINE__);
    KORRLogSet1(5, 3, kLdapFailedEvent, "", "", "", "");
  }
  return 0;
}

int KORRConfbkpAdLdapImport(_tag_korr_confbkp *pConfBkp) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfbkp", -1);
  int domain = CheckBkpWorkgroupOrDomain(pConfBkp);
  int ldap = CheckBkpLdap(pConfBkp);
  int (*steps[2])(_tag_korr_confbkp *) = {};
  if (domain == 0) {
    steps[0] = AdImportStep;
    steps[1] = LdapImportStep;
  } else if (domain == 1 && ldap == 0) {
    steps[0] = LdapImportStep;
    steps[1] = AdImportStep;
  } else {
    confbkp_message(0, "%s:%d Wrong conf with doamin=[%d], ldap=[%d]", kSource,
                    __LINE__, domain, ldap);
    return -1;
  }
  for (auto *step : steps) {
    if (step(pConfBkp) < 0) {
      return -1;
    }
  }
  return 0;
}
