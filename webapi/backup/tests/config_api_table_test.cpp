// Every configuration backup and restore method answers a request whose id
// is missing, of the wrong type or of no task with an error of its own (no
// request is left to the host's answer, no unknown id passes as success),
// and writes why into the system log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "confbkp/import_task_mgr.h"
#include "handler_call.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "module.h"
#include "taskmgr/taskmgr.h"

namespace {

using backup_testing::Call;
using backup_testing::Handler;
using KORR::Backup::ImportTaskMgr;
using korr::testing::SyslogListener;

class ConfigApiAnswers : public korr::testing::SandboxTest {};

TEST_F(ConfigApiAnswers, BadAndUnknownIdsAnswerAnErrorWithItsLogLine) {
  // Records of the other kind: an id of one never opens the other.
  {
    KXM::Task backup(ImportTaskMgr::kOwner, "confbkp_bkp_other");
    ASSERT_TRUE(backup.setProperty("x", 1));
    KXM::Task restore(ImportTaskMgr::kOwner, "confbkp_restore_other");
    ASSERT_TRUE(restore.setProperty("x", 1));
  }
  const std::string chosen = R"("types":["user"],"category_or_service_ids":["user"])";
  struct Case {
    const char *method;
    Handler handler;
    std::string params;
    int code;
    const char *logged;  // a text the log line holds (the id asked for)
  } cases[] = {
      {"backup status: missing", ConfigBackupStatus_v1, "{}", 114, "task_id"},
      {"backup status: wrong type", ConfigBackupStatus_v1, R"({"task_id":7})", 4401, "task_id"},
      {"backup status: unknown", ConfigBackupStatus_v1, R"({"task_id":"confbkp_bkp_none"})", 4401,
       "confbkp_bkp_none"},
      {"backup status: a restore's id", ConfigBackupStatus_v1,
       R"({"task_id":"confbkp_restore_other"})", 4401, "confbkp_restore_other"},
      {"backup download: missing", ConfigBackupDownload_v1, "{}", 4401, "task_id"},
      {"backup download: wrong type", ConfigBackupDownload_v1, R"({"task_id":[1]})", 4401,
       "task_id"},
      {"backup download: unknown", ConfigBackupDownload_v1, R"({"task_id":"confbkp_bkp_none"})",
       4401, "confbkp_bkp_none"},
      {"backup download: unfinished", ConfigBackupDownload_v1, R"({"task_id":"confbkp_bkp_other"})",
       4401, "confbkp_bkp_other"},
      {"upload: missing", ConfigRestoreUpload_v1, "{}", 4401, "upload file failed"},
      {"upload: wrong type", ConfigRestoreUpload_v1, R"({"bvs_file_tmp":7})", 4401,
       "upload file failed"},
      {"upload: no upload", ConfigRestoreUpload_v1, R"({"bvs_file_tmp":"/run/webapi/upload/none"})",
       4401, "/run/webapi/upload/none"},
      {"list: missing", ConfigRestoreList_v1, "{}", 4401, "bvs_path"},
      {"list: wrong type", ConfigRestoreList_v1, R"({"bvs_id":7})", 4401, "bvs_id"},
      {"list: unknown", ConfigRestoreList_v1, R"({"bvs_id":"confbkp_restore_none"})", 4401,
       "confbkp_restore_none"},
      {"list: a backup's id", ConfigRestoreList_v1, R"({"bvs_id":"confbkp_bkp_other"})", 4401,
       "confbkp_bkp_other"},
      {"list v2: missing", ConfigRestoreList_v2, "{}", 4401, "LoadTaskAndRepositoryByRequest"},
      {"list v2: wrong type", ConfigRestoreList_v2, R"({"bvs_id":false})", 4401, "bvs_id"},
      {"list v2: unknown", ConfigRestoreList_v2, R"({"bvs_id":"confbkp_restore_none"})", 4401,
       "confbkp_restore_none"},
      {"delete: missing", ConfigRestoreDelete_v1, "{}", 4401, "delete"},
      {"delete: wrong type", ConfigRestoreDelete_v1, R"({"bvs_id":7})", 4401, "bvs_id"},
      {"delete: unknown", ConfigRestoreDelete_v1, R"({"bvs_id":"confbkp_restore_none"})", 4401,
       "confbkp_restore_none"},
      {"list_conflict: missing", ConfigRestoreListConflict_v1, "{" + chosen + "}", 4401,
       "bvs_path"},
      {"list_conflict: wrong type", ConfigRestoreListConflict_v1, "{" + chosen + R"(,"bvs_id":7})",
       4401, "bvs_id"},
      {"list_conflict: unknown", ConfigRestoreListConflict_v1,
       "{" + chosen + R"(,"bvs_id":"confbkp_restore_none"})", 4401, "confbkp_restore_none"},
      {"check: missing", ConfigRestoreCheck_v1, "{" + chosen + "}", 4401, "bvs_path"},
      {"check: wrong type", ConfigRestoreCheck_v1, "{" + chosen + R"(,"bvs_id":7})", 4401,
       "bvs_id"},
      {"check: unknown", ConfigRestoreCheck_v1,
       "{" + chosen + R"(,"bvs_id":"confbkp_restore_none"})", 4401, "confbkp_restore_none"},
      {"start: missing", ConfigRestoreStart_v1, "{}", 4401, "start"},
      {"start: wrong type", ConfigRestoreStart_v1, R"({"bvs_id":7})", 4401, "bvs_id"},
      {"start: unknown", ConfigRestoreStart_v1, R"({"bvs_id":"confbkp_restore_none"})", 4401,
       "confbkp_restore_none"},
      {"restore status: missing", ConfigRestoreStatus_v1, "{}", 114, "task_id"},
      {"restore status: wrong type", ConfigRestoreStatus_v1, R"({"task_id":7})", 4401, "task_id"},
      {"restore status: unknown", ConfigRestoreStatus_v1, R"({"task_id":"confbkp_restore_none"})",
       4401, "confbkp_restore_none"},
      {"restore status: a backup's id", ConfigRestoreStatus_v1,
       R"({"task_id":"confbkp_bkp_other"})", 4401, "confbkp_bkp_other"},
  };
  SyslogListener log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    const size_t before = log.Records().size();
    backup_testing::Reply reply = Call(c.handler, c.params);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.code, c.code);
    const std::vector<std::string> records = log.Records();
    bool found = false;
    for (size_t i = before; i < records.size() && !found; ++i)
      found = records[i].find(c.logged) != std::string::npos;
    EXPECT_TRUE(found) << "no log line with [" << c.logged << "]";
  }
  // Nothing was removed or started by a request that named no task of its
  // kind.
  for (const char *id : {"confbkp_bkp_other", "confbkp_restore_other"}) {
    KXM::Task task(ImportTaskMgr::kOwner, id);
    EXPECT_EQ(task.getIntProperty("x"), 1) << id;
    EXPECT_EQ(task.getCreatePid(), -1) << id;
  }
}

