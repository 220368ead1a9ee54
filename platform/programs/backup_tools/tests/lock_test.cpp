// Locks a user can take change nothing: a user who opens a target folder
// or a version folder and holds flock on it (shared or exclusive) does not
// hold up a backup, a cancel, a restore or a version delete. A backup that
// waits on its target's lock, which only other backups hold, ends on
// SIGTERM and on --cancel-backup. And the lock files of the folders a unit
// backed up into go with them.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "tools_fixture.h"
#include "version_lock.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;

constexpr uid_t kUser = 1024;

// A user's process that opens `path` and holds flock `operation` on it
// until the object goes.
class UsersLock {
 public:
  UsersLock(const std::string &path, int operation) {
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(hold[1]);
      char answer = 'n';
      if (setgroups(0, nullptr) == 0 && setgid(100) == 0 && setuid(kUser) == 0) {
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, operation | LOCK_NB) == 0)
          answer = 'y';
      }
      if (write(report[1], &answer, 1) != 1)
        _exit(1);
      char end;
      while (read(hold[0], &end, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    hold_ = hold[1];
    char answer = 0;
    held_ = read(report[0], &answer, 1) == 1 && answer == 'y';
    close(report[0]);
  }
  ~UsersLock() {
    if (hold_ >= 0)
      close(hold_);
    if (pid_ > 0)
      waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool held_ = false;
};

class LockTest : public BackupToolsTest {
 protected:
  // Restores /docs/report.txt of the version `version_id`.
  bool Restored(int task_id, const std::string &version_id) {
    RemoveTree("/volume1/docs/report.txt");
    return Status({kLocal, "--restore", "--task_id", std::to_string(task_id), "--share_list",
                   R"(["/docs/report.txt"])", "--option",
                   R"({"version_id":")" + version_id + R"("})"}) == 0 &&
           PathExists("/volume1/docs/report.txt") &&
           ReadFile("/volume1/docs/report.txt") == "Quarterly report\n";
  }

  // A backup canceled while it writes its first file ends canceled,
  // leaving no version; then a cancel of all answers at once.
  void ExpectCancelEndsABackup(int task_id) {
    const size_t versions = Versions().size();
    bool canceled = false;
    const int status = BackupCanceledAtItsFirstFile(task_id, canceled);
    EXPECT_TRUE(canceled);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(LastResult(task_id), "cancel");
    EXPECT_EQ(Versions().size(), versions);
    EXPECT_EQ(Status({kBackup, "--cancel-backup"}), 0);
  }
};

TEST_F(LockTest, AUsersFlockOnATargetOrAVersionFolderChangesNothing) {
  const int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  ASSERT_EQ(Versions().size(), 1u);
  // A version a user may open, as one of root's 0755 is.
  const std::string version_id = Versions().front().versionId;
  const std::string version = TargetPath(false) + "/" + version_id;
  ASSERT_EQ(chmod(version.c_str(), 0755), 0);
  struct Case {
    const char *what;
    std::string path;
    int operation;
  } cases[] = {
      {"target, shared", TargetPath(false), LOCK_SH},
      {"target, exclusive", TargetPath(false), LOCK_EX},
      {"version, shared", version, LOCK_SH},
      {"version, exclusive", version, LOCK_EX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    UsersLock lock(c.path, c.operation);
    ASSERT_TRUE(lock.held());
    const size_t versions = Versions().size();
    EXPECT_EQ(Status({kBackup, "--backup", id}), 0);
    EXPECT_EQ(LastResult(task_id), "success");
    EXPECT_EQ(Versions().size(), versions + 1);
    ExpectCancelEndsABackup(task_id);
    EXPECT_TRUE(Restored(task_id, version_id));
  }
  // The version the user holds is deleted as any other.
  UsersLock lock(version, LOCK_SH);
  ASSERT_TRUE(lock.held());
  auto manager = KORR::Backup::VersionManager::factory(repo_, "unit");
  EXPECT_TRUE(manager->deleteVersions({version_id}));
  EXPECT_FALSE(PathExists(version));
}

// The call a process is blocked in, from /proc (-1 when it runs).
long BlockedIn(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  return text.empty() || text.starts_with("running") ? -1 : std::stol(text);
}

TEST_F(LockTest, ABackupWaitingOnItsTargetEndsOnACancel) {
  const int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  for (bool by_tool : {false, true}) {
    SCOPED_TRACE(by_tool ? "--cancel-backup" : "SIGTERM");
    const size_t versions = Versions().size();
    // Another backup's hold of the target.
    korr::io::UniqueFd target(open(TargetPath(false).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    KORR::Backup::internal::FolderLock held;
    ASSERT_TRUE(held.Take(target.get(), LOCK_EX | LOCK_NB));
    pid_t backup = fork();
    if (backup == 0) {
      execl(kBackup, kBackup, "--backup", id.c_str(), nullptr);
      _exit(127);
    }
    ASSERT_GT(backup, 0);
    ASSERT_TRUE(Eventually([&] { return BlockedIn(backup) == SYS_flock; }));
    // The backup ends while the lock is still held: --cancel-backup waits
    // for that, and so does this test after a SIGTERM.
    if (by_tool) {
      EXPECT_EQ(Status({kBackup, "--cancel-backup"}), 0);
    } else {
      EXPECT_EQ(kill(backup, SIGTERM), 0);
      EXPECT_TRUE(Eventually([&] {
        siginfo_t ended{};
        return waitid(P_PID, backup, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               ended.si_pid == backup;
      }));
    }
    // Let go only now: a backup the cancel did not end goes on from here.
    held.Release();
    int status = 0;
    ASSERT_EQ(waitpid(backup, &status, 0), backup);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(LastResult(task_id), "cancel");
    EXPECT_EQ(KORR::Backup::BackupTaskStatusGet(task_id), 0);
    EXPECT_EQ(Versions().size(), versions);
  }
}

// Ten tasks backed up and deleted with their targets, and a repository
// deleted with its data, leave no lock file behind.
TEST_F(LockTest, TaskLivesAndARepositoryDeleteLeaveNoLockFile) {
  auto lock_files = [] {
    return PathExists(KORR::Backup::internal::kLockFolder)
               ? ListDir(KORR::Backup::internal::kLockFolder)
               : std::vector<std::string>{};
  };
  for (int life = 0; life < 10; ++life) {
    SCOPED_TRACE("task life " + std::to_string(life));
    const bool image = life % 2 == 1;
    const int task_id = MakeTask(image);
    ASSERT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 0);
    ASSERT_EQ(Versions().size(), 1u);
    KORR::Backup::Task task;
    ASSERT_TRUE(task.load(task_id));
    ASSERT_TRUE(task.remove());
    ASSERT_TRUE(KORR::Backup::TargetManager::factory(repo_)->removeTarget("unit"));
    ASSERT_FALSE(PathExists(TargetPath(image)));
  }
  const int task_id = MakeTask(false);
  for (int backup = 0; backup < 2; ++backup)
    ASSERT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 0);
  ASSERT_EQ(Versions().size(), 2u);
  KORR::Backup::TM_ERROR_CODE error = 0;
  ASSERT_TRUE(KORR::Backup::RepoRemove(repo_.getId(), error, true)) << error;
  ASSERT_FALSE(PathExists(TargetPath(false)));
  EXPECT_EQ(lock_files(), std::vector<std::string>{});
}

}  // namespace
