// Update routines of the share database, the SMB and name-service settings,
// the domain settings and a few system accounts.
//
// The share database is rebuilt from "/usr/korr/etc/smb.conf" under the
// share lock into a private temporary database that replaces the old one
// only once it is complete; the old one is kept beside it as
// "korrshare.db.bak". A failed rebuild leaves the old database in place.
#ifndef UPDATER_UPDATE_SHARE_SMB_H
#define UPDATER_UPDATE_SHARE_SMB_H

#include <cstdio>

#include "korr/share.h"
#include "korr/szhash.h"

extern "C" {

int MigrateCheckDomainConf(void);
int MigrateSetConfigureToNo(void);
int UpdateRecycleBinConf(void);
int UpdateNsswitchDirectory(void);
int UpdateSmbMaxProtocolRemove(void);
int UpdateRenameNRVAccount(void);
int UpdateShareDBRebuild(void);
int UpdateHttpUserGroup(void);

// Stores every share section of the SMB configuration stream in the
// database. 0, or -1 when the stream could not be read to its end.
int ShareDBRebuildFromConf(FILE *pConf, KORRSHAREDB *pDb);
// Builds one share from its section's pairs and stores it. 0 or -1.
int ShareDBSetOne(KORRSHAREDB *pDb, KLIBSZHASH *pSection, const char *szName);
// Removes "max protocol" from the [global] section of an SMB configuration.
int SmbMaxProtocolRemove(const char *szPath);
// The domain membership (0: workgroup, also when the query fails).
int DomainModeGet(void);
// Leaves the domain for the workgroup "WorkGroup". 0 or -1.
int DomainConfClear(void);
}

#endif  // UPDATER_UPDATE_SHARE_SMB_H
