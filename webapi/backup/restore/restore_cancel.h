// The restore's cancel flag: one process-wide flag that the SIGTERM handler
// sets and the restore worker (and the application restore, as its cancel
// poll) reads between stages.
#ifndef KORR_WEBAPI_BACKUP_RESTORE_RESTORE_CANCEL_H
#define KORR_WEBAPI_BACKUP_RESTORE_RESTORE_CANCEL_H

// The SIGTERM handler: sets the flag (async-signal-safe).
void RestoreCancelFlagSet(int signo);
// True once the flag is set.
bool RestoreCancelFlagGet();
// Clears the flag before a restore installs the handler.
void RestoreCancelFlagClear();

#endif  // KORR_WEBAPI_BACKUP_RESTORE_RESTORE_CANCEL_H
