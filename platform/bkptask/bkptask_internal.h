// Paths and helpers shared by the backup library's sources.
#ifndef KORR_PLATFORM_BKPTASK_INTERNAL_H
#define KORR_PLATFORM_BKPTASK_INTERNAL_H

#include <syslog.h>

#include <exception>
#include <new>
#include <string>

namespace KORR::Backup::internal {

inline constexpr const char *kStoreRoot = "/usr/korr/etc/bkptask";
inline constexpr const char *kTaskKind = "task";
inline constexpr const char *kRepoKind = "repo";
inline constexpr const char *kResultKind = "result";
inline constexpr const char *kProgressFolder = "/tmp/bkptask/progress";
inline constexpr const char *kLogPath = "/var/log/korrbackup.log";

// A single path component: not empty, no "/", not "." or "..", no NUL.
inline bool IsPlainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// True when `volume` is a mounted volume of the volume table and `share` a
// share whose folder is VOLUME/SHARE: the only places a local repository
// may keep its targets.
bool IsVolumeShare(const std::string &volume, const std::string &share);

// Runs the body of a public call so that no exception leaves the library:
// one is logged and the call fails with `failure`.
template <typename Result, typename Body>
Result AtEdge(Result failure, Body &&body) {
  try {
    return body();
  } catch (const std::exception &e) {
    syslog(LOG_ERR, "%s:%d backup library call failed: %s", __FILE__, __LINE__, e.what());
  } catch (...) {
    syslog(LOG_ERR, "%s:%d backup library call failed", __FILE__, __LINE__);
  }
  return failure;
}

}  // namespace KORR::Backup::internal

#endif  // KORR_PLATFORM_BKPTASK_INTERNAL_H
