// Typed reads of request parameters and of the daemon's replies.
#include "params.h"

#include <cstring>

// HasParam is checked first, and the type is tested before asString. A parameter of the wrong type
// therefore returns false instead of throwing, and *out is left unchanged on every false return.
bool ReadTextParam(const KORR::APIRequest &request, const char *name, std::string *out) {
  if (!request.HasParam(name))
    return false;
  Json::Value value = request.GetParam(name);
  if (!value.isString())
    return false;
  *out = value.asString();
  return true;
}

bool ReadBoolParam(const KORR::APIRequest &request, const char *name, bool *out) {
  if (!request.HasParam(name))
    return false;
  Json::Value value = request.GetParam(name);
  if (!value.isBool())
    return false;
  *out = value.asBool();
  return true;
}

bool ReadObjectParam(const KORR::APIRequest &request, const char *name, Json::Value *out) {
  if (!request.HasParam(name))
    return false;
  Json::Value value = request.GetParam(name);
  if (!value.isObject())
    return false;
  *out = std::move(value);
  return true;
}

// Example: an absent parameter or null gives true with null, ["general"] gives true with that
// array, and "general" or {"general":true} gives false.
bool ReadOptionalArrayParam(const KORR::APIRequest &request, const char *name, Json::Value *out) {
  Json::Value value = request.HasParam(name) ? request.GetParam(name) : Json::Value();
  if (!value.isNull() && !value.isArray())
    return false;
  *out = std::move(value);
  return true;
}

// find is only called on an object. The static null is returned by reference, so the result stays
// valid after the call for any input.
const Json::Value &JsonMember(const Json::Value &object, const char *key) {
  static const Json::Value null;
  if (!object.isObject())
    return null;
  const Json::Value *found = object.find(key, key + strlen(key));
  return found != nullptr ? *found : null;
}

// A non-text value, such as a number or null, gives "" and does not throw.
std::string JsonTextOf(const Json::Value &value) {
  return value.isString() ? value.asString() : std::string();
}
