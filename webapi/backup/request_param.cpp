// Typed reads of request parameters and JSON members.
#include "request_param.h"

// Reads typed values out of JSON objects and API request parameters without letting jsoncpp's
// as...() conversions throw on a mismatched type. Every reader sets `out` to the default and
// returns true when the name is absent. When the value is present with another type, it returns
// false and leaves `out` untouched. Both integer readers use the strict check in ToInt.
const Json::Value *FindMember(const Json::Value &object, const std::string &name) {
  if (!object.isObject())
    return nullptr;
  // The isObject guard makes arrays, strings, numbers and null read as having no members. The
  // begin/end form of find matches the whole name and returns nullptr on a miss.
  return object.find(name.data(), name.data() + name.size());
}

namespace {

bool ToInt(const Json::Value &value, int &out) {
  // jsoncpp counts integral reals as integers; keep to real integers.
  bool integer = value.type() == Json::intValue || value.type() == Json::uintValue;
  // Example: 7 passes. 7.0 is a realValue and fails although isInt() alone accepts it. 3000000000
  // is a uintValue but fails isInt() because it exceeds INT_MAX.
  if (!integer || !value.isInt())
    return false;
  out = value.asInt();
  return true;
}

}  // namespace

bool JsonInt(const Json::Value &object, const std::string &name, int def, int &out) {
  const Json::Value *value = FindMember(object, name);
  if (value == nullptr) {
    out = def;
    return true;
  }
  return ToInt(*value, out);
}

bool JsonString(const Json::Value &object, const std::string &name, const std::string &def,
                std::string &out) {
  const Json::Value *value = FindMember(object, name);
  if (value == nullptr) {
    out = def;
    return true;
  }
  if (!value->isString())
    return false;
  out = value->asString();
  return true;
}

bool JsonBool(const Json::Value &object, const std::string &name, bool def, bool &out) {
  const Json::Value *value = FindMember(object, name);
  if (value == nullptr) {
    out = def;
    return true;
  }
  if (!value->isBool())
    return false;
  out = value->asBool();
  return true;
}

bool ParamInt(const KORR::APIRequest *request, const std::string &name, int def, int &out) {
  if (!request->HasParam(name)) {
    out = def;
    return true;
  }
  // HasParam comes first, so an absent parameter never reaches GetParam and always yields the
  // default.
  return ToInt(request->GetParam(name), out);
}

bool ParamString(const KORR::APIRequest *request, const std::string &name, const std::string &def,
                 std::string &out) {
  if (!request->HasParam(name)) {
    out = def;
    return true;
  }
  Json::Value value = request->GetParam(name);
  if (!value.isString())
    return false;
  out = value.asString();
  return true;
}

bool ParamBool(const KORR::APIRequest *request, const std::string &name, bool def, bool &out) {
  if (!request->HasParam(name)) {
    out = def;
    return true;
  }
  Json::Value value = request->GetParam(name);
  if (!value.isBool())
    return false;
  out = value.asBool();
  return true;
}
