// The routine tables of the configuration backup.
//
// grgConfbkpRoutine lists the saved services in export order with their
// export and import routines; a service's row joins the table, at its place
// in that order, together with its routines. grgSysRoutine lists the
// sections of a version-1 settings file that the restore knows.
// grgConfbkpPortRoutine lists the services whose restored ports the restore
// checks against the ports in use, in check order: "ftp", "webdav",
// "webservice", "netbkp", each once its settings routines exist.
#include "confbkp/confbkp.h"
#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/import_engine.h"
#include "confbkp/service/confbkp_app_privilege.h"
#include "confbkp/service/confbkp_ftp.h"
#include "confbkp/service/confbkp_nfs.h"
#include "confbkp/service/confbkp_report_sched.h"
#include "confbkp/service/confbkp_service.h"
#include "confbkp/service/confbkp_snmp.h"
#include "confbkp/service/confbkp_webdav.h"
#include "confbkp/service/confbkp_webservice.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/user/confbkp_user.h"

const ConfbkpRoutine grgConfbkpRoutine[] = {
    {"user", "controlpanel:leaf_user", KORRConfbkpUserExport, KORRConfbkpUserImport, 0x12100012},
    {"group", "controlpanel:leaf_group", KORRConfbkpGroupExport, KORRConfbkpGroupImport,
     0x12100014},
    // The import engine calls the share import itself.
    {"share", "tree:leaf_sharefolder", KORRConfbkpShareExport, nullptr, 0x1210000C},
    {"app_privilege", "tree:leaf_appprivilege", KORR::Backup::KORRConfbkpAppPrivilegeExport,
     KORR::Backup::KORRConfbkpAppPrivilegeImport, 0x12100128},
    {"volume_quota", "confbackup:user_quota_desc", KORRConfbkpQuotaExport, KORRConfbkpQuotaImport,
     0x12100129},
    {"app_bandwidth", "bandwidth:bandwidth_settings", KORRConfbkpBandwidthExport,
     KORRConfbkpBandwidthImport, 0x1210012A},
    {"workgroup_domain_ldap", "confbackup:confbkp_domain_ldap", KORRConfbkpAdLdapExport,
     KORRConfbkpAdLdapImport, 0x1210012B},
    {"workgroup", "network:wnds_group", KORRConfEmptyExport, KORRConfbkpWorkGroupImport,
     0x12100118},
    {"homeservice", "confbackup:confbkp_home_service", KORRConfbkpHomeServiceExport,
     KORRConfbkpHomeServiceImport, 0x1210011E},
    {"passwdstrength", "passwd:passwd_strength_title", KORRConfbkpPasswdStrengthExport,
     KORRConfbkpPasswdStrengthImport, 0x1210011F},
    {"cifs", "network:wnds_file_service", KORRConfbkpCIFSExport, KORRConfbkpCIFSImport, 0x1210011A},
    {"afp", "network:apple_subject", KORRConfbkpAFPExport, KORRConfbkpAFPImport, 0x1210011B},
    {"nfs", "tree:leaf_nfs", KORRConfbkpNFSExport, KORRConfbkpNFSImport, 0x1210011C},
    {"ftp", "tree:leaf_ftp", KORRConfbkpFTPExport, KORRConfbkpFTPImport, 0x12100018},
    {"netbkp", "tree:leaf_netbkpservice", KORRConfbkpNetBkpExport, KORRConfbkpNetBkpImport,
     0x1210011D},
    {"webdav", "tree:leaf_webdav", KORRConfbkpWebDAVExport, KORRConfbkpWebDAVImport, 0x12100120},
    {"webservice", "controlpanel:leaf_service", KORRConfbkpWebServiceExport,
     KORRConfbkpWebServiceImport, 0x12100121},
    {"snmp", "tree:leaf_snmp", KORRConfbkpSNMPExport, KORRConfbkpSNMPImport, 0x12100125},
    {"scheduler", "confbackup:confbkp_task_scheduler", KORRConfbkpSchedulerExport,
     KORRConfbkpSchedulerImport, 0x12100126},
    {"diskreport", "confbackup:confbkp_disk_report", KORRConfbkpReportExport,
     KORRConfbkpReportImport, 0x12100127},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

const SysbkpRoutine grgSysRoutine[] = {
    {KORRSysbkpUserImport, "user_desc", 0x100, 8},
    {KORRSysbkpGroupImport, "group_desc", 0x200, 8},
    // The share section is imported by the import engine itself.
    {nullptr, "share_desc", 0x20, 8},
    {KORRSysbkpUserQuotaImport, "user_quota_desc", 0x1000000, 8},
    {nullptr, nullptr, 0, 0},
};

const ConfbkpPortRoutine grgConfbkpPortRoutine[] = {
    {"ftp", "KORRConfbkpFTPPortGet", KORRConfbkpFTPPortGet},
    {"webdav", "KORRConfbkpWebDAVPortGet", KORRConfbkpWebDAVPortGet},
    {"webservice", "KORRConfbkpWebServicePortGet", KORRConfbkpWebServicePortGet},
    {"netbkp", "KORRConfbkpNetBkpPortGet", KORRConfbkpNetBkpPortGet},
    {nullptr, nullptr, nullptr},
};
