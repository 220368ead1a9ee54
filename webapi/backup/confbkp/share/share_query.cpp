// Stored shares read back: from the store of a format-3/4 backup or from
// the share section of a version-1 settings file, with the names of the
// access lists translated to those of the restored system.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/share.h"
#include "platform/account.h"
#include "platform/nfs_rule.h"
#include "platform/str_join.h"

namespace {

// Reads stored share settings back out of a configuration backup. KORRConfbkpShareQuery picks the
// reader by the version-1 descriptor: QueryV1 scans the file's sequential share records through
// KORRSysbkpIReadShare, while QueryV3 reads the share row, its RO/RW/Deny lists and its NFS rows
// from the database. Access lists come back in names of the restored system, either from stored
// ids resolved through user and group lookups, or from stored names passed through ShareUGListMap
// or ShareUGListRename and then validated. Every version-1 scan rewinds the descriptor afterwards,
// so the next scan starts at the first record.
constexpr char kQuerySource[] = "share/confbkp_share_query";
constexpr const char *kSource = kQuerySource;  // argument checks
constexpr char kEnumSource[] = "share/confbkp_share_enum";
constexpr char kReadSource[] = "share/sysbkp_read_share";
constexpr char kPrivilegeTable[] = "confbkp_share_privilege_tb";

// Owns the query's table and frees it on scope exit; rows are numbered from 1 and Value returns
// null for a missing cell.
struct Result {
  ConfBkpDBResultSet set{};
  ~Result() { ConfBkpDBResultFree(set.table); }
  const char *Value(int row, const char *column) const {
    return ConfBkpDBGetValue(set.table, set.nRow, set.nColumn, row, column);
  }
};

// Runs a query built from the format; false after a failure line.
bool Query(_tag_korr_confbkp *pConfBkp, Result *pResult, const char *source, char *szCommand) {
  // Query owns szCommand: a null command means SQLCmdAlloc ran out of memory, and any other
  // command is freed after the query whatever its result.
  if (szCommand == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", source, __LINE__);
    return false;
  }
  bool ok = ConfBkpDBQuery(pConfBkp, szCommand, &pResult->set) == 0;
  if (!ok) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", source, __LINE__,
                    szCommand);
  }
  SQLCmdFree(szCommand);
  return ok;
}

// Copies the cell of row 1 to a new string the caller owns; false when the column is missing or
// the copy fails.
bool ShareTakeText(const Result &result, const char *column, char **pszField) {
  const char *value = result.Value(1, column);
  if (value == nullptr) {
    return false;
  }
  *pszField = strdup(value);
  return *pszField != nullptr;
}

// A missing column gives the fallback and fails only when required; text is parsed with strtol
// unchecked, so "abc" gives 0.
bool TakeInt(const Result &result, const char *column, int *pValue, bool required, int fallback) {
  const char *value = result.Value(1, column);
  if (value == nullptr) {
    *pValue = fallback;
    return !required;
  }
  *pValue = static_cast<int>(strtol(value, nullptr, 10));
  return true;
}

