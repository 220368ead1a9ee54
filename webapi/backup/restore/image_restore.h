// The restore of one version of an image repository: checks in the
// handler's process, then a forked restore worker that brings back the
// configuration and share settings, the shared-folder data and the
// applications, recording its progress in the restore progress record.
#ifndef KORR_WEBAPI_BACKUP_RESTORE_IMAGE_RESTORE_H
#define KORR_WEBAPI_BACKUP_RESTORE_IMAGE_RESTORE_H

#include <json/json.h>

#include <string>

#include "bkptask/bkptask.h"
#include "webapi/webapi.h"

// Answers the response on every path: true after a success answer (the
// restore id), false after an error answer.
bool ImageRestoreStart(int taskId, KORR::Backup::Repository repository, const std::string &targetId,
                       const std::string &versionId, const std::string &bvsId,
                       const std::string &conflict, const Json::Value &shareList,
                       const Json::Value &appList, const Json::Value &configList,
                       const std::string &user, const std::string &language,
                       KORR::APIResponse *response);

// System notifications of a restore from a remote or a local repository.
int NetRecoverNotify(const char *tag, const char *server, const char *remoteFolder,
                     const Json::Value &appList, const Json::Value &shareList);
int LocalRecoverNotify(const char *tag, const char *source, const Json::Value &appList,
                       const Json::Value &shareList);

// Records a started restore (the task store's record "backup" of "@system").
bool RestoreTaskRecordCreate(int pid, int taskId);

// Closes every descriptor above the standard streams but the restore and
// install locks and `keep` (-1: none): a restore process keeps nothing else
// of the host.
void RestoreChildFdsClose(int keep);

#endif  // KORR_WEBAPI_BACKUP_RESTORE_IMAGE_RESTORE_H
