// Helpers shared by the configuration backup and restore web APIs: the busy
// tests, the checks of paths that requests name, the service list of a
// request and the restore tree of a backup's format.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_CONFIG_WEBAPI_H
#define KORR_WEBAPI_BACKUP_CONFBKP_CONFIG_WEBAPI_H

#include <json/json.h>

#include <string>

#include "korr/szlist.h"
#include "webapi/webapi.h"

// The file name the backup worker writes into its scratch folder.
inline constexpr char kConfigArchiveName[] = "tempConfig.bvs";

// True while a storage-space build is in progress.
bool IsVolumeBuilding();

// True when the id names a task of the kind (a prefix of ImportTaskMgr).
bool ConfigTaskIdIs(const std::string &id, const char *prefix);

// True when `folder` (ending in "/") is a scratch folder that TmpFolderGet
// makes: "BKP_TEMP_" and six characters, directly in "/tmp" or in the
// temporary folder of a data volume, and a real folder, not a link.
bool IsScratchFolder(const std::string &folder);

// True when `path` is a regular file, not a link, directly in the host's
// upload folder (itself a real folder).
bool IsUploadedFile(const std::string &path);

// True when `path` resolves to an existing file or folder below the mount
// path of a mounted volume of the volume table (any location) or inside the
// host's upload folder.
bool IsBackupPathAllowed(const std::string &path);

// Appends the chosen services to *list: false when ids is not an array.
// "all" appends every service of the tree without shares and ends the walk;
// other strings are split at ",".
bool ServiceIdListParse(const Json::Value &ids, KLIBSZLIST **list);

// The restore tree of an import task by its format: 4429 for a newer
// format, 4428 for an unknown one, 4401 when the tree cannot be read, else 0
// (at once with checkOnly).
int RestoreTreeByVersionGet(const std::string &id, bool withShare, const std::string &version,
                            bool checkOnly, Json::Value &out);

// Answers the error `code` with `detail` (null, or an object) and writes
// why into the system log: "config:<line> " and the formatted text. Every
// error reply of these APIs has its line there.
void ConfigErrorReply(KORR::APIResponse *response, int code, const Json::Value &detail, int line,
                      const char *format, ...) __attribute__((format(printf, 5, 6)));

// A temporary import task of the request's "bvs_path": 0 with id set, or -1.
int ImportTaskCreateByPath(const KORR::APIRequest *request, std::string &id);

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_CONFIG_WEBAPI_H
