// The SNMP agent settings in the configuration backup ("snmp"): the "SNMP_"
// rows of "confbkp_config_tb", under the routines' common contract
// (confbkp_service.h). The agent's files are written directly.
//
// Every agent file written here starts with a read-only community bound to
// localhost that the unit's own tools query; its name is one setting shared
// by the writer and by the reader, which never stores it.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_SNMP_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_SNMP_H

#include <stdint.h>
#include <stdio.h>

#include "confbkp/confbkp.h"
#include "confbkp/option_tree.h"

#define KORR_SNMPD_CONF "/usr/korr/etc/snmpd.conf"
#define KORR_SNMPD_CONF_BAK "/usr/korr/etc/snmpd.conf.bak"
#define KORR_SNMPD_CONF_TMP "/usr/korr/etc/snmpd.conf.tmp"
#define KORR_SNMP_LOCAL_COMMUNITY "wqzt"

struct ConfbkpSnmpInfo {
  int32_t isEnableSNMP;
  char *V1V2cRocommunity;
  char *V3Account;
  char *V3Password;  // as the agent's file holds it; never logged
  char *Nname;
  char *Location;
  char *Contact;
};

int KORRConfbkpSNMPQuery(_tag_korr_confbkp *pConfBkp, ConfbkpSnmpInfo *pInfo);
int KORRConfbkpSNMPDestory(ConfbkpSnmpInfo *pInfo);
int KORRConfbkpSNMPExport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpSNMPImport(_tag_korr_confbkp *pConfBkp);
// The live settings (from the agent's file, or its ".bak" copy while off).
int SnmpConfRead(ConfbkpSnmpInfo *pInfo);
// One line "keyword value" (value trimmed of blanks and enclosing quotes).
int SnmpConfLineWrite(FILE *pFile, const char *szKey, const char *szValue);

namespace KORR::Backup {
int KORRConfbkpSNMPList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_SNMP_H
