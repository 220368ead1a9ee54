// Pages of privileged and other accounts, built from the backup library's
// privilege list and the platform's account enumerations.
#include "repository/privileged_user_list.h"

#include <syslog.h>

#include <climits>
#include <string>

#include "handler_start.h"
#include "korr/user.h"
#include "platform/process_privilege.h"
#include "request_param.h"
#include "task/task_loader.h"
#include "util.h"

using KORR::Backup::PrivilegeEntry;
using KORR::Backup::UserInfo;

namespace {

constexpr const char *kLogName = "util";
// The enumeration callbacks treat this id as unresolved and look the account up by name instead.
// PrivilegeEntriesFromJson refuses it as an entry id.
constexpr uint32_t kNoId = 0xFFFFFFFFu;
// Same value as the "all" row of kTypes, the ldap, domain and local masks 8, 2 and 1 together.
// With it, Takes accepts users and groups alike.
constexpr int32_t kAllKinds = 11;

// An absent parameter gives out def, and the call succeeds. A present one is taken only as a JSON
// integer that fits int64, so 3.5 or "3" fail and leave out unchanged.
bool Int64Param(const KORR::APIRequest *request, const char *name, int64_t def, int64_t &out) {
  if (!request->HasParam(name)) {
    out = def;
    return true;
  }
  Json::Value value = request->GetParam(name);
  if ((value.type() != Json::intValue && value.type() != Json::uintValue) || !value.isInt64())
    return false;
  out = value.asInt64();
  return true;
}

// A page bound as the enumerations take it: 32 bits, clamped rather than
// wrapped (an offset past every account gives an empty page).
int Clamp32(int64_t value) {
  // Any negative value becomes -1: -7 gives -1, and 5000000000 gives INT_MAX.
  if (value > INT_MAX)
    return INT_MAX;
  return value < 0 ? -1 : static_cast<int>(value);
}

bool Takes(const UserInfo &user, const USER_LIST_PARAM &param) {
  // A group entry passes only when groups are asked for, and a user entry only when users are. The
  // exception is kAllKinds, which passes both.
  return user.isGroup == param.isGroup || param.authMask == kAllKinds;
}

Json::Value Row(bool is_group, uint32_t id, const std::string &name, const std::string &descr) {
  Json::Value row(Json::objectValue);
  row["group"] = is_group ? "group" : "user";
  row["descr"] = descr;
  row["uid"] = std::to_string(id);
  // Groups are also marked in the name: group "staff" with id 100 gives name "@staff" and uid
  // "100".
  row["name"] = is_group ? "@" + name : name;
  return row;
}

}  // namespace

void Jason2ListParam(const KORR::APIRequest *request, USER_LIST_PARAM &param) {
  static const struct {
    const char *type;
    int32_t mask;
    bool group;
  } kTypes[] = {
      {"all", 11, false},        {"ldap_user", 8, false},   {"ldap_group", 8, true},
      {"domain_user", 2, false}, {"domain_group", 2, true}, {"local_user", 1, false},
      {"local_group", 1, true},
  };
  std::string type;
  int64_t offset = 0, limit = -1;
  std::string substr;
  // Reset before parsing, so a bad parameter returns with mask 0 and leaves offset, limit and
  // substr as the caller had them.
  param.authMask = 0;
  param.isGroup = false;
  if (!ParamString(request, "type", "", type) || !Int64Param(request, "offset", 0, offset) ||
      !Int64Param(request, "limit", -1, limit) || !ParamString(request, "substr", "", substr))
    return;
  // An unknown type keeps mask 0, and in GetPrivilegedUserList that fails every row's type test.
  for (const auto &known : kTypes) {
    if (type == known.type) {
      param.authMask = known.mask;
      param.isGroup = known.group;
    }
  }
  param.offset = offset;
  param.limit = limit;
  param.substr = substr;
}

