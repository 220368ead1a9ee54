// Typed reads of request parameters. jsoncpp's as...() throws on a value of
// another type, which would end the host; these readers report it instead,
// and the handler answers its bad-parameter code.
#ifndef KORR_WEBAPI_BACKUP_REQUEST_PARAM_H
#define KORR_WEBAPI_BACKUP_REQUEST_PARAM_H

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

// The parameter `name`, or `def` when absent. False (out unchanged) when it
// is present with another type: an integer must be a JSON integer that fits
// an int, a string a JSON string, a bool a JSON bool.
bool ParamInt(const KORR::APIRequest *request, const std::string &name, int def, int &out);
bool ParamString(const KORR::APIRequest *request, const std::string &name, const std::string &def,
                 std::string &out);
bool ParamBool(const KORR::APIRequest *request, const std::string &name, bool def, bool &out);

// The member `name` of a JSON object, or nullptr when it has none (unlike
// operator[], the lookup adds nothing; a value that is no object has none).
const Json::Value *FindMember(const Json::Value &object, const std::string &name);

// The same rules over a member of a JSON object (absent: `def`).
bool JsonInt(const Json::Value &object, const std::string &name, int def, int &out);
bool JsonString(const Json::Value &object, const std::string &name, const std::string &def,
                std::string &out);
bool JsonBool(const Json::Value &object, const std::string &name, bool def, bool &out);

#endif  // KORR_WEBAPI_BACKUP_REQUEST_PARAM_H
