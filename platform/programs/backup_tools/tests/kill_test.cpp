// Each tool killed (SIGKILL) after its n-th file-changing call, at points
// spread over a whole run, and then run again: a backup leaves only
// complete, listed versions, no scratch folder and no lock file; a restore,
// with or without overwrite, ends with the tree equal to the version
// (folders' owners, modes and times too) and no partial file anywhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "korr/testing/syscall_trace.h"
#include "restore_items.h"
#include "tools_fixture.h"
#include "tree_snapshot.h"
#include "version_lock.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;

enum class Tool { kBackup, kLocalRestore, kImageRestore, kLocalKeep, kImageKeep };

// Kill points, spread evenly over a run.
constexpr size_t kPoints = 12;

// Runs argv traced; `stop` sees each file-changing call as it returns,
// with its count, and when it answers true every process of the run is
// killed right there. The exit status (-1000 when killed) and the number
// of such calls made.
struct TracedEnd {
  int status;
  int changes;
};
// What `stop` sees of a run: its file-changing calls, counted into
// *changes, but for the stand-ins' call logs and the fakes' records (the
// tests' own).
std::function<bool(pid_t, const SystemCall &)> Counted(
    int *changes, const std::function<bool(pid_t, const SystemCall &, int)> &stop) {
  return [changes, &stop](pid_t pid, const SystemCall &call) {
    if (!ChangesFiles(pid, call))
      return false;
    if (DescriptorPath(pid, static_cast<long>(call.arguments[0])).starts_with("/run/platform/") ||
        ChangedPath(pid, call).starts_with("/run/korr-fake/"))
      return false;
    return stop(pid, call, ++*changes);
  };
}

// The same for `body`, run in a child (its result the exit status).
TracedEnd TracedRun(const std::function<int()> &body,
                    const std::function<bool(pid_t, const SystemCall &, int)> &stop) {
  int changes = 0;
  const int status = TraceTreeInChild(body, Counted(&changes, stop));
  return {status, changes};
}

TracedEnd TracedRun(const std::vector<std::string> &argv,
                    const std::function<bool(pid_t, const SystemCall &, int)> &stop) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  int changes = 0;
  // The leak check stops the world through ptrace, which a traced process
  // cannot.
  const int status = TraceProgramTree(
      {argv, EnvironmentWith({"ASAN_OPTIONS=detect_leaks=0"}), null, null, Stops::kFileChanges},
      Counted(&changes, stop));
  close(null);
  return {status, changes};
}

// With kill_after > 0 the run is killed right after its kill_after-th
// file-changing call. The number of such calls made.
int TracedRun(const std::vector<std::string> &argv, int kill_after) {
  return TracedRun(argv, [&](pid_t, const SystemCall &, int count) { return count == kill_after; })
      .changes;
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

class KillFixture : public BackupToolsTest {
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
    // Folders of other users, open and closed, with times of their own.
    ASSERT_EQ(chown((docs + "/many").c_str(), 1024, 100), 0);
    ASSERT_EQ(chmod((docs + "/many").c_str(), 0750), 0);
    ASSERT_EQ(chown((docs + "/photos/2026").c_str(), 1025, 1025), 0);
    ASSERT_EQ(chmod((docs + "/photos/2026").c_str(), 02775), 0);
    int n = 0;
    for (const char *folder : {"/many", "/photos/2026", "/photos", "/empty"}) {
      struct timespec times[2] = {{1500000000 + n, 0}, {1500000000 + n, 1000 + n}};
      ++n;
      ASSERT_EQ(utimensat(AT_FDCWD, (docs + folder).c_str(), times, 0), 0) << folder;
    }
  }

  // The rows of a local target's configuration index.
  std::set<std::string> IndexRows() {
    std::set<std::string> rows;
    KORR::Backup::SmallSqliteDb db;
    KORR::Backup::SmallSqliteTable table;
    const std::string index = TargetPath(false) + "/@app/_Korr_ConfbkpInfo.db";
    if (PathExists(index)) {
      EXPECT_TRUE(db.open(index) && db.getTable(table, "SELECT filename FROM conf_file_info_tb;"));
      for (size_t row = 0; row < table.getRowCount(); ++row)
        rows.insert(table.getValue(row, "filename"));
    }
    return rows;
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
    ExpectNoLockFile();
  }

  // No lock file is left: each goes with its last holder, and those of
  // killed holders went with the list before.
  static void ExpectNoLockFile() {
    const char *folder = KORR::Backup::internal::kLockFolder;
    EXPECT_EQ(PathExists(folder) ? ListDir(folder) : std::vector<std::string>{},
              std::vector<std::string>{});
  }
};