// The NFS rows of the share path, each put in front: the set holds them in
// reverse row order.
bool QueryNfsRules(_tag_korr_confbkp *pConfBkp, ConfbkpShareInfo *pInfo) {
  Result result;
  if (!Query(pConfBkp, &result, kQuerySource,
             SQLCmdAlloc("SELECT * FROM '%q' where share_path = '%q';", kConfBkpShareNfsTable,
                         pInfo->path))) {
    return false;
  }
  // No rows leaves pNFSRule null, which the importer passes on as no rules.
  if (result.set.nRow == 0) {
    return true;
  }
  auto *set = static_cast<NFS_RULE_EXTEND *>(calloc(1, sizeof(NFS_RULE_EXTEND)));
  if (set == nullptr) {
    confbkp_message(0, "%s:%d Failed to allocate NFSRule memory!", kQuerySource, __LINE__);
    return false;
  }
  // The set is attached before any row is read, so a failure part way is cleaned up by
  // KORRConfbkpShareDestory through pInfo.
  pInfo->pNFSRule = set;
  snprintf(set->path, sizeof set->path, "%s", pInfo->path);
  for (int row = 1; row <= result.set.nRow; ++row) {
    auto *rule = static_cast<NFS_OPTION_EXTEND *>(calloc(1, sizeof(NFS_OPTION_EXTEND)));
    if (rule == nullptr) {
      confbkp_message(0, "%s:%d Failed to allocate NFS_OPTION_EXTEND memory!", kQuerySource,
                      __LINE__);
      return false;
    }
    // Each rule is linked before its fields are filled, so a row that fails still belongs to the
    // set and is freed with it.
    rule->next = set->pOption;
    set->pOption = rule;
    // A non-null failure text makes the column required; without one a missing cell takes the
    // fallback.
    auto number = [&](const char *column, int *field, int fallback, const char *failure) {
      const char *value =
          ConfBkpDBGetValue(result.set.table, result.set.nRow, result.set.nColumn, row, column);
      if (value == nullptr) {
        if (failure != nullptr) {
          confbkp_message(0, failure, kQuerySource, __LINE__);
          return false;
        }
        *field = fallback;
        return true;
      }
      *field = static_cast<int>(strtol(value, nullptr, 10));
      return true;
    };
    const char *host =
        ConfBkpDBGetValue(result.set.table, result.set.nRow, result.set.nColumn, row, "host");
    if (host == nullptr) {
      confbkp_message(0, "%s:%d Got a bad host!", kQuerySource, __LINE__);
      return false;
    }
    snprintf(rule->host, sizeof rule->host, "%s", host);
    if (!number("privilege", &rule->privilege, 0, "%s:%d Got a bad privilege!") ||
        !number("root_squash", &rule->root_squash, 0, "%s:%d Got a bad root_squash!") ||
        !number("sync", &rule->sync, 0, "%s:%d Got a bad sync!")) {
      return false;
    }
    // Optional columns: a missing one leaves sys at 1 and the others at 0.
    number("insecure", &rule->insecure, 0, nullptr);
    number("sys", &rule->sys, 1, nullptr);
    number("krb5", &rule->krb5, 0, nullptr);
    number("krb5i", &rule->krb5i, 0, nullptr);
    number("krb5p", &rule->krb5p, 0, nullptr);
  }
  return true;
}

// The translate-and-validate pipeline of a list read from a version-1
// record or from the older name table.
void TranslateList(_tag_korr_confbkp *pConfBkp, ConfbkpStrTransFunc translate, char **pszList) {
  // Splits at commas, translates each entry and joins them again; when validation fails or leaves
  // nothing the list becomes "", so a bad list reads as no entries rather than an error.
  ConfbkpStrSepTrans(translate, pConfBkp, ",", pszList);
  if (ShareUGListValidate(pszList) != 0 || *pszList == nullptr) {
    free(*pszList);
    *pszList = strdup("");
  }
}

