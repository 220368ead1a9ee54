// Local users into and out of the store table "confbkp_user_tb".
//
// The record's mail is the third field of the user's korruser.conf line
// (KORRUSER's szExtra); the rows hold the password hashes, so every logged
// statement goes through ConfBkpSqlLogText.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "accounts/user_lookup_batch.h"
#include "confbkp/confbkp.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp/util/account_store.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/user.h"
#include "platform/account.h"

namespace {

constexpr char kSource[] = "user/confbkp_user";
constexpr char kUserTable[] = "confbkp_user_tb";
// 32 characters plus the terminator, the size the hash buffers and the LMPW placeholder share.
constexpr int kUserHashSize = 33;

// Writes one user's row; false after its failure line.
bool InsertUser(_tag_korr_confbkp *pConfBkp, const char *szName) {
  if (szName == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return false;
  }
  KORRUSER *user = nullptr;
  char *command = nullptr;
  char *error = nullptr;
  char lm[kUserHashSize] = "";
  char nt[kUserHashSize] = "";
  // The eleven values go in the column order that ReadUserRow reads back: name, uid, gid,
  // description (szFullName), mail (szExtra), passwd, LMPW, NTPW, disallowChPasswd (passwdFlag),
  // expire, authType.
  bool ok = false;
  // The chain stops at the first step that fails, and each step logs its own line, so the caller
  // logs only that the insert failed.
  if (KORRUserGet(szName, &user) < 0) {
    confbkp_message(0, "%s:%d Fail to get user data, UserName=[%s]", kSource, __LINE__, szName);
  } else if (KLIBUserSmbPasswdGet(szName, lm, sizeof lm, nt, sizeof nt) < 0) {
    confbkp_message(0, "%s:%d Fail to get smbpasswd, UserName=[%s]", kSource, __LINE__, szName);
  } else if ((command = SQLCmdAlloc(
                  "insert into %s values('%q','%u','%u','%q','%q','%q','%q','%q','%u','%u','%u')",
                  kUserTable, user->szName, user->uid, user->gid, user->szFullName, user->szExtra,
                  user->szPasswd, lm, nt, static_cast<unsigned>(user->passwdFlag),
                  static_cast<unsigned>(user->expire), static_cast<unsigned>(user->authType))) ==
             nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
  } else if (SQLCmdExec(pConfBkp, command, &error) != 0) {
    confbkp_message(0, "%s:%d Cann't insert user table: %s %s", kSource, __LINE__,
                    ConfBkpSqlLogText(command).c_str(), error != nullptr ? error : "");
  } else {
    ok = true;
  }
  // Runs on every path, success or failure, so the hash copies in lm and nt do not outlive the
  // call.
  memset(lm, 0, sizeof lm);
  memset(nt, 0, sizeof nt);
  // user, command and error start as nullptr, so these releases are reached from every branch of
  // the chain above.
  KORRUserFree(user);
  SQLCmdFree(command);
  sqlite3_free(error);
  return ok;
}

// Reads row 1 of the query into the record, in column order; -1 after the
// line of the first missing column (strings read before stay in the record).
int ReadUserRow(const ConfBkpDBResultSet &result, ConfbkpUserInfo *pInfo) {
  // Looks up a column of row 1 by name, giving null when the column is missing.
  auto value = [&result](const char *szColumn) {
    return ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, 1, szColumn);
  };
  // Copies a column into the record with strdup. It returns false both when the column is missing
  // and when the copy fails; either case is logged as a bad value.
  auto text = [&value](const char *szColumn, char **pszField) {
    const char *found = value(szColumn);
    if (found == nullptr) {
      return false;
    }
    *pszField = strdup(found);
    return *pszField != nullptr;
  };
  if (!text("name", &pInfo->name)) {
    confbkp_message(0, "%s:%d Got a bad user name!", kSource, __LINE__);
    return -1;
  }
  if (value("uid") == nullptr) {
    confbkp_message(0, "%s:%d Got a bad uid!", kSource, __LINE__);
    return -1;
  }
  pInfo->uid = static_cast<uint32_t>(strtoul(value("uid"), nullptr, 10));
  if (value("gid") == nullptr) {
    confbkp_message(0, "%s:%d Got a bad gid!", kSource, __LINE__);
    return -1;
  }
  pInfo->gid = static_cast<uint32_t>(strtoul(value("gid"), nullptr, 10));
  if (!text("description", &pInfo->description)) {
    confbkp_message(0, "%s:%d Got a bad user description!", kSource, __LINE__);
    return -1;
  }
  if (!text("mail", &pInfo->mail)) {
    confbkp_message(0, "%s:%d Got a bad user mail!", kSource, __LINE__);
    return -1;
  }
  if (!text("passwd", &pInfo->passwd)) {
    confbkp_message(0, "%s:%d Got a bad user passwd!", kSource, __LINE__);
    return -1;
  }
  if (value("LMPW") == nullptr) {
    confbkp_message(0, "%s:%d Got a bad user LMPW!", kSource, __LINE__);
    return -1;
  }
  // The stored LAN Manager hash is never restored.
  pInfo->LMPW = static_cast<char *>(malloc(kUserHashSize));
  // A failed allocation leaves LMPW null and does not fail the read. Otherwise it holds 32 'X'
  // characters and a terminator.
  if (pInfo->LMPW != nullptr) {
    memset(pInfo->LMPW, 'X', kUserHashSize - 1);
    pInfo->LMPW[kUserHashSize - 1] = '\0';
  }
  if (!text("NTPW", &pInfo->NTPW)) {
    confbkp_message(0, "%s:%d Got a bad user NTPW!", kSource, __LINE__);
    return -1;
  }
  if (value("disallowChPasswd") == nullptr) {
    confbkp_message(0, "%s:%d Got a bad user disallowChPasswd!", kSource, __LINE__);
    return -1;
  }
  pInfo->disallowChPasswd = static_cast<int32_t>(strtol(value("disallowChPasswd"), nullptr, 10));
  if (value("expire") == nullptr) {
    confbkp_message(0, "%s:%d Got a bad user expire!", kSource, __LINE__);
    return -1;
  }
  pInfo->expire = static_cast<uint32_t>(strtoul(value("expire"), nullptr, 10));
  if (value("authType") == nullptr) {
    confbkp_message(0, "%s:%d Got a bad user authType!", kSource, __LINE__);
    return -1;
  }
  pInfo->authType = static_cast<int32_t>(strtol(value("authType"), nullptr, 10));
  return 0;
}

