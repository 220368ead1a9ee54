// The users' remote-mount settings: who may use remote mounts.
#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "korrvfs/korrvfs.h"
#include "vfs_internal.h"

namespace KORRVFS::User {

namespace {

using internal::Begin;
using internal::Fail;
using korr::platform::JsonStore;

// Name of the single record in the settings store.
constexpr const char *kSettingsRecord = "user_settings";
constexpr const char *kTypeAll = "all";
constexpr const char *kTypeNone = "none";
constexpr const char *kTypeCustom = "custom";

// Compares against the three strings; a null or non-string value matches none of them.
bool IsEnabledType(const Json::Value &type) {
  return type == kTypeAll || type == kTypeNone || type == kTypeCustom;
}

// The stored settings {"user_enabled_type": TYPE, "enabled": {"UID": BOOL}};
// without a record everyone may use remote mounts.
bool ReadSettings(Json::Value *settings) {
  *settings = Json::Value(Json::objectValue);
  (*settings)["user_enabled_type"] = kTypeAll;
  (*settings)["enabled"] = Json::Value(Json::objectValue);
  // A missing store or record is not an error, and the defaults stand. A record that exists but
  // has the wrong shape gives false, which callers turn into kErrUnknown.
  JsonStore store;
  if (!internal::OpenSettingsStore(false, &store) || !store.Exists(kSettingsRecord))
    return true;
  Json::Value stored;
  if (!store.Read(kSettingsRecord, &stored) || !stored.isObject() ||
      !IsEnabledType(stored["user_enabled_type"]) || !stored["enabled"].isObject())
    return false;
  *settings = stored;
  return true;
}

// "all" and "none" ignore the per-uid map. For "custom" only a stored true enables, so a uid
// missing from the map is denied.
bool Enabled(const Json::Value &settings, unsigned uid) {
  const Json::Value &type = settings["user_enabled_type"];
  if (type == kTypeAll)
    return true;
  if (type == kTypeNone)
    return false;
  const Json::Value &flag = settings["enabled"][std::to_string(uid)];
  return flag.isBool() && flag.asBool();
}

struct PasswdEntry {
  std::string name;
  unsigned uid;
};

std::vector<PasswdEntry> LocalUsers() {
  std::vector<PasswdEntry> users;
  // The "e" mode sets close-on-exec, and unique_ptr closes the file on every return. An unreadable
  // passwd yields an empty list.
  std::unique_ptr<FILE, int (*)(FILE *)> file(fopen("/etc/passwd", "re"), fclose);
  if (!file)
    return users;
  while (struct passwd *pw = fgetpwent(file.get()))
    users.push_back({pw->pw_name, pw->pw_uid});
  return users;
}

// Substring test that ignores ASCII case. An empty part matches every name.
bool Contains(const std::string &name, const std::string &part) {
  auto lower = [](unsigned char c) { return tolower(c); };
  return std::search(name.begin(), name.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != name.end();
}

// The uid an entry of Set names: "uid", or the local user "name".
bool EntryUid(const Json::Value &entry, unsigned *uid) {
  // A numeric "uid" wins over "name". A name must equal a local user's name exactly, with case.
  if (entry["uid"].isUInt()) {
    *uid = entry["uid"].asUInt();
    return true;
  }
  if (!entry["name"].isString())
    return false;
  for (const auto &user : LocalUsers())
    if (user.name == entry["name"].asString()) {
      *uid = user.uid;
      return true;
    }
  return false;
}

}  // namespace

bool CheckPermissionByUID(unsigned uid, int kind) {
  if (!Begin("CheckPermissionByUID"))
    return false;
  if (kind != VFS_USER_CONFIG_ENABLE)
    return Fail(kErrBadParam);
  Json::Value settings;
  if (!ReadSettings(&settings))
    return Fail(kErrUnknown);
  // The returned value is the permission itself. A false from Begin or from reading the settings
  // is told apart only by GetError.
  return Enabled(settings, uid);
}

VFSUser::VFSUser() = default;
VFSUser::~VFSUser() = default;

bool VFSUser::GetUserEnabledType(std::string &out) {
  if (!Begin("VFSUser::GetUserEnabledType"))
    return false;
  Json::Value settings;
  if (!ReadSettings(&settings))
    return Fail(kErrUnknown);
  out = settings["user_enabled_type"].asString();
  return true;
}

bool VFSUser::List(int offset, int limit, std::string type, std::string substr, std::string domain,
                   bool, bool, Json::Value &out) {
  if (!Begin("VFSUser::List"))
    return false;
  // "domain" and "ldap" pass the check but list nobody here. A non-empty domain also leaves the
  // local list empty.
  bool local = type == "all" || type == "local";
  if ((!local && type != "domain" && type != "ldap") || offset < 0 || limit < -1)
    return Fail(kErrBadParam);
  Json::Value settings;
  if (!ReadSettings(&settings))
    return Fail(kErrUnknown);
  std::vector<PasswdEntry> users;
  if (local && domain.empty())
    users = LocalUsers();
  // Filtering happens before paging, so "total" counts the matching names, not the page.
  std::erase_if(users, [&](const PasswdEntry &u) { return !Contains(u.name, substr); });
  Json::Value page(Json::arrayValue);
  // An offset past the end gives an empty page, and limit -1 means no limit. Example: 5 users,
  // offset 3, limit 1 returns only index 3.
  for (size_t i = offset; i < users.size(); ++i) {
    if (limit >= 0 && page.size() >= static_cast<unsigned>(limit))
      break;
    Json::Value user(Json::objectValue);
    user["name"] = users[i].name;
    user["uid"] = users[i].uid;
    user["enabled"] = Enabled(settings, users[i].uid);
    page.append(user);
  }
  out = Json::Value(Json::objectValue);
  out["total"] = static_cast<Json::UInt64>(users.size());
  out["offset"] = offset;
  out["users"] = page;
  return true;
}

bool VFSUser::Set(Json::Value &settings) {
  if (!Begin("VFSUser::Set"))
    return false;
  if (!settings.isObject())
    return Fail(kErrBadParam);
  const Json::Value &type = settings["user_enabled_type"];
  const Json::Value &users = settings["users"];
  // Both fields are optional. They are checked before the store is opened, so a bad type creates
  // and writes nothing.
  if ((!type.isNull() && !IsEnabledType(type)) || (!users.isNull() && !users.isArray()))
    return Fail(kErrBadParam);
  JsonStore store;
  if (!internal::OpenSettingsStore(true, &store))
    return Fail(kErrUnknown);
  // The lock is taken before the read, so the read, the merge and the write all happen under it.
  JsonStore::Lock lock(store);
  Json::Value stored;
  if (!ReadSettings(&stored))
    return Fail(kErrUnknown);
  if (!type.isNull())
    stored["user_enabled_type"] = type;
  // A null "users" gives no entries. A bad entry returns before Write, so nothing from this call
  // is stored, even entries merged earlier.
  for (const auto &entry : users) {
    unsigned uid = 0;
    if (!entry.isObject() || !entry["enabled"].isBool() || !EntryUid(entry, &uid))
      return Fail(kErrBadParam);
    stored["enabled"][std::to_string(uid)] = entry["enabled"].asBool();
  }
  // Fail runs only when Write returns false, turning that into kErrUnknown.
  return store.Write(kSettingsRecord, stored) || Fail(kErrUnknown);
}

}  // namespace KORRVFS::User
