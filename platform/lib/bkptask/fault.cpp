// Failure on demand: the fault record of the library's store folder.
#include "bkptask/bkptask_fault.h"

#include <algorithm>

#include "bkptask_internal.h"
#include "platform/json_store.h"

namespace KORR::Backup {

// Reads the fault record without creating the store. False when the store, the record or the
// member for `operation` is missing, unreadable or not an object. On success `fault` is a copy of
// that member.
bool FaultFor(const std::string &operation, Json::Value &fault) {
  return internal::AtEdge(false, [&] {
    korr::platform::JsonStore store;
    Json::Value faults;
    if (!store.Open(internal::kStoreRoot, false) || !store.Exists(kFaultRecord) ||
        !store.Read(kFaultRecord, &faults) || !faults.isObject())
      return false;
    const Json::Value *found = internal::FindMember(faults, operation);
    if (found == nullptr || !found->isObject())
      return false;
    fault = *found;
    return true;
  });
}

// The fault's "error" when it is an int, else 0.
int FaultError(const Json::Value &fault) {
  const Json::Value *error = internal::FindMember(fault, "error");
  return error != nullptr && error->isInt() ? error->asInt() : 0;
}

// When a fault is set, `error` comes from NextFaultError, which may advance the fault's call
// counter in the store.
bool InjectedFailure(const char *operation, int &error) {
  Json::Value fault;
  if (!FaultFor(operation, fault))
    return false;
  error = internal::NextFaultError(fault, operation);
  return true;
}

namespace internal {

// Without a non-empty "errors" array, this is the fixed "error". Otherwise "calls" indexes the
// array, clamped to its last element, and is incremented. For errors [5, 7], calls 0, 1 and 2 give
// 5, 7 and 7. The array comes from the caller's copy; only the counter comes from the store.
int NextFaultError(const Json::Value &fault, const char *operation) {
  const Json::Value *errors = FindMember(fault, "errors");
  if (errors == nullptr || !errors->isArray() || errors->empty())
    return FaultError(fault);
  return AtEdge(0, [&] {
    korr::platform::JsonStore store;
    Json::Value faults;
    if (!store.Open(kStoreRoot, false))
      return 0;
    // The lock covers the read, the increment and the write, so concurrent calls each read a
    // different count.
    StoreLock lock(store);
    if (!store.Read(kFaultRecord, &faults) || !faults.isObject() || !faults[operation].isObject())
      return 0;
    Json::Value &entry = faults[operation];
    int calls = entry["calls"].isInt() ? entry["calls"].asInt() : 0;
    // This cannot wrap, because the array was checked to be non-empty above.
    Json::ArrayIndex last = errors->size() - 1;
    const Json::Value &error = (*errors)[std::min(static_cast<Json::ArrayIndex>(calls), last)];
    entry["calls"] = calls + 1;
    // The counter advances only when this write succeeds, but the chosen error is returned either
    // way.
    store.Write(kFaultRecord, faults);
    return error.isInt() ? error.asInt() : 0;
  });
}

}  // namespace internal

bool InjectedStatus(const char *operation, int &status, int &error, std::string &text) {
  Json::Value fault;
  if (!FaultFor(operation, fault))
    return false;
  error = FaultError(fault);
  const Json::Value *value = internal::FindMember(fault, "status");
  // A missing or non-int "status" gives -1, and a missing or non-string "text" gives an empty
  // string.
  status = value != nullptr && value->isInt() ? value->asInt() : -1;
  value = internal::FindMember(fault, "text");
  text = value != nullptr && value->isString() ? value->asString() : std::string();
  return true;
}

// Opens the store with its create flag and mode 0700. A null `faults` removes the record and is
// true when no record existed; anything else replaces the record.
bool SetFaults(const Json::Value &faults) {
  return internal::AtEdge(false, [&] {
    korr::platform::JsonStore store;
    if (!store.Open(internal::kStoreRoot, true, 0700))
      return false;
    internal::StoreLock lock(store);
    if (faults.isNull())
      return !store.Exists(kFaultRecord) || store.Remove(kFaultRecord);
    return store.Write(kFaultRecord, faults);
  });
}

}  // namespace KORR::Backup
