// "KORR.Backup.Target.PrivilegedUser": the accounts that may use a target
// besides its owner: list, add and delete.
#include <syslog.h>

#include <list>
#include <string>

#include "bkptask/bkptask.h"
#include "handler_start.h"
#include "module.h"
#include "repository/privileged_user_list.h"
#include "request_param.h"
#include "task/task_loader.h"
#include "util.h"

using KORR::Backup::PrivilegeEntry;
using KORR::Backup::Repository;
using KORR::Backup::TargetManager;
using KORR::Backup::UserInfo;

namespace {

// Same log name as target.cpp, so every target handler logs under "target".
constexpr const char *kLogName = "target";

// "repo_id" and "target_id" (4400 for a wrong type), then the repository
// and its manager (4401); false when answered.
bool LoadManager(const KORR::APIRequest *request, KORR::APIResponse *response,
                 std::string &target_id, std::shared_ptr<TargetManager> &manager) {
  // A non-string target_id (e.g. null or an object) answers 4400 before any repository is touched.
  if (!ParamString(request, "target_id", "", target_id)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return false;
  }
  Repository repository;
  // The repository object lives only for this call; the caller keeps just `manager`, which is set
  // when this returns true.
  return LoadPrivilegeManager(request, response, repository, manager);
}

// Shared by add and delete. `list` names the request member holding the entries ("user_id" to add,
// "user_list" to delete), and `add` chooses which of the two is done.
void ChangePrivileges(KORR::APIRequest *request, KORR::APIResponse *response, const char *list,
                      bool add) {
  // Built per call because the list's name varies. A delete without target_id answers 4400 here,
  // even with an empty list.
  const char *const required[] = {"repo_id", list, "target_id", nullptr};
  if (!HandlerStart(request, response, required, false))
    return;
  std::list<PrivilegeEntry> entries;
  // Entries are checked before the repository loads. [["1030","user"]], [[1030]], an object, an id
  // of 4294967295 and an id of -5 each answer 4400.
  if (!PrivilegeEntriesFromJson(request->GetParam(list), entries)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  std::string target_id;
  std::shared_ptr<TargetManager> manager;
  // An empty entry list passes the parse, so an unknown target still reaches the manager and
  // answers 4401.
  if (!LoadManager(request, response, target_id, manager))
    return;
  // No PermitLoginUser check precedes this: the change is made as the login user. In the tests the
  // owner, an administrator and root succeed, a stranger gets 4454, and a failed identity switch
  // gives 4401. The log name and __LINE__ passed here mark the place of its log lines.
  ChangePrivilegesAsLoginUser(*manager, request, response, true, target_id, entries, add, kLogName,
                              __LINE__);
}

}  // namespace

extern "C" {

void TargetPrivilegedUserList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", "privileged_user", "type", "target_id",
                                          nullptr};
  // Demo logins are not refused; listing is a read.
  if (!HandlerStart(request, response, kRequired, false))
    return;
  bool privileged = false;
  // privileged_user must be a JSON bool: "yes" answers 4400. Being required, a missing one already
  // fails at HandlerStart.
  if (!ParamBool(request, "privileged_user", false, privileged)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  USER_LIST_PARAM param;
  Jason2ListParam(request, param);
  // An authMask of 0 means the type was not recognised: "everyone" answers 4400, while "all" and
  // "local_user" pass in the tests.
  if (param.authMask == 0) {
    std::string type;
    // The result is ignored; the type is read only to name it in the log line.
    ParamString(request, "type", "", type);
    syslog(LOG_ERR, "%s:%d unknown type %s", kLogName, __LINE__, type.c_str());
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  std::string target_id;
  std::shared_ptr<TargetManager> manager;
  // The same short-circuit as the owner handler keeps PermitLoginUser away from an unset manager.
  // A target's owner and privileged users pass, and so does a repository privileged user.
  if (!LoadManager(request, response, target_id, manager) ||
      !PermitLoginUser(*manager, request, response, KORR::Backup::kActionList, &target_id))
    return;
  std::list<UserInfo> users;
  // A library failure goes through AnswerManagerError: fault 41 answers 4418 and logs one line
  // placed in this file.
  if (!manager->listPrivilegedUsers(true, target_id, true, 5, users)) {
    AnswerManagerError(*manager, response);
    return;
  }
  // The full list goes to AnswerUserPage with the page parameters and the privileged_user flag,
  // and it writes the reply.
  AnswerUserPage(users, param, privileged, response);
}

void TargetPrivilegedUserAdd_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  // Add reads its entries from "user_id".
  ChangePrivileges(request, response, "user_id", true);
}

void TargetPrivilegedUserDel_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  // Delete reads its entries from "user_list"; the entry format is the same as for add.
  ChangePrivileges(request, response, "user_list", false);
}

}  // extern "C"
