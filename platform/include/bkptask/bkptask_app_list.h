// The backup library's application listing for a backup and its icon store.
//
// backupListApplication lists the installed packages that can be backed up:
// here every "/var/packages/ID" whose "INFO" (key="value" lines) says
// backup="yes", sorted by id. The record takes "version", the name as
// AppInfo gives it (displayname_LANG, displayname, the id), is_beta from
// beta="yes", the shares from "backup_shares" (names joined with ","), the
// disable flag when the package has no "enabled" marker, and the icon as the
// Base64 text of the package's "PACKAGE_ICON.PNG" ("" when it has none). It
// fails while the fault record lists "backupListApplication".
//
// The icon store keeps one image per (application id, version) under
// "/tmp/bkptask/app_icon/ID/VERSION": both must be one path component (not
// empty, no "/", not "." or "..", no NUL); every step below the store is
// taken without following a link, and a file is written beside its place
// and renamed over it.
#ifndef KORR_PLATFORM_BKPTASK_APP_LIST_H
#define KORR_PLATFORM_BKPTASK_APP_LIST_H

#include <list>
#include <string>
#include <vector>

namespace KORR::Backup {

inline constexpr const char *kAppIconStore = "/tmp/bkptask/app_icon";

// One share an application keeps its data in.
struct _app_share_info_ {
  std::string name;
};

// One application that can be backed up, or that a backup holds.
struct _app_backup_info_ {
  std::string id;
  std::string version;
  std::string name;
  std::string icon;  // Base64 text of the image
  bool is_beta = false;
  std::list<_app_share_info_> shares;
  bool disable = false;
};

// Clears `apps` and fills it; false on failure.
bool backupListApplication(const std::string &language, std::vector<_app_backup_info_> &apps);

// Stores the image of the Base64 text `icon` for (id, version), replacing
// an earlier one. False for a name that is not one component, a text that
// is not Base64 or is empty, or a failed write.
bool KORRAppBkpIconTmpWrite(const std::string &id, const std::string &version,
                            const std::string &icon);
// The stored image's path; "" when either name is not one component or no
// regular file is stored there (a link in the store counts as none).
std::string KORRAppBkpIconTmpPathGet(const std::string &id, const std::string &version);

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_APP_LIST_H
