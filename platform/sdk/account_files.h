// What the account stand-ins share: the account files they read and write,
// and the split of a line of them into its fields.
#ifndef KORR_PLATFORM_ACCOUNT_ACCOUNT_FILES_H
#define KORR_PLATFORM_ACCOUNT_ACCOUNT_FILES_H

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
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

// What tells one state of a file from another without reading it: its
// inode, size and times, and whether those times would change with the
// next change of its bytes (`tells`, IdentityOf). Kept copies of a file's lines are
// reused while its identity is the same, and read again otherwise.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtime = 0;  // nanoseconds
  int64_t ctime = 0;
  bool tells = false;
  bool operator==(const FileIdentity &other) const {
    return dev == other.dev && ino == other.ino && size == other.size && mtime == other.mtime &&
           ctime == other.ctime;
  }
};

inline int64_t Nanoseconds(const struct timespec &time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The identity of a file just stat'ed. File times come from a clock that
// moves in ticks (a few milliseconds), so a change in the tick of the last
// one may leave the times as they are: the times tell a change only once
// that tick is over, or when the kernel gave the last change a finer time
// than the tick's (it does after the times were asked for, as by this
// stat, so that the next change differs). Times in whole seconds (or two,
// on some file systems) tell once two seconds are over.
inline FileIdentity IdentityOf(const struct stat &status) {
  FileIdentity identity;
  identity.dev = status.st_dev;
  identity.ino = status.st_ino;
  identity.size = status.st_size;
  identity.mtime = Nanoseconds(status.st_mtim);
  identity.ctime = Nanoseconds(status.st_ctim);
  struct timespec now {};
  struct timespec tick {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 ||
      clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) {
    return identity;
  }
  if (status.st_ctim.tv_nsec == 0) {
    identity.tells = now.tv_sec - status.st_ctim.tv_sec >= 2;
  } else {
    identity.tells =
        identity.ctime > Nanoseconds(now) || Nanoseconds(now) - identity.ctime >= Nanoseconds(tick);
  }
  return identity;
}

// After a writer replaced the file at `path`, of identity `before` and
// holding `before_text`, with one of identity `after` holding
// `before_text` and then `added` (whole lines): the lookups' parsed copy
// of it, if they hold one, takes the added lines instead of parsing the
// whole file again at the next lookup.
void NoteAppended(const char *path, const FileIdentity &before, std::string_view before_text,
                  std::string_view added, const FileIdentity &after);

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