class KillTest : public KillFixture, public ::testing::WithParamInterface<Tool> {};

TEST_P(KillTest, ARunKilledAnywhereIsMadeWholeByTheNextOne) {
  const Tool tool = GetParam();
  const bool image = tool == Tool::kImageRestore || tool == Tool::kImageKeep;
  const bool overwrite = tool == Tool::kLocalRestore || tool == Tool::kImageRestore;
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
    const std::string conflict = overwrite ? "--overwrite" : "--no-overwrite";
    restore = {kImage,     "-r",    "/volume1/@img_bkp_repo", "-t", "unit", "-v", version, "-j",
               "/tmp/job", conflict};
  } else {
    const std::string option = overwrite ? R"({"conflict":"overwrite"})" : "{}";
    restore = {kLocal,         "--restore",    "--task_id", id,
               "--share_list", R"(["/docs"])", "--option",  option};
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
                         ::testing::Values(Tool::kBackup, Tool::kLocalRestore, Tool::kImageRestore,
                                           Tool::kLocalKeep, Tool::kImageKeep),
                         [](const auto &info) {
                           switch (info.param) {
                             case Tool::kBackup:
                               return "korrbackup";
                             case Tool::kLocalRestore:
                               return "korrlocalbkp";
                             case Tool::kImageRestore:
                               return "korrimgbkp";
                             case Tool::kLocalKeep:
                               return "korrlocalbkp_keeping";
                             default:
                               return "korrimgbkp_keeping";
                           }
                         });

// How a version delete that a kill cut off is met first: by a list, a
// restore or a second delete (the other two follow).
enum class FirstCall { kList, kRestore, kDelete };

// A version delete (the library's, in a child) killed after each of its
// file-changing calls, local and image. Whichever call meets the target
// first, the version is whole and listed (restored whole, then removed by
// the second delete) or out of the list and not restored; never listed
// with files missing. After a list, a restore and a second delete nothing
// of it is left: no folder under its name or a hidden one, no
// configuration backup or index row of a local target, no scratch copy.
class VersionDeleteKillTest : public KillFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(VersionDeleteKillTest, AKilledDeleteEndsAsAnUninterruptedOne) {
  const bool image = GetParam();
  ASSERT_NO_FATAL_FAILURE(Populate());
  const std::string id = std::to_string(MakeTask(image));
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string version = versions.front().versionId;
  const std::string target = TargetPath(image);
  const std::string folder = target + "/" + version;
  const TreeSnapshot whole = Snapshot(folder);
  const TreeSnapshot data = Snapshot(folder + "/docs", false);
  const std::string config = target + "/@app/" + version;
  const std::string config_bytes = image ? "" : ReadFile(config);
  if (!image) {
    ASSERT_EQ(IndexRows(), std::set<std::string>{version});
  }

