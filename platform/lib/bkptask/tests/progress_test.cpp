// The library's running state and its failures on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_restore.h"
#include "korr/testing/sandbox.h"
#include "taskmgr/taskmgr.h"

namespace {

using namespace KORR::Backup;
using korr::testing::WriteFile;

class BackupStateTest : public korr::testing::SandboxTest {};

TEST_F(BackupStateTest, FaultsMakeAChosenOperationFail) {
  Repository repository;
  ASSERT_TRUE(repository.setTransferType(Repository::SZV_TRANS_LOCAL));
  ASSERT_TRUE(repository.setTargetType(Repository::SZV_TARGET_SHARE));
  auto manager = TargetManager::factory(repository);
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->bindTask(Task()));
  Json::Value faults;
  faults["bindTask"]["error"] = 44;
  faults["getDestStatus"] = Json::Value(Json::objectValue);
  faults["getDestStatus"]["status"] = 6;
  faults["getDestStatus"]["error"] = 38;
  faults["getDestStatus"]["text"] = "full";
  ASSERT_TRUE(SetFaults(faults));
  EXPECT_FALSE(manager->bindTask(Task()));
  EXPECT_EQ(manager->getLastError(), 44);
  std::string text;
  EXPECT_EQ(manager->getDestStatus(text), 6);
  EXPECT_EQ(manager->getLastError(), 38);
  EXPECT_EQ(text, "full");
  // A record that is not an object of objects lists no fault.
  WriteFile("/usr/korr/etc/bkptask/fault", R"({"bindTask":7})");
  EXPECT_TRUE(manager->bindTask(Task()));
  ASSERT_TRUE(SetFaults(Json::Value()));
  EXPECT_TRUE(manager->bindTask(Task()));
}

TEST_F(BackupStateTest, JobsProgressAndResults) {
  EXPECT_EQ(BackupTaskStatusGet(4), 0);
  ASSERT_TRUE(BackupJobStateSet(4, kJobBackingUp, getpid()));
  EXPECT_EQ(BackupTaskStatusGet(4), kJobBackingUp);
  EXPECT_FALSE(BackupJobStateSet(0, kJobBackingUp, getpid()));
  ASSERT_TRUE(BackupJobStateSet(4, 0, 0));
  EXPECT_EQ(BackupTaskStatusGet(4), 0);
  // Legacy jobs by name; a name that is no record name has none.
  ASSERT_TRUE(LegacyJobStateSet("lun a", kJobWaiting, getpid()));
  EXPECT_EQ(TaskLegacyJobStatusGet("lun a"), kJobWaiting);
  EXPECT_FALSE(LegacyJobStateSet("../x", kJobWaiting, getpid()));
  EXPECT_EQ(TaskLegacyJobStatusGet("../x"), 0);

  KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
  EXPECT_EQ(KBKPTaskBackupProgressGet(4, &hash), -1);
  Json::Value record;
  record["total_size"] = "100";
  record["start_time"] = 1796086800;
  record["nested"]["x"] = 1;  // only scalars are handed on
  ASSERT_TRUE(BackupProgressSet(4, record));
  EXPECT_EQ(KBKPTaskBackupProgressGet(4, &hash), 0);
  EXPECT_STREQ(KLIBCSzHashGetValue(hash, "total_size"), "100");
  EXPECT_STREQ(KLIBCSzHashGetValue(hash, "start_time"), "1796086800");
  EXPECT_EQ(KLIBCSzHashGetValue(hash, "nested"), nullptr);
  ASSERT_TRUE(LastBackupResultSet(4, "done", 10, 20));
  EXPECT_EQ(KBKPTaskLastBackupResultGet(4, &hash), 0);
  EXPECT_STREQ(KLIBCSzHashGetValue(hash, "result"), "done");
  EXPECT_STREQ(KLIBCSzHashGetValue(hash, "end_time"), "20");
  EXPECT_EQ(BackupProgress::getLastBackupResult(4), "done");
  KLIBCSzHashFree(hash);
}