bool GetPrivilegedUserList(const std::list<UserInfo> &users, const USER_LIST_PARAM &param,
                           Json::Value &reply) {
  reply["user"] = Json::Value(Json::arrayValue);
  // total counts every taken entry, including those skipped by the offset, those past the limit,
  // and those dropped by a failed lookup. written counts only appended rows.
  int64_t total = 0, skipped = 0, written = 0;
  for (const auto &user : users) {
    if (!Takes(user, param))
      continue;
    ++total;
    if (skipped < param.offset) {
      ++skipped;
      continue;
    }
    // Past the limit, the loop goes on only to finish counting total. For example, five taken
    // entries with offset 1 and limit 2 give rows for the second and third entries and total 5.
    if (param.limit != -1 && written >= param.limit)
      continue;
    std::string descr;
    if (user.isGroup) {
      KLIBGROUPINFO info{};
      info.gid = user.id;
      // A failed lookup or a type outside the mask drops the row without using a page slot, but
      // the entry stays in total.
      if (GroupInfoFromGid(&info) != 0 || (info.type & param.authMask) == 0)
        continue;
      descr = info.szDesc;
    } else {
      KLIBUSERINFO info{};
      info.uid = user.id;
      if (UserInfoFromUid(&info) != 0 || (info.type & param.authMask) == 0)
        continue;
      descr = info.szDesc;
    }
    Json::Value row = Row(user.isGroup, user.id, user.name, descr);
    row["removable"] = user.removable;
    reply["user"].append(row);
    ++written;
  }
  reply["total"] = static_cast<Json::Int64>(total);
  return true;
}

// Enumeration callback for users. It returns -1 only when a pointer is missing, and 0 otherwise,
// including when a name lookup fails and the account is left out.
int UserInfoLoad(const KLIBUSERINFO *info, int, void *context) {
  auto *ctx = static_cast<CandidateContext *>(context);
  if (info == nullptr || ctx == nullptr || ctx->privileged == nullptr || ctx->accounts == nullptr) {
    syslog(LOG_ERR, "%s:%d invalid input", kLogName, __LINE__);
    return -1;
  }
  CandidateAccount account{info->uid, info->szName, info->szDesc, true};
  // A kNoId uid is resolved by name with root privilege. The platform account then supplies the
  // uid and the full name instead of the enumerated values.
  if (info->uid == kNoId) {
    ProcessPrivilege privilege;
    if (!privilege.BeRoot())
      syslog(LOG_ERR, "%s:%d be root failed", kLogName, __LINE__);
    KORRUSER *user = nullptr;
    if (KORRUserGet(info->szName, &user) != 0 || user == nullptr) {
      syslog(LOG_ERR, "%s:%d KORRUserGet for %s failed", kLogName, __LINE__, info->szName);
      return 0;
    }
    account.id = user->uid;
    account.description = user->szFullName != nullptr ? user->szFullName : "";
    KORRUserFree(user);
  }
  // enabled is false when the id is already in the privileged set.
  account.enabled = ctx->privileged->count(account.id) == 0;
  ctx->accounts->push_back(std::move(account));
  return 0;
}

int GroupInfoLoad(const KLIBGROUPINFO *info, int, void *context) {
  auto *ctx = static_cast<CandidateContext *>(context);
  if (info == nullptr || ctx == nullptr || ctx->privileged == nullptr || ctx->accounts == nullptr) {
    syslog(LOG_ERR, "%s:%d invalid input", kLogName, __LINE__);
    return -1;
  }
  gid_t gid = info->gid;
  // kNoId is resolved as for users, but through KORRGroupGetGID. The description is then read by
  // gid and left empty when that lookup fails.
  if (gid == kNoId) {
    ProcessPrivilege privilege;
    if (!privilege.BeRoot())
      syslog(LOG_ERR, "%s:%d be root failed", kLogName, __LINE__);
    if (KORRGroupGetGID(info->szName, &gid) != 0) {
      syslog(LOG_ERR, "%s:%d KORRGroupGetGID for %s failed", kLogName, __LINE__, info->szName);
      return 0;
    }
  }
  KLIBGROUPINFO found{};
  found.gid = gid;
  std::string descr = GroupInfoFromGid(&found) == 0 ? found.szDesc : "";
  ctx->accounts->push_back({gid, info->szName, descr, ctx->privileged->count(gid) == 0});
  return 0;
}

