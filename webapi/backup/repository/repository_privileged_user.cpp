// "KORR.Backup.Repository.PrivilegedUser": the accounts that may use a
// repository besides its creator: list, add and delete.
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

// Tag for the syslog lines of this file; it is also handed to ChangePrivilegesAsLoginUser with
// each change.
constexpr const char *kLogName = "repository";

// Shared body of add and delete. `list` names the request parameter that holds the entries
// ("user_id" for add, "user_list" for delete), `add` chooses adding or removing, and `log_line` is
// passed on unchanged. The entries are parsed before the repository is loaded, so a malformed list
// is answered as a bad parameter before any repository is read.
void ChangePrivileges(KORR::APIRequest *request, KORR::APIResponse *response, const char *list,
                      bool add, int log_line) {
  const char *const required[] = {"repo_id", list, nullptr};
  if (!HandlerStart(request, response, required, false))
    return;
  std::list<PrivilegeEntry> entries;
  // Only a JSON array of [id, "user"|"group"] pairs parses. Any other shape fails the whole list
  // and is answered with the parameter's name.
  if (!PrivilegeEntriesFromJson(request->GetParam(list), entries)) {
    ReplyBadParam(response, list);
    return;
  }
  Repository repository;
  std::shared_ptr<TargetManager> manager;
  // On failure LoadPrivilegeManager has already answered the request, so the handler only returns.
  if (!LoadPrivilegeManager(request, response, repository, manager))
    return;
  ChangePrivilegesAsLoginUser(*manager, request, response, false, "", entries, add, kLogName,
                              log_line);
}

}  // namespace

extern "C" {

void RepositoryPrivilegedUserList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", "privileged_user", "type", nullptr};
  if (!HandlerStart(request, response, kRequired, false))
    return;
  // The defaults -1 and false are kept only when ParamInt or ParamBool succeeds; a failure of
  // either is answered at once.
  int repo_id = -1;
  bool privileged = false;
  if (!ParamInt(request, "repo_id", -1, repo_id) ||
      !ParamBool(request, "privileged_user", false, privileged)) {
    ReplyBadParam(response, "repo_id or privileged_user");
    return;
  }

  USER_LIST_PARAM param;
  Jason2ListParam(request, param);
  // An authMask of 0 means the list parameters named no known account kind. A "type" the parser
  // does not know, or an offset, limit, type or substr of the wrong JSON type, both give 0.
  if (param.authMask == 0) {
    std::string type;
    ParamString(request, "type", "", type);
    syslog(LOG_ERR, "%s:%d unknown type %s", kLogName, 890, type.c_str());
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  Repository repository;
  std::shared_ptr<TargetManager> manager;
  // The repository must load and the login user must hold the list action before any privileged
  // user is read.
  if (!LoadPrivilegeManager(request, response, repository, manager) ||
      !PermitLoginUser(*manager, request, response, KORR::Backup::kActionList))
    return;
  std::list<UserInfo> users;
  if (!manager->listPrivilegedUsers(false, "", true, 5, users)) {
    AnswerManagerError(*manager, response);
    return;
  }
  // The whole privileged list goes in together with the page parameters and the privileged_user
  // flag, which decide what page is answered.
  AnswerUserPage(users, param, privileged, response);
}

void RepositoryPrivilegedUserAdd_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  ChangePrivileges(request, response, "user_id", true, 960);
}

void RepositoryPrivilegedUserDel_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  ChangePrivileges(request, response, "user_list", false, 1000);
}

}  // extern "C"
