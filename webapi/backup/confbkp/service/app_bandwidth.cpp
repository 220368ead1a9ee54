// Per-user and per-group bandwidth limits in the configuration backup: one
// row per user or group and protocol with a limit, in two tables of their
// own, set again on the ids of the names the users and groups carry after
// the restore.
#include <cstdlib>
#include <cstring>
#include <new>

#include "confbkp/service/confbkp_service.h"
#include "confbkp/util/confbkp_internal.h"
#include "platform/account.h"

namespace {

// Tag put before every log line of this file.
constexpr char kSource[] = "service/app_bandwidth";
// The user and group limits are kept in separate tables; each row holds a name, a protocol, a
// state, four rates and a schedule plan.
constexpr char kUserBandwidthTable[] = "confbkp_user_bandwidth_table";
constexpr char kGroupBandwidthTable[] = "confbkp_group_bandwidth_table";
// Size given to the user and group name lists allocated for the export.
constexpr int kBandwidthListSize = 1024;

// A protocol id and its name. The ids 1, 2, 4 and 8 add up to 15, the all-protocols entry. The
// {-1, nullptr} entry ends the table.
struct BandwidthProtocol {
  int id;
  const char *name;
};

// 15 stands for all protocols together and is never kept per user.
constexpr BandwidthProtocol kProtocols[] = {
    {1, "cartavel"}, {2, "webdav"}, {4, "ftp"}, {8, "rsync"}, {15, "all"}, {-1, nullptr},
};
constexpr int kAllProtocols = 15;

// Puts a zeroed node at the head of the list, so the list comes out in the reverse of table order:
// rsync, ftp, webdav, cartavel. Nodes are freed by BandwidthInfoListFree.
bool BandwidthInfoListAdd(ConfbkpBandwidthInfo *pInfo, const KORR_BANDWIDTH_CONF &conf) {
  auto *node = static_cast<ConfbkpBandwidthNode *>(calloc(1, sizeof(ConfbkpBandwidthNode)));
  if (node == nullptr) {
    confbkp_message(0, "%s:%d Out of memory", kSource, __LINE__);
    return false;
  }
  node->conf = conf;
  node->next = pInfo->first;
  pInfo->first = node;
  return true;
}

// Writes one row per record, under the record's name. Records with state 0 are skipped. The first
// failed row ends the call with -1; rows written before it are not removed here.
int UserBandwidthInfoInsertDB(_tag_korr_confbkp *pConfBkp, const char *szTable,
                              const ConfbkpBandwidthInfo &info) {
  for (const ConfbkpBandwidthNode *node = info.first; node != nullptr; node = node->next) {
    const KORR_BANDWIDTH_CONF &conf = node->conf;
    if (conf.state == 0) {
      continue;
    }
    // The plan goes in quoted, so a quote in it cannot end the statement.
    char *szCmd = SQLCmdAlloc(
        "insert into %q values('%q', %d, %d, %llu, %llu, %llu, %llu, '%q');", szTable, info.name,
        conf.protocol, conf.state, static_cast<unsigned long long>(conf.upload_rate),
        static_cast<unsigned long long>(conf.download_rate),
        static_cast<unsigned long long>(conf.upload_rate2),
        static_cast<unsigned long long>(conf.download_rate2), conf.schedule_plan);
    char *szErr = nullptr;
    if (szCmd == nullptr || SQLCmdExec(pConfBkp, szCmd, &szErr) != 0) {
      confbkp_message(0, "%s:%d Cann't exec cmd: %s", kSource, __LINE__,
                      szCmd != nullptr ? szCmd : "");
      sqlite3_free(szErr);
      SQLCmdFree(szCmd);
      return -1;
    }
    SQLCmdFree(szCmd);
  }
  return 0;
}

// For each name, reads the live limits and writes them. The first name that fails stops the
// export. The record is freed after each name, whether or not it succeeded.
int ExportNames(_tag_korr_confbkp *pConfBkp, int isGroup, const KLIBSZLIST *pNames) {
  for (int i = 0; i < pNames->count; ++i) {
    const char *szName = KLIBCSzListGet(pNames, i);
    ConfbkpBandwidthInfo info{};
    if (GetUserBandwidthInfo(isGroup, szName, &info) != 0) {
      confbkp_message(0, "%s:%d GetUserBandwidthInfo fail", kSource, __LINE__);
      BandwidthInfoListFree(&info);
      return -1;
    }
    int inserted = UserBandwidthInfoInsertDB(
        pConfBkp, isGroup ? kGroupBandwidthTable : kUserBandwidthTable, info);
    BandwidthInfoListFree(&info);
    if (inserted != 0) {
      confbkp_message(0, "%s:%d UserBandwidthInfoInsertDB fail", kSource, __LINE__);
      return -1;
    }
  }
  return 0;
}

// The uid or gid of a live name; -1 when there is none.
int LiveId(int isGroup, const char *szName, uint32_t *pId) {
  if (isGroup) {
    gid_t gid = 0;
    if (KORRGroupGetGID(szName, &gid) < 0) {
      return -1;
    }
    *pId = gid;
    return 0;
  }
  uid_t uid = 0;
  // Only the uid is wanted, so no gid pointer is passed.
  if (KORRUserGetUGID(szName, &uid, nullptr) < 0) {
    return -1;
  }
  *pId = uid;
  return 0;
}

// The stored row of the protocol into the record; 1 when there was one, 0
// when none, -1 for a bad row.
int ParseQueryResult(const ConfBkpDBResultSet &result, int protocol, KORR_BANDWIDTH_CONF *pConf) {
  // Rows are read from 1 to nRow inclusive.
  for (int row = 1; row <= result.nRow; ++row) {
    const char *type =
        ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "protocol_type");
    if (type == nullptr) {
      confbkp_message(0, "%s:%d Got a bad protocol_type!", kSource, __LINE__);
      return -1;
    }
    // The first row of the protocol wins; later rows of the same protocol are never read. A type
    // that is not a number reads as 0, which matches no protocol.
    if (atoi(type) != protocol) {
      continue;
    }
    auto value = [&](const char *column) {
      return ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, column);
    };
    const char *state = value("state");
    const char *upload = value("upload_rate");
    const char *download = value("download_rate");
    // The state and the two first rates are required in a matching row.
    if (state == nullptr || upload == nullptr || download == nullptr) {
      confbkp_message(0,
                      state == nullptr    ? "%s:%d Got a bad state!"
                      : upload == nullptr ? "%s:%d Got a bad upload_rate!"
                                          : "%s:%d Got a bad download_rate!",
                      kSource, __LINE__);
      confbkp_message(0, "%s:%d ParseQueryResult fail", kSource, __LINE__);
      return -1;
    }
    pConf->state = atoi(state);
    pConf->upload_rate = strtoull(upload, nullptr, 10);
    pConf->download_rate = strtoull(download, nullptr, 10);
    const char *upload2 = value("upload_rate2");
    const char *download2 = value("download_rate2");
    const char *plan = value("schedule_plan");
    // The second rates and the plan are optional. Absent rates give 0; an absent plan leaves the
    // field as the caller set it.
    pConf->upload_rate2 = upload2 != nullptr ? strtoull(upload2, nullptr, 10) : 0;
    pConf->download_rate2 = download2 != nullptr ? strtoull(download2, nullptr, 10) : 0;
    if (plan != nullptr) {
      // A plan longer than the field is cut to fit and still terminated.
      snprintf(pConf->schedule_plan, sizeof pConf->schedule_plan, "%s", plan);
    }
    return 1;
  }
  return 0;
}

}  // namespace

