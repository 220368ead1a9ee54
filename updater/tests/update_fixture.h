// Helpers for the update routines' tests: an old-to-new conversion checked
// over two runs, and a file made read-only by a bind mount on itself.
#ifndef KORR_UPDATER_TESTS_UPDATE_FIXTURE_H
#define KORR_UPDATER_TESTS_UPDATE_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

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

// The file bind-mounted read-only on itself: it can be neither written nor
// replaced by a rename. Unmounted when destroyed.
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

// Permission bits of a path.
inline unsigned ModeOf(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

}  // namespace korr::updater_tests

#endif  // KORR_UPDATER_TESTS_UPDATE_FIXTURE_H
