// The queries the store's user and group tables share.
#include "confbkp/util/account_store.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "confbkp/util/confbkp_internal.h"

int ConfBkpAccountQuery(_tag_korr_confbkp *pConfBkp, const char *szSource, const char *szCommand,
                        ConfBkpDBResultSet *pResult) {
  // szSource is the caller's kSource, so the line names the calling file.
  if (szCommand == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", szSource, __LINE__);
    return -1;
  }
  if (ConfBkpDBQuery(pConfBkp, szCommand, pResult) != 0) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", szSource, __LINE__,
                    ConfBkpSqlLogText(szCommand).c_str());
    return -1;
  }
  return 0;
}

// Rows are read from 1 to nRow, and the loop stops at the first row without a name or the first
// failed push, leaving earlier names in *ppList. result starts zeroed, so the release below is
// reached even when the query failed.
int ConfBkpAccountEnum(_tag_korr_confbkp *pConfBkp, const char *szTable,
                       const ConfBkpAccountTable &kind, KLIBSZLIST **ppList) {
  char *command = SQLCmdAlloc("select name from %s", szTable);
  ConfBkpDBResultSet result{};
  int ret = ConfBkpAccountQuery(pConfBkp, kind.szSource, command, &result);
  for (int i = 1; ret == 0 && i <= result.nRow; ++i) {
    const char *name = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, i, "name");
    if (name == nullptr) {
      // The caller's format receives the source, this line and the row index.
      confbkp_message(0, kind.szBadName, kind.szSource, __LINE__, i);
      ret = -1;
    } else if (KLIBCSzListPush(ppList, name) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed! korrerr=[0x%04X %s:%d]", kind.szSource,
                      __LINE__, CONFBKP_KORRERR);
      ret = -1;
    }
  }
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}

// A worked case: zero rows copies szName. One row with id "1001" calls LocalName(1001), and the
// name it gives is copied. More rows, a null or non-numeric id, or no local account leave found
// null and give -1.
int ConfBkpAccountMapOne(_tag_korr_confbkp *pConfBkp, const char *szTable,
                         const ConfBkpAccountTable &kind, const char *szName, char **pszNew) {
  char *command =
      SQLCmdAlloc("select %s from %s where name = '%q'", kind.szIdColumn, szTable, szName);
  ConfBkpDBResultSet result{};
  std::string local;
  const char *found = nullptr;
  const char *id = nullptr;
  unsigned long value = 0;
  if (ConfBkpAccountQuery(pConfBkp, kind.szSource, command, &result) != 0) {
    found = nullptr;  // its line is logged
  } else if (result.nRow == 0) {
    found = szName;  // not in the backup: the name stays
  } else if (result.nRow > 1) {
    confbkp_message(0, "%s:%d %s db does not match. query %s[%s] with resultSet.row=[%d]",
                    kind.szSource, __LINE__, kind.szKind, kind.szKind, szName, result.nRow);
  } else if ((id = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, 1,
                                     kind.szIdColumn)) == nullptr) {
    confbkp_message(0, "%s:%d get null %s of %s [%s]", kind.szSource, __LINE__, kind.szIdColumn,
                    kind.szKind, szName);
  } else if (!ConfBkpWholeNumber(id, &value)) {
    confbkp_message(0, "%s:%d Fail to strtoul() with %s=[%s]", kind.szSource, __LINE__,
                    kind.szIdText, id);
  } else if (kind.LocalName(value, &local)) {
    // local lives until the function returns, so found stays valid for the strdup below.
    found = local.c_str();
  }
  int ret = -1;
  if (found != nullptr) {
    *pszNew = strdup(found);
    ret = *pszNew != nullptr ? 0 : -1;
  }
  // Runs on every path; the command is released here, not by the query.
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}
