// Local groups into and out of the store tables "confbkp_group_tb" and
// "confbkp_group_member_list_tb", and stored group names mapped through
// their gid.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "confbkp/confbkp.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/util/account_store.h"
#include "confbkp/util/confbkp_internal.h"
#include "platform/account.h"

namespace {

constexpr char kSource[] = "group/confbkp_group";
constexpr char kGroupTable[] = "confbkp_group_tb";
constexpr char kMemberTable[] = "confbkp_group_member_list_tb";

// This is the gid-to-local-name lookup carried in kGroups. It returns false both when no group has
// the gid and when the lookup fails.
bool LocalGroupName(unsigned long gid, std::string *pName) {
  KORRGROUP *group = nullptr;
  bool found = KORRGroupGetLocalByGID(static_cast<gid_t>(gid), &group) == 0;
  if (found) {
    *pName = group->szName;
  }
  KORRGroupFree(group);
  return found;
}

// Passed to ConfBkpAccountEnum and ConfBkpAccountMapOne.
constexpr ConfBkpAccountTable kGroups = {
    kSource, "group", "gid", "szGid", "%s:%d Got a bad group name in row = %d.", LocalGroupName};

// Runs one insert; false after its failure line.
bool GroupInsert(_tag_korr_confbkp *pConfBkp, char *szCommand, const char *szFailure) {
  if (szCommand == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
    return false;
  }
  char *error = nullptr;
  bool ok = SQLCmdExec(pConfBkp, szCommand, &error) == 0;
  if (!ok) {
    confbkp_message(0, szFailure, kSource, __LINE__, szCommand, error != nullptr ? error : "");
  }
  sqlite3_free(error);
  SQLCmdFree(szCommand);
  return ok;
}

// Writes one group and its members; 1 when written, 0 when the group is
// gone meanwhile, -1 after its failure line.
int InsertGroup(_tag_korr_confbkp *pConfBkp, const char *szName) {
  KORRGROUP *group = nullptr;
  // A group removed between the enumeration and this read is not an error and returns 0.
  if (KORRGroupGet(szName, &group) < 0) {
    if (KLIBCErrGet() == KLIBC_ERR_GROUP_NOT_FOUND) {
      return 0;
    }
    confbkp_message(0, "%s:%d KORRGroupGet() failed, name=[%s], korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, szName, CONFBKP_KORRERR);
    return -1;
  }
  char *desc = nullptr;
  // A description that cannot be read is stored as empty instead of failing the group.
  if (KORRGroupDescGet(szName, &desc, nullptr) < 0) {
    confbkp_message(0, "%s:%d KORRGroupDescGet() failed, name=[%s], korrerr=[0x%04X %s:%d]",
                    kSource, __LINE__, szName, CONFBKP_KORRERR);
    desc = nullptr;
  }
  bool ok =
      GroupInsert(pConfBkp,
                  SQLCmdAlloc("insert into %s values('%q','%u','%q')", kGroupTable, group->szName,
                              static_cast<unsigned>(group->gid), desc != nullptr ? desc : ""),
                  "%s:%d Cann't insert group table: %s %s");
  // Writes one member row per member and stops at the first failed insert. The group row stays
  // written in that case.
  for (int i = 0; ok && group->rgszMember != nullptr && group->rgszMember[i] != nullptr; ++i) {
    ok = GroupInsert(pConfBkp,
                     SQLCmdAlloc("insert into %s values('%q','%q')", kMemberTable, group->szName,
                                 group->rgszMember[i]),
                     "%s:%d Cann't insert group member list table: %s %s");
  }
  free(desc);
  KORRGroupFree(group);
  return ok ? 1 : -1;
}

// The row's column copied into *pszField; false when the column is NULL.
bool GroupTakeText(const ConfBkpDBResultSet &result, int row, const char *szColumn,
                   char **pszField) {
  const char *value = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, szColumn);
  if (value == nullptr) {
    return false;
  }
  // The previous value is freed first, so a later row replaces an earlier one. A failed strdup
  // returns false.
  free(*pszField);
  *pszField = strdup(value);
  return *pszField != nullptr;
}

// When no row matches, name, gid and description stay zeroed and 0 is still returned.
int QueryGroupRows(_tag_korr_confbkp *pConfBkp, const char *szName, ConfbkpGroupInfo *pInfo) {
  char *command = SQLCmdAlloc("SELECT * FROM '%q' where name = '%q';", kGroupTable, szName);
  ConfBkpDBResultSet result{};
  int ret = ConfBkpAccountQuery(pConfBkp, kSource, command, &result);
  // Several rows of one name: the last one counts.
  for (int row = 1; ret == 0 && row <= result.nRow; ++row) {
    const char *gid = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "gid");
    if (!GroupTakeText(result, row, "name", &pInfo->name)) {
      confbkp_message(0, "%s:%d Got a bad group name!", kSource, __LINE__);
      ret = -1;
    } else if (gid == nullptr) {
      confbkp_message(0, "%s:%d Got a bad gid!", kSource, __LINE__);
      ret = -1;
    } else {
      // The gid is parsed without checks, so text that is not a number becomes gid 0.
      pInfo->gid = static_cast<uint32_t>(strtoul(gid, nullptr, 10));
      if (!GroupTakeText(result, row, "description", &pInfo->description)) {
        confbkp_message(0, "%s:%d Got a bad group description!", kSource, __LINE__);
        ret = -1;
      }
    }
  }
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}