// Frees the name and every node and leaves both pointers null, so the record can be freed again or
// reused. A null record is ignored.
void BandwidthInfoListFree(ConfbkpBandwidthInfo *pInfo) {
  if (pInfo == nullptr) {
    return;
  }
  free(pInfo->name);
  pInfo->name = nullptr;
  while (pInfo->first != nullptr) {
    ConfbkpBandwidthNode *next = pInfo->first->next;
    free(pInfo->first);
    pInfo->first = next;
  }
}

// Resolves the name to its live id, copies the name, then reads one record per protocol except 15.
// On failure the name and some nodes may already be filled, so callers free the record either way.
int GetUserBandwidthInfo(int isGroup, const char *szName, ConfbkpBandwidthInfo *pInfo) {
  uint32_t id = 0;
  if (szName == nullptr || pInfo == nullptr || LiveId(isGroup, szName, &id) != 0) {
    confbkp_message(0,
                    isGroup ? "%s:%d Fail to get group data, GroupName=[%s]"
                            : "%s:%d Fail to get user data, UserName=[%s]",
                    kSource, __LINE__, szName != nullptr ? szName : "");
    return -1;
  }
  pInfo->name = strdup(szName);
  if (pInfo->name == nullptr) {
    confbkp_message(0, "%s:%d Out of memory", kSource, __LINE__);
    return -1;
  }
  int kind = isGroup ? KORR_BANDWIDTH_KIND_GROUP : KORR_BANDWIDTH_KIND_USER;
  // The loop stops at the entry with no name.
  for (const BandwidthProtocol &protocol : kProtocols) {
    if (protocol.name == nullptr) {
      break;
    }
    if (protocol.id == kAllProtocols) {
      continue;
    }
    KORR_BANDWIDTH_CONF conf{};
    if (KORRBandwidthConfGetByID(kind, id, protocol.id, &conf) < 0) {
      confbkp_message(0,
                      isGroup ? "%s:%d KORRBandwidthConfGetByID failed. group:[%s] protocol:[%d] "
                              : "%s:%d KORRBandwidthConfGetByID failed. user:[%s] protocol:[%d] ",
                      kSource, __LINE__, szName, protocol.id);
      return -1;
    }
    if (!BandwidthInfoListAdd(pInfo, conf)) {
      confbkp_message(0, "%s:%d BandwidthInfoListAdd failed", kSource, __LINE__);
      return -1;
    }
  }
  return 0;
}

