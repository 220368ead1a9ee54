// What ordinary shares do to a backup and what a restore is asked for: the
// asked version is the one restored, entries vanish while they are copied,
// a task backs up the share that holds its own target, trees are deep,
// volumes full or refuse extended attributes, users changed what stands
// where a restore in place goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/io.h"
#include "korr/testing/syscall_trace.h"
#include "restore_items.h"
#include "tools_fixture.h"
#include "tree_snapshot.h"
#include "version_lock.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;

using RobustTest = BackupToolsTest;

constexpr uid_t kBob = 1001;
constexpr uid_t kAlice = 1002;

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

// Restores in place, with and without overwrite, over what users made
// since the backup: a folder that holds anything is never removed where a
// file belongs (its item fails, the others are restored); without
// overwrite a file or a link where a folder belongs stays (the link not
// followed) and fails its item, whose other entries are restored; a folder another
// user made where the version has one has the version's owner and mode
// before any file lands in it, and its times at the end; an item the
// version does not hold fails alone.
TEST_F(RobustTest, RestoresInPlaceLeaveWhatTheyMustNotRemove) {
  const std::string docs = "/volume1/docs";
  WriteFile(docs + "/bob/plan.txt", "bob's plan\n");
  ASSERT_EQ(chown((docs + "/bob/plan.txt").c_str(), kBob, kBob), 0);
  ASSERT_EQ(chown((docs + "/bob").c_str(), kBob, kBob), 0);
  ASSERT_EQ(chmod((docs + "/bob").c_str(), 0750), 0);
  struct timespec times[2] = {{1600000000, 1}, {1600000000, 2}};
  ASSERT_EQ(utimensat(AT_FDCWD, (docs + "/bob").c_str(), times, 0), 0);
  // What another user may read in the version's source.
  const std::set<std::string> readable = ReadableAs(kAlice, docs, Snapshot(docs, false));
  int task_id = MakeTask(false);
  const std::string id = std::to_string(task_id);
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string version = TargetPath(false) + "/" + versions.front().versionId + "/docs";
  const TreeSnapshot saved = Snapshot(version, false);

  auto restore = [&](const std::vector<std::string> &items, bool overwrite,
                     std::string *violations) {
    std::string list;
    for (const auto &item : items)
      list += (list.empty() ? "[\"" : ",\"") + item + "\"";
    const std::string option = overwrite ? R"({"conflict":"overwrite"})" : "{}";
    // Each file that lands in a folder the version has finds the folder
    // as the version has it.
    return TraceProgramTree(
        {{kLocal, "--restore", "--task_id", id, "--share_list", list + "]", "--option", option},
         EnvironmentWith({})},
        [&](pid_t pid, const SystemCall &call) {
          if (violations == nullptr || call.number != SYS_openat || call.result < 0)
            return false;
          const std::string path = DescriptorPath(pid, call.result);
          if (!path.starts_with(docs + "/") || path.find("/.korrbkp.") == std::string::npos)
            return false;
          const std::string folder =
              path.substr(docs.size() + 1, path.rfind('/') - docs.size() - 1);
          struct stat want, have;
          if (folder.empty() || lstat((version + "/" + folder).c_str(), &want) != 0)
            return false;
          if (lstat((docs + "/" + folder).c_str(), &have) != 0 || have.st_uid != want.st_uid ||
              have.st_gid != want.st_gid || have.st_mode != want.st_mode)
            *violations += "[" + folder + "] as it stood when " + path + " was made\n";
          return false;
        });
  };
  auto reset = [&] {
    for (const auto &name : ListDir(docs))
      RemoveTree(docs + "/" + name);
    ASSERT_EQ(restore({"/docs"}, true, nullptr), 0);
    ASSERT_EQ(Differences(saved, Snapshot(docs, false)), "");
  };
  // Alice makes her own open folder where bob's was.
  auto her_folder = [&] {
    RemoveTree(docs + "/bob");
    MakeDirs(docs + "/bob");
    ASSERT_EQ(chown((docs + "/bob").c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(chmod((docs + "/bob").c_str(), 0777), 0);
  };
  auto restored = [&](const std::string &path) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Differences(Snapshot(version + "/" + path), Snapshot(docs + "/" + path)), "");
  };
  struct Case {
    const char *name;
    std::function<void()> change;
    std::vector<std::string> items;
    int status[2];  // without overwrite, with it
    std::function<void(bool overwrite)> check;
    std::vector<std::string> logged;  // by each run that fails
  };
  // What stands where the folder "photos" belongs, and the rest of the
  // item gone.
  auto at_photos = [&](const std::function<void()> &place) {
    RemoveTree(docs + "/photos");
    place();
    RemoveTree(docs + "/report.txt");
    RemoveTree(docs + "/bob");
  };
  const std::string elsewhere = "/volume1/elsewhere";
  MakeDirs(elsewhere);
  WriteFile(elsewhere + "/hers.txt", "hers\n");
  const Case cases[] = {
      {"a folder with a file where a file belongs",
       [&] {
         RemoveTree(docs + "/report.txt");
         WriteFile(docs + "/report.txt/work.txt", "her work\n");
         RemoveTree(docs + "/photos");
       },
       {"/docs/report.txt", "/docs/photos"},
       {1, 1},
       [&](bool) {
         EXPECT_EQ(ReadFile(docs + "/report.txt/work.txt"), "her work\n");
         restored("photos");
       },
       {"[report.txt] not copied: a folder stands at its place",
        "restore: [/docs/report.txt] was not restored whole"}},
      {"a folder with a file where a folder's file belongs",
       [&] {
         RemoveTree(docs + "/photos/cover.jpg");
         WriteFile(docs + "/photos/cover.jpg/new.txt", "new work\n");
       },
       {"/docs"},
       {1, 1},
       [&](bool) {
         EXPECT_EQ(ReadFile(docs + "/photos/cover.jpg/new.txt"), "new work\n");
         restored("photos/2026");
         restored("bob");
       },
       {"[photos/cover.jpg] not copied: a folder stands at its place",
        "restore: [/docs] was not restored whole"}},
      {"an empty folder where a file belongs",
       [&] {
         RemoveTree(docs + "/report.txt");
         MakeDirs(docs + "/report.txt");
       },
       {"/docs/report.txt"},
       {1, 0},
       [&](bool overwrite) {
         if (overwrite)
           restored("report.txt");
         else
           EXPECT_EQ(ListDir(docs + "/report.txt"), std::vector<std::string>{});
       },
       {}},
      {"another user's folder where a folder above the item belongs",
       her_folder,
       {"/docs/bob/plan.txt"},
       {0, 0},
       [&](bool) { restored("bob"); },
       {}},
      {"another user's folder where a restored folder belongs",
       her_folder,
       {"/docs"},
       {0, 0},
       [&](bool) { restored("bob"); },
       {}},
      {"a file where a folder belongs",
       [&] { at_photos([&] { WriteFile(docs + "/photos", "her photos\n"); }); },
       {"/docs"},
       {1, 0},
       [&](bool overwrite) {
         if (overwrite)
           restored("photos");
         else
           EXPECT_EQ(ReadFile(docs + "/photos"), "her photos\n");
         restored("report.txt");
         restored("bob");
       },
       {"[photos] not copied: a file stands at its place",
        "restore: [/docs] was not restored whole: 1 of its entries were left as they stood"}},
      {"a link where a folder belongs",
       [&] {
         at_photos([&] { ASSERT_EQ(symlink(elsewhere.c_str(), (docs + "/photos").c_str()), 0); });
       },
       {"/docs"},
       {1, 0},
       [&](bool overwrite) {
         if (overwrite) {
           restored("photos");
         } else {
           char text[64] = {};
           EXPECT_EQ(readlink((docs + "/photos").c_str(), text, sizeof text - 1),
                     static_cast<ssize_t>(elsewhere.size()));
           EXPECT_EQ(text, elsewhere);
         }
         EXPECT_EQ(ListDir(elsewhere), std::vector<std::string>{"hers.txt"});
         restored("report.txt");
         restored("bob");
       },
       {"[photos] not copied: a link stands at its place",
        "restore: [/docs] was not restored whole: 1 of its entries were left as they stood"}},
      {"an item the version does not hold",
       [&] { RemoveTree(docs + "/report.txt"); },
       {"/docs/missing.txt", "/docs/report.txt"},
       {1, 1},
       [&](bool) { restored("report.txt"); },
       {"restore: [/docs/missing.txt] is not in the version"}},
  };
  for (const Case &c : cases) {
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (overwrite ? ", overwrite" : ", no overwrite"));
      ASSERT_NO_FATAL_FAILURE(reset());
      c.change();
      SyslogListener log;
      std::string violations;
      EXPECT_EQ(restore(c.items, overwrite, &violations), c.status[overwrite]);
      EXPECT_EQ(violations, "");
      c.check(overwrite);
      for (const auto &line : c.status[overwrite] != 0 ? c.logged : std::vector<std::string>{})
        EXPECT_TRUE(log.Contains(line)) << line;
      KORR::Backup::RestoreProgress progress;
      ASSERT_TRUE(progress.loadLastResult());
      const int result = c.status[overwrite] == 0 ? KORR::Backup::PROGRESS_RESULT_DONE
                                                  : KORR::Backup::PROGRESS_RESULT_FAILED;
      EXPECT_EQ(progress.getShareResult("docs"), result);
      EXPECT_EQ(progress.getShareResult(""), result);
      // Of what the version holds, another user reads nothing more than in
      // its source.
      TreeSnapshot now = Snapshot(docs, false);
      std::erase_if(now, [&](const auto &entry) { return saved.count(entry.first) == 0; });
      EXPECT_EQ(MoreReadable(readable, ReadableAs(kAlice, docs, now)), "");
    }
  }
}