  // What the backup left in the target, put back before each run.
  const std::string saved = "/tmp/saved-target";
  MakeDirs(saved, 0700);
  for (const auto &name : ListDir(target)) {
    if (name != "target.json") {
      ASSERT_EQ(Status({"/bin/cp", "-a", target + "/" + name, saved + "/"}), 0);
    }
  }
  auto put_back = [&] {
    for (const auto &name : ListDir(target)) {
      if (name != "target.json")
        RemoveTree(target + "/" + name);
    }
    for (const auto &name : ListDir(saved))
      ASSERT_EQ(Status({"/bin/cp", "-a", saved + "/" + name, target + "/"}), 0);
  };
  std::vector<std::string> restore;
  if (image) {
    WriteFile("/tmp/job", R"({"restore_obj":[{"source":"/docs","dest":"/volume1/docs"}]})");
    restore = {
        kImage,     "-r",         "/volume1/@img_bkp_repo", "-t", "unit", "-v", version, "-j",
        "/tmp/job", "--overwrite"};
  } else {
    restore = {kLocal,         "--restore",    "--task_id", id,
               "--share_list", R"(["/docs"])", "--option",  R"({"version_id":")" + version + "\"}"};
  }
  auto manager = KORR::Backup::VersionManager::factory(repo_, "unit");
  ASSERT_NE(manager, nullptr);
  auto traced_delete = [&](int kill_after) {
    return TracedRun(
        [&] {
          auto child = KORR::Backup::VersionManager::factory(repo_, "unit");
          return child && child->deleteVersions({version}) ? 0 : 1;
        },
        [&](pid_t, const SystemCall &, int count) { return count == kill_after; });
  };

  const TracedEnd uninterrupted = traced_delete(0);
  ASSERT_EQ(uninterrupted.status, 0);
  ASSERT_GT(uninterrupted.changes, 5);
  ASSERT_FALSE(PathExists(folder));
  int points = 0;
  for (int point = 1; point <= uninterrupted.changes; ++point) {
    const FirstCall first = static_cast<FirstCall>(point % 3);
    SCOPED_TRACE("killed after file-changing call " + std::to_string(point) + " of " +
                 std::to_string(uninterrupted.changes) + ", then first a " +
                 (first == FirstCall::kList      ? "list"
                  : first == FirstCall::kRestore ? "restore"
                                                 : "delete"));
    ASSERT_NO_FATAL_FAILURE(put_back());
    ASSERT_EQ(Differences(whole, Snapshot(folder)), "");
    ASSERT_EQ(traced_delete(point).status, -1000);
    ++points;
    // The rename that takes it out of the list is its first step: until
    // then the version is whole under its name.
    bool kept = PathExists(folder);
    if (kept) {
      EXPECT_EQ(Differences(whole, Snapshot(folder)), "") << "under its name, but not whole";
    }
    auto list = [&] {
      std::set<std::string> listed;
      for (const auto &found : Versions())
        listed.insert(found.versionId);
      EXPECT_EQ(listed.contains(version), kept);
      if (!image) {
        EXPECT_EQ(IndexRows().contains(version), kept) << "its configuration backup's row";
        EXPECT_EQ(PathExists(config) ? ReadFile(config) : "", kept ? config_bytes : "");
      }
    };
    auto restored = [&] {
      for (const auto &name : ListDir("/volume1/docs"))
        RemoveTree("/volume1/docs/" + name);
      const int status = Status(restore);
      if (kept) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Differences(data, Snapshot("/volume1/docs", false)), "");
      } else {
        EXPECT_NE(status, 0);
        EXPECT_EQ(ListDir("/volume1/docs"), std::vector<std::string>{});
      }
    };
    auto second_delete = [&] {
      std::string text;
      const bool deleted = manager->deleteVersions({version});
      // Once out of the list the version is deleted, or unknown when a
      // call before finished its delete.
      EXPECT_TRUE(deleted || (!kept && manager->getError(text) == KORR::Backup::kErrNoVersion))
          << manager->getError(text);
    };
    switch (first) {
      case FirstCall::kList:
        list();
        restored();
        break;
      case FirstCall::kRestore:
        restored();
        list();
        break;
      case FirstCall::kDelete:
        break;
    }
    second_delete();
    if (first == FirstCall::kDelete) {
      // The delete that came first took it whichever way the kill left it.
      kept = false;
      restored();
      list();
    }
    // Nothing of it is left.
    std::vector<std::string> left;
    for (const auto &name : ListDir(target)) {
      if (name != "target.json" && name != "@app")
        left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    if (!image) {
      EXPECT_EQ(ListDir(target + "/@app"), std::vector<std::string>{"_Korr_ConfbkpInfo.db"});
      EXPECT_EQ(IndexRows(), std::set<std::string>{});
    }
    EXPECT_EQ(Named("/usr/korr/etc/bkptask", ".confindex."), std::vector<std::string>{});
    EXPECT_TRUE(Versions().empty());
    ExpectNoLockFile();
  }
  EXPECT_EQ(points, uninterrupted.changes);
}

INSTANTIATE_TEST_SUITE_P(Targets, VersionDeleteKillTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "image" : "local"; });

