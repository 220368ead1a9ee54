// The two pages of accounts of a repository's or a target's privileges: the
// privileged accounts (each with whether it may be removed) and the others
// (each with whether it may be added; privileged ones are listed too, not
// enabled). Also the privilege entries of an add or delete request.
#ifndef KORR_WEBAPI_BACKUP_REPOSITORY_PRIVILEGED_USER_LIST_H
#define KORR_WEBAPI_BACKUP_REPOSITORY_PRIVILEGED_USER_LIST_H

#include <json/json.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "bkptask/bkptask.h"
#include "platform/account.h"
#include "webapi/webapi.h"

struct USER_LIST_PARAM {
  int32_t authMask = 11;  // 1 local, 2 domain, 8 LDAP; 0 none
  bool isGroup = false;   // ignored when authMask is 11
  int64_t offset = 0;
  int64_t limit = -1;  // -1: no limit
  std::string substr;
};

// One account of the other page.
struct CandidateAccount {
  uint32_t id = 0;
  std::string name;
  std::string description;
  bool enabled = true;
};

// What the enumeration callbacks get.
struct CandidateContext {
  const std::set<uint32_t> *privileged = nullptr;
  const USER_LIST_PARAM *param = nullptr;
  std::list<CandidateAccount> *accounts = nullptr;
};

// Fills the record from "type", "offset", "limit" and "substr". A value of
// the wrong JSON type leaves authMask 0, which the callers refuse as an
// unknown type.
void Jason2ListParam(const KORR::APIRequest *request, USER_LIST_PARAM &param);
// The privileged page; true always.
bool GetPrivilegedUserList(const std::list<KORR::Backup::UserInfo> &users,
                           const USER_LIST_PARAM &param, Json::Value &reply);
// The other page; false (reply without "user" and "total") when an
// enumeration fails.
bool GetNonPrivilegedUserList(const std::list<KORR::Backup::UserInfo> &users,
                              const USER_LIST_PARAM &param, Json::Value &reply);
// The enumeration callbacks; the context is a CandidateContext.
int UserInfoLoad(const KLIBUSERINFO *info, int index, void *context);
int GroupInfoLoad(const KLIBGROUPINFO *info, int index, void *context);

// The entries of "user_id" / "user_list": each element [id, type]; the id a
// JSON integer from 0 to 4294967294, the type a string ("group" for a
// group). False for any other shape.
bool PrivilegeEntriesFromJson(const Json::Value &list,
                              std::list<KORR::Backup::PrivilegeEntry> &entries);

// Adds (or removes) the entries through the manager as the requesting
// user, whose identity the process takes first; answers the request: null,
// the mapped library error, or 4401 when the identity cannot be taken
// (logged as "be user %u failed" with `log_name` and `log_line`; nothing
// is changed then).
void ChangePrivilegesAsLoginUser(KORR::Backup::TargetManager &manager,
                                 const KORR::APIRequest *request, KORR::APIResponse *response,
                                 bool target_level, const std::string &target_id,
                                 const std::list<KORR::Backup::PrivilegeEntry> &entries, bool add,
                                 const char *log_name, int log_line);
// Answers the page the request asks for ("privileged_user") over the
// manager's list; 4401 when an enumeration fails.
void AnswerUserPage(const std::list<KORR::Backup::UserInfo> &users, const USER_LIST_PARAM &param,
                    bool privileged, KORR::APIResponse *response);

// The repository of "repo_id" and its manager; false when answered (4400
// for an id that is no integer, 4401 when it does not load or has no
// manager).
bool LoadPrivilegeManager(const KORR::APIRequest *request, KORR::APIResponse *response,
                          KORR::Backup::Repository &repository,
                          std::shared_ptr<KORR::Backup::TargetManager> &manager);

// The granted APIs show a user only what she may use. True when the
// requesting user may use the manager's repository for `action` (the
// backup library's check: root, administrators, the repository's creator,
// its privileged users) or, given a target, when the target is hers (its
// owner or privileged users); otherwise answers the library's error (4454
// for a refusal) and returns false.
bool PermitLoginUser(KORR::Backup::TargetManager &manager, const KORR::APIRequest *request,
                     KORR::APIResponse *response, int action,
                     const std::string *target_id = nullptr);

#endif  // KORR_WEBAPI_BACKUP_REPOSITORY_PRIVILEGED_USER_LIST_H
