// Share settings and configuration categories brought back from the
// configuration backup a version holds, through an import task.
#ifndef KORR_WEBAPI_BACKUP_RESTORE_SHARE_IMPORT_H
#define KORR_WEBAPI_BACKUP_RESTORE_SHARE_IMPORT_H

#include <json/json.h>

#include <string>

// The share name of a path: its second component when split at every "/"
// ("/docs" and "/docs/a/b" give "docs"); "" when there is none.
std::string PathShareNameGet(const std::string &path);

// Imports the categories of `configList` and the shares of `shareList`
// ("/share" whole, "/share/folder..." only folders of it) from the import
// task `bvsId`, as the user `user`. A share of which only folders are
// restored and that exists here is not imported; when its name here
// differs in letter case alone it takes the backup's name. The import task
// is removed on every path. 0 on success, -1 on failure.
int ShareRestoreByImport(const std::string &bvsId, const Json::Value &configList,
                         const Json::Value &shareList, const std::string &user);

#endif  // KORR_WEBAPI_BACKUP_RESTORE_SHARE_IMPORT_H
