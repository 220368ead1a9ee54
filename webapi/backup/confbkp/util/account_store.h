// The queries the store's user and group tables share: running one with its
// failure line, the names a table holds, and a stored name mapped through
// its id to the name the same account carries on this device.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_UTIL_ACCOUNT_STORE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_UTIL_ACCOUNT_STORE_H

#include <string>

#include "confbkp/confbkp.h"
#include "korr/szlist.h"

// What a user and a group table differ in for these queries.
struct ConfBkpAccountTable {
  const char *szSource;    // the caller's log source
  const char *szKind;      // "user" or "group", as the log lines name it
  const char *szIdColumn;  // "uid" or "gid"
  const char *szIdText;    // the id's name in the line of a bad id ("szUid", "szGid")
  const char *szBadName;   // the line of a row without a name ("%s:%d ... %d": source, line, row)
  // The name the local account with this id carries; false when there is
  // none.
  bool (*LocalName)(unsigned long id, std::string *pName);
};

// Runs a statement made by SQLCmdAlloc (the caller still frees it): 0 with
// the rows in *pResult, -1 after "Out of memory!" for a NULL statement or
// the failure line (quoted values masked).
int ConfBkpAccountQuery(_tag_korr_confbkp *pConfBkp, const char *szSource, const char *szCommand,
                        ConfBkpDBResultSet *pResult);

// Appends every "name" of the table to *ppList.
int ConfBkpAccountEnum(_tag_korr_confbkp *pConfBkp, const char *szTable,
                       const ConfBkpAccountTable &kind, KLIBSZLIST **ppList);

// The name the stored account carries now (a new text in *pszNew): the
// given name when the table does not hold it; -1 when its id has no local
// account or the table holds the name more than once.
int ConfBkpAccountMapOne(_tag_korr_confbkp *pConfBkp, const char *szTable,
                         const ConfBkpAccountTable &kind, const char *szName, char **pszNew);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_UTIL_ACCOUNT_STORE_H