// Enumerates users and groups, then exports users before groups. A failure among the users skips
// the groups. Both lists are freed on every path.
int KORRConfbkpBandwidthExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter", kSource, __LINE__);
    return -1;
  }
  KLIBSZLIST *pUsers = KLIBCSzListAlloc(kBandwidthListSize);
  KLIBSZLIST *pGroups = KLIBCSzListAlloc(kBandwidthListSize);
  int ret = -1;
  if (pUsers == nullptr || pGroups == nullptr) {
    confbkp_message(0, "%s:%d Out of memory!", kSource, __LINE__);
  } else if (KORRUserEnum(&pUsers, 1) < 0 || KORRGroupEnum(&pGroups, 1) < 0) {
    confbkp_message(0, "%s:%d Fail to enum users", kSource, __LINE__);
  } else if (ExportNames(pConfBkp, 0, pUsers) == 0 && ExportNames(pConfBkp, 1, pGroups) == 0) {
    ret = 0;
  }
  KLIBCSzListFree(pUsers);
  KLIBCSzListFree(pGroups);
  return ret;
}

// Reads the rows stored under the backup's name (szQueryName) and builds records on the live id of
// szSetName. For example, rows stored for "alice", restored as "alice2" with uid 1005, become
// records for id 1005.
int UserBandwidthInfoQuery(int isGroup, _tag_korr_confbkp *pConfBkp, const char *szQueryName,
                           const char *szSetName, ConfbkpBandwidthInfo *pInfo) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfbkp", -1);
  CONFBKP_ARG_CHECK(szQueryName != nullptr, "((void *)0) != szQueryName", -1);
  CONFBKP_ARG_CHECK(szSetName != nullptr, "((void *)0) != szSetName", -1);
  CONFBKP_ARG_CHECK(pInfo != nullptr, "NULL != conf_bandwidth", -1);
  uint32_t id = 0;
  if (LiveId(isGroup, szSetName, &id) != 0) {
    confbkp_message(0,
                    isGroup ? "%s:%d Fail to get user data, GroupName=[%s]"
                            : "%s:%d Fail to get user data, UserName=[%s]",
                    kSource, __LINE__, szSetName);
    return -1;
  }
  char *szCmd = SQLCmdAlloc("SELECT * FROM '%q' where user_name = '%q';",
                            isGroup ? kGroupBandwidthTable : kUserBandwidthTable, szQueryName);
  if (szCmd == nullptr) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", kSource, __LINE__, "");
    return -1;
  }
  ConfBkpDBResultSet result{};
  if (ConfBkpDBQuery(pConfBkp, szCmd, &result) != 0) {
    // The stored rows cannot be read: setting the defaults would count the
    // item as restored with limits it never had.
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", kSource, __LINE__,
                    szCmd);
    SQLCmdFree(szCmd);
    ConfBkpDBResultFree(result.table);
    return -1;
  }
  SQLCmdFree(szCmd);
  int ret = 0;
  // The loop ends at the all-protocols entry, which comes last before the end of the table. So the
  // same four protocols as the export are covered.
  for (const BandwidthProtocol &protocol : kProtocols) {
    if (protocol.name == nullptr || protocol.id == kAllProtocols) {
      break;
    }
    KORR_BANDWIDTH_CONF conf{};
    conf.id = id;
    // A protocol with no stored row is still set, with state 2 and zero rates.
    conf.state = 2;
    conf.protocol = protocol.id;
    conf.kind = isGroup ? KORR_BANDWIDTH_KIND_GROUP : KORR_BANDWIDTH_KIND_USER;
    // With no rows stored, every protocol keeps these defaults. A bad row fails the whole name.
    if (result.nRow > 0 && ParseQueryResult(result, protocol.id, &conf) < 0) {
      ret = -1;
      break;
    }
    if (!BandwidthInfoListAdd(pInfo, conf)) {
      ret = -1;
      break;
    }
  }
  ConfBkpDBResultFree(result.table);
  return ret;
}

