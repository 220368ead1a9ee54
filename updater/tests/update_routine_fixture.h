// Helpers of the update routine tests: file modes, a crontab with jobs the
// routines must keep, and the run-twice check.
#ifndef KORR_UPDATER_TESTS_UPDATE_ROUTINE_FIXTURE_H
#define KORR_UPDATER_TESTS_UPDATE_ROUTINE_FIXTURE_H

#include <gtest/gtest.h>
#include <korr/testing/sandbox.h>
#include <sys/stat.h>

#include <string>

namespace korr::updater_tests {

inline constexpr char kCrontab[] = "/etc/crontab";

inline mode_t ModeOf(const char *path) {
  struct stat status {};
  stat(path, &status);
  return status.st_mode & 07777;
}

// Crontab lines no routine may touch: a comment that names a job, and a line
// longer than any line buffer.
inline std::string OtherCrontabJobs() {
  return "SHELL=/bin/sh\n"
         "# 0\t1\t*\t*\t*\troot\t/usr/korr/bin/smartctl --in-a-comment\n"
         "0\t3\t*\t*\t*\troot\t/usr/bin/nightly " +
         std::string(5000, 'x') + "\n";
}

// Runs a routine twice: the first run converts, the second leaves the
// result as it is.
inline void RunTwice(int (*routine)(), const char *path, const std::string &expected) {
  ASSERT_EQ(routine(), 0);
  EXPECT_EQ(korr::testing::ReadFile(path), expected);
  ASSERT_EQ(routine(), 0);
  EXPECT_EQ(korr::testing::ReadFile(path), expected);
}

}  // namespace korr::updater_tests

#endif  // KORR_UPDATER_TESTS_UPDATE_ROUTINE_FIXTURE_H
