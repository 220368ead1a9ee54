// The backup tools on their literal paths, over the backup library's
// records: a backup makes a version with the source's bytes, the restore
// tools bring them back byte for byte, a canceled backup leaves no version,
// and nothing a version holds makes a tool follow a link or write outside
// its destination.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_task.h"
#include "korr/share.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "tools_fixture.h"
#include "tree_snapshot.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;
using KORR::Backup::Repository;
using KORR::Backup::Task;

// Backup, then both restore tools: the restored bytes equal the source's.
TEST_F(BackupToolsTest, BackupMakesAVersionThatRestoresByteForByte) {
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "image_local" : "local");
    int task_id = MakeTask(image);
    ASSERT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 0);
    auto versions = Versions();
    ASSERT_EQ(versions.size(), 1u);
    const auto &version = versions.front();
    EXPECT_EQ(version.status, KORR::Backup::kVersionSuccess);
    std::string folder = TargetPath(image) + "/" + version.versionId;
    EXPECT_EQ(ReadFile(folder + "/docs/photos/2026/beach.raw"),
              ReadFile("/volume1/docs/photos/2026/beach.raw"));
    EXPECT_EQ(LastResult(task_id), "success");
    EXPECT_EQ(KORR::Backup::BackupTaskStatusGet(task_id), 0);
    EXPECT_TRUE(PathExists(image ? folder + "/@app/configbackup.bvs"
                                 : TargetPath(false) + "/@app/" + version.versionId));

    // The originals go; the tools bring one file and one folder back.
    std::string beach = ReadFile("/volume1/docs/photos/2026/beach.raw");
    std::string cover = ReadFile("/volume1/docs/photos/cover.jpg");
    RemoveTree("/volume1/docs/photos");
    RemoveTree("/volume1/docs/report.txt");
    if (image) {
      WriteFile("/tmp/job", R"({"restore_obj":[{"source":"/docs/report.txt","dest":"/volume1/docs"},
                               {"source":"/docs/photos","dest":"/volume1/docs"}]})");
      EXPECT_EQ(Status({kImage, "-r", "/volume1/@img_bkp_repo", "-t", "unit", "-v",
                        version.versionId, "-j", "/tmp/job", "--no-overwrite"}),
                0);
      EXPECT_EQ(Status({kImage, "--restore-config", "--repo-volume", "/volume1", "-t", "unit", "-v",
                        version.versionId, "--config-path", "/tmp/config.bvs"}),
                0);
      EXPECT_EQ(ReadFile("/tmp/config.bvs"), ReadFile(folder + "/@app/configbackup.bvs"));
    } else {
      EXPECT_EQ(Status({kLocal, "--restore", "--task_id", std::to_string(task_id), "--share_list",
                        R"(["/docs/report.txt","/docs/photos"])", "--option", "{}"}),
                0);
      KORR::Backup::RestoreProgress progress;
      ASSERT_TRUE(progress.loadLastResult());
      EXPECT_EQ(progress.getResult(), KORR::Backup::PROGRESS_RESULT_DONE);
      EXPECT_EQ(progress.getShareResult(""), KORR::Backup::PROGRESS_RESULT_DONE);
    }
    EXPECT_EQ(ReadFile("/volume1/docs/report.txt"), "Quarterly report\n");
    EXPECT_EQ(ReadFile("/volume1/docs/photos/2026/beach.raw"), beach);
    EXPECT_EQ(ReadFile("/volume1/docs/photos/cover.jpg"), cover);

    // The version's shares are its shares only; a local target's index
    // lists the version until it is deleted with it.
    auto manager = KORR::Backup::VersionManager::factory(repo_, "unit");
    std::list<std::string> shares;
    ASSERT_TRUE(manager->listShares(version.versionId, shares));
    EXPECT_EQ(shares, std::list<std::string>{"docs"});
    auto indexed = [&] {
      KORR::Backup::SmallSqliteDb db;
      KORR::Backup::SmallSqliteTable rows;
      if (!db.open(TargetPath(false) + "/@app/_Korr_ConfbkpInfo.db") ||
          !db.getTable(rows, "SELECT filename FROM conf_file_info_tb;"))
        return false;
      for (size_t row = 0; row < rows.getRowCount(); ++row) {
        if (rows.getValue(row, "filename") == version.versionId)
          return true;
      }
      return false;
    };
    EXPECT_EQ(indexed(), !image);
    ASSERT_TRUE(manager->deleteVersions({version.versionId}));
    EXPECT_FALSE(PathExists(folder));
    EXPECT_FALSE(PathExists(TargetPath(false) + "/@app/" + version.versionId));
    EXPECT_FALSE(indexed());
  }
}

// SIGTERM (the cancel of the task's job) arrives while the first file is
// written: the backup ends, its version is gone and the result says so.
TEST_F(BackupToolsTest, CanceledBackupLeavesNoVersion) {
  int task_id = MakeTask(false);
  bool canceled = false;
  const int status = BackupCanceledAtItsFirstFile(task_id, canceled);
  ASSERT_TRUE(canceled);
  EXPECT_NE(status, 0);
  EXPECT_TRUE(Versions().empty());
  std::vector<std::string> left = ListDir(TargetPath(false));
  EXPECT_EQ(left, (std::vector<std::string>{"target.json"}));
  EXPECT_EQ(LastResult(task_id), "cancel");
  EXPECT_EQ(KORR::Backup::BackupTaskStatusGet(task_id), 0);
  // No backup runs any more: cancelling all answers 0 at once.
  EXPECT_EQ(Status({kBackup, "--cancel-backup"}), 0);
}

