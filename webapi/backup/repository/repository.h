// "KORR.Backup.Repository": the routine that loads the repository named by
// "repo_id" and the sort orders of the repository list.
#ifndef KORR_WEBAPI_BACKUP_REPOSITORY_REPOSITORY_H
#define KORR_WEBAPI_BACKUP_REPOSITORY_REPOSITORY_H

#include "bkptask/bkptask.h"
#include "webapi/webapi.h"

// Loads the repository of "repo_id"; on false the response is answered
// (4400: below 1 or not an integer; 4401: no such repository).
bool LoadRepoByIdParam(KORR::Backup::Repository &repository, const KORR::APIRequest *request,
                       KORR::APIResponse *response);

// True when the first repository sorts before the second: the greater id,
// transfer type or name first.
bool RepoIdCompare(const KORR::Backup::Repository &a, const KORR::Backup::Repository &b);
bool RepoTransTypeCompare(const KORR::Backup::Repository &a, const KORR::Backup::Repository &b);
bool RepoNameCompare(const KORR::Backup::Repository &a, const KORR::Backup::Repository &b);

#endif  // KORR_WEBAPI_BACKUP_REPOSITORY_REPOSITORY_H