// A status request that reads a running restore's record while its worker
// finishes and ends reports the finished restore, not a dead one. The
// worker's end is placed exactly there: the request runs traced, and once
// it has read the record and unlocked the store, the worker's finish mark is
// written and the worker ends.
TEST_F(ConfigApiAnswers, StatusOfAWorkerThatEndsMeanwhileReportsItsEnd) {
  const char *const id = "confbkp_restore_ending";
  const pid_t worker = fork();
  if (worker == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(worker, 0);
  {
    KXM::Task task(ImportTaskMgr::kOwner, id);
    ASSERT_TRUE(task.setProperty("status", "restoring_service"));
    ASSERT_TRUE(task.setCreatePid(worker));
  }
  bool read = false, ended = false;
  const int status = korr::testing::TraceInChild(
      [&] {
        backup_testing::Reply reply =
            Call(ConfigRestoreStatus_v1, std::string(R"({"task_id":")") + id + R"("})");
        return reply.success && reply.data["finish"] == true ? 0 : 1;
      },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        if (call.number == SYS_pread64 && call.result > 0 &&
            korr::testing::DescriptorPath(pid, static_cast<long>(call.arguments[0])).find(id) !=
                std::string::npos)
          read = true;
        // Once the store is unlocked after that read, the worker finishes
        // and ends.
        if (!read || ended || call.number != SYS_flock || call.arguments[1] != LOCK_UN)
          return;
        KXM::Task task(ImportTaskMgr::kOwner, id);
        task.finish(false);
        kill(worker, SIGKILL);
        waitpid(worker, nullptr, 0);
        ended = true;
      });
  EXPECT_TRUE(ended);
  EXPECT_EQ(status, 0);
}

// A configuration backup or import killed before it finished leaves its
// record naming its pid. While that pid is a zombie, and once another
// process has taken it, neither runs: a configuration restore is not refused
// as busy, and the backup's status tells it is dead.
TEST_F(ConfigApiAnswers, AKilledWorkersPidNamesNoRun) {
  const char *const backup = "confbkp_bkp_killed";
  const char *const import = "confbkp_restore_killed";
  const pid_t worker = fork();
  if (worker == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(worker, 0);
  for (const char *id : {backup, import}) {
    KXM::Task task(ImportTaskMgr::kOwner, id);
    ASSERT_TRUE(ImportTaskMgr::RecordProcess(&task, worker));
  }
  const std::string status = std::string(R"({"task_id":")") + backup + R"("})";
  EXPECT_TRUE(ImportTaskMgr::IsConfigBackingup());
  EXPECT_TRUE(ImportTaskMgr::IsTaskAlive(import));
  EXPECT_EQ(Call(ConfigBackupStatus_v1, status).code, 0);
  EXPECT_EQ(Call(ConfigRestoreUpload_v1, "{}").code, 4409);
  auto expect_none_runs = [&] {
    EXPECT_FALSE(ImportTaskMgr::IsConfigBackingup());
    EXPECT_FALSE(ImportTaskMgr::IsTaskAlive(import));
    EXPECT_EQ(Call(ConfigBackupStatus_v1, status).code, 4401);
    SyslogListener log;
    EXPECT_EQ(Call(ConfigRestoreUpload_v1, "{}").code, 4401);
    EXPECT_TRUE(log.Contains("upload file failed"));
  };

  ASSERT_EQ(kill(worker, SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, worker, &ended, WEXITED | WNOWAIT), 0);
  {
    SCOPED_TRACE("a zombie");
    expect_none_runs();
  }
  ASSERT_EQ(waitpid(worker, nullptr, 0), worker);
  korr::testing::HoldingProcess other(worker, [] { return true; });
  ASSERT_TRUE(other.holding());
  SCOPED_TRACE("another process");
  expect_none_runs();
}

}  // namespace
