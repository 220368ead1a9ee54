// Paths and helpers shared by the backup library's sources.
#ifndef KORR_PLATFORM_BKPTASK_INTERNAL_H
#define KORR_PLATFORM_BKPTASK_INTERNAL_H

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

}  // namespace KORR::Backup::internal

#endif  // KORR_PLATFORM_BKPTASK_INTERNAL_H
