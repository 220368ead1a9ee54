// Failure on demand for tests of the backup library's callers: the record
// "fault" in the library's store folder maps an operation's name to what it
// reports, e.g. {"getDestStatus": {"status": -1, "error": 25, "text": "..."},
// "bindTask": {"error": 1002}}. A listed operation fails with "error" (and,
// for getDestStatus, returns "status" with "text"); "error" 0 makes a
// managers' call succeed where it could not (binding a task to a manager of a
// type this library does not serve, listing no repository, or, for
// getAvailableOptions, offering the fault's "options"). With "errors": [N,
// ...] in place of "error" the n-th call fails with the n-th number (the
// last one for every later call; the record counts the calls in "calls").
// The record is root's, in the library's own 0700 folder.
#ifndef KORR_PLATFORM_BKPTASK_FAULT_H
#define KORR_PLATFORM_BKPTASK_FAULT_H

#include <json/json.h>

#include <string>

namespace KORR::Backup {

// The store's name of the fault record.
inline constexpr const char *kFaultRecord = "fault";

// True when the fault record lists `operation`; `fault` gets its object.
bool FaultFor(const std::string &operation, Json::Value &fault);
// The fault's error number (0 when it names none).
int FaultError(const Json::Value &fault);
// For the library's operations: true when `operation` is to fail; `error`
// gets its number, and for a status call `status` and `text` what it gives.
bool InjectedFailure(const char *operation, int &error);
bool InjectedStatus(const char *operation, int &status, int &error, std::string &text);
// Writes the fault record (tests): {operation: fault}; null removes it.
bool SetFaults(const Json::Value &faults);

}  // namespace KORR::Backup

#endif  // KORR_PLATFORM_BKPTASK_FAULT_H
