// What ordinary shares do to a backup and what a restore is asked for: the
// asked version is the one restored, entries vanish while they are copied,
// a task backs up the share that holds its own target, trees are deep,
// volumes full or refuse extended attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "korr/testing/syscall_trace.h"
#include "tools_fixture.h"
#include "tree_snapshot.h"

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

// A tree deeper than the remover goes, beside ordinary files: the backup
// succeeds with the rest of the share and the tree as deep as a restore and
// the remover reach, and names the part it left out; a restore brings back
// what the version holds and the version deletes. One within reach backs
// up whole.
TEST_F(RobustTest, CopyGoesAsDeepAsRemoval) {
  int task_id = MakeTask(true);
  const std::string id = std::to_string(task_id);
  auto deep = [](int levels) {
    RemoveTree("/volume1/docs/deep");
    std::string path = "/volume1/docs/deep";
    for (int i = 0; i < levels; ++i)
      path += "/d";
    WriteFile(path + "/bottom.txt", "bottom\n");
  };
  deep(600);
  WriteFile("/volume1/docs/deep/d/beside.txt", "beside\n");
  // The version folder holds "docs" and 511 folders below it.
  TreeSnapshot expected = Snapshot("/volume1/docs");
  std::erase_if(expected,
                [](const auto &entry) { return std::ranges::count(entry.first, '/') >= 511; });
  std::string kept = "deep";
  for (int i = 0; i < 510; ++i)
    kept += "/d";
  ASSERT_TRUE(expected.count(kept) && !expected.count(kept + "/d"));
  SyslogListener log;
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  EXPECT_EQ(LastResult(task_id), "success");
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string folder = TargetPath(true) + "/" + versions.front().versionId;
  EXPECT_EQ(Differences(expected, Snapshot(folder + "/docs")), "");
  EXPECT_TRUE(log.Contains("left out [docs/deep/d/d/"));
  EXPECT_TRUE(log.Contains("/d/d]: it lies more than 512 folders deep"));

  ASSERT_NO_FATAL_FAILURE(AddShare("restore"));
  WriteFile("/tmp/job", R"({"restore_obj":[{"source":"/docs","dest":"/volume1/restore"}]})");
  ASSERT_EQ(Status({kImage, "-r", "/volume1/@img_bkp_repo", "-t", "unit", "-v",
                    versions.front().versionId, "-j", "/tmp/job", "--no-overwrite"}),
            0);
  expected.erase(".");
  EXPECT_EQ(Differences(expected, Snapshot("/volume1/restore", false)), "");
  auto manager = KORR::Backup::VersionManager::factory(repo_, "unit");
  ASSERT_TRUE(manager->deleteVersions({versions.front().versionId}));
  EXPECT_EQ(ListDir(TargetPath(true)), std::vector<std::string>{"target.json"});

  deep(505);
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(Differences(Snapshot("/volume1/docs"),
                        Snapshot(TargetPath(true) + "/" + versions.front().versionId + "/docs")),
            "");
  ASSERT_TRUE(manager->deleteVersions({versions.front().versionId}));
  EXPECT_EQ(ListDir(TargetPath(true)), std::vector<std::string>{"target.json"});
}

// A backup folder that lies too deep is left out, and the task's other
// folders are backed up.
TEST_F(RobustTest, ABackupFolderTooDeepIsLeftOut) {
  ASSERT_NO_FATAL_FAILURE(AddShare("deep"));
  std::string folder = "/deep";
  for (int i = 0; i < 520; ++i)
    folder += "/d";
  WriteFile("/volume1" + folder + "/f.txt", "deep\n");
  int task_id = MakeTask(false, {"/docs", folder});
  SyslogListener log;
  ASSERT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string version = TargetPath(false) + "/" + versions.front().versionId;
  EXPECT_EQ(Differences(Snapshot("/volume1/docs"), Snapshot(version + "/docs")), "");
  EXPECT_FALSE(PathExists(version + "/deep"));
  EXPECT_TRUE(log.Contains("left out [/deep/d/d/d/"));
}

// Extended attributes the destination's volume refuses: one is logged and
// the backup goes on; a refused ACL fails it, as the copy would be open to
// others than its original.
TEST_F(RobustTest, RefusedExtendedAttributes) {
  // The source on a volume that keeps larger values than the target's.
  ASSERT_NO_FATAL_FAILURE(MountTmpfs("/volume1/docs/mem"));
  WriteFile("/volume1/docs/mem/big", "big\n");
  const std::string large(10000, 'x');
  ASSERT_EQ(setxattr("/volume1/docs/mem/big", "user.big", large.data(), large.size(), 0), 0);
  ASSERT_EQ(setxattr("/volume1/docs/mem/big", "user.small", "s", 1, 0), 0);
  int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  SyslogListener log;
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string big = TargetPath(false) + "/" + versions.front().versionId + "/docs/mem/big";
  EXPECT_EQ(ReadFile(big), "big\n");
  EXPECT_EQ(Xattrs(big), (std::map<std::string, std::string>{{"user.small", "s"}}));
  EXPECT_TRUE(log.Contains("cannot keep the extended attribute [user.big] of [big]"));

  ASSERT_EQ(removexattr("/volume1/docs/mem/big", "user.big"), 0);
  ASSERT_EQ(setxattr("/volume1/docs/mem/big", "user.korr_acl_self", large.data(), large.size(), 0),
            0);
  EXPECT_EQ(Status({kBackup, "--backup", id}), 1);
  EXPECT_TRUE(log.Contains("cannot keep the ACL [user.korr_acl_self] of [big]"));
  EXPECT_EQ(LastResult(task_id), "failed");
  EXPECT_EQ(Versions().size(), 1u);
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