// A user who sees a running restore's partial names plants files under
// names of that form in its folders (the next counts, and names the run
// used once they are free): the restore goes on, and neither it nor the
// sweep after a kill writes or removes one of her files.
TEST_F(BackupToolsTest, PlantedPartialNamesStopNoRestoreAndStayHers) {
  int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  const std::vector<std::string> restore = {
      kLocal,         "--restore",    "--task_id", id,
      "--share_list", R"(["/docs"])", "--option",  R"({"conflict":"overwrite"})"};
  const std::string docs = "/volume1/docs";
  const std::string records = std::string(korr::backup_tools::kRestoreRecords) + "/";
  constexpr uid_t kAlice = 1002;
  std::map<std::string, std::string> planted;  // path: her bytes
  auto plant = [&](const std::string &path) {
    if (planted.count(path) != 0 || PathExists(path))
      return;
    WriteFile(path, "hers: " + path);
    ASSERT_EQ(chown(path.c_str(), kAlice, kAlice), 0);
    planted[path] = "hers: " + path;
  };
  // Once the run's record is in place its token is known: she takes the
  // names a count would give, and a few of the random form.
  std::string prefix;
  auto take_names = [&](pid_t pid, const SystemCall &call) {
    const std::string path = ChangedPath(pid, call);
    if (!prefix.empty() || !path.starts_with(records) || path.ends_with(".new"))
      return;
    prefix = ".korrbkp." + path.substr(records.size()) + ".";
    for (const char *folder : {"", "/photos", "/photos/2026"}) {
      for (int i = 0; i < 200; ++i)
        plant(docs + folder + "/" + prefix + std::to_string(i));
      for (const char *name : {"AAAAAAAAAAAA", "000000000000", "abcdefghijkl", "------------"})
        plant(docs + folder + "/" + prefix + name);
    }
  };
  auto expect_hers = [&] {
    for (const auto &[path, bytes] : planted) {
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, kAlice) << path;
      EXPECT_EQ(ReadFile(path), bytes);
    }
  };
  auto expect_restored = [&] {
    auto versions = Versions();
    ASSERT_EQ(versions.size(), 1u);
    TreeSnapshot restored = Snapshot(docs, false);
    std::erase_if(restored,
                  [&](const auto &entry) { return planted.count(docs + "/" + entry.first) != 0; });
    EXPECT_EQ(
        Differences(Snapshot(TargetPath(false) + "/" + versions.front().versionId + "/docs", false),
                    restored),
        "");
    std::vector<std::string> partials;
    for (const auto &[path, bytes] : planted)
      partials.push_back(path.substr(strlen("/volume1/")));
    std::sort(partials.begin(), partials.end());
    EXPECT_EQ(Named("/volume1", ".korrbkp."), partials);
  };

  // A whole run with her names in its folders.
  WriteFile(docs + "/report.txt", "changed since\n");
  TracedEnd end = TracedRun(restore, [&](pid_t pid, const SystemCall &call, int) {
    take_names(pid, call);
    return false;
  });
  ASSERT_FALSE(prefix.empty());
  EXPECT_EQ(end.status, 0);
  expect_hers();
  expect_restored();

  // A run killed right after it renamed its first file into place, once
  // she took the partial name that file had; the next run sweeps.
  prefix.clear();
  std::string freed;
  end = TracedRun(restore, [&](pid_t pid, const SystemCall &call, int) {
    take_names(pid, call);
    if (prefix.empty() || (call.number != SYS_renameat && call.number != SYS_renameat2))
      return false;
    const std::string target = ChangedPath(pid, call);
    const std::string old = TraceeString(pid, call.arguments[1]);
    if (!old.starts_with(prefix) || !target.starts_with(docs + "/"))
      return false;
    freed = target.substr(0, target.rfind('/') + 1) + old;
    plant(freed);
    return true;
  });
  ASSERT_FALSE(freed.empty());
  EXPECT_EQ(end.status, -1000);
  EXPECT_EQ(Status(restore), 0);
  expect_hers();
  expect_restored();
  EXPECT_EQ(ListDir(korr::backup_tools::kRestoreRecords), std::vector<std::string>{});
}

// What is no record among the restore records (a FIFO, a link, a folder)
// is removed unread: a FIFO never holds a restore up.
TEST_F(BackupToolsTest, OnlyFilesAreReadAsRestoreRecords) {
  int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  const std::string records = korr::backup_tools::kRestoreRecords;
  MakeDirs(records, 0700);
  ASSERT_EQ(mkfifo((records + "/0123456789abcdef").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((records + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo("/tmp/elsewhere", 0600), 0);
  ASSERT_EQ(symlink("/tmp/elsewhere", (records + "/fedcba9876543210").c_str()), 0);
  MakeDirs(records + "/00000000000000aa/inner");
  RemoveTree("/volume1/docs/report.txt");
  EXPECT_EQ(Status({kLocal, "--restore", "--task_id", id, "--share_list", R"(["/docs/report.txt"])",
                    "--option", "{}"}),
            0);
  EXPECT_EQ(ReadFile("/volume1/docs/report.txt"), "Quarterly report\n");
  EXPECT_EQ(ListDir(records), std::vector<std::string>{});
  EXPECT_TRUE(PathExists("/tmp/elsewhere"));
}

}  // namespace
