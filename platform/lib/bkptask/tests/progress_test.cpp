// The library's running state and its failures on demand.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_progress.h"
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
  // A field of the wrong type: the record is unreadable.
  WriteFile("/usr/korr/etc/bkptask/restore", R"({"task_id":"3"})");
  RestoreProgress reader;
  EXPECT_FALSE(reader.import());
}

}  // namespace
