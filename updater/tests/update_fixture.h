// Helpers for the update routines' tests: a routine run twice on fixture
// files (the second run must change nothing), and files or folders made
// read-only by a bind mount on themselves to inject a failed write.
#ifndef KORR_UPDATER_TESTS_UPDATE_FIXTURE_H
#define KORR_UPDATER_TESTS_UPDATE_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"

namespace korr::updater_tests {

// Writes `before` to path, runs the routine twice and checks that the first
// run gives `after` and the second run changes nothing.
inline void ExpectConversion(int (*routine)(), const std::string &path, const std::string &before,
                             const std::string &after, int result = 0) {
  korr::testing::WriteFile(path, before);
  EXPECT_EQ(routine(), result);
  EXPECT_EQ(korr::testing::ReadFile(path), after);
  EXPECT_EQ(routine(), result) << "second run";
  EXPECT_EQ(korr::testing::ReadFile(path), after) << "second run";
}

// The content of each file that exists, by path.
inline std::map<std::string, std::string> Contents(const std::vector<std::string> &paths) {
  std::map<std::string, std::string> contents;
  for (const std::string &path : paths) {
    if (korr::testing::PathExists(path))
      contents[path] = korr::testing::ReadFile(path);
  }
  return contents;
}

// Runs the routine, expects `result`, then runs it again and expects the
// same result and the watched files exactly as the first run left them.
inline void RunTwice(int (*routine)(), const std::vector<std::string> &watched, int result = 0) {
  ASSERT_EQ(routine(), result) << "first run";
  const auto first = Contents(watched);
  ASSERT_EQ(routine(), result) << "second run";
  EXPECT_EQ(Contents(watched), first) << "the second run changed a file";
}

// Permission bits of a path.
inline mode_t ModeOf(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A file or folder bind-mounted read-only on itself: it can be neither
// written nor replaced by a rename. Unmounted when destroyed.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    EXPECT_EQ(mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
  }
  ~ReadOnlyFile() { umount2(path_.c_str(), MNT_DETACH); }
  ReadOnlyFile(const ReadOnlyFile &) = delete;
  ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

 private:
  std::string path_;
};

// A folder (made when missing) read-only while alive.
class ReadOnlyFolder : public ReadOnlyFile {
 public:
  explicit ReadOnlyFolder(const std::string &path) : ReadOnlyFile(MadeFolder(path)) {}

 private:
  static std::string MadeFolder(const std::string &path) {
    korr::testing::MakeDirs(path);
    return path;
  }
};

// What every unit has and the rows of every pass read: its time zone
// ("Asia/Tokyo", in the zone list), stored in "/etc/korrinfo.conf".
inline void WriteUnitTimeZone() {
  korr::testing::WriteFile("/usr/share/zoneinfo/Timezone/tzlist", "Asia/Tokyo=\"JST-9\"\n");
  korr::testing::WriteFile("/usr/share/zoneinfo/Timezone/Asia/Tokyo", "TZif");
  korr::testing::WriteFile("/etc/korrinfo.conf", "timezone=\"Asia/Tokyo\"\n");
  korr::testing::MakeDirs("/etc/sysconfig");
}

class UpdateTest : public korr::testing::SandboxTest {};

}  // namespace korr::updater_tests

#endif  // KORR_UPDATER_TESTS_UPDATE_FIXTURE_H
