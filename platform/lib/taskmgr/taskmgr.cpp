// The task store (stand-in of the appliance's libkorrtaskmgr): one JSON
// record per owner and id under /var/lib/korrtaskmgr, changed by
// read-change-write under the owner folder's lock.
#include "taskmgr/taskmgr.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "platform/json_store.h"

namespace korr::taskmgr {

// Checks a task id or, with owner set, an owner name that may start with one '@'. The result
// becomes one path component under kRoot. Example: "@system" passes as an owner; "@" leaves an
// empty body and fails; "a/b" fails on the '/'.
bool IsValidName(const std::string &name, bool owner) {
  std::string_view body(name);
  if (owner && !body.empty() && body.front() == '@')
    body.remove_prefix(1);
  // A leading dot would also clash with the store's own temporaries.
  if (body.empty() || body.size() > 200 || body.front() == '.')
    return false;
  // Only ASCII letters, digits, '_', '.' and '-' pass, so no separator, space or control character
  // reaches a path. ".." is already refused by the leading-dot rule.
  return std::all_of(body.begin(), body.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

namespace {

using korr::platform::JsonStore;

// The name is checked before Open, so a refused owner never becomes a path. create says whether a
// missing owner folder may be made; only the Task constructor passes true.
bool OpenOwner(const std::string &owner, bool create, JsonStore *store) {
  return IsValidName(owner, true) && store->Open(std::string(kRoot) + "/" + owner, create);
}

// The default record. getCreatePid and isFinished fall back to these same values when a field is
// absent or mistyped.
Json::Value FreshRecord() {
  Json::Value record(Json::objectValue);
  record["properties"] = Json::Value(Json::objectValue);
  record["pid"] = -1;
  record["finished"] = false;
  return record;
}

// A record counts only as an object whose "properties" is an object; anything else reads as
// missing. On failure record is left untouched.
bool ReadRecord(const JsonStore &store, const std::string &id, Json::Value *record) {
  Json::Value stored;
  if (!store.Read(id, &stored) || !stored.isObject() || !stored["properties"].isObject()) {
    return false;
  }
  *record = std::move(stored);
  return true;
}

// A field of a record or of its properties; one of another type than
// `type` reads as absent (the getter's default) and is logged.
const Json::Value &Typed(const Json::Value &object, const std::string &name, Json::ValueType type) {
  // The shared null value lets every path return a reference.
  static const Json::Value absent;
  const Json::Value *value =
      object.isObject() ? object.find(name.data(), name.data() + name.size()) : nullptr;
  if (value == nullptr || value->isNull())
    return absent;
  // For intValue, isInt is asked instead of comparing types. A number that fits an int passes even
  // if stored unsigned, while the text "12" does not.
  bool fits = type == Json::intValue ? value->isInt() : value->type() == type;
  if (fits)
    return *value;
  syslog(LOG_ERR, "%s:%d task field [%s] has the wrong type: its default is used", __FILE__,
         __LINE__, name.c_str());
  return absent;
}

// Top-level members are replaced whole, but "properties" is merged one property at a time.
// Properties stored by other processes and not named in changes stay.
void Merge(Json::Value *record, const Json::Value &changes) {
  for (const auto &name : changes.getMemberNames()) {
    if (name != "properties") {
      (*record)[name] = changes[name];
      continue;
    }
    for (const auto &property : changes["properties"].getMemberNames()) {
      (*record)["properties"][property] = changes["properties"][property];
    }
  }
}

}  // namespace
}  // namespace korr::taskmgr

namespace KXM {

using korr::platform::JsonStore;

// Under the owner lock, an existing readable record is loaded; otherwise a fresh one is written,
// replacing an unreadable file. The early return for a bad id or owner skips setting valid_, and
// the other methods refuse when valid_ is false.
Task::Task(const std::string &owner, const std::string &id)
    : owner_(owner), id_(id), record_(korr::taskmgr::FreshRecord()) {
  JsonStore store;
  if (!korr::taskmgr::IsValidName(id, false) || !korr::taskmgr::OpenOwner(owner, true, &store)) {
    return;
  }
  JsonStore::Lock lock(store);
  if (korr::taskmgr::ReadRecord(store, id, &record_)) {
    valid_ = true;
    return;
  }
  record_ = korr::taskmgr::FreshRecord();
  valid_ = store.Write(id, record_);
}

Task::~Task() = default;

bool Task::Store(const Json::Value &changes) {
  if (!valid_)
    return false;
  // While an update is open, changes are merged into pending_ and the cache only. Other processes
  // see nothing until the outermost endUpdate stores pending_ in one write.
  if (updating_ > 0) {
    korr::taskmgr::Merge(&pending_, changes);
    korr::taskmgr::Merge(&record_, changes);
    return true;
  }
  JsonStore store;
  if (!korr::taskmgr::OpenOwner(owner_, false, &store))
    return false;
  JsonStore::Lock lock(store);
  Json::Value stored;
  // The record is re-read under the lock instead of writing the cache. This keeps properties that
  // other processes stored since this object loaded.
  if (!korr::taskmgr::ReadRecord(store, id_, &stored)) {
    // Removed by another process (or unreadable): a change never brings
    // the record back.
    syslog(LOG_ERR, "%s:%d task [%s/%s] is gone: change not stored", __FILE__, __LINE__,
           owner_.c_str(), id_.c_str());
    return false;
  }
  korr::taskmgr::Merge(&stored, changes);
  if (!store.Write(id_, stored))
    return false;
  // The cache takes the merged record, so after a successful Store it also holds other processes'
  // changes.
  record_ = std::move(stored);
  return true;
}

bool Task::setProperty(const std::string &name, const Json::Value &value) {
  Json::Value changes(Json::objectValue);
  changes["properties"][name] = value;
  return Store(changes);
}

// Returns null for a missing property and applies no type check, unlike the typed getters below.
Json::Value Task::getProperty(const std::string &name) const {
  return record_["properties"].get(name, Json::Value());
}

std::string Task::getStringProperty(const std::string &name, const std::string &def) const {
  const Json::Value &value = korr::taskmgr::Typed(record_["properties"], name, Json::stringValue);
  return value.isString() ? value.asString() : def;
}

int Task::getIntProperty(const std::string &name, int def) const {
  const Json::Value &value = korr::taskmgr::Typed(record_["properties"], name, Json::intValue);
  return value.isInt() ? value.asInt() : def;
}

bool Task::getBoolProperty(const std::string &name, bool def) const {
  const Json::Value &value = korr::taskmgr::Typed(record_["properties"], name, Json::booleanValue);
  return value.isBool() ? value.asBool() : def;
}

bool Task::hasProperty(const std::string &name) const {
  return record_["properties"].isMember(name);
}

// updating_ counts nested begins; only the first one starts an empty pending_.
void Task::beginUpdate() {
  if (updating_++ == 0)
    pending_ = Json::Value(Json::objectValue);
}

bool Task::endUpdate() {
  // An endUpdate without a matching begin stores nothing and returns true. Only the outermost one
  // writes, and its result tells whether the collected changes were stored.
  if (updating_ == 0 || --updating_ > 0)
    return true;
  return Store(pending_);
}

bool Task::setCreatePid(pid_t pid) {
  Json::Value changes(Json::objectValue);
  changes["pid"] = static_cast<Json::Int>(pid);
  return Store(changes);
}

pid_t Task::getCreatePid() const {
  const Json::Value &pid = korr::taskmgr::Typed(record_, "pid", Json::intValue);
  return pid.isInt() ? static_cast<pid_t>(pid.asInt()) : -1;
}

bool Task::finish(bool /*flag: callers pass false; the task is marked finished either way*/) {
  Json::Value changes(Json::objectValue);
  changes["finished"] = true;
  return Store(changes);
}

bool Task::isFinished() const {
  const Json::Value &finished = korr::taskmgr::Typed(record_, "finished", Json::booleanValue);
  return finished.isBool() && finished.asBool();
}

// Reads without taking the owner lock; the cache is replaced only when the record is readable.
bool Task::reload() {
  JsonStore store;
  return valid_ && korr::taskmgr::OpenOwner(owner_, false, &store) &&
         korr::taskmgr::ReadRecord(store, id_, &record_);
}

bool Task::remove() {
  JsonStore store;
  if (!valid_ || !korr::taskmgr::OpenOwner(owner_, false, &store))
    return false;
  JsonStore::Lock lock(store);
  return store.Remove(id_);
}

std::string TaskUtil::getUniqueID(const std::string &owner, const std::string &prefix) {
  // The atomic counter gives each call in this process a different suffix, even at the same
  // second.
  static std::atomic<unsigned> counter{0};
  for (;;) {
    std::string id = prefix + std::to_string(time(nullptr)) + "_" + std::to_string(getpid()) + "_" +
                     std::to_string(counter++);
    // Retries with the next counter value while a record of that name already exists. The id is
    // not reserved until a Task creates it.
    if (!checkTaskExists(owner, id))
      return id;
  }
}

bool TaskUtil::checkTaskExists(const std::string &owner, const std::string &id) {
  JsonStore store;
  // An invalid id is never looked up, so it reads as not existing.
  return korr::taskmgr::IsValidName(id, false) && korr::taskmgr::OpenOwner(owner, false, &store) &&
         store.Exists(id);
}

TaskMgr::TaskMgr(const std::string &owner) : owner_(owner) {}

Json::Value TaskMgr::getAllTaskId(const std::string &prefix) const {
  Json::Value ids(Json::arrayValue);
  JsonStore store;
  if (!korr::taskmgr::OpenOwner(owner_, false, &store))
    return ids;
  for (const auto &name : store.Names()) {
    // Names that are not valid ids are skipped. An empty prefix matches every name, since compare
    // of zero characters gives 0.
    if (korr::taskmgr::IsValidName(name, false) && name.compare(0, prefix.size(), prefix) == 0) {
      ids.append(name);
    }
  }
  return ids;
}

Task *TaskMgr::getTask(const std::string &id) const {
  // Checking existence first keeps the Task constructor from creating a record for an unknown id.
  // The caller owns and deletes the returned task.
  if (!TaskUtil::checkTaskExists(owner_, id))
    return nullptr;
  auto *task = new Task(owner_, id);
  if (task->isValid())
    return task;
  delete task;
  return nullptr;
}

}  // namespace KXM