// A restore of a share traced: `on_made` sees the path of each partial
// file the restore opens in the share's folder. The exit status.
int TracedRestore(const std::string &id, bool overwrite,
                  const std::function<void(pid_t, const std::string &)> &on_made) {
  const std::string option = overwrite ? R"({"conflict":"overwrite"})" : "{}";
  return TraceProgramTree(
      {{kLocal, "--restore", "--task_id", id, "--share_list", R"(["/docs"])", "--option", option},
       EnvironmentWith({})},
      [&](pid_t pid, const SystemCall &call) {
        if (call.number != SYS_openat || call.result < 0)
          return false;
        const std::string path = DescriptorPath(pid, call.result);
        if (path.starts_with("/volume1/docs/") && path.find("/.korrbkp.") != std::string::npos)
          on_made(pid, path);
        return false;
      });
}

void EmptyDocs() {
  for (const auto &name : ListDir("/volume1/docs"))
    RemoveTree("/volume1/docs/" + name);
}

// One entry of a tree that cannot be restored (a user removed its partial
// file before it was stored) is logged with its path and passed over:
// every other entry of the item comes back, folders' times too, and the
// item and the restore end failed.
TEST_F(RobustTest, ARestoreGoesOnPastAFailedEntry) {
  const std::string docs = "/volume1/docs";
  for (int i = 0; i < 30; ++i)
    WriteFile(docs + "/bob/f" + std::to_string(i), "bob's file " + std::to_string(i) + "\n");
  WriteFile(docs + "/bob/sub/deeper.txt", "deeper\n");
  const std::string id = std::to_string(MakeTask(false));
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const TreeSnapshot saved =
      Snapshot(TargetPath(false) + "/" + versions.front().versionId + "/docs", false);
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "no overwrite");
    EmptyDocs();
    SyslogListener log;
    // The 15th file of 30 made in bob's folder.
    int made = 0;
    std::string removed;
    const int status = TracedRestore(id, overwrite, [&](pid_t, const std::string &path) {
      if (path.starts_with(docs + "/bob/.korrbkp.") && ++made == 15) {
        removed = path;
        EXPECT_EQ(unlink(path.c_str()), 0);
      }
    });
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(status, 1);
    // Exactly the file whose partial went is missing.
    const std::string missing = Differences(saved, Snapshot(docs, false));
    ASSERT_TRUE(missing.starts_with("missing [bob/f") && missing.ends_with("]\n") &&
                std::ranges::count(missing, '\n') == 1)
        << missing;
    const std::string name = missing.substr(strlen("missing [bob/"), missing.size() - 15);
    EXPECT_TRUE(log.Contains("cannot store [" + name + "]"));
    EXPECT_TRUE(log.Contains("[bob/" + name + "] not copied: "));
    EXPECT_TRUE(
        log.Contains("restore: [/docs] was not restored whole: 1 of its entries could not be "
                     "restored"));
    KORR::Backup::RestoreProgress progress;
    ASSERT_TRUE(progress.loadLastResult());
    EXPECT_EQ(progress.getShareResult("docs"), KORR::Backup::PROGRESS_RESULT_FAILED);
    EXPECT_EQ(progress.getShareResult(""), KORR::Backup::PROGRESS_RESULT_FAILED);
    EXPECT_EQ(ListDir(korr::backup_tools::kRestoreRecords), std::vector<std::string>{});
  }
}