int QueryV3(_tag_korr_confbkp *pConfBkp, const char *szShareName, ConfbkpShareInfo *pInfo) {
  Result result;
  if (!Query(pConfBkp, &result, kQuerySource,
             SQLCmdAlloc("SELECT * FROM '%q' where share_name = '%q';", kConfBkpShareTable,
                         szShareName)) ||
      result.set.nRow != 1) {
    return -1;
  }
  const struct {
    const char *column;
    char **field;
    const char *failure;
  } texts[] = {{"share_name", &pInfo->name, "%s:%d Got a bad share name!"},
               {"description", &pInfo->description, "%s:%d Got a bad share description!"},
               {"path", &pInfo->path, "%s:%d Got a bad share path!"}};
  for (const auto &text : texts) {
    if (!ShareTakeText(result, text.column, text.field)) {
      confbkp_message(0, text.failure, kQuerySource, __LINE__);
      return -1;
    }
  }
  const struct {
    const char *column;
    int *field;
    const char *failure;
  } numbers[] = {{"notHideShare", &pInfo->notHideShare, "%s:%d Got a bad isHideShare seeting!"},
                 {"ShareStatus", &pInfo->ShareStatus, "%s:%d Got a bad share status!"},
                 {"FTPPrivilege", &pInfo->FTPPrivilege, "%s:%d Got a bad share FTPPrivilege!"},
                 {"fType", &pInfo->fType, "%s:%d Got a bad share fType!"}};
  for (const auto &number : numbers) {
    if (!TakeInt(result, number.column, number.field, true, 0)) {
      confbkp_message(0, number.failure, kQuerySource, __LINE__);
      return -1;
    }
  }
  // These columns may be absent from a store; the key length then defaults and the ACL fields stay
  // 0.
  TakeInt(result, "EncKeyLen", &pInfo->EncKeyLen, false, KORR_SHARE_DEFAULT_KEY_LENGTH);
  TakeInt(result, "acl_archive", &pInfo->acl_archive, false, 0);
  TakeInt(result, "acl_size", &pInfo->acl_size, false, 0);
  // The ACL text is copied only when the column exists; a failed copy fails the query.
  if (result.Value(1, "acl") != nullptr && !ShareTakeText(result, "acl", &pInfo->acl)) {
    return -1;
  }

  // A store with the id table gets its lists from ids; otherwise from stored names.
  bool ids = ConfBkpDBHasTable(pConfBkp, kConfBkpSharePrivilegeIdTable) == 1;
  const char *index = ids ? "create index if not exists share_privilege_id_index on "
                            "confbkp_share_privilege_id_tb(share_name, user_or_group);"
                          : "create index if not exists share_privilege_index on "
                            "confbkp_share_privilege_tb(share_name);";
  // The index only speeds the lookups below; failing to create it is logged and ignored.
  int err = SQLCmdExec(pConfBkp, index, nullptr);
  if (err != 0) {
    confbkp_message(0, "%s:%d create share privilege index fail, err = %d", kQuerySource, __LINE__,
                    err);
  }
  auto funcRoRwDeny = ids ? QueryRoRwDenyId : QueryRoRwDenyName;
  if (funcRoRwDeny(pConfBkp, szShareName, "RO", &pInfo->szROList) != 0 ||
      funcRoRwDeny(pConfBkp, szShareName, "RW", &pInfo->szRWList) != 0) {
    confbkp_message(0, "%s:%d funcRoRwDeny() failed", kQuerySource, __LINE__);
    return -1;
  }
  if (funcRoRwDeny(pConfBkp, szShareName, "Deny", &pInfo->szDenyList) != 0) {
    confbkp_message(0, "%s:%d QueryRoRwDenyName() failed", kQuerySource, __LINE__);
    return -1;
  }
  // The NFS rows come last; a failure there fails the whole query.
  return QueryNfsRules(pConfBkp, pInfo) ? 0 : -1;
}

int QueryV1(_tag_korr_confbkp *pConfBkp, const char *szShareName, ConfbkpShareInfo *pInfo) {
  int fd = ConfBkpV1fdGet(pConfBkp);
  long count = 0;
  int ret = -1;
  if (KORRSysbkpIReadCount(fd, &count) < 0) {
    confbkp_message(3, "%s:%d fail to read share count", kQuerySource, __LINE__);
  } else {
    // Each record read replaces pInfo's contents, so after a match pInfo holds that record; with
    // no match ret stays -1.
    for (long i = 0; i < count; ++i) {
      if (KORRSysbkpIReadShare(fd, ConfBkpV1VersionGet(pConfBkp), pInfo) != 0) {
        confbkp_message(0, "%s:%d Fail to read share parameters", kQuerySource, __LINE__);
        break;
      }
      // The record name must match exactly, case included.
      if (strcmp(pInfo->name, szShareName) == 0) {
        // A backup with a database maps names through it; one without only applies the restore
        // renames.
        ConfbkpStrTransFunc translate = ConfBkpHasDb(pConfBkp) ? ShareUGListMap : ShareUGListRename;
        TranslateList(pConfBkp, translate, &pInfo->szROList);
        TranslateList(pConfBkp, translate, &pInfo->szRWList);
        TranslateList(pConfBkp, translate, &pInfo->szDenyList);
        ret = 0;
        break;
      }
    }
  }
  // The descriptor is rewound on every outcome so the next scan starts at the first record; a
  // failed rewind fails the query even after a match.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    confbkp_message(0, "%s:%d seek pConfBkp->v1fdHandle to begining error.", kQuerySource,
                    __LINE__);
    ret = -1;
  }
  return ret;
}