// A child that waits for a signal; reaped by the caller.
pid_t WaitingChild() {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  return child;
}

// A job is its process: by pid and start. A record whose process is gone,
// or whose pid now names another process, is stale: the job reads as not
// running, is never signaled, and ends with the last result "failed" unless
// its tool stored one before it went.
TEST_F(BackupStateTest, StaleJobsEndAndAreNeverSignaled) {
  const std::string job_record = "/usr/korr/etc/bkptask/job/4";
  struct Case {
    const char *name;
    bool reused;         // the pid names another process (a wrong start)
    bool result_stored;  // the tool stored its result before it went
    const char *result;  // the last result afterwards
  } cases[] = {
      {"process gone", false, false, "failed"},
      {"pid reused", true, false, "failed"},
      {"gone after its result", false, true, "success"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(BackupProgress::removeLastBackupResult(4));
    pid_t child = WaitingChild();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(BackupJobStateSet(4, kJobBackingUp, child));
    ASSERT_EQ(BackupTaskStatusGet(4), kJobBackingUp);
    if (c.result_stored) {
      ASSERT_TRUE(LastBackupResultSet(4, "success", time(nullptr), time(nullptr)));
    }
    int status = 0;
    if (c.reused) {
      Json::Value job;
      ASSERT_TRUE(Json::Reader().parse(korr::testing::ReadFile(job_record), job));
      job["pid_start"] = "1";
      WriteFile(job_record, Json::FastWriter().write(job));
    } else {
      ASSERT_EQ(kill(child, SIGKILL), 0);
      ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    EXPECT_FALSE(BackupProgress::isBackingup());
    EXPECT_EQ(TaskBackupCancel(4), -1);
    EXPECT_EQ(BackupTaskStatusGet(4), 0);
    EXPECT_FALSE(korr::testing::PathExists(job_record));
    EXPECT_EQ(BackupProgress::getLastBackupResult(4), c.result);
    if (c.reused) {
      // The other process got no signal from the cancel.
      EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
      ASSERT_EQ(kill(child, SIGKILL), 0);
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
  }
  // A record of an older build, without the process's start, names no job.
  pid_t child = WaitingChild();
  WriteFile(job_record, R"({"state":2,"pid":)" + std::to_string(child) + "}");
  EXPECT_EQ(BackupTaskStatusGet(4), 0);
  EXPECT_EQ(TaskBackupCancel(4), -1);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  // The job of a live process is canceled: marked, then signaled.
  child = WaitingChild();
  ASSERT_TRUE(BackupJobStateSet(4, kJobBackingUp, child));
  EXPECT_EQ(TaskBackupCancel(4), 0);
  EXPECT_EQ(BackupTaskStatusGet(4), kJobCanceling);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// A cancel and the end of a backup are decided on the job's record under
// its lock: a job being canceled stays so when its tool reports progress
// before the signal reached it, and cannot finish; a job that finishes has
// nothing left to cancel.
TEST_F(BackupStateTest, ACancelAndTheEndOfABackupNeverCross) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    signal(SIGTERM, SIG_IGN);
    (void)!write(ready[1], "r", 1);
    for (;;)
      pause();
  }
  ASSERT_GT(child, 0);
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  ASSERT_TRUE(BackupJobStateSet(5, kJobBackingUp, child));
  EXPECT_EQ(TaskBackupCancel(5), 0);
  ASSERT_TRUE(BackupJobStateSet(5, kJobBackingUp, child));
  EXPECT_EQ(BackupTaskStatusGet(5), kJobCanceling);
  EXPECT_FALSE(BackupJobFinishing(5, child));

  ASSERT_TRUE(BackupJobStateSet(6, kJobBackingUp, child));
  ASSERT_TRUE(BackupJobFinishing(6, child));
  ASSERT_TRUE(BackupJobStateSet(6, kJobBackingUp, child));
  korr::testing::SyslogListener log;
  EXPECT_EQ(TaskBackupCancel(6), -1);
  EXPECT_TRUE(log.Contains("backup of task [6] not canceled: it had finished"));
  EXPECT_EQ(BackupTaskStatusGet(6), kJobBackingUp);
  // No job at all: logged too.
  EXPECT_EQ(TaskBackupCancel(7), -1);
  EXPECT_TRUE(log.Contains("backup of task [7] not canceled: no backup of it runs"));

  int status = 0;
  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, &status, 0), child);
}

