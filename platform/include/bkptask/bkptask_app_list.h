// The backup library's listing of the applications a backup can take.
//
// backupListApplication lists the installed packages that can be backed up:
// here every "/var/packages/ID" whose "INFO" (key="value" lines) says
// backup="yes", sorted by id. The record takes "version", the name as
// AppInfo gives it (displayname_LANG, displayname, the id), is_beta from
// beta="yes", the shares from "backup_shares" (names joined with ","), the
// disable flag when the package has no "enabled" marker, and the icon as the
// Base64 text of the package's "PACKAGE_ICON.PNG" ("" when it has none). It
// fails while the fault record lists "backupListApplication".
#ifndef KORR_PLATFORM_BKPTASK_APP_LIST_H
#define KORR_PLATFORM_BKPTASK_APP_LIST_H

#include <string>
#include <vector>

#include "bkptask/bkptask_app_info.h"

namespace KORR::Backup {

// Clears `apps` and fills it; false on failure.
bool backupListApplication(const std::string &language, std::vector<_app_backup_info_> &apps);

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_APP_LIST_H