// A list of the query's column `id` values, as texts.
bool IdList(_tag_korr_confbkp *pConfBkp, char *szCommand, std::vector<std::string> *pIds) {
  Result result;
  if (!Query(pConfBkp, &result, kQuerySource, szCommand)) {
    return false;
  }
  for (int row = 1; row <= result.set.nRow; ++row) {
    const char *id = result.Value(row, "id");
    // A missing id cell is kept as an empty text.
    pIds->emplace_back(id != nullptr ? id : "");
  }
  return true;
}

char *JoinTexts(const std::vector<std::string> &items) {
  // The pointers stay valid only while items lives, which covers the join.
  std::vector<const char *> pointers;
  for (const std::string &item : items) {
    pointers.push_back(item.c_str());
  }
  char *joined = nullptr;
  if (KLIBCStrJoin(pointers.data(), static_cast<int>(pointers.size()), ",", &joined, nullptr) < 0) {
    return nullptr;
  }
  return joined;
}

}  // namespace

int KORRConfbkpShareDestory(ConfbkpShareInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Input bad parameter!", kQuerySource, __LINE__);
    return -1;
  }
  // Each pointer is nulled after freeing, so a later destroy or refill of the same info does not
  // free it again.
  for (char **text : {&pInfo->name, &pInfo->description, &pInfo->path, &pInfo->szRWList,
                      &pInfo->szROList, &pInfo->szDenyList, &pInfo->acl}) {
    free(*text);
    *text = nullptr;
  }
  KORRNFSRuleExtFree(pInfo->pNFSRule);
  pInfo->pNFSRule = nullptr;
  return 0;
}

int KORRConfbkpShareQuery(_tag_korr_confbkp *pConfBkp, const char *szShareName,
                          ConfbkpShareInfo *pInfo) {
  if (pConfBkp == nullptr || szShareName == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kQuerySource, __LINE__);
    return -1;
  }
  *pInfo = ConfbkpShareInfo{};
  // A descriptor of 0 or more means a version-1 backup.
  int ret = ConfBkpV1fdGet(pConfBkp) >= 0 ? QueryV1(pConfBkp, szShareName, pInfo)
                                          : QueryV3(pConfBkp, szShareName, pInfo);
  if (ret != 0) {
    KORRConfbkpShareDestory(pInfo);
    *pInfo = ConfbkpShareInfo{};
  }
  return ret;
}

