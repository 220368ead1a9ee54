// Loading backup tasks and repositories from a request, and the questions
// several handlers ask about them: whether a destination is usable, whether
// a task's link key matches its target, which tasks use a target.
#ifndef KORR_WEBAPI_BACKUP_TASK_TASK_LOADER_H
#define KORR_WEBAPI_BACKUP_TASK_TASK_LOADER_H

#include <json/json.h>

#include <list>
#include <source_location>
#include <string>

#include "bkptask/bkptask.h"
#include "webapi/webapi.h"

// Fills the repository's connection parameters (and, with set_types, its
// transfer and target types) from a JSON object; `complete` tells whether
// every connection parameter of the transfer type was there.
bool SetRepositoryByJson(KORR::Backup::Repository &repository, const Json::Value &json,
                         bool &complete, bool set_types);
// The same over the request's whole parameter object.
bool SetRepositoryByRequest(KORR::Backup::Repository &repository, const KORR::APIRequest *request,
                            bool &complete, bool set_types);
// By "repo_id", else by the connection parameters. On false the response is
// answered (4401: no such repository; 4400: parameters missing or bad).
bool LoadRepositoryByRequest(KORR::Backup::Repository &repository, const KORR::APIRequest *request,
                             KORR::APIResponse *response);
// The start of a handler on one stored task: "task_id" required (and, with
// refuse_demo, no demo login), an integer >= 1 (else 4400); then, given a
// task, the task loaded, and given a repository too, the task's repository
// (else 4401). False when it has answered; its log lines name the caller's
// place.
bool StartOnStoredTask(const KORR::APIRequest *request, KORR::APIResponse *response,
                       bool refuse_demo, int &task_id, KORR::Backup::Task *task = nullptr,
                       KORR::Backup::Repository *repository = nullptr,
                       std::source_location where = std::source_location::current());
// By "task_id" (> 0), else a new task for "target_id" in the repository of
// the request. On false the response is answered only when the repository
// lookup answered it; callers answer the other failures.
bool LoadTaskAndRepositoryByRequest(KORR::Backup::Task &task, KORR::Backup::Repository &repository,
                                    const KORR::APIRequest *request, KORR::APIResponse *response);
// 0 when the destination is usable for the task, else a web-API code;
// `detail` gets the per-name codes of an rsync destination (4455).
int CheckDestStatus(const KORR::Backup::Repository &repository, const KORR::Backup::Task &task,
                    std::string &detail);
// True when the task's link key matches its target's (or nothing to check).
bool CheckLinkKey(int repository_id, const std::string &target_id, int task_id);
// The stored tasks of a repository's target, in listing order.
std::list<int> GetTaskIdByTarget(int repository_id, const std::string &target_id);
// Their names; with a non-empty link key only the tasks that carry it.
std::list<std::string> GetTaskNameByTarget(int repository_id, const std::string &target_id,
                                           const std::string &link_key);
// Answers the target manager's last error (4401 for one the table does not
// map) and logs it with the caller's place.
void AnswerManagerError(const KORR::Backup::TargetManager &manager, KORR::APIResponse *response,
                        std::source_location where = std::source_location::current());

#endif  // KORR_WEBAPI_BACKUP_TASK_TASK_LOADER_H
