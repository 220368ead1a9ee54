// Request helpers shared by the backup module's handlers: the parameter
// presence check, JSON and list conveniences, and the mapping from the
// backup library's error numbers to the module's web-API codes.
//
// Handler convention: ParamValidate over the required names (4400 when one
// is missing), then, for handlers that change state, start or cancel a job
// or reach other servers, the demo-mode test (116), then the work; one
// answer on every path.
#ifndef KORR_WEBAPI_BACKUP_UTIL_H
#define KORR_WEBAPI_BACKUP_UTIL_H

#include <json/json.h>

#include <cstdint>
#include <list>
#include <string>

#include "webapi/webapi.h"

// The module's error codes: plain numbers (the web interface owns the
// texts); 103, 116, 117 and 4400 to 4498.
enum WEBAPI_BACKUP_ERR : int32_t {
  WEBAPI_BACKUP_ERR_NO_SUCH_METHOD = 103,
  WEBAPI_BACKUP_ERR_DEMO_MODE = 116,
  WEBAPI_BACKUP_ERR_PERMISSION = 117,
  WEBAPI_BACKUP_ERR_BAD_PARAM = 4400,
  WEBAPI_BACKUP_ERR_OPERATION_FAILED = 4401,
};

// True when the request has every name of the NULL-ended array (checked in
// order, stopping at the first missing one, which is logged); an empty array
// gives true.
bool ParamValidate(const KORR::APIRequest *request, const char *const *names);

// True when value is an array with a string element equal to text.
bool JsonArrayHas(const Json::Value &value, const std::string &text);

// Appends each element's string form to the list, in index order.
void JsonToStrList(const Json::Value &value, std::list<std::string> &list);

// Appends the elements to text, ", " between two of them.
void ListToString(const std::list<std::string> &list, std::string &text);

// Library error number -> web-API code; numbers the table does not list
// give the default.
WEBAPI_BACKUP_ERR WebApiErrGet(int number, WEBAPI_BACKUP_ERR def);
WEBAPI_BACKUP_ERR WebApiVersionErrGet(int number, WEBAPI_BACKUP_ERR def);
WEBAPI_BACKUP_ERR WebApiTargetErrGet(int number, WEBAPI_BACKUP_ERR def);

// True for the network error codes not worth retrying.
bool isNoRetryNetworkError(int code);

#endif  // KORR_WEBAPI_BACKUP_UTIL_H
