// Texts of the restore status.
#ifndef KORR_WEBAPI_BACKUP_RESTORE_RESTORE_H
#define KORR_WEBAPI_BACKUP_RESTORE_RESTORE_H

#include <string>

// 1 "done", 2 "partial", 4 "canceled", anything else "failed".
std::string RestoreResultStrGet(int result);
// The status of the entry of `stage`: the overall `status` while it is the
// current stage, else its result's text, else "waiting" while restoring,
// else the overall status.
std::string StageStatusGet(int stage, int result, int currentStage, const std::string &status);
// Test seam: `hook` runs each time the status handler has read the restore
// record, before it answers (null: none).
void SetRestoreStatusReadHook(void (*hook)());

#endif  // KORR_WEBAPI_BACKUP_RESTORE_RESTORE_H
