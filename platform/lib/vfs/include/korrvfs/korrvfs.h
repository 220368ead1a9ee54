// The remote-mount library libkorrvfs: saved server profiles, connections and
// the users' remote-mount settings. The appliance supplies the real library,
// which also mounts the remote servers; this one only records them.
//
// State lives under "/usr/korr/etc/vfs" (folders 0700, records 0600: records
// hold server passwords): one record store per uid ("users/UID") holding that
// uid's profiles and connections, one record per id, and the user settings in
// "settings". Ids are made here ("profile_" or "connection_" and 16 hex
// digits) and checked against that pattern on every call, so a caller's text
// never becomes a path. A uid sees only its own records.
//
// Failure is a false result; GetError() then gives the error number and
// VFSGetJson() a JSON account of it. For the tests, a JSON file at kFailFile
// (in a folder only root writes) {"call": NAME, "error": N, "json": VALUE}
// makes the next call of that name (as in "Profile::Add", "ListConfig",
// "CheckPermissionByUID") fail with N and VALUE; the file is removed when it
// fires.
#ifndef KORR_PLATFORM_KORRVFS_H
#define KORR_PLATFORM_KORRVFS_H

#include <json/json.h>

#include <cstdint>
#include <string>

namespace KORRVFS {

// Error numbers of this library (others only come through kFailFile).
inline constexpr int kErrNone = 0;
inline constexpr int kErrUnknown = 1;       // an I/O failure of the store
inline constexpr int kErrBadParam = 2;      // a missing or bad argument
inline constexpr int kErrNoSuchConfig = 6;  // no record of that id or alias
inline constexpr int kErrDuplicated = 13;   // the same server is already saved

inline constexpr const char *kStoreRoot = "/usr/korr/etc/vfs";
inline constexpr const char *kFailFile = "/var/run/korrvfs.fail";

// The number of the last error (0 after a call that succeeded).
int GetError();
// Fills `out` with {"error": N} or the JSON the failure carried.
bool VFSGetJson(Json::Value &out);

namespace Protocol {
// The mountable protocols: [{"protocol": NAME, "default_port": N}, ...].
bool ListProtocol(Json::Value &out);
}  // namespace Protocol

namespace User {

enum _VFS_USER_CONFIG_ { VFS_USER_CONFIG_ENABLE = 1 };

// True when the settings let the uid use remote mounts: "user_enabled_type"
// "all" (the default) lets everyone, "none" nobody, "custom" the uids marked
// enabled.
bool CheckPermissionByUID(unsigned uid, int kind);

class VFSUser {
 public:
  VFSUser();
  ~VFSUser();
  // "all", "none" or "custom".
  bool GetUserEnabledType(std::string &out);
  // A page of the local users (from "/etc/passwd") with their setting:
  // {"total": N, "offset": offset, "users": [{"name", "uid", "enabled"}]}.
  // type "all" or "local" lists local users, "domain" and "ldap" list none
  // (no directory here); a non-empty domain lists none; substr filters names
  // without regard to case; limit -1 is no limit.
  bool List(int offset, int limit, std::string type, std::string substr, std::string domain, bool,
            bool, Json::Value &out);
  // Applies {"user_enabled_type": TYPE, "users": [{"uid": N | "name": TEXT,
  // "enabled": BOOL}, ...]}; either member may be left out.
  bool Set(Json::Value &settings);
};

}  // namespace User

namespace Server {

enum VFS_CONFIG_MODE { VFS_CONFIG_PROFILE = 0, VFS_CONFIG_CONNECTION = 1 };

// One record of that kind and id of the uid; with `with_password` the record
// carries the member "password", else not. Null texts are absent members.
bool GetConfigById(int mode, const char *id, unsigned uid, bool with_password, Json::Value &out);
// A page of the uid's records of that kind: {"total": N, "offset": offset,
// "profiles" | "connections": [...]}, only `protocol` when not null, sorted
// by the member `sort_key` ("id", "protocol", "hostname", "port", "uri_path",
// "alias", "account" or "codepage"); limit 0 is no limit.
bool ListConfig(int mode, unsigned uid, bool with_password, const char *protocol,
                const char *sort_key, bool ascending, uint32_t offset, uint32_t limit,
                Json::Value &out);

// Saved server profiles. Add refuses a second record of the same server
// (protocol, host, port, path and account) for one uid; `force` is recorded
// with the record. Set changes the fields given (null pointers and port 0
// keep the stored ones). Delete removes the record of that id, or every
// record whose alias is the text.
class Profile {
 public:
  Profile();
  virtual ~Profile();
  bool Add(std::string &id, const char *protocol, const char *hostname, unsigned port,
           const char *uri_path, const char *alias, const char *account, const char *password,
           const char *codepage, bool force, unsigned uid);
  bool Set(std::string &id, const char *protocol, const char *hostname, unsigned port,
           const char *uri_path, const char *alias, const char *account, const char *password,
           const char *codepage, bool force, unsigned uid);
  bool Delete(const char *text, unsigned uid);
};

// Connections: the same operations on connection records. Nothing is mounted
// on this machine; the record is the connection.
class Connection : public Profile {
 public:
  Connection();
  ~Connection() override;
  bool Add(std::string &id, const char *protocol, const char *hostname, unsigned port,
           const char *uri_path, const char *alias, const char *account, const char *password,
           const char *codepage, bool force, unsigned uid);
  bool Delete(const char *text, unsigned uid);
};

}  // namespace Server

namespace Utils {
// The text with %XX escapes decoded (an escape that is not two hex digits,
// or %00, stays as it is).
std::string DecodeURI(const char *text);
}  // namespace Utils

}  // namespace KORRVFS

#endif  // KORR_PLATFORM_KORRVFS_H
