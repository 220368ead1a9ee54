// The wireless world record shared by the wireless stand-ins: read, record
// the call, answer, write back, all under the folder's lock.
#include "wireless_core/world.h"

#include "platform/json_store.h"

namespace korr::platform::wireless {

namespace {

using korr::platform::JsonStore;

// Only WriteWorld passes create as true, so reads and calls never make the folder.
bool OpenWorld(JsonStore *store, bool create) {
  return store->Open(kWorldDir, create);
}

// The injected result for call on name, if the world holds one.
bool Injected(const Json::Value &world, const std::string &call, const std::string &name,
              int *result) {
  const Json::Value &fail = Member(world, "fail");
  // The call-and-name key is tried first: with {"ApplyAdapter wlan1": -7, "ApplyAdapter": -1},
  // wlan1 gets -7 and other adapters get -1. Non-integer values are ignored.
  for (const std::string &key : {call + " " + name, call}) {
    const Json::Value &value = Member(fail, key.c_str());
    if (value.isInt()) {
      *result = value.asInt();
      return true;
    }
  }
  return false;
}

// A "calls" member that is missing or not an array is replaced by an empty array.
void Append(Json::Value *world, const std::string &call, const Json::Value &args) {
  Json::Value entry(Json::objectValue);
  entry["call"] = call;
  entry["args"] = args;
  if (!(*world)["calls"].isArray())
    (*world)["calls"] = Json::Value(Json::arrayValue);
  (*world)["calls"].append(entry);
}

enum class Outcome { kNoWorld, kInjected, kRan };

// Records the call and answers it under the world's lock.
Outcome Run(const std::string &call, const std::string &name, const Json::Value &args,
            const std::function<int(Json::Value &world)> &body, int *result) {
  JsonStore store;
  if (!OpenWorld(&store, false))
    return Outcome::kNoWorld;
  // The lock is taken before the read so that the read, the body and the write happen under it,
  // and concurrent calls keep each other's log entries.
  JsonStore::Lock lock(store);
  Json::Value world;
  // A missing or non-object record counts as no world, and the call is not logged.
  if (!store.Read(kWorldRecord, &world) || !world.isObject())
    return Outcome::kNoWorld;
  Append(&world, call, args);
  Outcome outcome = Outcome::kInjected;
  // With an injected result the body does not run, and only the call log changes.
  if (!Injected(world, call, name, result)) {
    *result = body(world);
    outcome = Outcome::kRan;
  }
  // A failed write turns even a run body into kNoWorld, so the caller gets its absent result.
  return store.Write(kWorldRecord, world) ? outcome : Outcome::kNoWorld;
}

}  // namespace

// Unlike operator[], this never inserts a key. Non-objects and missing keys give one shared static
// null.
const Json::Value &Member(const Json::Value &object, const char *key) {
  static const Json::Value null;
  if (!object.isObject())
    return null;
  const Json::Value *found = object.find(key, key + std::char_traits<char>::length(key));
  return found != nullptr ? *found : null;
}

int WorldCall(const std::string &call, const std::string &name, const Json::Value &args, int absent,
              const std::function<int(Json::Value &world)> &body) {
  int result = 0;
  return Run(call, name, args, body, &result) == Outcome::kNoWorld ? absent : result;
}

// Logs the call with a body that changes nothing. True only when an injected result exists, so on
// false the caller does the real work.
bool RecordCall(const std::string &call, const std::string &name, const Json::Value &args,
                int *injected) {
  int result = 0;
  if (Run(
          call, name, args, [](Json::Value &) { return 0; }, &result) != Outcome::kInjected)
    return false;
  *injected = result;
  return true;
}

bool ReadWorld(Json::Value *world) {
  JsonStore store;
  if (!OpenWorld(&store, false))
    return false;
  JsonStore::Lock lock(store);
  return store.Read(kWorldRecord, world);
}

// Creates the folder if needed and replaces the whole record, including its call log.
bool WriteWorld(const Json::Value &world) {
  JsonStore store;
  if (!OpenWorld(&store, true))
    return false;
  JsonStore::Lock lock(store);
  return store.Write(kWorldRecord, world);
}

}  // namespace korr::platform::wireless
