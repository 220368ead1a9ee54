// What ordinary shares do to a backup and what a restore is asked for: the
// asked version is the one restored, entries vanish while they are copied,
// a task backs up the share that holds its own target, trees are deep and
// volumes full.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "korr/testing/syscall_trace.h"
#include "tools_fixture.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;

using RobustTest = BackupToolsTest;

std::string Manifest(const std::string &folder) {
  return ReadFile(folder + "/version.json");
}

// The local tool restores the version "version_id" names, and nothing when
// that version is unknown or not complete; without it the newest.
TEST_F(RobustTest, TheAskedVersionIsRestored) {
  int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  WriteFile("/volume1/docs/report.txt", "older\n");
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  WriteFile("/volume1/docs/report.txt", "newer\n");
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 2u);
  versions.sort([](const auto &a, const auto &b) { return a.versionId < b.versionId; });
  const std::string older = versions.front().versionId, newer = versions.back().versionId;
  auto restore = [&](const std::string &option) {
    RemoveTree("/volume1/docs/report.txt");
    return Status({kLocal, "--restore", "--task_id", id, "--share_list", R"(["/docs/report.txt"])",
                   "--option", option});
  };
  EXPECT_EQ(restore(R"({"version_id":")" + older + "\"}"), 0);
  EXPECT_EQ(ReadFile("/volume1/docs/report.txt"), "older\n");
  EXPECT_EQ(restore(R"({"version_id":")" + newer + "\"}"), 0);
  EXPECT_EQ(ReadFile("/volume1/docs/report.txt"), "newer\n");
  for (const char *option : {"{}", R"({"version_id":""})"}) {
    EXPECT_EQ(restore(option), 0);
    EXPECT_EQ(ReadFile("/volume1/docs/report.txt"), "newer\n");
  }

  // The older version made incomplete again.
  const std::string folder = TargetPath(false) + "/" + older;
  std::string manifest = Manifest(folder);
  WriteFile(folder + "/version.json", R"({"time":1,"status":1,"modify":0})");
  SyslogListener log;
  for (const std::string &option : std::vector<std::string>{
           R"({"version_id":"20990101-000000"})", R"({"version_id":"../unit"})",
           R"({"version_id":7})", R"({"version_id":")" + older + "\"}"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(restore(option), 1);
    EXPECT_FALSE(PathExists("/volume1/docs/report.txt"));
  }
  EXPECT_TRUE(log.Contains("korrlocalbkp: target [unit] has no version [20990101-000000]"));
  EXPECT_TRUE(
      log.Contains("korrlocalbkp: version [" + older + "] of target [unit] is not complete"));
}

// Files and a folder removed after the scan and before their copy: the
// backup succeeds with what is left.
TEST_F(RobustTest, EntriesThatVanishAreSkipped) {
  for (int i = 0; i < 20; ++i)
    WriteFile("/volume1/docs/many/f" + std::to_string(i), "file " + std::to_string(i));
  MakeDirs("/volume1/docs/many/sub/deeper");
  int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  std::string first;
  SyslogListener log;
  int status = TraceInChild(
      [&] {
        execl(kBackup, kBackup, "--backup", id.c_str(), nullptr);
        return 127;
      },
      [&](pid_t pid, const SystemCall &call) {
        if (!first.empty() || call.number != SYS_openat || call.result < 0)
          return;
        std::string path = DescriptorPath(pid, call.result);
        if (!path.starts_with(TargetPath(false) + "/") || path.find("/docs/many/") == path.npos)
          return;
        // The entry being copied stays; everything else listed goes.
        first = path.substr(path.rfind('/') + 1);
        for (const auto &name : ListDir("/volume1/docs/many")) {
          if (name != first)
            RemoveTree("/volume1/docs/many/" + name);
        }
      });
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(LastResult(task_id), "success");
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions.front().status, KORR::Backup::kVersionSuccess);
  const std::string folder = TargetPath(false) + "/" + versions.front().versionId + "/docs";
  EXPECT_EQ(ListDir(folder + "/many"), std::vector<std::string>{first});
  EXPECT_EQ(ReadFile(folder + "/report.txt"), "Quarterly report\n");
  EXPECT_EQ(ReadFile(folder + "/photos/cover.jpg"), ReadFile("/volume1/docs/photos/cover.jpg"));
  EXPECT_TRUE(log.Contains("vanished ["));
}

