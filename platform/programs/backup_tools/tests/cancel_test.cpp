// A cancel and the backup's outcome agree, wherever near the end the cancel
// comes: one answered as accepted ends the backup canceled with no new
// version; one that comes once the backup has passed its end is answered
// that nothing is left to cancel, is logged, and the backup succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "bkptask/bkptask.h"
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
    int status = TraceInChild(
        [&] {
          execl(kBackup, kBackup, "--backup", id.c_str(), nullptr);
          return 127;
        },
        [&](pid_t pid, const SystemCall &call) {
          if (answer == 1 && point.reached(pid, call, seen))
            answer = KORR::Backup::TaskBackupCancel(task_id);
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

}  // namespace
