// A backup that leaves folders out on purpose (too deep to be restored or
// removed again) makes a partial version: its manifest and the version
// list say "partial", the backup log has the warning "backup_partial" with
// the count, the task's last result stays "success", and the version is
// kept and restored as a complete one.
#include <algorithm>
#include <string>
#include <vector>

#include "korr/eventlog.h"
#include "platform/log_store.h"
#include "tools_fixture.h"
#include "tree_snapshot.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;

using PartialTest = BackupToolsTest;

// A chain of `levels` folders "d" below `top`, with a file at its bottom.
void Chain(std::string top, int levels) {
  for (int i = 0; i < levels; ++i)
    top += "/d";
  WriteFile(top + "/bottom.txt", "bottom\n");
}

// The backup log's lines of the task `task_id` (event texts with their
// level).
std::vector<std::string> BackupLog(int task_id) {
  char path[4096];
  if (KORRLogFilePathGet(KORR_LOG_TYPE_BACKUP, path, sizeof path) != 0 || !PathExists(path))
    return {};
  const std::string name = "task [docs] (id " + std::to_string(task_id) + ")";
  std::vector<std::string> lines;
  const std::string text = ReadFile(path);
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const std::string event = line.substr(line.rfind('\t') + 1);
    if (event.find(name) != std::string::npos)
      lines.push_back(line.substr(0, line.find('\t')) + " " + event);
  }
  return lines;
}

// A share with a chain of 600 folders, backed up into a share target and
// an image target: each version keeps 511 levels below "docs" and is
// partial, the next backup keeps it, and a restore of the newest (local) or
// the asked version (image) puts back what it holds.
TEST_F(PartialTest, AChainTooDeepMakesAPartialVersion) {
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "image" : "share");
    RemoveTree("/volume1/docs/deep");
    Chain("/volume1/docs/deep", 600);
    WriteFile("/volume1/docs/deep/d/beside.txt", "beside\n");
    TreeSnapshot expected = Snapshot("/volume1/docs", false);
    std::erase_if(expected,
                  [](const auto &entry) { return std::ranges::count(entry.first, '/') >= 511; });
    std::string deepest = "deep";
    for (int i = 0; i < 510; ++i)
      deepest += "/d";
    ASSERT_TRUE(expected.contains(deepest) && !expected.contains(deepest + "/d"));

    const int task_id = MakeTask(image);
    const std::string id = std::to_string(task_id);
    ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
    EXPECT_EQ(LastResult(task_id), "success");
    auto versions = Versions();
    ASSERT_EQ(versions.size(), 1u);
    const std::string version = versions.front().versionId;
    EXPECT_EQ(versions.front().status, KORR::Backup::kVersionPartial);
    const std::string folder = TargetPath(image) + "/" + version;
    EXPECT_NE(ReadFile(folder + "/version.json").find(R"("status":4)"), std::string::npos);
    EXPECT_EQ(Differences(expected, Snapshot(folder + "/docs", false)), "");
    EXPECT_EQ(BackupLog(task_id),
              std::vector<std::string>{std::to_string(KORR_LOG_LEVEL_WARN) +
                                       " backup_partial: task [docs] (id " + id + "): version [" +
                                       version + "]: 1 folder and all below it left out"});

    // The next backup's sweep of unfinished versions keeps it.
    ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
    EXPECT_EQ(Versions().size(), 2u);

    RemoveTree("/volume1/docs/deep");
    if (image) {
      WriteFile("/tmp/job", R"({"restore_obj":[{"source":"/docs/deep","dest":"/volume1/docs"}]})");
      ASSERT_EQ(Status({kImage, "-r", "/volume1/@img_bkp_repo", "-t", "unit", "-v", version, "-j",
                        "/tmp/job", "--no-overwrite"}),
                0);
    } else {
      ASSERT_EQ(Status({kLocal, "--restore", "--task_id", id, "--share_list", R"(["/docs/deep"])",
                        "--option", "{}"}),
                0);
    }
    EXPECT_EQ(Differences(expected, Snapshot("/volume1/docs", false)), "");
  }
}

// Backup folders that lie too deep themselves count with the folders left
// out below the others.
TEST_F(PartialTest, EveryFolderLeftOutIsCounted) {
  ASSERT_NO_FATAL_FAILURE(AddShare("deep"));
  Chain("/volume1/deep", 530);
  std::string too_deep = "/deep";
  for (int i = 0; i < 515; ++i)
    too_deep += "/d";
  Chain("/volume1/docs/deep", 520);
  const int task_id = MakeTask(false, {"/docs", too_deep, too_deep + "/d/d"});
  const std::string id = std::to_string(task_id);
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  EXPECT_EQ(LastResult(task_id), "success");
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions.front().status, KORR::Backup::kVersionPartial);
  const std::string version = versions.front().versionId;
  EXPECT_FALSE(PathExists(TargetPath(false) + "/" + version + "/deep"));
  EXPECT_EQ(BackupLog(task_id),
            std::vector<std::string>{std::to_string(KORR_LOG_LEVEL_WARN) +
                                     " backup_partial: task [docs] (id " + id + "): version [" +
                                     version + "]: 3 folders and all below them left out"});
}

}  // namespace
