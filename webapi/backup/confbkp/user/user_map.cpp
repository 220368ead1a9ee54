// Stored user names to the names the same accounts carry on this device,
// matched through the uid kept in the backup, and conversions between
// user names and uids.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "confbkp/confbkp.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/user.h"
#include "platform/str_join.h"

namespace {

constexpr char kSource[] = "user/confbkp_user_map";

// strtoul in base 10 with nothing after the digits.
}  // namespace

int KORRConfbkpUserEnum(_tag_korr_confbkp *pConfBkp, KLIBSZLIST **ppList) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pConfBkp->szUserTable != nullptr, "((void *)0) != pConfBkp->szUserTable", -1);
  CONFBKP_ARG_CHECK(ppList != nullptr && *ppList != nullptr, "NULL != ppList && NULL != *ppList",
                    -1);
  char *command = SQLCmdAlloc("select name from %s", pConfBkp->szUserTable);
  if (command == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
    return -1;
  }
  ConfBkpDBResultSet result{};
  int ret = 0;
  if (ConfBkpDBQuery(pConfBkp, command, &result) != 0) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", kSource, __LINE__,
                    ConfBkpSqlLogText(command).c_str());
    ret = -1;
  }
  for (int i = 1; ret == 0 && i <= result.nRow; ++i) {
    const char *name = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, i, "name");
    if (name == nullptr) {
      confbkp_message(0, "%s:%d Fail to get name, i=[%d]", kSource, __LINE__, i);
      ret = -1;
    } else if (KLIBCSzListPush(ppList, name) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed! korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      ret = -1;
    }
  }
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}

int KORRConfbkpUserMapOne(_tag_korr_confbkp *pConfBkp, const char *szName, char **pszNew) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pConfBkp->szUserTable != nullptr, "((void *)0) != pConfBkp->szUserTable", -1);
  CONFBKP_ARG_CHECK(szName != nullptr, "((void *)0) != szName", -1);
  CONFBKP_ARG_CHECK(pszNew != nullptr, "((void *)0) != pszNew", -1);
  char *command =
      SQLCmdAlloc("select uid from %s where name = '%q'", pConfBkp->szUserTable, szName);
  if (command == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
    return -1;
  }
  ConfBkpDBResultSet result{};
  KORRUSER *user = nullptr;
  const char *found = nullptr;
  const char *uid = nullptr;
  unsigned long value = 0;
  if (ConfBkpDBQuery(pConfBkp, command, &result) != 0) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", kSource, __LINE__,
                    ConfBkpSqlLogText(command).c_str());
  } else if (result.nRow == 0) {
    found = szName;  // not in the backup: the name stays
  } else if (result.nRow > 1) {
    confbkp_message(0, "%s:%d user db does not match. query user[%s] with resultSet.row=[%d]",
                    kSource, __LINE__, szName, result.nRow);
  } else if ((uid = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, 1, "uid")) ==
             nullptr) {
    confbkp_message(0, "%s:%d get null uid of user [%s]", kSource, __LINE__, szName);
  } else if (!ConfBkpWholeNumber(uid, &value)) {
    confbkp_message(0, "%s:%d Fail to strtoul() with szUid=[%s]", kSource, __LINE__, uid);
  } else if (KORRUserGetLocalByUID(static_cast<uid_t>(value), &user) == 0) {
    found = user->szName;
  }
  int ret = -1;
  if (found != nullptr) {
    *pszNew = strdup(found);
    ret = *pszNew != nullptr ? 0 : -1;
  }
  KORRUserFree(user);
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}

int KORRConfbkpUserMapList(_tag_korr_confbkp *pConfBkp, KLIBSZLIST *pIn, KLIBSZLIST **ppOut) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pIn != nullptr, "((void *)0) != pIn", -1);
  CONFBKP_ARG_CHECK(ppOut != nullptr && *ppOut != nullptr, "NULL != ppOut && NULL != *ppOut", -1);
  for (int i = 0; i < pIn->count; ++i) {
    char *mapped = nullptr;
    if (KORRConfbkpUserMapOne(pConfBkp, KLIBCSzListGet(pIn, i), &mapped) < 0) {
      continue;  // no account carries it now
    }
    int pushed = KLIBCSzListPush(ppOut, mapped);
    free(mapped);
    if (pushed < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed! korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
      return -1;
    }
  }
  return 0;
}

