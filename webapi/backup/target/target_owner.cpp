// "KORR.Backup.Target.Owner": the user who owns a target: get and set.
#include <syslog.h>

#include <memory>
#include <string>

#include "bkptask/bkptask.h"
#include "handler_start.h"
#include "module.h"
#include "platform/process_privilege.h"
#include "repository/privileged_user_list.h"
#include "request_param.h"
#include "task/task_loader.h"
#include "util.h"

using KORR::Backup::Repository;
using KORR::Backup::TargetManager;

namespace {

// Repeats the log name of target.cpp, so lines logged from this file carry the same "target"
// prefix.
constexpr const char *kLogName = "target";
// All 32 bits set. A reply carries this uid when the manager reports no owner (the tests see
// 4294967295 with an empty name), and ParamUid refuses it as an owner.
constexpr uint32_t kNoId = 0xFFFFFFFFu;

// A uid of the request: a JSON integer below 4294967295.
bool ParamUid(const KORR::APIRequest *request, const char *name, uid_t &uid) {
  Json::Value value = request->GetParam(name);
  // Only JSON integer types count: 1.5 (a real) and "1030" (a string) fail here, so each answers
  // 4400.
  bool integer = value.type() == Json::intValue || value.type() == Json::uintValue;
  // -1 is an integer but fails isUInt, and 4294967295 passes isUInt but equals kNoId; both are
  // refused.
  if (!integer || !value.isUInt() || value.asUInt() == kNoId)
    return false;
  uid = value.asUInt();
  return true;
}

// The manager of the request's repository; false when answered (by the
// loader, or 4401 when the repository has no manager).
bool LoadOwnerManager(const KORR::APIRequest *request, KORR::APIResponse *response,
                      std::shared_ptr<TargetManager> &manager) {
  Repository repository;
  if (!LoadRepositoryByRequest(repository, request, response))
    return false;
  // A null factory result answers 4401 here, so every caller may dereference `manager` once this
  // returns true.
  manager = TargetManager::factory(repository);
  if (!manager) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

void TargetGetOwner_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", "target_id", nullptr};
  // Demo logins are not refused: reading an owner works in demo mode, as the tests expect.
  if (!HandlerStart(request, response, kRequired, false))
    return;
  std::string target_id;
  // Only target_id is read here. repo_id is read by LoadRepositoryByRequest, which answers on its
  // own, e.g. 4401 for repository 99 in the tests. A null target_id answers 4400.
  if (!ParamString(request, "target_id", "", target_id)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  // Stays kNoId when the manager reports no owner, so the reply shows 4294967295 and an empty
  // user_name.
  uid_t uid = kNoId;
  std::string name;
  std::shared_ptr<TargetManager> manager;
  // The short-circuit keeps PermitLoginUser from dereferencing an unset manager. In the tests the
  // target's owner, a repository privileged user, an administrator and root pass it; any other
  // user gets 4454.
  if (!LoadOwnerManager(request, response, manager) ||
      !PermitLoginUser(*manager, request, response, KORR::Backup::kActionList, &target_id))
    return;
  if (!manager->getTargetOwner(true, target_id, uid, name)) {
    AnswerManagerError(*manager, response);
    return;
  }
  Json::Value reply(Json::objectValue);
  reply["user_name"] = name;
  // The cast keeps kNoId an unsigned 4294967295 in the JSON instead of -1.
  reply["user_uid"] = static_cast<Json::UInt>(uid);
  response->SetSuccess(reply);
}

void TargetSetOwner_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"repo_id", "target_id", "owner_id", nullptr};
  // Nothing refuses demo logins and nothing calls PermitLoginUser. Who may hand the target over is
  // decided by the library, run under the requester's identity below.
  if (!HandlerStart(request, response, kRequired, false))
    return;
  std::string target_id;
  uid_t owner = kNoId;
  // Both parameters are checked before the repository is loaded, so a bad owner_id answers 4400
  // even for a repository that does not exist.
  if (!ParamString(request, "target_id", "", target_id) || !ParamUid(request, "owner_id", owner)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  std::shared_ptr<TargetManager> manager;
  if (!LoadOwnerManager(request, response, manager))
    return;
  // The library decides by the identity it runs under: the requester's.
  ProcessPrivilege privilege;
  const uid_t login = request->GetLoginUID();
  // If the switch fails, nothing is changed and 4401 answers. The tests also expect the effective
  // uid and gid to be 0 again once the handler has returned.
  if (!privilege.BeUser(login)) {
    syslog(LOG_ERR, "%s:%d be user %u failed", kLogName, __LINE__, login);
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  // Run as the requester: in the tests the owner, an administrator and root succeed. A stranger
  // gets 4454, and the stored owner stays.
  if (!manager->setTargetOwner(true, target_id, owner)) {
    AnswerManagerError(*manager, response);
    return;
  }
  response->SetSuccess(Json::Value());
}

}  // extern "C"