// Links planted in a version or at the destination are never followed, and
// a path that leaves the version is refused.
TEST_F(BackupToolsTest, HostileVersionContentIsNotFollowed) {
  int task_id = MakeTask(true);
  ASSERT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string version = versions.front().versionId;
  const std::string folder = TargetPath(true) + "/" + version;
  WriteFile("/secret/passwd", "root:secret\n");
  ASSERT_EQ(symlink("/secret/passwd", (folder + "/docs/stolen.txt").c_str()), 0);
  ASSERT_EQ(symlink("/secret", (folder + "/docs/outside").c_str()), 0);
  ASSERT_EQ(symlink("/secret", (folder + "/linked").c_str()), 0);
  // At the destination a link stands where a restored file goes.
  RemoveTree("/volume1/docs/report.txt");
  ASSERT_EQ(symlink("/secret/passwd", "/volume1/docs/report.txt"), 0);

  struct Case {
    const char *source;
    int status;
  };
  for (const Case &c : {Case{"/docs", 0}, Case{"/linked/passwd", 1}, Case{"/docs/../linked", 1},
                        Case{"/docs/outside/passwd", 1}}) {
    SCOPED_TRACE(c.source);
    WriteFile("/tmp/job", std::string(R"({"restore_obj":[{"source":")") + c.source +
                              R"(","dest":"/volume1/docs"}]})");
    EXPECT_EQ(Status({kImage, "-r", "/volume1/@img_bkp_repo", "-t", "unit", "-v", version, "-j",
                      "/tmp/job", "--overwrite"}),
              c.status);
    EXPECT_EQ(ReadFile("/secret/passwd"), "root:secret\n");
  }
  struct stat st;
  ASSERT_EQ(lstat("/volume1/docs/report.txt", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile("/volume1/docs/report.txt"), "Quarterly report\n");
  // Links come back as links, their text as it is; nothing is read or
  // written through them.
  for (const char *link : {"/volume1/docs/stolen.txt", "/volume1/docs/outside"}) {
    ASSERT_EQ(lstat(link, &st), 0) << link;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(ListDir("/secret"), std::vector<std::string>{"passwd"});

  // A version folder swapped for a link is not read at all.
  ASSERT_EQ(rename(folder.c_str(), (TargetPath(true) + "/moved").c_str()), 0);
  ASSERT_EQ(symlink((TargetPath(true) + "/moved").c_str(), folder.c_str()), 0);
  SyslogListener log;
  EXPECT_EQ(Status({kImage, "--restore-config", "--repo-volume", "/volume1", "-t", "unit", "-v",
                    version, "--config-path", "/tmp/config.bvs"}),
            1);
  EXPECT_FALSE(PathExists("/tmp/config.bvs"));
  EXPECT_TRUE(log.Contains("korrimgbkp: no version"));
}

// Failures exit non-zero with the reason in the system log.
TEST_F(BackupToolsTest, FailuresAreLogged) {
  SyslogListener log;
  EXPECT_EQ(Status({kBackup, "--backup", "42"}), 1);
  EXPECT_TRUE(log.Contains("korrbackup: no backup task [42]"));
  int task_id = MakeTask(false);
  RemoveTree("/volume1/docs");
  EXPECT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 1);
  EXPECT_TRUE(log.Contains("korrbackup: cannot open share [docs]"));
  EXPECT_EQ(LastResult(task_id), "failed");
  EXPECT_TRUE(Versions().empty());
  EXPECT_EQ(Status({kLocal, "--restore", "--task_id", std::to_string(task_id), "--share_list",
                    R"(["/docs"])", "--option", "{}"}),
            1);
  EXPECT_TRUE(log.Contains("korrlocalbkp: target [unit] has no complete version"));
}

// A copy keeps a bounded number of descriptors open, at any depth: a
// backup and a restore of a tree as deep as a version holds (511 folders
// below "docs") succeed with far fewer descriptors than two a level.
TEST_F(BackupToolsTest, DeepTreesAreCopiedWithFewDescriptors) {
  std::string path = "/volume1/docs/deep";
  for (int i = 0; i < 510; ++i)
    path += "/d";
  WriteFile(path + "/bottom.txt", "bottom\n");
  auto limited = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=256:256", "--"});
    return Status(std::move(argv));
  };
  const int task_id = MakeTask(true);
  ASSERT_EQ(limited({kBackup, "--backup", std::to_string(task_id)}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string id = versions.front().versionId;
  TreeSnapshot expected = Snapshot("/volume1/docs");
  EXPECT_EQ(Differences(expected, Snapshot(TargetPath(true) + "/" + id + "/docs")), "");

  ASSERT_NO_FATAL_FAILURE(AddShare("restore"));
  WriteFile("/tmp/job", R"({"restore_obj":[{"source":"/docs","dest":"/volume1/restore"}]})");
  ASSERT_EQ(limited({kImage, "-r", "/volume1/@img_bkp_repo", "-t", "unit", "-v", id, "-j",
                     "/tmp/job", "--no-overwrite"}),
            0);
  expected.erase(".");
  EXPECT_EQ(Differences(expected, Snapshot("/volume1/restore", false)), "");
}

}  // namespace