int KORRConfbkpUserMapSzNames(_tag_korr_confbkp *pConfBkp, const char *szSep, char **pszNames) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(szSep != nullptr, "((void *)0) != szSep", -1);
  CONFBKP_ARG_CHECK(pszNames != nullptr, "((void *)0) != pszNames", -1);
  return ConfbkpStrSepTrans(KORRConfbkpUserMapList, pConfBkp, szSep, pszNames);
}

int ConfBkpUserNameListToSzUids(const KLIBSZLIST *pNames, const char *szSep, char **pszUids) {
  CONFBKP_ARG_CHECK(pNames != nullptr, "((void *)0) != pNames", -1);
  CONFBKP_ARG_CHECK(szSep != nullptr, "((void *)0) != szSep", -1);
  CONFBKP_ARG_CHECK(pszUids != nullptr, "((void *)0) != pszUids", -1);
  KLIBSZLIST *uids = KLIBCSzListAlloc(1024);
  if (uids == nullptr) {
    confbkp_message(0, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  KORRUSER *user = nullptr;
  for (int i = 0; i < pNames->count; ++i) {
    if (KORRUserGet(KLIBCSzListGet(pNames, i), &user) < 0) {
      continue;
    }
    char text[512];
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(user->uid));
    if (KLIBCSzListPush(&uids, text) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed! korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
    }
  }
  KORRUserFree(user);
  char *joined = nullptr;
  int ret = 0;
  if (KLIBCStrJoin(uids->items, uids->count, szSep, &joined, nullptr) < 0) {
    confbkp_message(0, "%s:%d KLIBCStrJoin() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    ret = -1;
  } else {
    *pszUids = joined;
  }
  KLIBCSzListFree(uids);
  return ret;
}

int ConfBkpUidListToUserNameList(const KLIBSZLIST *pUidList, KLIBSZLIST **ppNames) {
  CONFBKP_ARG_CHECK(pUidList != nullptr, "((void *)0) != pUidList", -1);
  CONFBKP_ARG_CHECK(ppNames != nullptr && *ppNames != nullptr,
                    "NULL != ppNames && NULL != *ppNames", -1);
  KORRUSER *user = nullptr;
  for (int i = 0; i < pUidList->count; ++i) {
    const char *item = KLIBCSzListGet(pUidList, i);
    unsigned long uid = 0;
    if (!ConfBkpWholeNumber(item, &uid)) {
      confbkp_message(0, "%s:%d Fail to strtoul() with pUidList->pszItem[i]=[%s]", kSource,
                      __LINE__, item);
      continue;
    }
    if (KORRUserGetByUID(static_cast<uid_t>(uid), &user) < 0) {
      continue;
    }
    if (KLIBCSzListPush(ppNames, user->szName) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed! korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
    }
  }
  KORRUserFree(user);
  return 0;
}

int ConfBkpSzUidsToSzUserNames(const char *szUids, const char *szSep, char **pszNames) {
  CONFBKP_ARG_CHECK(szSep != nullptr, "((void *)0) != szSep", -1);
  CONFBKP_ARG_CHECK(pszNames != nullptr, "((void *)0) != pszNames", -1);
  if (szUids == nullptr || *szUids == '\0') {
    *pszNames = strdup("");
    return *pszNames != nullptr ? 0 : -1;
  }
  KLIBSZLIST *uids = KLIBCSzListAlloc(1024);
  KLIBSZLIST *names = KLIBCSzListAlloc(1024);
  char *joined = nullptr;
  int ret = -1;
  if (uids == nullptr || names == nullptr) {
    confbkp_message(0, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
  } else if (KLIBCStrSep(szUids, szSep, &uids) < 0) {
    confbkp_message(0, "%s:%d KLIBCStrSep() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
  } else if (ConfBkpUidListToUserNameList(uids, &names) < 0) {
    confbkp_message(0, "%s:%d ConfBkpUidListToUserNameList() failed", kSource, __LINE__);
  } else if (KLIBCStrJoin(names->items, names->count, szSep, &joined, nullptr) < 0) {
    confbkp_message(0, "%s:%d KLIBCStrJoin() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
  } else {
    *pszNames = joined;
    ret = 0;
  }
  KLIBCSzListFree(uids);
  KLIBCSzListFree(names);
  return ret;
}