TEST_F(BackupStateTest, RestoreProgressIsSharedAndChecked) {
  EXPECT_FALSE(RestoreProgress::isRestoring());
  RestoreProgress writer;
  ASSERT_TRUE(writer.setStart(getpid()));
  ASSERT_TRUE(writer.setTaskId(3));
  ASSERT_TRUE(writer.setTaskName("daily"));
  ASSERT_TRUE(writer.setResult(4));
  // Another process reads what this one wrote.
  pid_t child = fork();
  if (child == 0) {
    RestoreProgress reader;
    _exit(reader.import() && reader.getTaskId() == 3 && reader.getTaskName() == "daily" &&
                  reader.getResult() == 4 && reader.getPid() == getppid()
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Restoring while the task store's record names a live process.
  EXPECT_FALSE(RestoreProgress::isRestoring());
  KXM::Task record("@system", "backup");
  ASSERT_TRUE(record.setCreatePid(getpid()));
  EXPECT_TRUE(RestoreProgress::isRestoring());
  EXPECT_TRUE(RestoreProgress::isBuiltInRestoring());
  ASSERT_TRUE(record.finish(true));
  EXPECT_FALSE(RestoreProgress::isRestoring());
  // A configuration restore names its process in the property "pid".
  ASSERT_TRUE(record.remove());
  pid_t gone = fork();
  if (gone == 0)
    _exit(0);
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  KXM::Task guard("@system", "backup");
  ASSERT_TRUE(guard.setProperty("pid", gone));
  EXPECT_FALSE(RestoreProgress::isRestoring());
  ASSERT_TRUE(guard.setProperty("pid", getpid()));
  EXPECT_TRUE(RestoreProgress::isRestoring());
  ASSERT_TRUE(guard.remove());
  EXPECT_FALSE(RestoreProgress::isRestoring());
  // A record older than the live process it names: that number was used
  // again after the restore it named ended (each sandbox of the runner
  // counts pids from 1 again), so no restore runs.
  pid_t later = fork();
  if (later == 0) {
    pause();
    _exit(0);
  }
  KXM::Task stale("@system", "backup");
  ASSERT_TRUE(stale.setProperty("pid", later));
  const char *kRecord = "/var/lib/korrtaskmgr/@system/backup";
  struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, kRecord, hour_ago, 0), 0);
  EXPECT_FALSE(RestoreProgress::isRestoring());
  ASSERT_EQ(utimensat(AT_FDCWD, kRecord, nullptr, 0), 0);
  EXPECT_TRUE(RestoreProgress::isRestoring());
  // Ended but not reaped yet (a zombie still answers kill(pid, 0)): no
  // restore runs.
  ASSERT_EQ(kill(later, SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, later, &ended, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(RestoreProgress::isRestoring());
  ASSERT_EQ(waitpid(later, &status, 0), later);
  ASSERT_TRUE(stale.remove());
  // A restore holds the restore lock for its life: it runs until it has
  // ended, reaped or not.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    const char held = KORR::Backup::RestoreLockTake() ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1)
      _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  ASSERT_EQ(held, 'y');
  EXPECT_TRUE(RestoreProgress::isRestoring());
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  ASSERT_EQ(waitid(P_PID, holder, &ended, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(RestoreProgress::isRestoring());
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  // A field of the wrong type: the record is unreadable.
  WriteFile("/usr/korr/etc/bkptask/restore", R"({"task_id":"3"})");
  RestoreProgress reader;
  EXPECT_FALSE(reader.import());
}

}  // namespace
