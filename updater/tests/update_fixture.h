// A fixture for the settings update routines: each routine runs twice on
// fixture files (the second run must change nothing), and a folder can be
// made read-only to inject a failed write.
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

inline mode_t ModeOf(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Makes a folder read-only (a read-only bind mount of itself) while alive.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
    korr::testing::MakeDirs(path_);
    EXPECT_EQ(mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    EXPECT_EQ(mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
  }
  ~ReadOnlyFolder() { umount2(path_.c_str(), MNT_DETACH); }
  ReadOnlyFolder(const ReadOnlyFolder &) = delete;
  ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

 private:
  std::string path_;
};

class UpdateTest : public korr::testing::SandboxTest {};

}  // namespace korr::updater_tests

#endif  // KORR_UPDATER_TESTS_UPDATE_FIXTURE_H
