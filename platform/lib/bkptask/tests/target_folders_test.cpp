// Target folders made and removed under hidden names: what the next change
// in the share sweeps is only what a cut-off change recorded, never a
// target a user renamed to such a name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_task.h"
#include "korr/testing/sandbox.h"
#include "local_destination.h"
#include "local_volume_fixture.h"

namespace {

using namespace KORR::Backup;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

constexpr const char *kShare = "/volume1/backup";
constexpr const char *kChanges = "/usr/korr/etc/bkptask/target_changes";

class TargetFoldersTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    korr::testing::MakeDirs("/usr/korr/etc");
    WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
    MountVolume();
    ASSERT_EQ(chmod(kShare, 0777), 0);
    repository_.setName("local");
    repository_.setTransferType(Repository::SZV_TRANS_LOCAL);
    repository_.setTargetType(Repository::SZV_TARGET_SHARE);
    repository_.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    repository_.setOption(Repository::SZK_REMOTE_SHARE, "backup");
    ASSERT_TRUE(repository_.save());
  }

  Task MakeTask(const std::string &target_id) {
    Task task;
    task.setName("task " + target_id);
    task.setRepositoryId(repository_.getId());
    task.setTargetId(target_id);
    int error = 0;
    EXPECT_TRUE(TaskCreate(task, 0, error)) << error;
    return task;
  }

  // Hidden folders in the share and records of running changes.
  static std::vector<std::string> Leftovers() {
    std::vector<std::string> found;
    for (const auto &name : ListDir(kShare)) {
      if (name.starts_with("."))
        found.push_back(name);
    }
    if (PathExists(kChanges)) {
      for (const auto &name : ListDir(kChanges))
        found.push_back(std::string(kChanges) + "/" + name);
    }
    return found;
  }

  Repository repository_;
};

TEST_F(TargetFoldersTest, ATargetRenamedToAHiddenNameIsNeverSwept) {
  MakeTask("a");
  WriteFile(std::string(kShare) + "/a/v1/version.json", R"({"time":100,"status":2})");
  WriteFile(std::string(kShare) + "/a/v1/docs/report.txt", "kept");
  const std::string hidden = std::string(kShare) + "/.target.AB12cd";
  ASSERT_EQ(rename((std::string(kShare) + "/a").c_str(), hidden.c_str()), 0);
  // A creation and a removal in the share both sweep.
  auto manager = TargetManager::factory(repository_);
  ASSERT_TRUE(manager->createTarget("b", TargetInfo{}));
  ASSERT_TRUE(manager->removeTarget("b"));
  EXPECT_EQ(ReadFile(hidden + "/v1/docs/report.txt"), "kept");
  EXPECT_TRUE(PathExists(hidden + "/target.json"));
}

TEST_F(TargetFoldersTest, ATaskCreationCutOffAfterItsTargetIsMadeAgain) {
  // What a creation killed between making the target and storing the
  // task leaves: the target keyed to the task, and its record.
  const internal::Destination dest(repository_);
  ASSERT_EQ(korr::testing::RunInChild([&] {
              internal::PendingTaskTarget pending;
              Json::Value record(Json::objectValue);
              record["link_key"] = "never-stored";
              if (!pending.Begin(dest, "nightly", "never-stored") ||
                  internal::MakeTargetFolder(dest, "nightly", record) != kErrNone)
                return 1;
              _exit(0);  // no Done(): the task was never stored
            }),
            0);
  ASSERT_TRUE(PathExists(std::string(kShare) + "/nightly/target.json"));
  Task task = MakeTask("nightly");
  TargetInfo info;
  auto manager = TargetManager::factory(repository_);
  ASSERT_TRUE(manager->getTargetInfo("nightly", info));
  EXPECT_EQ(info.linkKey, task.getLinkKey());
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

TEST_F(TargetFoldersTest, ARemovalCutOffAfterItsTargetLeftItsNameIsFinished) {
  MakeTask("a");
  WriteFile(std::string(kShare) + "/a/v1/version.json", R"({"time":100,"status":2})");
  WriteFile(std::string(kShare) + "/a/v1/docs/report.txt", "gone");
  // The removal dies while it empties the folder.
  ASSERT_EQ(korr::testing::RunInChild([&] {
              korr::io::SetRemoveTreeHook([](int, const char *name) {
                if (std::string(name) == "docs")
                  _exit(0);
              });
              TargetManager::factory(repository_)->removeTarget("a");
              return 1;
            }),
            0);
  EXPECT_FALSE(PathExists(std::string(kShare) + "/a"));
  EXPECT_EQ(Leftovers().size(), 2u);  // the hidden folder and its record
  // Asked again, the removal is done; then nothing is left.
  EXPECT_TRUE(TargetManager::factory(repository_)->removeTarget("a"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
  MakeTask("a");
}

}  // namespace
