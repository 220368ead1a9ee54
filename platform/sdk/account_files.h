// What the account stand-ins share: the account files they read and write,
// and the split of a line of them into its fields.
#ifndef KORR_PLATFORM_ACCOUNT_ACCOUNT_FILES_H
#define KORR_PLATFORM_ACCOUNT_ACCOUNT_FILES_H

#include <string>
#include <string_view>
#include <vector>

namespace korr::platform::account_files {

inline constexpr char kPasswdFile[] = "/etc/passwd";
inline constexpr char kShadowFile[] = "/etc/shadow";
inline constexpr char kKorrUserFile[] = "/etc/korruser.conf";
inline constexpr char kSmbPasswdFile[] = "/usr/korr/etc/private/smbpasswd";
inline constexpr char kGroupFile[] = "/etc/group";
inline constexpr char kGroupDescFile[] = "/etc/group_desc";

// After a writer replaced the file at `path` holding `before` with one
// holding `before` and then `added` (whole lines): the lookups' parsed copy
// of `before`, if they hold one, takes the added lines instead of parsing
// the whole file again at the next lookup.
void NoteAppended(const char *path, std::string_view before, std::string_view added);

inline std::vector<std::string> Split(const std::string &line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(separator, start);
    fields.push_back(
        line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return fields;
    }
    start = end + 1;
  }
}

}  // namespace korr::platform::account_files

#endif  // KORR_PLATFORM_ACCOUNT_ACCOUNT_FILES_H
