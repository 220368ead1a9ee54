#include "confbkp/import_task_mgr.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "korr/testing/sandbox.h"
#include "taskmgr/taskmgr.h"

namespace {

using KORR::Backup::ImportTaskMgr;

class ImportTaskMgrTest : public korr::testing::SandboxTest {
 protected:
  // A record of "@administrators" with the pid (none when 0).
  static void Record(const std::string &id, pid_t pid, bool finished) {
    KXM::Task task("@administrators", id);
    ASSERT_TRUE(task.isValid());
    if (pid != 0) {
      ASSERT_TRUE(task.setCreatePid(pid));
    }
    if (finished) {
      ASSERT_TRUE(task.finish(true));
    }
  }
  // The pid of a process that has ended (and been reaped).
  static pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0)
      _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
  }
};

TEST_F(ImportTaskMgrTest, IsTaskAlive) {
  Record("confbkp_restore_alive", getpid(), false);
  Record("confbkp_restore_finished", getpid(), true);
  Record("confbkp_restore_nopid", 0, false);
  Record("confbkp_restore_dead", DeadPid(), false);
  EXPECT_TRUE(ImportTaskMgr::IsTaskAlive("confbkp_restore_alive"));
  for (const char *id : {"confbkp_restore_finished", "confbkp_restore_nopid",
                         "confbkp_restore_dead", "confbkp_restore_none", "", "../x"}) {
    EXPECT_FALSE(ImportTaskMgr::IsTaskAlive(id)) << id;
  }
  EXPECT_FALSE(ImportTaskMgr::IsTaskAlive(nullptr));
  // Asking never creates a record.
  EXPECT_FALSE(KXM::TaskUtil::checkTaskExists("@administrators", "confbkp_restore_none"));
}

TEST_F(ImportTaskMgrTest, IsConfigBackingupLooksAtBackupTasksOnly) {
  EXPECT_FALSE(ImportTaskMgr::IsConfigBackingup());
  Record("confbkp_restore_1", getpid(), false);
  Record("confbkp_bkp_1", DeadPid(), false);
  Record("confbkp_bkp_2", getpid(), true);
  EXPECT_FALSE(ImportTaskMgr::IsConfigBackingup());
  Record("confbkp_bkp_3", getpid(), false);
  EXPECT_TRUE(ImportTaskMgr::IsConfigBackingup());
}

}  // namespace