int QueryMemberRows(_tag_korr_confbkp *pConfBkp, const char *szName, ConfbkpGroupInfo *pInfo) {
  char *command = SQLCmdAlloc("SELECT * FROM '%q' where group_name = '%q';", kMemberTable, szName);
  ConfBkpDBResultSet result{};
  int ret = ConfBkpAccountQuery(pConfBkp, kSource, command, &result);
  // The list is allocated even when no rows match, so a successful query always leaves a non-null,
  // possibly empty, member list.
  if (ret == 0 && (pInfo->members = KLIBCSzListAlloc(1024)) == nullptr) {
    confbkp_message(0, "%s:%d Fail to malloc list", kSource, __LINE__);
    ret = -1;
  }
  for (int row = 1; ret == 0 && row <= result.nRow; ++row) {
    const char *member =
        ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "member_name");
    if (member == nullptr) {
      confbkp_message(0, "%s:%d Got a bad group name! i=[%d]", kSource, __LINE__, row);
      ret = -1;
    } else if (KLIBCSzListPush(&pInfo->members, member) < 0) {
      confbkp_message(0, "%s:%d Fail to malloc list", kSource, __LINE__);
      ret = -1;
    }
  }
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}

}  // namespace

int KORRConfbkpGroupExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  KLIBSZLIST *names = KLIBCSzListAlloc(1024);
  if (names == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
    return -1;
  }
  int result = 0;
  if (KORRGroupEnum(&names, 1) < 0) {
    confbkp_message(0, "%s:%d KORRGroupEnum Error!", kSource, __LINE__);
    result = -1;
  }
  // Export stops at the first group that fails to write. Groups already inserted stay in the
  // tables.
  for (int i = 0; result == 0 && i < names->count; ++i) {
    if (InsertGroup(pConfBkp, KLIBCSzListGet(names, i)) < 0) {
      confbkp_message(0, "%s:%d Failed to ConfbkpGroupDBInsert!", kSource, __LINE__);
      result = -1;
    }
  }
  KLIBCSzListFree(names);
  return result;
}

int KORRConfbkpGroupQuery(_tag_korr_confbkp *pConfBkp, const char *szName,
                          ConfbkpGroupInfo *pInfo) {
  if (pConfBkp == nullptr || szName == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // *pInfo is zeroed first. On failure, any fields already filled remain for
  // KORRConfbkpGroupDestory to release.
  memset(pInfo, 0, sizeof *pInfo);
  if (QueryGroupRows(pConfBkp, szName, pInfo) < 0) {
    return -1;
  }
  return QueryMemberRows(pConfBkp, szName, pInfo);
}

int KORRConfbkpGroupDestory(ConfbkpGroupInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Input bad parameter!", kSource, __LINE__);
    return -1;
  }
  free(pInfo->name);
  free(pInfo->description);
  KLIBCSzListFree(pInfo->members);
  // Fields are nulled after freeing, so a second call on the same record frees nothing again.
  pInfo->name = nullptr;
  pInfo->description = nullptr;
  pInfo->members = nullptr;
  return 0;
}

int ConfBkpGetGidByName(_tag_korr_confbkp *pConfBkp, const char *szName, uint32_t *pGid) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pConfBkp->szGroupTable != nullptr, "((void *)0) != pConfBkp->szGroupTable", -1);
  CONFBKP_ARG_CHECK(szName != nullptr, "((void *)0) != szName", -1);
  CONFBKP_ARG_CHECK(pGid != nullptr, "((void *)0) != pGid", -1);
  char *command =
      SQLCmdAlloc("select gid from %s where name = '%q'", pConfBkp->szGroupTable, szName);
  ConfBkpDBResultSet result{};
  int ret = -1;
  const char *gid = nullptr;
  unsigned long value = 0;
  if (ConfBkpAccountQuery(pConfBkp, kSource, command, &result) != 0) {
    ret = -1;  // its line is logged
  } else if (result.nRow != 1) {
    confbkp_message(0, "%s:%d Group db error, cmd=[%s], resultSet.row=[%d]", kSource, __LINE__,
                    command, result.nRow);
  } else if ((gid = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, 1, "gid")) ==
             nullptr) {
    confbkp_message(0, "%s:%d got null gid of [%s]", kSource, __LINE__, szName);
  } else if (!ConfBkpWholeNumber(gid, &value)) {
    confbkp_message(0, "%s:%d Fail to strtoul() with szId=[%s]", kSource, __LINE__, gid);
  } else {
    *pGid = static_cast<uint32_t>(value);
    ret = 0;
  }
  ConfBkpDBResultFree(result.table);
  SQLCmdFree(command);
  return ret;
}

int KORRConfbkpGroupEnum(_tag_korr_confbkp *pConfBkp, KLIBSZLIST **ppList) {
  if (pConfBkp == nullptr || pConfBkp->szGroupTable == nullptr || ppList == nullptr ||
      *ppList == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // *ppList must already be allocated by the caller.
  return ConfBkpAccountEnum(pConfBkp, pConfBkp->szGroupTable, kGroups, ppList);
}

int KORRConfbkpGroupMapOne(_tag_korr_confbkp *pConfBkp, const char *szName, char **pszNew) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(pConfBkp->szGroupTable != nullptr, "((void *)0) != pConfBkp->szGroupTable", -1);
  CONFBKP_ARG_CHECK(szName != nullptr, "((void *)0) != szName", -1);
  CONFBKP_ARG_CHECK(pszNew != nullptr, "((void *)0) != pszNew", -1);
  return ConfBkpAccountMapOne(pConfBkp, pConfBkp->szGroupTable, kGroups, szName, pszNew);
}