bool GetNonPrivilegedUserList(const std::list<UserInfo> &users, const USER_LIST_PARAM &param,
                              Json::Value &reply) {
  // The taken entries are split into user and group id sets, and the callbacks check these to set
  // each candidate's enable flag.
  std::set<uint32_t> user_ids, group_ids;
  for (const auto &user : users) {
    if (Takes(user, param))
      (user.isGroup ? group_ids : user_ids).insert(user.id);
  }
  std::list<CandidateAccount> user_rows, group_rows;
  CandidateContext user_ctx{&user_ids, &param, &user_rows};
  CandidateContext group_ctx{&group_ids, &param, &group_rows};
  const char *substr = param.substr.c_str();
  // Clamped copies for the 32-bit enumerations. The branches below test the unclamped
  // param.offset, so a negative offset enumerates nothing and answers an empty page with total 0.
  const int offset = Clamp32(param.offset);
  const int limit = Clamp32(param.limit);
  int64_t total_users = 0, total_groups = 0;
  auto enum_groups = [&](int group_offset, int group_limit) {
    // A non-negative return is taken as the group count for the total; a negative one fails the
    // request.
    int found = KLIBGroupInfoEnumBySubstr(param.authMask, 0, group_offset, group_limit, substr, 1,
                                          GroupInfoLoad, &group_ctx);
    if (found < 0) {
      syslog(LOG_ERR, "%s:%d KLIBGroupInfoEnumBySubstr failed", kLogName, __LINE__);
      return false;
    }
    total_groups = found;
    return true;
  };
  // A group-only type enumerates just groups; every other mask, including kAllKinds, starts with
  // users.
  if (param.authMask != kAllKinds && param.isGroup) {
    if (param.offset >= 0 && !enum_groups(offset, limit))
      return false;
  } else if (param.offset >= 0) {
    int found = KLIBUserInfoEnumBySubstr(param.authMask, 0, offset, limit, substr, 1, UserInfoLoad,
                                         &user_ctx);
    if (found < 0) {
      syslog(LOG_ERR, "%s:%d KLIBUserInfoEnum failed offset:%d limit:%d auth_tyep:%d", kLogName,
             __LINE__, offset, limit, param.authMask);
      return false;
    }
    total_users = found;
    if (param.authMask == kAllKinds) {
      // The page runs over the users, then the groups.
      // Clamped bounds: no sum can overflow.
      const int64_t end = int64_t{offset} + limit;
      // With 30 users, offset 0 and limit 10 stay within users. Offset 40 with limit 10 asks for
      // groups from 10. Offset 25 with limit 10 takes users 25 to 29, then groups from 0 with
      // limit 5. Limit -1 takes every group.
      if (limit >= 0 && end <= total_users) {
        // the users fill the page
      } else if (offset >= total_users) {
        if (!enum_groups(Clamp32(offset - total_users), limit))
          return false;
      } else if (!enum_groups(0, limit < 0 ? -1 : Clamp32(end - total_users))) {
        return false;
      }
    }
  }
  Json::Value rows(Json::arrayValue);
  for (const auto &account : user_rows) {
    Json::Value row = Row(false, account.id, account.name, account.description);
    row["enable"] = account.enabled;
    rows.append(row);
  }
  for (const auto &account : group_rows) {
    Json::Value row = Row(true, account.id, account.name, account.description);
    row["enable"] = account.enabled;
    rows.append(row);
  }
  reply["user"] = rows;
  reply["total"] = static_cast<Json::Int64>(total_users + total_groups);
  return true;
}