// A task whose source is the share holding its target: the target is left
// out of every version.
TEST_F(RobustTest, TheTargetIsNotBackedUpIntoItself) {
  WriteFile("/volume1/backup/kept.txt", "kept\n");
  int task_id = MakeTask(false, {"/backup"});
  SyslogListener log;
  for (int run = 0; run < 2; ++run)
    ASSERT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 2u);
  for (const auto &version : versions) {
    const std::string folder = TargetPath(false) + "/" + version.versionId;
    EXPECT_EQ(ListDir(folder + "/backup"), std::vector<std::string>{"kept.txt"});
  }
  EXPECT_TRUE(log.Contains("left out [unit]"));
}

// A tree deeper than the remover goes is refused with a clear error and
// leaves nothing; one within reach backs up and its version deletes.
TEST_F(RobustTest, CopyGoesAsDeepAsRemoval) {
  int task_id = MakeTask(true);
  auto deep = [](int levels) {
    RemoveTree("/volume1/docs/deep");
    std::string path = "/volume1/docs/deep";
    for (int i = 0; i < levels; ++i)
      path += "/d";
    WriteFile(path + "/bottom.txt", "bottom\n");
  };
  deep(600);
  SyslogListener log;
  EXPECT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 1);
  EXPECT_TRUE(log.Contains("folders deep: not copied"));
  EXPECT_TRUE(Versions().empty());
  EXPECT_EQ(ListDir(TargetPath(true)), std::vector<std::string>{"target.json"});

  deep(505);
  ASSERT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  auto manager = KORR::Backup::VersionManager::factory(repo_, "unit");
  ASSERT_TRUE(manager->deleteVersions({versions.front().versionId}));
  EXPECT_EQ(ListDir(TargetPath(true)), std::vector<std::string>{"target.json"});
}

// A backup or a restore that does not fit on its volume says so before it
// writes anything.
TEST_F(RobustTest, NoCopyFillsTheVolume) {
  int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  ASSERT_EQ(Versions().size(), 1u);

  // The restore elsewhere needs the docs' blocks once more.
  struct statvfs fs;
  ASSERT_EQ(statvfs("/volume1", &fs), 0);
  uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  ASSERT_EQ(
      Run({"/usr/bin/fallocate", "-l", std::to_string(free - 64 * 1024), "/volume1/backup/filler"}),
      0);
  ASSERT_NO_FATAL_FAILURE(AddShare("restore"));
  SyslogListener log;
  EXPECT_EQ(Status({kLocal, "--restore", "--task_id", id, "--share_list", R"(["/docs"])",
                    "--option", R"({"dest_folder":"/restore"})"}),
            1);
  EXPECT_TRUE(log.Contains("restore: not enough space"));
  EXPECT_EQ(ListDir("/volume1/restore"), std::vector<std::string>{});

  // A backup of a file larger than what is free.
  RemoveTree("/volume1/backup/filler");
  ASSERT_EQ(statvfs("/volume1", &fs), 0);
  free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  ASSERT_EQ(Run({"/usr/bin/fallocate", "-l", std::to_string(free / 2 + (1 << 20)),
                 "/volume1/docs/large"}),
            0);
  EXPECT_EQ(Status({kBackup, "--backup", id}), 1);
  EXPECT_TRUE(log.Contains("korrbackup: not enough space on the destination"));
  EXPECT_EQ(Versions().size(), 1u);
  EXPECT_EQ(LastResult(task_id), "failed");
}

}  // namespace