// Applies each record in turn. The first failed set stops the rest; protocols set before it stay
// set.
int KORRConfbkpBandwidthImportItem(int isGroup, _tag_korr_confbkp *pConfBkp,
                                   const char *szQueryName, const char *szSetName) {
  CONFBKP_ARG_CHECK(szQueryName != nullptr, "((void *)0) != szQueryName", -1);
  CONFBKP_ARG_CHECK(szSetName != nullptr, "((void *)0) != szSetName", -1);
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "NULL != pConfbkp", -1);
  const char *kind = isGroup ? "group" : "user";
  ConfbkpBandwidthInfo info{};
  if (UserBandwidthInfoQuery(isGroup, pConfBkp, szQueryName, szSetName, &info) != 0) {
    confbkp_message(0, "%s:%d Query bandwidth fail, %s : %s", kSource, __LINE__, kind, szQueryName);
    BandwidthInfoListFree(&info);
    return -1;
  }
  for (const ConfbkpBandwidthNode *node = info.first; node != nullptr; node = node->next) {
    if (KORRBandwidthConfSetByID(&node->conf) < 0) {
      confbkp_message(0, "%s:%d KORRBandwidthConfSetByID fail", kSource, __LINE__);
      confbkp_message(0, "%s:%d UserBandwidthInfoSet fail, %s : %s", kSource, __LINE__, kind,
                      szSetName);
      BandwidthInfoListFree(&info);
      return -1;
    }
  }
  BandwidthInfoListFree(&info);
  return 0;
}

namespace {

// Answers 0 with nothing done when the backup lists no names of the kind or lacks its table. It
// goes on past a name that fails and answers -1 if any name failed.
int ImportKind(_tag_korr_confbkp *pConfBkp, int isGroup) {
  KLIBSZLIST *pNames =
      isGroup ? ConfBkpGroupNameListGet(pConfBkp) : ConfBkpUserNameListGet(pConfBkp);
  if (pNames == nullptr || pNames->count < 1 ||
      ConfBkpDBHasTable(pConfBkp, isGroup ? kGroupBandwidthTable : kUserBandwidthTable) != 1) {
    return 0;
  }
  int ret = 0;
  for (int i = 0; i < pNames->count; ++i) {
    const char *szName = KLIBCSzListGet(pNames, i);
    // The name the user or group carries on the unit after the restore; its live id is what
    // receives the limits.
    const char *szNew = isGroup ? ConfBkpRestoreGroupRenameGet(pConfBkp, szName)
                                : ConfBkpRestoreUserRenameGet(pConfBkp, szName);
    if (KORRConfbkpBandwidthImportItem(isGroup, pConfBkp, szName, szNew) != 0) {
      confbkp_message(0,
                      isGroup ? "%s:%d KORRConfbkpBandwidthImportItem() failed, group=[%s]"
                              : "%s:%d KORRConfbkpBandwidthImportItem() failed, user=[%s]",
                      kSource, __LINE__, szName);
      ret = -1;
    }
  }
  return ret;
}

}  // namespace

// Groups are restored even when the users failed; the answer is 0 only when both kinds succeeded.
int KORRConfbkpBandwidthImport(_tag_korr_confbkp *pConfBkp) {
  int users = ImportKind(pConfBkp, 0);
  int groups = ImportKind(pConfBkp, 1);
  return users == 0 && groups == 0 ? 0 : -1;
}
