// Stored user names to the names the same accounts carry on this device,
// matched through the uid kept in the backup, and conversions between
// user names and uids.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "confbkp/confbkp.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp/util/account_store.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/user.h"
#include "platform/str_join.h"

namespace {

// Log source put first in each failure line of this file, and handed to the shared account queries
// through kUsers.
constexpr char kSource[] = "user/confbkp_user_map";

// Puts the name of the account that holds this uid on the device into *pName. It returns true only
// when the lookup returns 0, and *pName is left alone otherwise. The uid is narrowed to uid_t
// before the lookup.
bool LocalUserName(unsigned long uid, std::string *pName) {
  KORRUSER *user = nullptr;
  bool found = KORRUserGetLocalByUID(static_cast<uid_t>(uid), &user) == 0;
  if (found) {
    *pName = user->szName;
  }
  // Runs whether or not the lookup succeeded, so whatever it filled is released on both paths.
  KORRUserFree(user);
  return found;
}

// The user variant of the shared account queries. Ids come from the "uid" column, a bad id is
// logged as szUid, and a row without a name logs its row index. LocalUserName turns a matched uid
// into the name it has on this device.
constexpr ConfBkpAccountTable kUsers = {
    kSource, "user", "uid", "szUid", "%s:%d Fail to get name, i=[%d]", LocalUserName};

}  // namespace

int KORRConfbkpUserEnum(_tag_korr_confbkp *pConfBkp, KLIBSZLIST **ppList) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pConfBkp->szUserTable != nullptr, "((void *)0) != pConfBkp->szUserTable", -1);
  // *ppList must already exist, because the enumeration appends to it rather than allocating it.
  CONFBKP_ARG_CHECK(ppList != nullptr && *ppList != nullptr, "NULL != ppList && NULL != *ppList",
                    -1);
  return ConfBkpAccountEnum(pConfBkp, pConfBkp->szUserTable, kUsers, ppList);
}

int KORRConfbkpUserMapOne(_tag_korr_confbkp *pConfBkp, const char *szName, char **pszNew) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pConfBkp->szUserTable != nullptr, "((void *)0) != pConfBkp->szUserTable", -1);
  CONFBKP_ARG_CHECK(szName != nullptr, "((void *)0) != szName", -1);
  CONFBKP_ARG_CHECK(pszNew != nullptr, "((void *)0) != pszNew", -1);
  // A name the table does not hold maps to itself. A single row maps through its uid: stored
  // "alice" with uid 1001 becomes whatever account holds 1001 here. *pszNew is a new string that
  // the caller frees with free, as KORRConfbkpUserMapList does.
  return ConfBkpAccountMapOne(pConfBkp, pConfBkp->szUserTable, kUsers, szName, pszNew);
}

int KORRConfbkpUserMapList(_tag_korr_confbkp *pConfBkp, KLIBSZLIST *pIn, KLIBSZLIST **ppOut) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pIn != nullptr, "((void *)0) != pIn", -1);
  // szUserTable is not checked here; KORRConfbkpUserMapOne checks it for each name.
  CONFBKP_ARG_CHECK(ppOut != nullptr && *ppOut != nullptr, "NULL != ppOut && NULL != *ppOut", -1);
  for (int i = 0; i < pIn->count; ++i) {
    char *mapped = nullptr;
    // A name that fails to map is dropped with no line here, so the output can be shorter than
    // pIn. For example, with three names where one uid has no local account, two are pushed.
    if (KORRConfbkpUserMapOne(pConfBkp, KLIBCSzListGet(pIn, i), &mapped) < 0) {
      continue;  // no account carries it now
    }
    int pushed = KLIBCSzListPush(ppOut, mapped);
    // Freed whatever the push returned. Only a failed push ends the loop with -1, and the names
    // pushed before it stay in *ppOut.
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
  // Hands KORRConfbkpUserMapList to ConfbkpStrSepTrans as the list conversion, together with szSep
  // and pszNames.
  return ConfbkpStrSepTrans(KORRConfbkpUserMapList, pConfBkp, szSep, pszNames);
}

// Reads uids from the device, not from the backup, so no pConfBkp is needed. Names that
// KORRUserGet cannot find are skipped: ["alice","ghost","bob"] with uids 1001 and 1002 and sep ","
// gives "1001,1002".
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
    // A 32-bit unsigned value has at most 10 decimal digits, so the text always fits.
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(user->uid));
    // A failed push is only logged. The loop goes on and the result stays 0; that uid is simply
    // missing from the joined text.
    if (KLIBCSzListPush(&uids, text) < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed! korrerr=[0x%04X %s:%d]", kSource,
                      __LINE__, CONFBKP_KORRERR);
    }
  }
  KORRUserFree(user);
  char *joined = nullptr;
  int ret = 0;
  // *pszUids is set only when the join succeeds, and the caller owns the joined text.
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

// An item must be a whole decimal number and must name a uid that KORRUserGetByUID finds; any
// other item is skipped. Failed pushes are only logged, so once the arguments pass it returns 0.
// For example, ["1001","x7","1002"] pushes two names and logs one line, for "x7".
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
  // A NULL or empty list yields a new empty string without allocating the lists, and returns -1
  // only when strdup fails.
  if (szUids == nullptr || *szUids == '\0') {
    *pszNames = strdup("");
    return *pszNames != nullptr ? 0 : -1;
  }
  KLIBSZLIST *uids = KLIBCSzListAlloc(1024);
  KLIBSZLIST *names = KLIBCSzListAlloc(1024);
  char *joined = nullptr;
  // Starts as -1. Only the branch that completes the whole split, map and join chain sets it to 0.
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
  // Both lists are released on every path past the empty check; only the joined text passes to the
  // caller.
  KLIBCSzListFree(uids);
  KLIBCSzListFree(names);
  return ret;
}
