// The library's last error, the failure file of the tests, and where the
// record stores live.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "korrvfs/korrvfs.h"
#include "vfs_internal.h"

namespace KORRVFS {

namespace {

// Error number and JSON detail of the most recent call; Begin resets both, and Fail sets both.
struct LastError {
  int number = kErrNone;
  Json::Value json;
};

LastError &Last() {
  // A function-local static, so every call in the process shares one record, created on first use.
  static LastError last;
  return last;
}

// mkdir -p with 0755 for the parents, `mode` for the last folder.
bool MakeFolders(const std::string &path, mode_t mode) {
  // The search starts at index 1, which skips a leading slash. For "/a/b" the parts are "/a"
  // (slash at 2), then "/a/b" once find returns npos, which marks the last folder.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    bool last = slash == std::string::npos;
    // EEXIST counts as success, so a folder that already exists keeps its old mode.
    if (mkdir(part.c_str(), last ? mode : 0755) != 0 && errno != EEXIST)
      return false;
    if (last)
      return true;
  }
}

}  // namespace

int GetError() {
  return Last().number;
}

bool VFSGetJson(Json::Value &out) {
  // Returns true in every case. After a Begin with no failure the copy is a null value.
  out = Last().json;
  return true;
}

namespace internal {

bool Fail(int error) {
  Last().number = error;
  Last().json = Json::Value(Json::objectValue);
  Last().json["error"] = error;
  return false;
}

bool Begin(const char *call) {
  // The reset happens before the failure file is checked, so a call that goes on to succeed
  // reports kErrNone.
  Last() = LastError{};
  std::ifstream in(kFailFile);
  if (!in)
    return true;
  std::stringstream text;
  text << in.rdbuf();
  Json::Value fail;
  if (!korr::platform::ParseJson(text.str(), &fail) || !fail.isObject() ||
      fail["call"] != Json::Value(call))
    return true;
  // Removing the file makes the injected failure fire once. A missing file, an unparsable one, or
  // one naming another call is left in place.
  unlink(kFailFile);
  // A non-integer "error" becomes kErrUnknown. Fail sets the detail to {"error": N}, and a "json"
  // member, if present, replaces it.
  Fail(fail["error"].isInt() ? fail["error"].asInt() : kErrUnknown);
  if (fail.isMember("json"))
    Last().json = fail["json"];
  return false;
}

bool OpenUserStore(unsigned uid, bool create, korr::platform::JsonStore *store) {
  std::string users = std::string(kStoreRoot) + "/users";
  // The root and "users" get 0700 only when MakeFolders creates them.
  if (create && (!MakeFolders(kStoreRoot, 0700) || !MakeFolders(users, 0700)))
    return false;
  return store->Open(users + "/" + std::to_string(uid), create, 0700);
}

bool OpenSettingsStore(bool create, korr::platform::JsonStore *store) {
  if (create && !MakeFolders(kStoreRoot, 0700))
    return false;
  return store->Open(std::string(kStoreRoot) + "/settings", create, 0700);
}

}  // namespace internal
}  // namespace KORRVFS