// All or nothing: entries is replaced only when every element is an [id, "type"] pair whose id is
// an unsigned 32-bit integer other than kNoId. An empty array gives an empty list.
bool PrivilegeEntriesFromJson(const Json::Value &list, std::list<PrivilegeEntry> &entries) {
  if (!list.isArray())
    return false;
  std::list<PrivilegeEntry> found;
  for (const auto &element : list) {
    if (!element.isArray() || element.size() != 2)
      return false;
    const Json::Value &id = element[0];
    const Json::Value &type = element[1];
    bool integer = id.type() == Json::intValue || id.type() == Json::uintValue;
    if (!integer || !id.isUInt() || id.asUInt() == kNoId || !type.isString())
      return false;
    PrivilegeEntry entry;
    // Any type other than "group" is taken as a user. For example, [[1026,"user"],[100,"group"]]
    // gives user 1026 and group 100.
    entry.isGroup = type.asString() == "group";
    entry.id = id.asUInt();
    entry.allow = true;
    entry.access = 5;
    found.push_back(entry);
  }
  entries = std::move(found);
  return true;
}

void ChangePrivilegesAsLoginUser(KORR::Backup::TargetManager &manager,
                                 const KORR::APIRequest *request, KORR::APIResponse *response,
                                 bool target_level, const std::string &target_id,
                                 const std::list<PrivilegeEntry> &entries, bool add,
                                 const char *log_name, int log_line) {
  // The library decides by the identity it runs under: going on as root
  // would let any user change anything.
  ProcessPrivilege privilege;
  const uid_t uid = request->GetLoginUID();
  if (!privilege.BeUser(uid)) {
    // log_name and log_line let the message point at the caller rather than at this helper.
    syslog(LOG_ERR, "%s:%d be user %u failed", log_name, log_line, uid);
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  bool done = add ? manager.addPrivilegedUsers(target_level, target_id, entries)
                  : manager.removePrivilegedUsers(target_level, target_id, entries);
  if (!done) {
    AnswerManagerError(manager, response);
    return;
  }
  response->SetSuccess(Json::Value());
}

void AnswerUserPage(const std::list<UserInfo> &users, const USER_LIST_PARAM &param, bool privileged,
                    KORR::APIResponse *response) {
  Json::Value reply(Json::objectValue);
  // With privileged set, the reply lists the entries that already hold privileges. Otherwise it
  // lists the platform accounts, with those entries marked through "enable".
  bool built = privileged ? GetPrivilegedUserList(users, param, reply)
                          : GetNonPrivilegedUserList(users, param, reply);
  if (!built) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED, "user list not built");
    return;
  }
  response->SetSuccess(reply);
}

bool LoadPrivilegeManager(const KORR::APIRequest *request, KORR::APIResponse *response,
                          KORR::Backup::Repository &repository,
                          std::shared_ptr<KORR::Backup::TargetManager> &manager) {
  int repo_id = -1;
  if (!ParamInt(request, "repo_id", -1, repo_id)) {
    ReplyBadParam(response, "repo_id");
    return false;
  }
  // manager is assigned inside the condition, so after a load failure it keeps its old value. On a
  // true return it holds a non-null manager.
  if (!repository.load(repo_id) || !(manager = KORR::Backup::TargetManager::factory(repository))) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
               "repository [" + std::to_string(repo_id) + "]: load failed");
    return false;
  }

  return true;
}

bool PermitLoginUser(KORR::Backup::TargetManager &manager, const KORR::APIRequest *request,
                     KORR::APIResponse *response, int action, const std::string *target_id) {
  const uid_t login = request->GetLoginUID();
  // When a target id is given, passing the check on that target is enough. Without one, only the
  // action check is made.
  if (target_id != nullptr && manager.checkBackupTarget(login, *target_id, 0))
    return true;
  // Asked last, so that its refusal is the error answered.
  if (manager.checkPermission(login, action))
    return true;
  AnswerManagerError(manager, response);
  return false;
}
