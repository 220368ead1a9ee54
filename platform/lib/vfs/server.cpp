// Saved server profiles and connections: one record per id in the store of
// the uid that saved them. Passwords are stored scrambled, as the backup
// library keeps its secrets ({"scrambled": text} by the SDK's scrambler); a
// record of an earlier build with a clear password is rewritten the first
// time it is read.
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "korr/encoding.h"
#include "korrvfs/korrvfs.h"
#include "vfs_internal.h"

namespace KORRVFS::Server {

namespace {

using internal::Begin;
using internal::Fail;
using korr::platform::JsonStore;

// 16 hex digits come from 8 random bytes, two digits per byte.
constexpr size_t kIdDigits = 16;
constexpr unsigned kMaxPort = 65535;
// The unsigned form of -1; AddRecord refuses it as a uid.
constexpr unsigned kNoUid = static_cast<unsigned>(-1);

const char *KindPrefix(int mode) {
  return mode == VFS_CONFIG_PROFILE ? "profile_" : "connection_";
}
bool IsMode(int mode) {
  return mode == VFS_CONFIG_PROFILE || mode == VFS_CONFIG_CONNECTION;
}

// True for an id this library makes for records of that kind.
bool IsId(int mode, const std::string &id) {
  std::string prefix = KindPrefix(mode);
  if (id.size() != prefix.size() + kIdDigits || id.compare(0, prefix.size(), prefix) != 0)
    return false;
  // Only lowercase hex digits pass, as NewId writes them. Example: a profile id is "profile_" plus
  // 16 digits, 24 characters, and can hold no '/' or '.'.
  return std::all_of(id.begin() + prefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool NewId(int mode, std::string *id) {
  unsigned char bytes[kIdDigits / 2];
  // A short or failed read of random bytes fails the call rather than giving a weaker id.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return false;
  *id = KindPrefix(mode);
  for (unsigned char byte : bytes) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", byte);
    *id += hex;
  }
  return true;
}

constexpr char kScrambled[] = "scrambled";

bool Scramble(const std::string &clear, Json::Value *stored) {
  // Output room of four characters per three input bytes, rounded up, plus the terminator.
  // Example: a 5-byte password gives 4*((5+2)/3)+1 = 9.
  std::vector<char> text(4 * ((clear.size() + 2) / 3) + 1);
  if (KLIBCryptSzEncrypt(clear.c_str(), text.data(), static_cast<int>(text.size())) == nullptr)
    return false;
  *stored = Json::Value(Json::objectValue);
  (*stored)[kScrambled] = text.data();
  return true;
}

// The clear password of a stored one, scrambled or still clear.
bool Unscramble(const Json::Value &stored, std::string *clear) {
  if (stored.isString()) {
    *clear = stored.asString();
    return true;
  }
  // An object without a text "scrambled" fails, so Shown then leaves the password out.
  if (!stored.isObject() || !stored[kScrambled].isString())
    return false;
  std::string text = stored[kScrambled].asString();
  // Room of three bytes per four characters, rounded up, plus the terminator. Example: 8
  // characters give (8+3)/4*3+1 = 7.
  std::vector<char> plain((text.size() + 3) / 4 * 3 + 1);
  if (KLIBCryptSzDecrypt(text.c_str(), plain.data(), static_cast<int>(plain.size())) == nullptr)
    return false;
  *clear = plain.data();
  return true;
}

// Rewrites a record read with a clear password (an earlier build's) with
// the password scrambled; called under the store's lock.
void ScrambleStored(const JsonStore &store, const std::string &name, Json::Value *record) {
  // Only a text password is rewritten. The in-memory record switches to the scrambled form only
  // after the write succeeds, so a failed write is tried again on the next read.
  Json::Value &password = (*record)["password"];
  Json::Value scrambled;
  if (password.isString() && Scramble(password.asString(), &scrambled)) {
    Json::Value rewritten = *record;
    rewritten["password"] = scrambled;
    if (store.Write(name, rewritten))
      password = scrambled;
  }
}

// A text member, or none for a null pointer.
void SetText(Json::Value *record, const char *name, const char *text) {
  if (text != nullptr)
    (*record)[name] = text;
}

std::string Lower(std::string text) {
  // Going through unsigned char keeps tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return text;
}

// Records of one server: the same protocol, host (either in any case), port,
// path and account; a missing text counts as the empty one.
bool SameServer(const Json::Value &a, const Json::Value &b) {
  // A missing member reads as "" through asString and as 0 through asUInt, so absent and empty
  // compare equal.
  return Lower(a["protocol"].asString()) == Lower(b["protocol"].asString()) &&
         Lower(a["hostname"].asString()) == Lower(b["hostname"].asString()) &&
         a["port"].asUInt() == b["port"].asUInt() &&
         a["uri_path"].asString() == b["uri_path"].asString() &&
         a["account"].asString() == b["account"].asString();
}

// The uid's records of a kind, by id.
std::vector<Json::Value> ReadRecords(const JsonStore &store, int mode) {
  std::vector<Json::Value> records;
  // Only names in this kind's id form are read, which skips the other kind and any other name in
  // the store. Each read may rewrite a clear password, so callers hold the store's lock.
  for (const auto &name : store.Names()) {
    Json::Value record;
    if (IsId(mode, name) && store.Read(name, &record) && record.isObject()) {
      ScrambleStored(store, name, &record);
      records.push_back(record);
    }
  }
  return records;
}

bool Duplicated(const JsonStore &store, int mode, const Json::Value &record) {
  for (const auto &other : ReadRecords(store, mode))
    if (other["id"] != record["id"] && SameServer(other, record))
      return true;
  return false;
}

// Checks the fields of a record about to be stored.
bool Valid(const Json::Value &record) {
  // The protocol must be one of kProtocols exactly and the host non-empty. A port of 0 passes;
  // above 65535 it fails.
  return record.isMember("protocol") && internal::KnownProtocol(record["protocol"].asString()) &&
         !record["hostname"].asString().empty() && record["port"].asUInt() <= kMaxPort;
}

struct Fields {
  const char *protocol, *hostname;
  unsigned port;
  const char *uri_path, *alias, *account, *password, *codepage;
  bool force;
};

// Fills the record from the fields; with `keep`, null pointers and port 0
// leave the record's members as they are.
// False when the password cannot be scrambled.
bool Apply(const Fields &f, bool keep, Json::Value *record) {
  SetText(record, "protocol", f.protocol);
  SetText(record, "hostname", f.hostname);
  // Add always stores the port, even 0; Set keeps the stored one for 0.
  if (f.port != 0 || !keep)
    (*record)["port"] = f.port;
  SetText(record, "uri_path", f.uri_path);
  SetText(record, "alias", f.alias);
  SetText(record, "account", f.account);
  // The password is stored only in scrambled form; a null password leaves any stored one in place.
  if (f.password != nullptr && !Scramble(f.password, &(*record)["password"]))
    return false;
  SetText(record, "codepage", f.codepage);
  (*record)["force"] = f.force;
  return true;
}

bool AddRecord(int mode, std::string &id, const Fields &fields, unsigned uid) {
  if (uid == kNoUid || fields.protocol == nullptr || fields.hostname == nullptr)
    return Fail(kErrBadParam);
  Json::Value record(Json::objectValue);
  if (!Apply(fields, false, &record))
    return Fail(kErrUnknown);
  if (!Valid(record))
    return Fail(kErrBadParam);
  JsonStore store;
  if (!internal::OpenUserStore(uid, true, &store))
    return Fail(kErrUnknown);
  // The duplicate check and the write are made under one hold of the store's lock.
  JsonStore::Lock lock(store);
  if (Duplicated(store, mode, record))
    return Fail(kErrDuplicated);
  std::string new_id;
  if (!NewId(mode, &new_id))
    return Fail(kErrUnknown);
  // id and uid are set after Apply, so the fields cannot choose them. The caller's id changes only
  // once the write succeeds.
  record["id"] = new_id;
  record["uid"] = uid;
  if (!store.Write(new_id, record))
    return Fail(kErrUnknown);
  id = new_id;
  return true;
}

bool SetRecord(int mode, std::string &id, const Fields &fields, unsigned uid) {
  // An id of the other kind or any other form is a bad parameter. A missing store or record gives
  // kErrNoSuchConfig instead.
  if (!IsId(mode, id))
    return Fail(kErrBadParam);
  JsonStore store;
  if (!internal::OpenUserStore(uid, false, &store))
    return Fail(kErrNoSuchConfig);
  JsonStore::Lock lock(store);
  Json::Value record;
  if (!store.Read(id, &record) || !record.isObject())
    return Fail(kErrNoSuchConfig);
  // A clear password is rewritten first, so a change that brings no new password still leaves it
  // scrambled.
  ScrambleStored(store, id, &record);
  if (!Apply(fields, true, &record))
    return Fail(kErrUnknown);
  if (!Valid(record))
    return Fail(kErrBadParam);
  if (Duplicated(store, mode, record))
    return Fail(kErrDuplicated);
  // Fail returns false, so the || gives false with the error number set.
  return store.Write(id, record) || Fail(kErrUnknown);
}

bool DeleteRecords(int mode, const char *text, unsigned uid) {
  if (text == nullptr || *text == '\0')
    return Fail(kErrBadParam);
  JsonStore store;
  if (!internal::OpenUserStore(uid, false, &store))
    return Fail(kErrNoSuchConfig);
  JsonStore::Lock lock(store);
  // A text in this kind's id form removes that one record. Any other text is matched against
  // aliases.
  if (IsId(mode, text)) {
    if (!store.Exists(text))
      return Fail(kErrNoSuchConfig);
    return store.Remove(text) || Fail(kErrUnknown);
  }
  bool found = false;
  for (const auto &record : ReadRecords(store, mode)) {
    if (record["alias"].isString() && record["alias"].asString() == text) {
      found = true;
      // Every record with that alias is removed; at the first failed removal the call stops, and
      // the records removed before it stay removed.
      if (!store.Remove(record["id"].asString()))
        return Fail(kErrUnknown);
    }
  }
  return found || Fail(kErrNoSuchConfig);
}

// The record as callers see it: the password clear, or left out.
Json::Value Shown(Json::Value record, bool with_password) {
  std::string clear;
  // The record is a copy, so taking out or clearing the password leaves the stored one as it is.
  if (!with_password || !record.isMember("password") || !Unscramble(record["password"], &clear))
    record.removeMember("password");
  else
    record["password"] = clear;
  return record;
}

// Orders by one member: absent members first, numbers by value, texts by
// their bytes; records that tie keep the order of their ids.
bool Before(const Json::Value &a, const Json::Value &b, const std::string &key) {
  const Json::Value &x = a[key];
  const Json::Value &y = b[key];
  if (x.isNull() != y.isNull())
    return x.isNull();
  // Numbers compare by value, not as text. Example: ports 80 and 445 put 80 first, though "80"
  // sorts after "445".
  if (x.isNumeric() && y.isNumeric())
    return x.asUInt64() < y.asUInt64();
  return x.asString() < y.asString();
}

bool SortKey(const char *key) {
  static const char *const keys[] = {"id",       "protocol", "hostname", "port",
                                     "uri_path", "alias",    "account",  "codepage"};
  // A null or unlisted key is refused before anything is read.
  return key != nullptr && std::any_of(std::begin(keys), std::end(keys),
                                       [key](const char *k) { return std::string(k) == key; });
}

}  // namespace

bool GetConfigById(int mode, const char *id, unsigned uid, bool with_password, Json::Value &out) {
  if (!Begin("GetConfigById"))
    return false;
  if (!IsMode(mode) || id == nullptr || !IsId(mode, id))
    return Fail(kErrBadParam);
  JsonStore store;
  Json::Value record;
  if (!internal::OpenUserStore(uid, false, &store))
    return Fail(kErrNoSuchConfig);
  // The lock is held because reading may rewrite a clear password.
  JsonStore::Lock lock(store);
  if (!store.Read(id, &record) || !record.isObject())
    return Fail(kErrNoSuchConfig);
  ScrambleStored(store, id, &record);
  out = Shown(record, with_password);
  return true;
}

bool ListConfig(int mode, unsigned uid, bool with_password, const char *protocol,
                const char *sort_key, bool ascending, uint32_t offset, uint32_t limit,
                Json::Value &out) {
  if (!Begin("ListConfig"))
    return false;
  if (!IsMode(mode) || !SortKey(sort_key))
    return Fail(kErrBadParam);
  std::vector<Json::Value> records;
  JsonStore store;
  // A uid without a store gets an empty page with total 0, not an error.
  if (internal::OpenUserStore(uid, false, &store)) {
    JsonStore::Lock lock(store);
    records = ReadRecords(store, mode);
  }
  // The protocol filter is an exact, case-sensitive match.
  if (protocol != nullptr)
    std::erase_if(
        records, [protocol](const Json::Value &r) { return r["protocol"].asString() != protocol; });
  std::string key = sort_key;
  std::stable_sort(records.begin(), records.end(), [&](const Json::Value &a, const Json::Value &b) {
    // Descending swaps the arguments, so absent members then come last.
    return ascending ? Before(a, b, key) : Before(b, a, key);
  });
  Json::Value page(Json::arrayValue);
  // total counts the records after the protocol filter and before paging. An offset past the end
  // gives an empty page.
  for (size_t i = offset; i < records.size() && (limit == 0 || page.size() < limit); ++i)
    page.append(Shown(records[i], with_password));
  out = Json::Value(Json::objectValue);
  out["total"] = static_cast<Json::UInt64>(records.size());
  out["offset"] = offset;
  out[mode == VFS_CONFIG_PROFILE ? "profiles" : "connections"] = page;
  return true;
}

Profile::Profile() = default;
Profile::~Profile() = default;

bool Profile::Add(std::string &id, const char *protocol, const char *hostname, unsigned port,
                  const char *uri_path, const char *alias, const char *account,
                  const char *password, const char *codepage, bool force, unsigned uid) {
  // Begin gets the call's name, so the kFailFile hook can fail this call before anything is
  // stored.
  return Begin("Profile::Add") &&
         AddRecord(VFS_CONFIG_PROFILE, id,
                   {protocol, hostname, port, uri_path, alias, account, password, codepage, force},
                   uid);
}

bool Profile::Set(std::string &id, const char *protocol, const char *hostname, unsigned port,
                  const char *uri_path, const char *alias, const char *account,
                  const char *password, const char *codepage, bool force, unsigned uid) {
  // Set runs Apply in keep mode: null pointers and port 0 leave the stored fields.
  return Begin("Profile::Set") &&
         SetRecord(VFS_CONFIG_PROFILE, id,
                   {protocol, hostname, port, uri_path, alias, account, password, codepage, force},
                   uid);
}

bool Profile::Delete(const char *text, unsigned uid) {
  return Begin("Profile::Delete") && DeleteRecords(VFS_CONFIG_PROFILE, text, uid);
}

Connection::Connection() = default;
Connection::~Connection() = default;

bool Connection::Add(std::string &id, const char *protocol, const char *hostname, unsigned port,
                     const char *uri_path, const char *alias, const char *account,
                     const char *password, const char *codepage, bool force, unsigned uid) {
  // Add and Delete are not virtual. Through a Profile pointer or reference, Profile's versions run
  // and work on profile records.
  return Begin("Connection::Add") &&
         AddRecord(VFS_CONFIG_CONNECTION, id,
                   {protocol, hostname, port, uri_path, alias, account, password, codepage, force},
                   uid);
}

bool Connection::Delete(const char *text, unsigned uid) {
  return Begin("Connection::Delete") && DeleteRecords(VFS_CONFIG_CONNECTION, text, uid);
}

}  // namespace KORRVFS::Server
