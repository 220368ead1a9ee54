// What the tools and the library take from a destination that users can
// write into: a target folder, its "target.json", a version folder and its
// "version.json" count only when root owns them and nobody else may write
// them. The version list and both restore tools refuse the same versions,
// and a backup writes into no target that is not root's alone. A target
// serves only its own task, whatever name it has.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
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

// Neither restore of "/docs/report.txt" from `version` of the task's target
// (the image tool's, or the local one's with and without a version id)
// brings the file back; it is put back afterwards.
void ExpectNoRestoreTakesIt(bool image, int task_id, const std::string &version) {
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
      EXPECT_EQ(Status({kLocal, "--restore", "--task_id", std::to_string(task_id), "--share_list",
                        R"(["/docs/report.txt"])", "--option", option}),
                1);
  }
  EXPECT_FALSE(PathExists("/volume1/docs/report.txt"));
  WriteFile("/volume1/docs/report.txt", "Quarterly report\n");
}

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

      ExpectNoRestoreTakesIt(image, task_id, version);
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

// Two tasks of one repository, each with its target, and the names of the
// targets exchanged (a user may rename entries of a share she can write
// into): neither the backup nor a restore of the one task takes the other
// task's target, and nothing there changes.
TEST_F(BackupToolsTest, ATargetServesOnlyItsOwnTask) {
  auto snapshot = [](const std::string &folder) {
    std::string all;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
      all += entry.path().string() +
             (entry.is_regular_file()
                  ? " " + std::to_string(std::hash<std::string>()(ReadFile(entry.path())))
                  : "") +
             "\n";
    return all;
  };
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "image" : "local");
    const int task_id = MakeTask(image);
    Task other;
    other.setName("other");
    other.setRepositoryId(repo_.getId());
    other.setTargetId("other");
    ASSERT_TRUE(other.setBackupFolderDec({"/docs"}));
    int error = 0;
    ASSERT_TRUE(KORR::Backup::TaskCreate(other, 0, error)) << error;
    ASSERT_EQ(Status({kBackup, "--backup", std::to_string(other.getId())}), 0);
    auto versions = KORR::Backup::VersionManager::factory(repo_, "other");
    std::list<KORR::Backup::VersionInfo> found;
    int total = 0;
    ASSERT_TRUE(versions->listVersions(KORR::Backup::ListOption(), found, total));
    ASSERT_EQ(found.size(), 1u);
    const std::string version = found.front().versionId;

    const std::string unit = TargetPath(image);
    const std::string folder = unit.substr(0, unit.rfind('/'));
    ASSERT_EQ(rename(unit.c_str(), (folder + "/swap").c_str()), 0);
    ASSERT_EQ(rename((folder + "/other").c_str(), unit.c_str()), 0);
    ASSERT_EQ(rename((folder + "/swap").c_str(), (folder + "/other").c_str()), 0);
    const std::string before = snapshot(folder);
    SyslogListener log;

    EXPECT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 1);
    ExpectNoRestoreTakesIt(image, task_id, version);
    if (image) {
      EXPECT_EQ(Status({kImage, "--restore-config", "--repo-volume", "/volume1", "-t", "unit", "-v",
                        version, "--config-path", "/tmp/config.bvs"}),
                1);
      EXPECT_FALSE(PathExists("/tmp/config.bvs"));
    }
    EXPECT_EQ(snapshot(folder), before);
    // The folder under the name was made as the other task's target.
    EXPECT_TRUE(log.Contains("[" + unit + "] refused: it was made as target [other]"));
  }
}

}  // namespace
