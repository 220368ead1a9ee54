// Each tool killed (SIGKILL) after its n-th file-changing call, at points
// spread over a whole run, and then run again: a backup leaves only
// complete, listed versions and no scratch folder; a restore ends with the
// tree equal to the version and no partial file anywhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "korr/testing/syscall_trace.h"
#include "restore_items.h"
#include "tools_fixture.h"
#include "tree_snapshot.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;

enum class Tool { kBackup, kLocalRestore, kImageRestore };

// Kill points, spread evenly over a run.
constexpr size_t kPoints = 12;

// Runs argv traced; with kill_after > 0 every process of it is killed
// right after its kill_after-th file-changing call. The number of such
// calls made.
int TracedRun(const std::vector<std::string> &argv, int kill_after) {
  int changes = 0;
  TraceTreeInChild(
      [&] {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // The leak check stops the world through ptrace, which a traced
        // process cannot.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<char *> args;
        for (const std::string &arg : argv)
          args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        return 127;
      },
      [&](pid_t pid, const SystemCall &call) {
        if (!ChangesFiles(pid, call))
          return false;
        // The stand-ins' call logs are the tests' own.
        if (DescriptorPath(pid, static_cast<long>(call.arguments[0])).starts_with("/run/platform/"))
          return false;
        return ++changes == kill_after;
      });
  return changes;
}

std::vector<int> KillPoints(int changes) {
  std::set<int> points;
  for (size_t i = 1; i <= kPoints; ++i)
    points.insert(static_cast<int>(changes * i / (kPoints + 1)));
  points.erase(0);
  return {points.begin(), points.end()};
}

// Names anywhere below `root` that begin with `prefix`.
std::vector<std::string> Named(const std::string &root, const std::string &prefix) {
  std::vector<std::string> found;
  for (const auto &[path, entry] : Snapshot(root)) {
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.starts_with(prefix))
      found.push_back(path);
  }
  return found;
}

class KillTest : public BackupToolsTest, public ::testing::WithParamInterface<Tool> {
 protected:
  void Populate() {
    const std::string docs = "/volume1/docs";
    for (int i = 0; i < 6; ++i)
      WriteFile(docs + "/many/f" + std::to_string(i), std::string(3000 + i, 'a' + i));
    ASSERT_EQ(symlink("../report.txt", (docs + "/many/link").c_str()), 0);
    ASSERT_EQ(link((docs + "/report.txt").c_str(), (docs + "/many/hard").c_str()), 0);
    int fd = open((docs + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "data", 4, 4 << 20), 4);
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    close(fd);
    MakeDirs(docs + "/empty", 0700);
  }

  // Only complete versions, each listed by the index of a local target, no
  // configuration backup of another, no scratch folder.
  void ExpectNoDebris(bool image) {
    auto versions = Versions();
    std::set<std::string> listed;
    for (const auto &version : versions) {
      EXPECT_EQ(version.status, KORR::Backup::kVersionSuccess) << version.versionId;
      listed.insert(version.versionId);
    }
    for (const auto &name : ListDir(TargetPath(image))) {
      if (name != "target.json" && name != "@app") {
        EXPECT_TRUE(listed.count(name)) << "unlisted " << name;
      }
    }
    if (!image) {
      for (const auto &name : ListDir(TargetPath(false) + "/@app")) {
        if (!name.starts_with("_Korr_ConfbkpInfo.db")) {
          EXPECT_TRUE(listed.count(name)) << "configuration backup " << name;
        }
      }
    }
    for (const char *base : {"/tmp", "/volume1/@tmp"}) {
      for (const auto &name : PathExists(base) ? ListDir(base) : std::vector<std::string>{}) {
        EXPECT_FALSE(name.starts_with("BKP_TEMP_") || name.starts_with("confbkp_") ||
                     name.starts_with("korrbackup."))
            << base << "/" << name;
      }
    }
  }
};

TEST_P(KillTest, ARunKilledAnywhereIsMadeWholeByTheNextOne) {
  const Tool tool = GetParam();
  const bool image = tool == Tool::kImageRestore;
  ASSERT_NO_FATAL_FAILURE(Populate());
  int task_id = MakeTask(image);
  const std::string id = std::to_string(task_id);
  const std::vector<std::string> backup = {kBackup, "--backup", id};

  if (tool == Tool::kBackup) {
    const TreeSnapshot source = Snapshot("/volume1/docs");
    const int changes = TracedRun(backup, 0);
    ASSERT_GT(changes, 20);
    auto manager = KORR::Backup::VersionManager::factory(repo_, "unit");
    for (int point : KillPoints(changes)) {
      SCOPED_TRACE("killed after file-changing call " + std::to_string(point) + " of " +
                   std::to_string(changes));
      std::list<std::string> all;
      for (const auto &version : Versions())
        all.push_back(version.versionId);
      ASSERT_TRUE(all.empty() || manager->deleteVersions(all));
      // A run may make fewer calls (a sweep has less to do): it ended.
      if (TracedRun(backup, point) < point)
        continue;
      ASSERT_EQ(Status(backup), 0);
      ExpectNoDebris(false);
      auto versions = Versions();
      ASSERT_FALSE(versions.empty());
      versions.sort([](const auto &a, const auto &b) { return a.versionId < b.versionId; });
      EXPECT_EQ(Differences(source, Snapshot(TargetPath(false) + "/" + versions.back().versionId +
                                             "/docs")),
                "");
    }
    return;
  }

  ASSERT_EQ(Status(backup), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string version = versions.front().versionId;
  const TreeSnapshot expected = Snapshot(TargetPath(image) + "/" + version + "/docs", false);
  std::vector<std::string> restore;
  if (image) {
    WriteFile("/tmp/job", R"({"restore_obj":[{"source":"/docs","dest":"/volume1/docs"}]})");
    restore = {
        kImage,     "-r",         "/volume1/@img_bkp_repo", "-t", "unit", "-v", version, "-j",
        "/tmp/job", "--overwrite"};
  } else {
    restore = {kLocal,         "--restore",    "--task_id", id,
               "--share_list", R"(["/docs"])", "--option",  R"({"conflict":"overwrite"})"};
  }
  auto empty_docs = [] {
    for (const auto &name : ListDir("/volume1/docs"))
      RemoveTree("/volume1/docs/" + name);
  };
  empty_docs();
  const int changes = TracedRun(restore, 0);
  ASSERT_GT(changes, 20);
  ASSERT_EQ(Differences(expected, Snapshot("/volume1/docs", false)), "");
  for (int point : KillPoints(changes)) {
    SCOPED_TRACE("killed after file-changing call " + std::to_string(point) + " of " +
                 std::to_string(changes));
    empty_docs();
    ASSERT_EQ(TracedRun(restore, point), point);
    ASSERT_EQ(Status(restore), 0);
    EXPECT_EQ(Differences(expected, Snapshot("/volume1/docs", false)), "");
    EXPECT_EQ(Named("/volume1", ".korrbkp."), std::vector<std::string>{});
    EXPECT_EQ(ListDir(korr::backup_tools::kRestoreRecords), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, KillTest,
                         ::testing::Values(Tool::kBackup, Tool::kLocalRestore, Tool::kImageRestore),
                         [](const auto &info) {
                           switch (info.param) {
                             case Tool::kBackup:
                               return "korrbackup";
                             case Tool::kLocalRestore:
                               return "korrlocalbkp";
                             default:
                               return "korrimgbkp";
                           }
                         });

}  // namespace
