// "KORR.Backup.Version": the helpers of the version list, shared with the
// tests.
#ifndef KORR_WEBAPI_BACKUP_VERSION_VERSION_H
#define KORR_WEBAPI_BACKUP_VERSION_VERSION_H

#include <json/json.h>

#include "bkptask/bkptask.h"
#include "webapi/webapi.h"

// Fills the list option from "offset", "limit", "time_from" with
// "time_to", "sort_direction" and "filter_name" (fields the request does
// not set keep their values, but for the ones its algorithm resets). False
// when one of them has the wrong JSON type.
bool LoadListOptByRequest(const KORR::APIRequest *request, KORR::Backup::ListOption &option);

// One version as the list shows it: "version_id", "status" (word),
// "timestamp", "name" (local time) and "modify" (exact decimal text).
void VersionInfoToJson(const KORR::Backup::VersionInfo &version, Json::Value &object);

#endif  // KORR_WEBAPI_BACKUP_VERSION_VERSION_H