int QueryRoRwDenyId(_tag_korr_confbkp *pConfBkp, const char *szShareName, const char *szPrivilege,
                    char **pszList) {
  CONFBKP_ARG_CHECK(pszList != nullptr, "NULL != pszList", -1);
  *pszList = nullptr;
  int ret = -1;
  std::vector<std::string> users;
  std::vector<std::string> groups;
  std::vector<std::string> names;
  // The user ids and the group ids of this share and privilege come from two separate queries;
  // both must succeed.
  if (IdList(pConfBkp,
             SQLCmdAlloc("SELECT id FROM '%q' where share_name = '%q' and privilege = '%q' and "
                         "user_or_group = 'user';",
                         kConfBkpSharePrivilegeIdTable, szShareName, szPrivilege),
             &users) &&
      IdList(pConfBkp,
             SQLCmdAlloc("SELECT id FROM '%q' where share_name = '%q' and privilege = '%q' and "
                         "user_or_group = 'group';",
                         kConfBkpSharePrivilegeIdTable, szShareName, szPrivilege),
             &groups)) {
    KLIBSZLIST *uids = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
    KLIBSZLIST *userNames = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
    bool ok = uids != nullptr && userNames != nullptr;
    for (size_t i = 0; ok && i < users.size(); ++i) {
      ok = KLIBCSzListPush(&uids, users[i].c_str()) >= 0;
    }
    // User ids are turned into names in one call; its names come first in the list, groups follow.
    ok = ok && ConfBkpUidListToUserNameList(uids, &userNames) == 0;
    for (int i = 0; ok && i < userNames->count; ++i) {
      names.emplace_back(KLIBCSzListGet(userNames, i));
    }
    for (size_t i = 0; ok && i < groups.size(); ++i) {
      unsigned long gid = 0;
      // An id that is not a whole number fails the list; a valid gid with no group is skipped.
      if (!ConfBkpWholeNumber(groups[i].c_str(), &gid)) {
        confbkp_message(0, "%s:%d Fail to strtoul() with szId=[%s]", kQuerySource, __LINE__,
                        groups[i].c_str());
        ok = false;
        break;
      }
      KORRGROUP *group = nullptr;
      if (KORRGroupGetByGID(static_cast<gid_t>(gid), &group) == 0) {
        // Group names get an "@" and are cut to 257 characters.
        names.push_back(("@" + std::string(group->szName)).substr(0, 257));
      }
      KORRGroupFree(group);
    }
    KLIBCSzListFree(uids);
    KLIBCSzListFree(userNames);
    if (ok && (*pszList = JoinTexts(names)) != nullptr) {
      ret = 0;
    }
  }
  // On any failure the list is "" and the return is -1.
  if (*pszList == nullptr) {
    *pszList = strdup("");
  }
  return ret;
}

int QueryRoRwDenyName(_tag_korr_confbkp *pConfBkp, const char *szShareName, const char *szPrivilege,
                      char **pszList) {
  CONFBKP_ARG_CHECK(pszList != nullptr, "NULL != pszList", -1);
  *pszList = nullptr;
  Result result;
  int ret = -1;
  if (Query(pConfBkp, &result, kQuerySource,
            SQLCmdAlloc("SELECT * FROM '%q' where share_name = '%q' and privilege = '%q';",
                        kPrivilegeTable, szShareName, szPrivilege))) {
    std::vector<std::string> entries;
    // Rows without a user cell are skipped; the entries, already in "@group" or user form, are
    // mapped and validated.
    for (int row = 1; row <= result.set.nRow; ++row) {
      const char *user = result.Value(row, "user");
      if (user != nullptr) {
        entries.emplace_back(user);
      }
    }
    *pszList = JoinTexts(entries);
    if (*pszList != nullptr) {
      TranslateList(pConfBkp, ShareUGListMap, pszList);
      ret = 0;
    }
  }
  if (*pszList == nullptr) {
    *pszList = strdup("");
  }
  return ret;
}

int ShareUGListMap(_tag_korr_confbkp *pConfBkp, KLIBSZLIST *pIn, KLIBSZLIST **ppOut) {
  CONFBKP_ARG_CHECK(pIn != nullptr && ppOut != nullptr && *ppOut != nullptr,
                    "NULL != pIn && NULL != ppOut", -1);
  for (int i = 0; i < pIn->count; ++i) {
    const char *entry = KLIBCSzListGet(pIn, i);
    char *mapped = nullptr;
    std::string out;
    // A group that cannot be mapped is dropped from the list.
    if (entry[0] == '@') {
      if (KORRConfbkpGroupMapOne(pConfBkp, entry + 1, &mapped) < 0) {
        continue;
      }
      out = ("@" + std::string(mapped != nullptr ? mapped : "")).substr(0, 257);
    } else {
      // A user dropped by the map, or mapped to nothing, is left out.
      if (KORRConfbkpUserMapOne(pConfBkp, entry, &mapped) < 0 || mapped == nullptr ||
          *mapped == '\0') {
        free(mapped);
        continue;
      }
      out = mapped;
    }
    free(mapped);
    // A failed push stops with -1, leaving what was pushed so far in the output.
    if (KLIBCSzListPush(ppOut, out.c_str()) < 0) {
      return -1;
    }
  }
  return 0;
}

