// A cancel and the backup's outcome agree, wherever near the end the cancel
// comes: one answered as accepted ends the backup canceled with no new
// version; one that comes once the backup has passed its end is answered
// that nothing is left to cancel, is logged, and the backup succeeds. And
// a backup held by the fault record waits for its cancel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "tools_fixture.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;

TEST_F(BackupToolsTest, ACancelNearTheEndAgreesWithTheOutcome) {
  // Points of the backup's last steps, in their order, found by the calls
  // the tool makes there; `accepted` is what a cancel there is answered.
  struct Point {
    const char *name;
    std::function<bool(pid_t, const SystemCall &, int &seen)> reached;
    bool accepted;
  } points[] = {
      {"the configuration backup's scratch folder is removed",
       [](pid_t pid, const SystemCall &call, int &) {
         return call.number == SYS_unlinkat && call.result == 0 &&
                (call.arguments[2] & AT_REMOVEDIR) != 0 &&
                TraceeString(pid, call.arguments[1]).starts_with("BKP_TEMP_");
       },
       true},
      {"the version's data is synced",
       [](pid_t, const SystemCall &call, int &) {
         return call.number == SYS_syncfs && call.result == 0;
       },
       false},
      {"the manifest says the version is complete",
       [](pid_t pid, const SystemCall &call, int &seen) {
         // The second manifest: the first says "backing up".
         return (call.number == SYS_renameat || call.number == SYS_renameat2) && call.result == 0 &&
                TraceeString(pid, call.arguments[3]) == "version.json" && ++seen == 2;
       },
       false},
      {"the last result is stored",
       [](pid_t pid, const SystemCall &call, int &) {
         return call.number == SYS_openat && call.result >= 0 &&
                DescriptorPath(pid, call.result).starts_with("/usr/korr/etc/bkptask/result/.");
       },
       false},
  };
  int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  size_t versions = 0;
  for (const auto &point : points) {
    SCOPED_TRACE(point.name);
    SyslogListener log;
    int seen = 0;
    int answer = 1;
    int status = TraceProgramTree({{kBackup, "--backup", id}, EnvironmentWith({})},
                                  [&](pid_t pid, const SystemCall &call) {
                                    if (answer == 1 && point.reached(pid, call, seen))
                                      answer = KORR::Backup::TaskBackupCancel(task_id);
                                    return false;
                                  });
    ASSERT_NE(answer, 1) << "the point was not reached";
    EXPECT_EQ(answer, point.accepted ? 0 : -1);
    EXPECT_EQ(LastResult(task_id), point.accepted ? "cancel" : "success");
    EXPECT_EQ(status, point.accepted ? 1 : 0);
    versions += point.accepted ? 0 : 1;
    EXPECT_EQ(Versions().size(), versions);
    if (!point.accepted) {
      EXPECT_TRUE(log.Contains("backup of task [" + id + "] not canceled: it had finished"));
    }
    EXPECT_EQ(KORR::Backup::BackupTaskStatusGet(task_id), 0);
  }
}

// The fault record's hold: the backup makes its version, copies nothing and
// waits; its cancel there ends it canceled, leaving no version.
TEST_F(BackupToolsTest, AHeldBackupCopiesNothingAndEndsByItsCancel) {
  const int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  Json::Value faults;
  faults["backupCopy"]["hold"] = true;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  int answer = 1;
  bool version_made = false;
  bool copied = false;
  const int status = TraceProgramTree(
      {{kBackup, "--backup", id}, EnvironmentWith({})},
      [&](pid_t pid, const SystemCall &call) {
        if (answer == 1 && call.number == SYS_openat && call.result >= 0 &&
            DescriptorPath(pid, call.result).starts_with(TargetPath(false) + "/") &&
            DescriptorPath(pid, call.result).find("/docs/") != std::string::npos)
          copied = true;
        return false;
      },
      [&](pid_t, const SystemCall &call) {
        if (answer == 1 && call.number == SYS_rt_sigsuspend) {
          version_made = std::ranges::any_of(
              ListDir(TargetPath(false)), [](const auto &name) { return !name.starts_with("@"); });
          answer = KORR::Backup::TaskBackupCancel(task_id);
        }
        return 0;
      });
  EXPECT_EQ(answer, 0) << "the backup did not wait";
  EXPECT_TRUE(version_made);
  EXPECT_FALSE(copied);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(LastResult(task_id), "cancel");
  EXPECT_TRUE(Versions().empty());
  EXPECT_EQ(KORR::Backup::BackupTaskStatusGet(task_id), 0);
}

// A cancel that comes as the job starts, before the tool can have set its
// handler, is kept for it: the backup ends canceled, not killed (the hold
// keeps it from ending before the cancel).
TEST_F(BackupToolsTest, ACancelAsTheJobStartsEndsItCanceled) {
  const int task_id = MakeTask(false);
  Json::Value faults;
  faults["backupCopy"]["hold"] = true;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  ASSERT_EQ(KORR::Backup::TaskAddBackupJob(task_id), 0);
  EXPECT_EQ(KORR::Backup::TaskBackupCancel(task_id), 0);
  ASSERT_TRUE(WaitUntilAlone());
  EXPECT_EQ(LastResult(task_id), "cancel");
  EXPECT_TRUE(Versions().empty());
  EXPECT_EQ(KORR::Backup::BackupTaskStatusGet(task_id), 0);
}

}  // namespace
