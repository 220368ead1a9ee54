// The appliance of the task handlers' tests: a mounted volume with the
// share "backup" as a local repository's destination, an empty crontab, and
// requests run in process as the host runs them.
#ifndef KORR_WEBAPI_BACKUP_TESTS_TASK_FIXTURE_H
#define KORR_WEBAPI_BACKUP_TESTS_TASK_FIXTURE_H

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "bkptask/bkptask.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "platform/json_store.h"
#include "webapi/webapi.h"

namespace {
namespace task_testing {

using Handler = void (*)(KORR::APIRequest *, KORR::APIResponse *);

struct Reply {
  bool success = false;
  int code = 0;
  Json::Value data;
};

inline Json::Value Json(const std::string &text) {
  Json::Value value;
  EXPECT_TRUE(korr::platform::ParseJson(text, &value)) << text;
  return value;
}

// One request of the administrator (uid 0) as the host runs it.
inline Reply CallTask(Handler handler, const std::string &params, bool demo = false) {
  KORR::APIRequest request("KORR.Backup.Task", 1, "x", Json(params));
  request.SetLogin("admin", 0);
  request.SetDemoMode(demo);
  request.SetUILanguage("enu");
  KORR::APIResponse response;
  handler(&request, &response);
  EXPECT_EQ(response.AnswerCount(), 1) << params;
  Reply reply;
  reply.success = response.Succeeded();
  reply.code = reply.success ? 0 : response.ErrorCode();
  reply.data = response.Data();
  return reply;
}

class TaskHandlerTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    korr::testing::MakeDirs("/usr/korr/etc");
    korr::testing::WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
  }
  // The local repository on /volume1/backup (mounted on first use).
  int LocalRepository(const std::string &name = "local") {
    if (!mounted_)
      MountVolume();
    mounted_ = true;
    KORR::Backup::Repository repository;
    repository.setName(name);
    repository.setTransferType(KORR::Backup::Repository::SZV_TRANS_LOCAL);
    repository.setTargetType(KORR::Backup::Repository::SZV_TARGET_SHARE);
    repository.setOption(KORR::Backup::Repository::SZK_REMOTE_VOLUME, "/volume1");
    repository.setOption(KORR::Backup::Repository::SZK_REMOTE_SHARE, "backup");
    EXPECT_TRUE(repository.save());
    return repository.getId();
  }
  // A repository record only (its destination is never reached).
  static int BareRepository(const char *transfer = KORR::Backup::Repository::SZV_TRANS_RSYNC) {
    KORR::Backup::Repository repository;
    repository.setName("bare");
    repository.setTransferType(transfer);
    repository.setTargetType(KORR::Backup::Repository::SZV_TARGET_SHARE);
    EXPECT_TRUE(repository.save());
    return repository.getId();
  }
  static int StoredTask(const std::string &name, int repository_id,
                        const std::string &target = "t") {
    KORR::Backup::Task task;
    task.setName(name);
    task.setRepositoryId(repository_id);
    EXPECT_TRUE(task.setTargetId(target));
    EXPECT_TRUE(task.save());
    return task.getId();
  }

 private:
  bool mounted_ = false;
};

}  // namespace task_testing
}  // namespace

#endif  // KORR_WEBAPI_BACKUP_TESTS_TASK_FIXTURE_H