int ShareUGListRename(_tag_korr_confbkp *pConfBkp, KLIBSZLIST *pIn, KLIBSZLIST **ppOut) {
  CONFBKP_ARG_CHECK(pIn != nullptr && ppOut != nullptr && *ppOut != nullptr,
                    "NULL != pIn && NULL != ppOut", -1);
  for (int i = 0; i < pIn->count; ++i) {
    const char *entry = KLIBCSzListGet(pIn, i);
    // Every entry is kept, under its restore name, with the "@" put back for groups.
    std::string out = entry[0] == '@'
                          ? "@" + std::string(ConfBkpRestoreGroupRenameGet(pConfBkp, entry + 1))
                          : std::string(ConfBkpRestoreUserRenameGet(pConfBkp, entry));
    if (KLIBCSzListPush(ppOut, out.c_str()) < 0) {
      return -1;
    }
  }
  return 0;
}

int ShareUGListValidate(char **pszList) {
  CONFBKP_ARG_CHECK(pszList != nullptr, "NULL != pszList", -1);
  // A null list is checked as ""; the old list is always freed and replaced, by null on failure.
  char *valid = KLIBShareGetValidUGList(*pszList != nullptr ? *pszList : "");
  free(*pszList);
  *pszList = valid;
  return valid != nullptr ? 0 : -1;
}

int KORRConfbkpShareEnum(_tag_korr_confbkp *pConfBkp, KLIBSZLIST **ppList) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr && ppList != nullptr && *ppList != nullptr,
                    "NULL != pConfBkp && NULL != ppList", -1);
  int fd = ConfBkpV1fdGet(pConfBkp);
  // Without a version-1 descriptor the names come from the share table.
  if (fd < 0) {
    Result result;
    bool ok = Query(pConfBkp, &result, kEnumSource,
                    SQLCmdAlloc("select share_name from %s", kConfBkpShareTable));
    for (int row = 1; ok && row <= result.set.nRow; ++row) {
      const char *name = result.Value(row, "share_name");
      if (name == nullptr) {
        confbkp_message(0, "%s:%d Got a bad share name in row = %d.", kEnumSource, __LINE__, row);
        ok = false;
      } else if (KLIBCSzListPush(ppList, name) < 0) {
        confbkp_message(0, "%s:%d KLIBCSzListPush error. korrerr=0x%04X", kEnumSource, __LINE__,
                        KLIBCErrGet());
        ok = false;
      }
    }
    if (!ok) {
      confbkp_message(0, "%s:%d KORRConfbkpShareEnumV3() failed", kEnumSource, __LINE__);
      return -1;
    }
    return 0;
  }
  long count = 0;
  bool ok = KORRSysbkpIReadCount(fd, &count) == 0;
  if (!ok) {
    confbkp_message(0, "%s:%d fail to read share count", kEnumSource, __LINE__);
  }
  // Each record is read whole only to take its name, then freed.
  for (long i = 0; ok && i < count; ++i) {
    ConfbkpShareInfo info{};
    if (KORRSysbkpIReadShare(fd, ConfBkpV1VersionGet(pConfBkp), &info) != 0) {
      confbkp_message(0, "%s:%d Fail to read share parameters", kEnumSource, __LINE__);
      ok = false;
    } else if (KLIBCSzListPush(ppList, info.name) < 0) {
      ok = false;
    }
    KORRConfbkpShareDestory(&info);
  }
  // The rewind runs before ok is tested, so it is tried after a failure too.
  ok = lseek(fd, 0, SEEK_SET) == 0 && ok;
  if (!ok) {
    confbkp_message(0, "%s:%d KORRConfbkpShareEnumV1() failed", kEnumSource, __LINE__);
    return -1;
  }
  return 0;
}

