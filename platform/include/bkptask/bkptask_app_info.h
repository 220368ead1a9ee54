// The backup library's application records and its icon store.
//
// An application found on this unit or in a backup is described by an
// `_app_backup_info_`; its icon travels as Base64 text of the image bytes.
// The icon store keeps one decoded icon per (application id, version) in the
// library's own root-only folder, "/usr/korr/etc/bkptask/app_icon/ID/v_VERSION"
// (the version may be empty). Ids and versions are single path components:
// anything else is refused, and nothing below the store's folder is
// resolved through a link.
#ifndef KORR_PLATFORM_BKPTASK_APP_INFO_H
#define KORR_PLATFORM_BKPTASK_APP_INFO_H

#include <list>
#include <string>

namespace KORR::Backup {

// One share an application keeps its data in.
struct _app_share_info_ {
  std::string name;
};

struct _app_backup_info_ {
  std::string id;
  std::string version;
  std::string name;
  std::string icon;  // Base64 of the image bytes
  bool is_beta = false;
  std::list<_app_share_info_> shares;
  bool disable = false;
};

// Stores the decoded icon under (id, version), replacing an older one; false
// for a bad id or version, an icon that is not Base64, or a failed write.
bool KORRAppBkpIconTmpWrite(const std::string &id, const std::string &version,
                            const std::string &icon);
// The path of the stored icon of (id, version), where KORRAppBkpIconTmpWrite
// put it; empty for a bad id or version, or when no regular file is stored
// there (a link in the store counts as none).
std::string KORRAppBkpIconTmpPathGet(const std::string &id, const std::string &version);

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_APP_INFO_H
