// "KORR.Backup.Task" actions: in process, and end to end through
// webapi-call as the host loads the module.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "korr/testing/sandbox.h"
#include "module.h"
#include "platform/json_store.h"

namespace {

using KORR::Backup::Repository;
using KORR::Backup::Task;
using korr::testing::FakeProgram;
using korr::testing::MakeDirs;
using korr::testing::WriteFile;

// A parse failure is reported against the text and a null value is returned, so a malformed case
// shows up as a failed expectation.
Json::Value ParseParams(const std::string &text) {
  Json::Value value;
  EXPECT_TRUE(korr::platform::ParseJson(text, &value)) << text;
  return value;
}

struct Answer {
  bool success;
  int code;
};

// Builds a version 1 "KORR.Backup.Task" request logged in as admin, runs the handler once and
// expects exactly one answer; the error code is read only on failure and is 0 otherwise.
Answer CallAction(void (*handler)(KORR::APIRequest *, KORR::APIResponse *),
                  const std::string &params, bool demo = false) {
  KORR::APIRequest request("KORR.Backup.Task", 1, "x", ParseParams(params));
  request.SetLogin("admin", 0);
  request.SetDemoMode(demo);
  KORR::APIResponse response;
  handler(&request, &response);
  EXPECT_EQ(response.AnswerCount(), 1) << params;
  return {response.Succeeded(), response.Succeeded() ? 0 : response.ErrorCode()};
}

class TaskActionsTest : public korr::testing::SandboxTest {
 protected:
  // Options are applied only when given as an object, with one setOption per member; the saved
  // repository's id is returned.
  static int StoredRepository(const char *transfer, const char *target,
                              const Json::Value &options = Json::Value()) {
    Repository repository;
    EXPECT_TRUE(repository.setTransferType(transfer));
    EXPECT_TRUE(repository.setTargetType(target));
    if (options.isObject()) {
      for (const auto &key : options.getMemberNames())
        repository.setOption(key, options[key]);
    }
    EXPECT_TRUE(repository.save());
    return repository.getId();
  }
  // Names the task "t" plus its target id, so tasks on different targets get different names.
  static int StoredTask(int repo_id, const std::string &target_id) {
    Task task;
    task.setName("t" + target_id);
    task.setRepositoryId(repo_id);
    EXPECT_TRUE(task.setTargetId(target_id));
    EXPECT_TRUE(task.save());
    return task.getId();
  }
  static bool Exists(int task_id) {
    Task task;
    return task.load(task_id);
  }
};

// Every case must fail with its code; in demo mode even an empty delete list answers 116, although
// outside demo mode it succeeds.
TEST_F(TaskActionsTest, ParametersDemoModeAndHostileTypes) {
  using Handler = void (*)(KORR::APIRequest *, KORR::APIResponse *);
  struct Case {
    Handler handler;
    const char *params;
    bool demo;
    int code;
  };
  const Case cases[] = {
      {TaskDelete_v1, "{}", false, 4400},
      {TaskDelete_v1, R"({"task_id_list":[]})", true, 116},
      {TaskDelete_v1, R"({"task_id_list":"1"})", false, 4400},
      {TaskDelete_v1, R"({"task_id_list":{"a":1}})", false, 4400},
      {TaskBackup_v1, "{}", false, 4400},
      {TaskBackup_v1, R"({"task_id":1})", true, 116},
      {TaskBackup_v1, R"({"task_id":0})", false, 4400},
      {TaskBackup_v1, R"({"task_id":-3})", false, 4400},
      {TaskBackup_v1, R"({"task_id":"1"})", false, 4400},
      {TaskBackup_v1, R"({"task_id":[1]})", false, 4400},
      {TaskBackup_v1, R"({"task_id":99})", false, 4401},
      {TaskCancel_v1, "{}", false, 4400},
      {TaskCancel_v1, R"({"task_id":1})", true, 116},
      {TaskCancel_v1, R"({"task_id":0})", false, 4400},
      {TaskCancel_v1, R"({"task_id":{}})", false, 4400},
      {TaskCancel_v1, R"({"task_id":5})", false, 4400},  // no running job
      {TaskRelink_v1, R"({"repo_id":1})", false, 4400},
      {TaskRelink_v1, R"({"repo_id":1,"target_id":"t"})", true, 116},
      {TaskRelink_v1, R"({"repo_id":1,"target_id":"t"})", false, 103},
  };
  for (const auto &c : cases) {
    Answer answer = CallAction(c.handler, c.params, c.demo);
    EXPECT_FALSE(answer.success) << c.params;
    EXPECT_EQ(answer.code, c.code) << c.params;
  }
}

TEST_F(TaskActionsTest, DeleteStopsAtTheFirstFailureAndChecksTheListFirst) {
  int repo = StoredRepository(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE);
  int a = StoredTask(repo, "a");
  int b = StoredTask(repo, "b");
  int c = StoredTask(repo, "c");
  EXPECT_TRUE(CallAction(TaskDelete_v1, R"({"task_id_list":[]})").success);
  // A member that is not an integer: 4400, nothing deleted.
  for (const char *list : {R"([1,"2"])", "[1,2.5]", "[1,null]", "[1,[2]]"}) {
    EXPECT_EQ(CallAction(TaskDelete_v1, std::string(R"({"task_id_list":)") + list + "}").code, 4400)
        << list;
    EXPECT_TRUE(Exists(a));
  }
  // A stored result and a cache folder for a, so that its delete can be seen clearing both.
  ASSERT_TRUE(KORR::Backup::LastBackupResultSet(a, "done", 1, 2));
  MakeDirs("/usr/korr/etc/bkptask/cache/" + std::to_string(a) + "/x");
  // Ids are deleted in order: a goes, 99 is not found and stops the call with 4401, and b after it
  // is kept; a's delete is not undone.
  Answer answer = CallAction(TaskDelete_v1, R"({"task_id_list":[)" + std::to_string(a) + ",99," +
                                                std::to_string(b) + "]}");
  EXPECT_EQ(answer.code, 4401);
  EXPECT_FALSE(Exists(a));
  EXPECT_TRUE(Exists(b));
  EXPECT_EQ(KORR::Backup::BackupProgress::getLastBackupResult(a), "none");
  struct stat st;
  EXPECT_NE(stat(("/usr/korr/etc/bkptask/cache/" + std::to_string(a)).c_str(), &st), 0);
  EXPECT_TRUE(CallAction(TaskDelete_v1, R"({"task_id_list":[)" + std::to_string(b) + "," +
                                            std::to_string(c) + "]}")
                  .success);
  EXPECT_FALSE(Exists(b));
  EXPECT_FALSE(Exists(c));
}

// Deleting a task of an S3 repository removes the folder named after its target inside the
// repository's working_dir. The five repositories cover a trailing slash, no slash, a relative
// path, a path through a link, and an rsync repository.
TEST_F(TaskActionsTest, DeleteRemovesTheCloudWorkFolderOnlyWhereItMay) {
  Json::Value options;
  options["working_dir"] = "/vol/tmp/";
  int s3 = StoredRepository(Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD, options);
  options["working_dir"] = "/vol/tmp";
  int bare = StoredRepository(Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD, options);
  options["working_dir"] = "vol/tmp/";
  int relative =
      StoredRepository(Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD, options);
  options["working_dir"] = "/vol/link/";
  int linked =
      StoredRepository(Repository::SZV_TRANS_AWS_S3, Repository::SZV_TARGET_CLOUD, options);
  int rsync = StoredRepository(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE, options);
  MakeDirs("/vol/tmp/t1/data");
  MakeDirs("/vol/tmpt2/data");
  MakeDirs("/vol/tmp/t3");
  MakeDirs("/etc/t4/keep");
  MakeDirs("/vol/tmp/t5");
  ASSERT_EQ(symlink("/etc", "/vol/link"), 0);
  const int tasks[] = {StoredTask(s3, "t1"), StoredTask(bare, "t2"), StoredTask(relative, "t3"),
                       StoredTask(linked, "t4"), StoredTask(rsync, "t5")};
  // Joins the ids with commas and turns the last comma into the closing bracket, so ids 1 to 5
  // give "[1,2,3,4,5]".
  std::string list = "[";
  for (int id : tasks)
    list += std::to_string(id) + ",";
  list.back() = ']';
  // The delete succeeds as a whole even where a folder is kept.
  EXPECT_TRUE(CallAction(TaskDelete_v1, R"({"task_id_list":)" + list + "}").success);
  struct stat st;
  EXPECT_NE(stat("/vol/tmp/t1", &st), 0);
  EXPECT_NE(stat("/vol/tmpt2", &st), 0);    // joined without a slash, as stored
  EXPECT_EQ(stat("/vol/tmp/t3", &st), 0);   // a relative working folder removes nothing
  EXPECT_EQ(stat("/etc/t4/keep", &st), 0);  // a link on the way is not followed
  EXPECT_EQ(stat("/vol/tmp/t5", &st), 0);   // not an S3 repository
}

TEST_F(TaskActionsTest, BackupNowChecksTheDestinationAndStartsTheJob) {
  int rsync = StoredRepository(Repository::SZV_TRANS_RSYNC, Repository::SZV_TARGET_SHARE);
  int task_id = StoredTask(rsync, "daily");
  // No saved repository has the id 77, so this task has no repository.
  int orphan = StoredTask(77, "lost");
  // No repository: 4433, the last result marked failed.
  EXPECT_EQ(CallAction(TaskBackup_v1, R"({"task_id":)" + std::to_string(orphan) + "}").code, 4433);
  EXPECT_EQ(KORR::Backup::BackupProgress::getLastBackupResult(orphan), "failed");

  struct Case {
    int status;
    int error;
    int code;
  };
  // The destination check: 4488 answers 4455, other codes as they are.
  for (const Case &c : {Case{2, 38, 4455}, Case{2, 44, 4441}, Case{-1, 28, 4401}}) {
    // Injected answers: binding the task succeeds, and the destination check returns the case's
    // status and error.
    Json::Value faults;
    faults["bindTask"]["error"] = 0;
    faults["getDestStatus"]["status"] = c.status;
    faults["getDestStatus"]["error"] = c.error;
    ASSERT_TRUE(KORR::Backup::SetFaults(faults));
    // Clearing the result first shows that each "failed" is written by this call.
    ASSERT_TRUE(KORR::Backup::BackupProgress::removeLastBackupResult(task_id));
    EXPECT_EQ(CallAction(TaskBackup_v1, R"({"task_id":)" + std::to_string(task_id) + "}").code,
              c.code);
    EXPECT_EQ(KORR::Backup::BackupProgress::getLastBackupResult(task_id), "failed");
  }
  // A usable destination whose manager cannot check the target (rsync is not
  // served here): 4401, marked failed, no job.
  Json::Value faults;
  faults["bindTask"]["error"] = 0;
  faults["getDestStatus"]["status"] = 0;
  ASSERT_TRUE(KORR::Backup::SetFaults(faults));
  EXPECT_EQ(CallAction(TaskBackup_v1, R"({"task_id":)" + std::to_string(task_id) + "}").code, 4401);
  // No job was recorded for the refused backup.
  EXPECT_EQ(KORR::Backup::BackupTaskStatusGet(task_id), 0);
}

// Starts a backup job with a fake tool and checks its command line, then cancels a job recorded as
// running and checks that it got SIGTERM.
TEST_F(TaskActionsTest, JobsStartTheBackupToolAndCancelIt) {
  // The detached tool becomes this process's child once its parent ends.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  FakeProgram tool("/usr/korr/bin/korrbackup");
  // 0 means the tool was started for task 7.
  ASSERT_EQ(KORR::Backup::TaskAddBackupJob(7), 0);
  int status = 0;
  pid_t reaped;
  // Reaps every child, including the adopted tool, until wait reports none left, so the tool's
  // call is recorded before Calls reads it.
  while ((reaped = wait(&status)) > 0) {
  }
  auto calls = tool.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/korr/bin/korrbackup", "--backup", "7"}));
  // The tool has ended: no running job, nothing to cancel.
  EXPECT_EQ(KORR::Backup::BackupTaskStatusGet(7), 0);
  EXPECT_EQ(CallAction(TaskCancel_v1, R"({"task_id":7})").code, 4400);
  // A running job is marked canceling and gets SIGTERM.
  pid_t job = fork();
  if (job == 0) {
    pause();
    _exit(0);
  }
  ASSERT_TRUE(KORR::Backup::BackupJobStateSet(7, KORR::Backup::kJobBackingUp, job));
  EXPECT_TRUE(CallAction(TaskCancel_v1, R"({"task_id":7})").success);
  // The child ended by SIGTERM, which shows that the cancel signalled the recorded pid.
  ASSERT_EQ(waitpid(job, &status, 0), job);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  // A tool that is not there: no job recorded.
  unlink("/usr/korr/bin/korrbackup");
  EXPECT_EQ(KORR::Backup::TaskAddBackupJob(8), -1);
  EXPECT_EQ(KORR::Backup::BackupTaskStatusGet(8), 0);
}

}  // namespace