// A cancel (SIGTERM) while the first file is written ends the restore at
// once: no entry after it is tried, none is taken for a failed one.
TEST_F(RobustTest, ACanceledRestoreStopsAtOnce) {
  const std::string id = std::to_string(MakeTask(false));
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  EmptyDocs();
  SyslogListener log;
  bool canceled = false;
  const int status = TracedRestore(id, false, [&](pid_t pid, const std::string &) {
    if (!canceled)
      canceled = kill(pid, SIGTERM) == 0;
  });
  ASSERT_TRUE(canceled);
  EXPECT_EQ(status, 1);
  for (const auto &[path, entry] : Snapshot("/volume1/docs", false))
    EXPECT_EQ(entry.type, 'd') << path;
  EXPECT_TRUE(log.Contains("restore: [/docs] canceled"));
  EXPECT_FALSE(log.Contains("not copied"));
  EXPECT_FALSE(log.Contains("was not restored"));
  KORR::Backup::RestoreProgress progress;
  ASSERT_TRUE(progress.loadLastResult());
  EXPECT_EQ(progress.getShareResult(""), KORR::Backup::PROGRESS_RESULT_CANCELED);
}

// A version a restore reads is not deleted under it: a delete asked for
// while the restore writes its first file is refused as busy, the version
// stays as it was and the restore ends done with all of it. Once the
// restore has ended the version deletes.
TEST_F(RobustTest, AVersionIsNotDeletedUnderARestore) {
  for (int i = 0; i < 30; ++i)
    WriteFile("/volume1/docs/bob/f" + std::to_string(i), "bob's file " + std::to_string(i) + "\n");
  const std::string id = std::to_string(MakeTask(false));
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string version = versions.front().versionId;
  const std::string folder = TargetPath(false) + "/" + version;
  const TreeSnapshot saved = Snapshot(folder);
  EmptyDocs();
  auto manager = KORR::Backup::VersionManager::factory(repo_, "unit");
  ASSERT_NE(manager, nullptr);
  SyslogListener log;
  bool asked = false, deleted = true;
  int error = 0;
  const int status = TracedRestore(id, false, [&](pid_t, const std::string &) {
    if (asked)
      return;
    asked = true;
    deleted = manager->deleteVersions({version});
    std::string text;
    error = manager->getError(text);
  });
  ASSERT_TRUE(asked);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(error, KORR::Backup::kErrBusy);
  EXPECT_TRUE(log.Contains("version [" + version + "] of [unit] not removed: a restore reads it"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Differences(saved, Snapshot(folder)), "");
  EXPECT_EQ(Differences(Snapshot(folder + "/docs", false), Snapshot("/volume1/docs", false)), "");
  KORR::Backup::RestoreProgress progress;
  ASSERT_TRUE(progress.loadLastResult());
  EXPECT_EQ(progress.getShareResult(""), KORR::Backup::PROGRESS_RESULT_DONE);

  EXPECT_TRUE(manager->deleteVersions({version}));
  EXPECT_FALSE(PathExists(folder));
}

// A restore of a version a delete holds (alone, as deleteVersions holds
// what it removes) starts nothing and says why; the image tool exits 2,
// the status that means busy.
TEST_F(RobustTest, AVersionBeingDeletedIsNotRestored) {
  ASSERT_NO_FATAL_FAILURE(AddShare("restore"));
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "image" : "local");
    const std::string id = std::to_string(MakeTask(image));
    ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
    auto versions = Versions();
    ASSERT_EQ(versions.size(), 1u);
    const std::string version = versions.front().versionId;
    korr::io::UniqueFd held(
        open((TargetPath(image) + "/" + version).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(KORR::Backup::internal::LockVersionAlone(held.get()));
    SyslogListener log;
    int status;
    if (image) {
      WriteFile("/tmp/job", R"({"restore_obj":[{"source":"/docs","dest":"/volume1/restore"}]})");
      status = Status({kImage, "-r", "/volume1/@img_bkp_repo", "-t", "unit", "-v", version, "-j",
                       "/tmp/job", "--overwrite"});
    } else {
      status = Status({kLocal, "--restore", "--task_id", id, "--share_list", R"(["/docs"])",
                       "--option", R"({"dest_folder":"/restore"})"});
    }
    EXPECT_EQ(status, image ? 2 : 1);
    EXPECT_EQ(ListDir("/volume1/restore"), std::vector<std::string>{});
    EXPECT_TRUE(log.Contains("version [" + version +
                             "] of [unit] is not restored: it is being "
                             "deleted"));
    EXPECT_TRUE(log.Contains(std::string(image ? "korrimgbkp" : "korrlocalbkp") + ": version [" +
                             version + "] of target [unit] is being deleted: nothing is restored"));
  }
}

// Entries that go from the version while a restore copies it (someone
// removed them there) are not restored and fail the restore, each counted
// as an entry that could not be restored: never a restore that ends done
// without them.
TEST_F(RobustTest, EntriesGoneFromTheVersionFailTheRestore) {
  const std::string docs = "/volume1/docs";
  for (int i = 0; i < 30; ++i)
    WriteFile(docs + "/bob/f" + std::to_string(i), "bob's file " + std::to_string(i) + "\n");
  const std::string id = std::to_string(MakeTask(false));
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string bob = TargetPath(false) + "/" + versions.front().versionId + "/docs/bob";
  EmptyDocs();
  SyslogListener log;
  // When the first of bob's files is written, all of bob goes from the
  // version: the file being copied is open already, the other 29 are gone.
  bool removed = false;
  const int status = TracedRestore(id, false, [&](pid_t, const std::string &path) {
    if (!removed && path.starts_with(docs + "/bob/.korrbkp.")) {
      removed = true;
      RemoveTree(bob);
    }
  });
  ASSERT_TRUE(removed);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ListDir(docs + "/bob").size(), 1u);
  EXPECT_EQ(ReadFile(docs + "/report.txt"), "Quarterly report\n");
  EXPECT_TRUE(log.Contains("changed or went from the version while it was copied"));
  EXPECT_TRUE(
      log.Contains("restore: [/docs] was not restored whole: 29 of its entries could not be "
                   "restored"));
  EXPECT_FALSE(log.Contains("vanished ["));
  KORR::Backup::RestoreProgress progress;
  ASSERT_TRUE(progress.loadLastResult());
  EXPECT_EQ(progress.getShareResult("docs"), KORR::Backup::PROGRESS_RESULT_FAILED);
  EXPECT_EQ(progress.getShareResult(""), KORR::Backup::PROGRESS_RESULT_FAILED);
}