int conf_share_get(const KLIBSZLIST *pStoredNames, _tag_korr_confbkp *pConfBkp, const char *szName,
                   int blEncrypted, ConfbkpShareInfo *pInfo) {
  if (pStoredNames == nullptr || szName == nullptr || pInfo == nullptr) {
    return 0;
  }
  // Found case-insensitively, then queried under the stored spelling.
  int at = KLIBCSzListCaseFind(pStoredNames, szName);
  if (at < 0 || KORRConfbkpShareQuery(pConfBkp, KLIBCSzListGet(pStoredNames, at), pInfo) != 0) {
    return 0;
  }
  bool encrypted = (pInfo->ShareStatus & KORR_SHARE_ENCRYPTION) != 0;
  // An encryption mismatch counts as not found: a request for encrypted "docs" when the stored
  // docs is unencrypted returns 0 with the info freed.
  if (encrypted != (blEncrypted != 0)) {
    KORRConfbkpShareDestory(pInfo);
    *pInfo = ConfbkpShareInfo{};
    return 0;
  }
  return 1;
}

int KORRSysbkpIReadShare(int fd, int version, ConfbkpShareInfo *pInfo) {
  if (pInfo == nullptr || fd < 0) {
    KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, kReadSource, __LINE__);
    confbkp_message(3, "%s:%d parameter wrong", kReadSource, __LINE__);
    return -1;
  }
  // The previous contents are freed first, so a caller can reuse one info across records.
  KORRConfbkpShareDestory(pInfo);
  *pInfo = ConfbkpShareInfo{};
  // The record layout is fixed: six strings in this order, then fType and notHideShare, with more
  // fields by version.
  const struct {
    char **field;
    const char *failure;
  } texts[] = {{&pInfo->name, "%s:%d fail to read share name"},
               {&pInfo->path, "%s:%d fail to read share path"},
               {&pInfo->description, "%s:%d fail to read share comment"},
               {&pInfo->szRWList, "%s:%d fail to read share rw list"},
               {&pInfo->szROList, "%s:%d fail to read share ro list"},
               {&pInfo->szDenyList, "%s:%d fail to read share deny list"}};
  for (const auto &text : texts) {
    if (KORRSysbkpIReadString(fd, text.field) < 0) {
      confbkp_message(3, text.failure, kReadSource, __LINE__);
      return -1;
    }
  }
  long value = 0;
  if (KORRSysbkpIReadLong(fd, &value) < 0) {
    confbkp_message(3, "%s:%d fail to read ftype", kReadSource, __LINE__);
    return -1;
  }
  pInfo->fType = static_cast<int>(value);
  if (KORRSysbkpIReadLong(fd, &value) < 0) {
    confbkp_message(3, "%s:%d fail to read fBrowseable", kReadSource, __LINE__);
    return -1;
  }
  pInfo->notHideShare = static_cast<int>(value);
  if (version >= 2) {
    if (KORRSysbkpIReadLong(fd, &value) < 0) {
      confbkp_message(3, "%s:%d fail to read fFTPPrivilege", kReadSource, __LINE__);
      return -1;
    }
    pInfo->FTPPrivilege = static_cast<int>(value);
    // From version 2 or 3 any nonzero value is replaced by 7; from version 4 on the stored value
    // is kept.
    if ((version == 2 || version == 3) && value != 0) {
      pInfo->FTPPrivilege = 7;
    }
  }
  // Share status is stored only from version 8; older records leave it 0.
  if (version >= 8) {
    if (KORRSysbkpIReadLong(fd, &value) < 0) {
      confbkp_message(3, "%s:%d fail to read status", kReadSource, __LINE__);
      return -1;
    }
    pInfo->ShareStatus = static_cast<int>(value);
  }
  // Records carry no key length, so the default is always set.
  pInfo->EncKeyLen = KORR_SHARE_DEFAULT_KEY_LENGTH;
  return 0;
}