// strtoul in base 10 with nothing after the digits.
bool WholeNumber32(const char *szValue, uint32_t *pValue) {
  unsigned long value = 0;
  if (!ConfBkpWholeNumber(szValue, &value)) {
    return false;
  }
  *pValue = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// Writes a row for each name KORRUserEnum reports and stops at the first failed insert. A failed
// enumeration sets result to -1, so the loop never runs.
int KORRConfbkpUserExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  KLIBSZLIST *names = KLIBCSzListAlloc(1024);
  if (names == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
    return -1;
  }
  int count = KORRUserEnum(&names, 1);
  int result = 0;
  if (count < 0) {
    confbkp_message(0, "%s:%d Fail to enumerate users!", kSource, __LINE__);
    result = -1;
  }
  // The lookups share one lock, one open user database and one read of the
  // shadow data: per user they would scan the shadow file each time.
  korr::accounts::UserLookupBatch batch;
  // Bounded by both the reported count and the list's own count, so no read goes past either.
  for (int i = 0; result == 0 && i < count && i < names->count; ++i) {
    if (!InsertUser(pConfBkp, KLIBCSzListGet(names, i))) {
      confbkp_message(0, "%s:%d Fail to insert user data to db!", kSource, __LINE__);
      result = -1;
    }
  }
  KLIBCSzListFree(names);
  return result;
}

// Zeroing pInfo first means that, once the arguments pass, every string field is either null or a
// copy. KORRConfbkpUserDestory can then follow any outcome.
int KORRConfbkpUserQuery(_tag_korr_confbkp *pConfBkp, const char *szName, ConfbkpUserInfo *pInfo) {
  if (pConfBkp == nullptr || szName == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  memset(pInfo, 0, sizeof *pInfo);
  // A failed allocation gives null, and ConfBkpAccountQuery logs and rejects it. This reads the
  // fixed table name, not pConfBkp->szUserTable.
  char *command = SQLCmdAlloc("SELECT * FROM '%q' where name = '%q';", kUserTable, szName);
  ConfBkpDBResultSet result{};
  int ret = -1;
  if (ConfBkpAccountQuery(pConfBkp, kSource, command, &result) != 0) {
    ret = -1;  // its line is logged
  } else if (result.nRow != 1) {
    confbkp_message(0, "%s:%d query user [%s] resultSet.row should be 1, not [%d]", kSource,
                    __LINE__, szName, result.nRow);
  } else {
    ret = ReadUserRow(result, pInfo);
  }
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}

// Frees the six string fields and nulls them, so a second call frees only nulls. The numeric
// fields are left as they are.
int KORRConfbkpUserDestory(ConfbkpUserInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Input bad parameter!", kSource, __LINE__);
    return -1;
  }
  for (char **field : {&pInfo->name, &pInfo->description, &pInfo->mail, &pInfo->passwd,
                       &pInfo->LMPW, &pInfo->NTPW}) {
    free(*field);
    *field = nullptr;
  }
  return 0;
}

// Reads the backup's table named by pConfBkp->szUserTable. Each id must be a whole decimal number.
int ConfBkpGetUserUGidByName(_tag_korr_confbkp *pConfBkp, const char *szName, uint32_t *pUid,
                             uint32_t *pGid) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pConfBkp->szUserTable != nullptr, "((void *)0) != pConfBkp->szUserTable", -1);
  CONFBKP_ARG_CHECK(szName != nullptr, "((void *)0) != szName", -1);
  CONFBKP_ARG_CHECK(pUid != nullptr && pGid != nullptr, "NULL != pUid && NULL != pGid", -1);
  char *command =
      SQLCmdAlloc("select uid,gid from %s where name = '%q'", pConfBkp->szUserTable, szName);
  ConfBkpDBResultSet result{};
  int ret = -1;
  const char *uid = nullptr;
  const char *gid = nullptr;
  if (ConfBkpAccountQuery(pConfBkp, kSource, command, &result) != 0) {
    ret = -1;  // its line is logged
  } else if (result.nRow != 1) {
    confbkp_message(0, "%s:%d User db error, cmd=[%s], resultSet.row=[%d]", kSource, __LINE__,
                    ConfBkpSqlLogText(command).c_str(), result.nRow);
  } else if ((uid = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, 1, "uid")) ==
             nullptr) {
    confbkp_message(0, "%s:%d got null uid of [%s]", kSource, __LINE__, szName);
  } else if (!WholeNumber32(uid, pUid)) {
    confbkp_message(0, "%s:%d Fail to strtoul() with szId=[%s]", kSource, __LINE__, uid);
  } else if ((gid = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, 1, "gid")) ==
             nullptr) {
    confbkp_message(0, "%s:%d got null gid of [%s]", kSource, __LINE__, szName);
  } else if (!WholeNumber32(gid, pGid)) {
    confbkp_message(0, "%s:%d Fail to strtoul() with szId=[%s]", kSource, __LINE__, gid);
  } else {
    ret = 0;
  }
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}
