// Call logs and failure markers of the stand-ins for the platform's SDK
// functions.
//
// Each stand-in function appends one line per call to its own log,
// "/run/platform/calls/<function>": the arguments separated by tabs (tabs
// and newlines inside an argument written as blanks). When the marker
// "/run/platform/fail/<function>" exists the call fails the way the real
// function can fail; the marker's content is not read. Tests set markers
// and read logs with the sandbox's file helpers. While the file
// "/run/platform/calls.sequence" exists (a test creates it), every call also
// appends its function's name to it, so the order of calls to different
// functions can be seen.
//
// With KORR_PLATFORM_HOOKS=off in the environment (read once per process)
// StandInCall neither logs the call nor looks for its marker: the
// benchmarks measure the system's own work, and a unit has neither.
#ifndef KORR_PLATFORM_CALL_LOG_H
#define KORR_PLATFORM_CALL_LOG_H

#include <initializer_list>
#include <string>
#include <string_view>

namespace korr::platform {

inline constexpr char kCallLogDir[] = "/run/platform/calls";
inline constexpr char kFailMarkerDir[] = "/run/platform/fail";
inline constexpr char kCallSequence[] = "/run/platform/calls.sequence";
inline constexpr char kHooksSetting[] = "KORR_PLATFORM_HOOKS";

// Whether calls are logged and failure markers honoured.
bool StandInHooksOn();

// Logs the call and tells whether its failure marker is set.
bool StandInCall(const char *function, std::initializer_list<std::string_view> args);

// Paths of a function's log and marker.
std::string CallLogPath(const char *function);
std::string FailMarkerPath(const char *function);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_CALL_LOG_H
