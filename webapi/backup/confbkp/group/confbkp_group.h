// Local groups in the configuration backup: the export into the store tables
// "confbkp_group_tb" and "confbkp_group_member_list_tb", reading a stored
// group back, and translating stored group names to the names the same
// groups carry on this device.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_GROUP_CONFBKP_GROUP_H
#define KORR_WEBAPI_BACKUP_CONFBKP_GROUP_CONFBKP_GROUP_H

#include <stdint.h>

#include "confbkp/confbkp.h"
#include "korr/szhash.h"
#include "korr/szlist.h"

// One stored group; the caller owns the record, KORRConfbkpGroupDestory
// frees its strings and member list.
struct ConfbkpGroupInfo {
  uint32_t gid;  // (uint32_t)-1: the platform chooses one
  char *name;
  char *description;
  KLIBSZLIST *members;
};

// The export routine of the "group" row: a row per local group and a row
// per member.
int KORRConfbkpGroupExport(_tag_korr_confbkp *pConfBkp);
// The stored group of that name with its members into the record.
int KORRConfbkpGroupQuery(_tag_korr_confbkp *pConfBkp, const char *szName, ConfbkpGroupInfo *pInfo);
// Frees the record's strings and list; -1 for NULL.
int KORRConfbkpGroupDestory(ConfbkpGroupInfo *pInfo);
// gid of the stored group from the handle's group table.
int ConfBkpGetGidByName(_tag_korr_confbkp *pConfBkp, const char *szName, uint32_t *pGid);

// Appends every name of the handle's group table to *ppList.
int KORRConfbkpGroupEnum(_tag_korr_confbkp *pConfBkp, KLIBSZLIST **ppList);
// The name the stored group carries now (a new text in *pszNew): the given
// name when the backup does not hold it; -1 when its gid has no local group.
int KORRConfbkpGroupMapOne(_tag_korr_confbkp *pConfBkp, const char *szName, char **pszNew);

// ---- import ------------------------------------------------------------------

// The import routine of the "group" row (store backups).
int KORRConfbkpGroupImport(_tag_korr_confbkp *pConfBkp);
// The import of the version-1 group section (formats 1 and 2).
int KORRSysbkpGroupImport(_tag_korr_confbkp *pConfBkp);
// The gid-keyed engine; *pnGroup shrinks when groups are skipped.
int ConfBkpGroupImportById(_tag_korr_confbkp *pConfBkp, ConfbkpGroupInfo *rgGroup, int *pnGroup);
// Existing groups a restore would rename or overwrite: local name -> the
// name it will carry.
int KORRConfbkpGroupConflictList(_tag_korr_confbkp *pConfBkp, KLIBSZHASH **ppHash);
// 0 fits, 1 exceeds the group limit, -1 error.
int ConfbkpGroupLimitCheckV1(_tag_korr_confbkp *pConfBkp);
int ConfbkpGroupLimitCheckV2V3V4(_tag_korr_confbkp *pConfBkp);
// 1 when the user would not be in "administrators" after an overwriting
// restore, 0 otherwise, -1 on error.
int KORRConfbkpGroupNotAdminV3(_tag_korr_confbkp *pConfBkp, const char *szUser);
int KORRConfbkpGroupNotAdminV2(_tag_korr_confbkp *pConfBkp, const char *szUser);
int ConfbkpGroupNotAdmin(ConfbkpGroupInfo *pAdmins, const char *szUser);
// How many more groups fit (>= 0), or -1.
int IMCIGroupGetLimit(void);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_GROUP_CONFBKP_GROUP_H