// A destination that runs out of space after the restore's first file
// (the free-space check passed) stops the restore at the next one: that
// entry is named once, no entry after it is tried, nor any later item
// (each of them named as not restored), and the restore ends failed with
// no partial file left. One item, and three.
TEST_F(RobustTest, ARestoreStopsWhereItsDestinationRunsOutOfSpace) {
  for (int i = 0; i < 10; ++i)
    WriteFile("/volume1/docs/many/f" + std::to_string(i), std::string(16384, 'a' + i));
  const std::string id = std::to_string(MakeTask(false));
  ASSERT_EQ(Status({kBackup, "--backup", id}), 0);
  ASSERT_NO_FATAL_FAILURE(AddShare("restore"));
  ASSERT_NO_FATAL_FAILURE(MountTmpfs("/volume1/restore"));
  // Takes every free block of the destination.
  auto fill = [] {
    struct statvfs fs;
    if (statvfs("/volume1/restore", &fs) != 0)
      return false;
    korr::io::UniqueFd filler(
        open("/volume1/restore/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    return filler.ok() &&
           posix_fallocate(filler.get(), 0, static_cast<off_t>(fs.f_bavail * fs.f_frsize)) == 0 &&
           statvfs("/volume1/restore", &fs) == 0 && fs.f_bavail == 0;
  };
  struct Case {
    const char *items;
    std::vector<std::string> later;  // the items after the one that filled it
  } cases[] = {
      {R"(["/docs"])", {}},
      {R"(["/docs/many","/docs/photos","/docs/report.txt"])", {"/docs/photos", "/docs/report.txt"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.items);
    for (const auto &name : ListDir("/volume1/restore"))
      RemoveTree("/volume1/restore/" + name);
    SyslogListener log;
    int made = 0;  // partial files the restore opened
    bool full = false;
    const int status =
        TraceProgramTree({{kLocal, "--restore", "--task_id", id, "--share_list", c.items,
                           "--option", R"({"dest_folder":"/restore"})"},
                          EnvironmentWith({})},
                         [&](pid_t pid, const SystemCall &call) {
                           if (call.number != SYS_openat || call.result < 0)
                             return false;
                           const std::string path = DescriptorPath(pid, call.result);
                           if (path.starts_with("/volume1/restore/") &&
                               path.find("/.korrbkp.") != std::string::npos && ++made == 2)
                             full = fill();
                           return false;
                         });
    ASSERT_TRUE(full);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(made, 2);
    std::vector<std::string> not_copied;
    for (const auto &record : log.Records()) {
      if (record.find("not copied") != std::string::npos)
        not_copied.push_back(record);
    }
    ASSERT_EQ(not_copied.size(), 1u);
    EXPECT_NE(not_copied.front().find("No space left on device"), std::string::npos)
        << not_copied.front();
    EXPECT_TRUE(log.Contains("restore: [/docs"));
    for (const auto &item : c.later)
      EXPECT_TRUE(log.Contains("restore: [" + item + "] was not restored: the restore stopped"))
          << item;
    size_t files = 0;
    for (const auto &[path, entry] : Snapshot("/volume1/restore", false)) {
      EXPECT_EQ(path.find(".korrbkp."), std::string::npos) << path;
      // Nothing of a later item.
      EXPECT_FALSE(!c.later.empty() && (path.starts_with("photos") || path == "report.txt"))
          << path;
      files += entry.type == 'f' && path != "filler";
    }
    EXPECT_EQ(files, 1u);
    KORR::Backup::RestoreProgress progress;
    ASSERT_TRUE(progress.loadLastResult());
    EXPECT_EQ(progress.getShareResult(""), KORR::Backup::PROGRESS_RESULT_FAILED);
  }
}

// A version a backup writes is not deleted under it: a delete asked for
// while the backup copies its first file answers busy and removes nothing,
// and the backup ends with the whole version.
TEST_F(RobustTest, AVersionIsNotDeletedWhileItIsBackedUp) {
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "image" : "local");
    const std::string id = std::to_string(MakeTask(image));
    auto manager = KORR::Backup::VersionManager::factory(repo_, "unit");
    ASSERT_NE(manager, nullptr);
    const std::string target = TargetPath(image);
    SyslogListener log;
    std::string version;
    bool deleted = true;
    int error = 0;
    const int status = TraceProgramTree(
        {{kBackup, "--backup", id}, EnvironmentWith({})}, [&](pid_t pid, const SystemCall &call) {
          if (!version.empty() || call.number != SYS_openat || call.result < 0)
            return false;
          const std::string path = DescriptorPath(pid, call.result);
          if (!path.starts_with(target + "/") || path.find("/docs/") == std::string::npos)
            return false;
          version =
              path.substr(target.size() + 1, path.find('/', target.size() + 1) - target.size() - 1);
          deleted = manager->deleteVersions({version});
          std::string text;
          error = manager->getError(text);
          return false;
        });
    ASSERT_FALSE(version.empty());
    EXPECT_FALSE(deleted);
    EXPECT_EQ(error, KORR::Backup::kErrBusy);
    EXPECT_TRUE(log.Contains("version [" + version + "] of [unit] not removed"));
    EXPECT_EQ(status, 0);
    auto versions = Versions();
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions.front().versionId, version);
    EXPECT_EQ(versions.front().status, KORR::Backup::kVersionSuccess);
    EXPECT_EQ(Differences(Snapshot("/volume1/docs", false),
                          Snapshot(target + "/" + version + "/docs", false)),
              "");
    ASSERT_TRUE(manager->deleteVersions({version}));
  }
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
  int status = TraceProgramTree(
      {{kBackup, "--backup", id}, EnvironmentWith({})}, [&](pid_t pid, const SystemCall &call) {
        if (!first.empty() || call.number != SYS_openat || call.result < 0)
          return false;
        std::string path = DescriptorPath(pid, call.result);
        if (!path.starts_with(TargetPath(false) + "/") || path.find("/docs/many/") == path.npos)
          return false;
        // The entry being copied stays; everything else listed goes.
        first = path.substr(path.rfind('/') + 1);
        for (const auto &name : ListDir("/volume1/docs/many")) {
          if (name != first)
            RemoveTree("/volume1/docs/many/" + name);
        }
        return false;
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
  // The source on a volume that keeps larger values than the target's:
  // ext4 with values in inodes of their own (up to 64 KiB), where the
  // target's keeps one block's worth.
  ASSERT_NO_FATAL_FAILURE(
      MountExt4("/volume1/docs/mem", "/tmp/mem.img", "loop", "16M", {"-O", "ea_inode"}));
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
