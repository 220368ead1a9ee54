// What the tools and the library take from a destination that users can
// write into: a target folder, its "target.json", a version folder and its
// "version.json" count only when root owns them and nobody else may write
// them. The version list and both restore tools refuse the same versions,
// and a backup writes into no target that is not root's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "tools_fixture.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;

constexpr uid_t kUser = 1000;

TEST_F(BackupToolsTest, OnlyWhatRootAloneMayChangeIsTrusted) {
  struct Case {
    const char *entry;  // below the target; VERSION stands for the version's id
    bool chown_to_user;
    mode_t add_bits;
    bool target_level;  // the whole target is refused, backups too
  } cases[] = {
      {"", true, 0, true},
      {"", false, S_IWGRP, true},
      {"", false, S_IWOTH, true},
      {"target.json", true, 0, true},
      {"target.json", false, S_IWGRP, true},
      {"target.json", false, S_IWOTH, true},
      {"VERSION", true, 0, false},
      {"VERSION", false, S_IWGRP, false},
      {"VERSION", false, S_IWOTH, false},
      {"VERSION/version.json", true, 0, false},
      {"VERSION/version.json", false, S_IWGRP, false},
      {"VERSION/version.json", false, S_IWOTH, false},
  };
  for (bool image : {false, true}) {
    int task_id = MakeTask(image);
    ASSERT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 0);
    auto made = Versions();
    ASSERT_EQ(made.size(), 1u);
    const std::string version = made.front().versionId;
    const std::string target = TargetPath(image);
    for (const auto &c : cases) {
      std::string entry = c.entry;
      if (entry.starts_with("VERSION"))
        entry.replace(0, 7, version);
      const std::string path = entry.empty() ? target : target + "/" + entry;
      SCOPED_TRACE(std::string(image ? "image: " : "local: ") + path + " " +
                   (c.chown_to_user ? "owned by a user" : "writable by others"));
      struct stat before;
      ASSERT_EQ(lstat(path.c_str(), &before), 0);
      if (c.chown_to_user)
        ASSERT_EQ(lchown(path.c_str(), kUser, kUser), 0);
      else
        ASSERT_EQ(chmod(path.c_str(), (before.st_mode & 07777) | c.add_bits), 0);

      SyslogListener log;
      // The version list does not show it.
      auto manager = KORR::Backup::VersionManager::factory(repo_, "unit");
      std::list<KORR::Backup::VersionInfo> listed;
      int total = 0;
      bool ok = manager->listVersions(KORR::Backup::ListOption(), listed, total);
      EXPECT_TRUE(!ok || listed.empty());
      EXPECT_EQ(ok, !c.target_level);
      KORR::Backup::VersionInfo info;
      EXPECT_FALSE(manager->getVersion(version, info));
      std::list<std::string> shares;
      EXPECT_FALSE(manager->listShares(version, shares));
      EXPECT_FALSE(manager->deleteVersions({version}));
      EXPECT_TRUE(PathExists(target + "/" + version));

      // Neither restore takes it.
      RemoveTree("/volume1/docs/report.txt");
      if (image) {
        WriteFile("/tmp/job",
                  R"({"restore_obj":[{"source":"/docs/report.txt","dest":"/volume1/docs"}]})");
        EXPECT_EQ(Status({kImage, "-r", "/volume1/@img_bkp_repo", "-t", "unit", "-v", version, "-j",
                          "/tmp/job", "--overwrite"}),
                  1);
      } else {
        for (const std::string &option :
             std::vector<std::string>{R"({"version_id":")" + version + R"("})", "{}"})
          EXPECT_EQ(Status({kLocal, "--restore", "--task_id", std::to_string(task_id),
                            "--share_list", R"(["/docs/report.txt"])", "--option", option}),
                    1);
      }
      EXPECT_FALSE(PathExists("/volume1/docs/report.txt"));
      WriteFile("/volume1/docs/report.txt", "Quarterly report\n");
      // The refusal names what was refused.
      EXPECT_TRUE(log.Contains("[" + path + "] refused"));

      // A backup writes no version into a target it does not trust.
      if (c.target_level) {
        EXPECT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 1);
        EXPECT_EQ(ListDir(target).size(), image ? 2u : 3u);  // target.json, the version (@app)
      }

      // Put back as root made it: everything is trusted again.
      ASSERT_EQ(lchown(path.c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(path.c_str(), before.st_mode & 07777), 0);
      EXPECT_EQ(Versions().size(), 1u);
    }
    // As it was, the version restores.
    RemoveTree("/volume1/docs/report.txt");
    if (image)
      EXPECT_EQ(Status({kImage, "-r", "/volume1/@img_bkp_repo", "-t", "unit", "-v", version, "-j",
                        "/tmp/job", "--overwrite"}),
                0);
    else
      EXPECT_EQ(Status({kLocal, "--restore", "--task_id", std::to_string(task_id), "--share_list",
                        R"(["/docs/report.txt"])", "--option", "{}"}),
                0);
    EXPECT_EQ(ReadFile("/volume1/docs/report.txt"), "Quarterly report\n");
  }
}

}  // namespace
