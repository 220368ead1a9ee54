// Update routines for the web interface's session file
// "/usr/korr/etc/private/session/current.users" (one JSON object per line),
// so that sessions made by older builds keep working. Table routines return
// 0, or -1 on failure.
#ifndef UPDATER_UPDATE_SESSION_H
#define UPDATER_UPDATE_SESSION_H

extern "C" {

int MigrateResetNRVJoin(void);
int UpdateSessionRemember(void);
int UpdateSessionNRVDuration(void);

}  // extern "C"

#endif  // UPDATER_UPDATE_SESSION_H
