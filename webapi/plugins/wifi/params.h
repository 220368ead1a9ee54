// Typed reads of request parameters. Parameters arrive JSON-decoded and may
// hold any type; reading one as another type would throw, so a parameter of
// the wrong type is treated as a missing one.
#ifndef KORR_WEBAPI_WIFI_PARAMS_H
#define KORR_WEBAPI_WIFI_PARAMS_H

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

// True with the text when the parameter is present and a text.
bool ReadTextParam(const KORR::APIRequest &request, const char *name, std::string *out);
// True with the value when the parameter is present and a boolean.
bool ReadBoolParam(const KORR::APIRequest &request, const char *name, bool *out);
// True with the object when the parameter is present and an object.
bool ReadObjectParam(const KORR::APIRequest &request, const char *name, Json::Value *out);
// An optional array: true with null when absent or null, with the array when
// it is one; false for any other type.
bool ReadOptionalArrayParam(const KORR::APIRequest &request, const char *name, Json::Value *out);

// The member of an object, or null for anything else (replies of the
// wireless daemon are read without trusting their shape).
const Json::Value &JsonMember(const Json::Value &object, const char *key);
// The text of a value, or "" for any other type.
std::string JsonTextOf(const Json::Value &value);

#endif  // KORR_WEBAPI_WIFI_PARAMS_H
