// The job file that tells the image tools which application files of a
// backup image to restore and where to put them.
#ifndef KORR_WEBAPI_BACKUP_APP_APP_JOB_FILE_H
#define KORR_WEBAPI_BACKUP_APP_APP_JOB_FILE_H

#include <json/json.h>

#include <string>

// Writes {"restore_obj": [{"source", "dest"}...]} to a new file
// "/tmp/restore_file_XXXXXX" (mode 0600): per application, in list order, an
// entry for its metadata path and one for its data path (each only when not
// empty), the source "/@app/@Application/<app>/<path>", the destination the
// same for all. True with filePath set; false (filePath unchanged, no file
// left) when both paths are empty or the file cannot be written. The caller
// removes the file.
bool GenImgBkpAppInputFile(const Json::Value &applications, const std::string &destination,
                           const std::string &metadataPath, const std::string &dataPath,
                           std::string &filePath);

#endif  // KORR_WEBAPI_BACKUP_APP_APP_JOB_FILE_H
