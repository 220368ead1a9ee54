/*
 * Tests the backup library in a sandbox with a mounted local volume. It covers stored repository
 * and task records, local targets and their versions, browsing and restoring through a transfer
 * agent, tree removal, the tool runner and the debug switch. Most tests store a local repository
 * on the share "backup" of /volume1 and then reach targets and versions through the factories of
 * TargetManager, VersionManager and TransferAgent. Several tests plant symbolic links, FIFOs or
 * malformed JSON records and expect a refusal with kErrBadParam or kErrNoTarget, with files
 * outside the destination left as they were. A remove-tree hook, cleared in TearDown, lets one
 * test change a tree while the library removes it.
 */
#include "bkptask/bkptask.h"

#include "bkptask/bkptask_app.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path_walk.h"
#include "korr/testing/regex_match.h"
#include "korr/testing/sandbox.h"
#include "korr/volumetab.h"
#include "local_volume_fixture.h"
#include "platform/log_store.h"

namespace {

using namespace KORR::Backup;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunInChild;
using korr::testing::SandboxTest;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Extends the local-volume fixture with two helpers: one stores a repository on the mounted
// volume, the other makes a target holding one finished version.
class BackupLibraryTest : public LocalVolumeTest {
 protected:
  // Clears the remove-tree hook before the base teardown, so a hook installed by one test cannot
  // act on removals made later.
  void TearDown() override {
    korr::io::SetRemoveTreeHook(nullptr);
    LocalVolumeTest::TearDown();
  }

  // Mounts the volume first, because setRepositoryOptions checks the share against the mounted
  // volumes. In a fresh sandbox the first saved repository gets id 1, and tests rely on that
  // through load(1) and the record path repo/1.
  Repository LocalRepository() {
    MountVolume();
    Repository repository;
    EXPECT_TRUE(repository.setTransferType(Repository::SZV_TRANS_LOCAL));
    EXPECT_TRUE(repository.setTargetType(Repository::SZV_TARGET_SHARE));
    repository.setName("local");
    Json::Value json(Json::objectValue);
    json[Repository::SZK_REMOTE_VOLUME] = "/volume1";
    json[Repository::SZK_REMOTE_SHARE] = "backup";
    // Starts false so that the check below proves setRepositoryOptions set it.
    bool complete = false;
    auto manager = TargetManager::factory(repository);
    EXPECT_NE(manager, nullptr);
    EXPECT_TRUE(manager->setRepositoryOptions(repository, json, complete));
    EXPECT_TRUE(complete);
    EXPECT_TRUE(repository.save());
    return repository;
  }

  // A target "daily" with the version "20261201-010000".
  std::shared_ptr<VersionManager> DailyVersion(const Repository &repository) {
    // createTarget makes /volume1/backup/daily. The manifest of one version is then written by
    // hand, so that the version manager made afterwards finds exactly that version.
    auto manager = TargetManager::factory(repository);
    EXPECT_TRUE(manager->createTarget("daily", TargetInfo{}));
    WriteFile("/volume1/backup/daily/20261201-010000/version.json",
              R"({"time":1796086800,"status":2})");
    return VersionManager::factory(repository, "daily");
  }
};

// The library carries no SDK of its own: it calls the program's one copy
// (two copies would keep two error states and two of every table).
TEST(BackupLibraryLink, TheSdkComesFromTheProgram) {
  // RTLD_NOLOAD returns a handle only for a library that is already loaded, so this also shows
  // that the test program links the library.
  void *library = dlopen("libkorrbkptask.so", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  // Looked up in the library and what it depends on, not in the program.
  for (const char *symbol :
       {"KLIBCErrGet", "KLIBCErrSetEx", "KORRSchedTaskSave", "gKorrSchedStateEnum"})
    EXPECT_EQ(dlsym(library, symbol), nullptr) << symbol;
  // Drops the reference that dlopen took.
  dlclose(library);
}

TEST_F(BackupLibraryTest, RepositoriesAndTasksAreStored) {
  Repository repository = LocalRepository();
  EXPECT_EQ(repository.getId(), 1);
  Repository loaded;
  ASSERT_TRUE(loaded.load(1));
  EXPECT_EQ(loaded.getName(), "local");
  std::string share;
  EXPECT_TRUE(loaded.getOptions()->optGet(Repository::SZK_REMOTE_SHARE, share));
  EXPECT_EQ(share, "backup");
  // The setter rejects "ftp" and leaves the local transfer type in place.
  EXPECT_FALSE(loaded.setTransferType("ftp"));
  EXPECT_EQ(loaded.getTransferType(), Repository::SZV_TRANS_LOCAL);

  Task task;
  task.setName("daily");
  task.setRepositoryId(1);
  ASSERT_TRUE(task.setTargetId("daily_1"));
  // A target id that would climb out of the destination is refused.
  EXPECT_FALSE(task.setTargetId("../x"));
  task.setOption(Task::SZK_TRANS_ENCRYPT, true);
  ASSERT_TRUE(task.save());
  Task second;
  second.setName("weekly");
  // A task with no repository still saves, and ids are handed out in order, one above the last.
  ASSERT_TRUE(second.save());
  EXPECT_EQ(second.getId(), task.getId() + 1);

  std::list<Task> tasks;
  ASSERT_TRUE(Task::list(tasks));
  ASSERT_EQ(tasks.size(), 2u);
  bool encrypt = false;
  EXPECT_TRUE(tasks.front().getOptions()->optGet(Task::SZK_TRANS_ENCRYPT, encrypt));
  EXPECT_TRUE(encrypt);
  // Only the option that was set appears in the stored JSON.
  EXPECT_EQ(tasks.front().getOptions()->optToJsonString(), R"({"trans_encrypt":true})");

  // Stored records hold credentials: owner-only files.
  struct stat st;
  ASSERT_EQ(stat("/usr/korr/etc/bkptask/repo/1", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Once the record is removed, loading its id fails.
  ASSERT_TRUE(second.remove());
  Task gone;
  EXPECT_FALSE(gone.load(second.getId()));
}

TEST_F(BackupLibraryTest, LocalTargetsAndVersions) {
  Repository repository = LocalRepository();
  auto manager = TargetManager::factory(repository.getId());
  ASSERT_NE(manager, nullptr);
  std::string text;
  // A mounted, usable local share answers 1.
  EXPECT_EQ(manager->getDestStatus(text), 1);

  TargetInfo info;
  info.taskName = "daily";
  info.linkKey = "k1";
  info.hasLinkKey = true;
  std::string dir;
  // getCandidateDir returns the name itself while it is free. Once "daily" exists it returns
  // "daily_1".
  ASSERT_TRUE(manager->getCandidateDir("daily", dir));
  EXPECT_EQ(dir, "daily");
  ASSERT_TRUE(manager->createTarget(dir, info));
  ASSERT_TRUE(manager->getCandidateDir("daily", dir));
  EXPECT_EQ(dir, "daily_1");
  // A name containing ".." is refused, and the reason is kept for getLastError.
  EXPECT_FALSE(manager->createTarget("../escape", info));
  EXPECT_EQ(manager->getLastError(), kErrBadParam);

  TargetInfo found;
  ASSERT_TRUE(manager->getTargetInfo("daily", found));
  EXPECT_EQ(found.linkKey, "k1");
  EXPECT_TRUE(found.hasLinkKey);
  // An unknown target fails with kErrNoTarget rather than kErrBadParam.
  EXPECT_FALSE(manager->getTargetInfo("none", found));
  EXPECT_EQ(manager->getLastError(), kErrNoTarget);

  // Two versions the test makes, and a folder that is no version.
  WriteFile("/volume1/backup/daily/20261201-010000/version.json",
            R"({"time":1796086800,"status":2})");
  WriteFile("/volume1/backup/daily/20261201-010000/docs/a.txt", "aa");
  WriteFile("/volume1/backup/daily/20261202-010000/version.json",
            R"({"time":1796173200,"status":4})");
  // This folder has no version.json, so the lists below do not count it.
  MakeDirs("/volume1/backup/daily/scratch");
  auto versions = VersionManager::factory(repository, "daily");
  ASSERT_NE(versions, nullptr);
  ASSERT_TRUE(versions->isValid());
  std::list<VersionInfo> list;
  int total = 0;
  ASSERT_TRUE(versions->listVersions(ListOption{}, list, total));
  ASSERT_EQ(total, 2);
  ASSERT_EQ(list.size(), 2u);
  // The newest version comes first. The second manifest's status 4 reads back as kVersionPartial.
  EXPECT_EQ(list.front().versionId, "20261202-010000");
  EXPECT_EQ(list.front().status, kVersionPartial);
  EXPECT_EQ(list.back().versionId, "20261201-010000");
  // With ListOption{1, 1} the list holds only the older version, the second of the full list.
  ASSERT_TRUE(versions->listVersions(ListOption{1, 1}, list, total));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().versionId, "20261201-010000");

  std::list<BrowseInfo> entries;
  ASSERT_TRUE(versions->listFolder("20261201-010000", "docs", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().name, "a.txt");
  EXPECT_EQ(entries.front().size, 2u);
  // A path that climbs out of the version is refused, and getError reports kErrBadParam.
  EXPECT_FALSE(versions->listFolder("20261201-010000", "../../..", entries));
  std::string why;
  EXPECT_EQ(versions->getError(why), kErrBadParam);

  // Deleting a version removes its folder; removeTarget then removes the whole target folder.
  ASSERT_TRUE(versions->deleteVersions({"20261202-010000"}));
  EXPECT_FALSE(PathExists("/volume1/backup/daily/20261202-010000"));
  ASSERT_TRUE(manager->removeTarget("daily"));
  EXPECT_FALSE(PathExists("/volume1/backup/daily"));
}

TEST_F(BackupLibraryTest, RemovingATargetNeverFollowsALink) {
  Repository repository = LocalRepository();
  auto manager = TargetManager::factory(repository);
  ASSERT_TRUE(manager->createTarget("t", TargetInfo{}));
  WriteFile("/etc/keep/file", "keep");
  // The link inside the target points at a folder outside the volume. Removal must delete the link
  // itself and leave the folder it names, with its file, untouched.
  ASSERT_EQ(symlink("/etc/keep", "/volume1/backup/t/link"), 0);
  ASSERT_TRUE(manager->removeTarget("t"));
  EXPECT_EQ(ReadFile("/etc/keep/file"), "keep");
}

TEST_F(BackupLibraryTest, OtherTransferTypesAnswerNotSupported) {
  Repository repository;
  ASSERT_TRUE(repository.setTransferType(Repository::SZV_TRANS_RSYNC));
  ASSERT_TRUE(repository.setTargetType(Repository::SZV_TARGET_SHARE));
  auto manager = TargetManager::factory(repository);
  ASSERT_NE(manager, nullptr);
  std::string text;
  // Only local transfer is handled. A manager for rsync exists, but it answers -1 with
  // kErrNotSupported.
  EXPECT_EQ(manager->getDestStatus(text), -1);
  EXPECT_EQ(manager->getLastError(), kErrNotSupported);
  EXPECT_EQ(TargetManager::factory(Repository()), nullptr);  // no types: no manager
  EXPECT_EQ(TargetManager::factory(42), nullptr);            // no such repository
}

TEST_F(BackupLibraryTest, ScratchFilesAndResults) {
  std::string path;
  {
    // The scratch file exists while the object lives, and the check after the block shows it is
    // removed when the object leaves scope.
    ScopedTempFile scratch("", true);
    ASSERT_TRUE(scratch.isValid());
    path = scratch.getPath();
    EXPECT_TRUE(PathExists(path));
  }
  EXPECT_FALSE(PathExists(path));
  // With no stored result the answer is "none". Setting "failed" and then removing the record
  // returns the answer to "none".
  EXPECT_EQ(BackupProgress::getLastBackupResult(3), "none");
  ASSERT_TRUE(BackupProgress::setLastBackupResultFailed(3));
  EXPECT_EQ(BackupProgress::getLastBackupResult(3), "failed");
  ASSERT_TRUE(BackupProgress::removeLastBackupResult(3));
  EXPECT_EQ(BackupProgress::getLastBackupResult(3), "none");

  Task task;
  // The tab and line end in this name are written into the log as spaces, as the pattern "x y z"
  // below requires.
  task.setName("x\ny\tz");
  ASSERT_TRUE(task.save());
  // One entry of the platform's backup log in the log store's line form; a
  // line end or tab of a name cannot split it.
  ASSERT_TRUE(writeLogTaskDelete(task));
  ASSERT_TRUE(writeLogBackupResult(task, "failed", ""));
  const std::string log = ReadFile(KORR_LOG_STORE_DIR "/backup");
  EXPECT_TRUE(korr::testing::RegexMatch(
      log,
      "1\tbackup\t[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}\t[^\t\n]+\troot\ttask_delete: "
      "task \\[x y z\\] \\(id 1\\)\n"
      "3\tbackup\t[^\n]*\tbackup_failed: task \\[x y z\\] \\(id 1\\)\n"))
      << log;
}

TEST_F(BackupLibraryTest, LocalDestinationIsAShareOfAMountedVolume) {
  MountVolume();
  // The cases below need a destination that is both listed in the volume table and mounted.
  // /volume2 has only the mount and /volume3 only the table line.
  MountExt4("/volume2", "/tmp/v2.img");  // mounted, but not in the volume table
  MakeDirs("/volume3");                  // in the table, not mounted
  WriteFile(KORR_VOLUME_TABLE,
            "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/md4 /volume3 normal none loc-internal cnr-internal\n");
  // The share T9 lies under /etc, outside every volume, so it is refused even when asked for under
  // /volume1.
  AddShare("T9", "/etc/T9");
  AddShare("other", "/volume2/other");
  AddShare("third", "/volume3/third");
  struct Case {
    const char *volume, *share;
    bool usable;
  } cases[] = {
      {"/volume1", "backup", true}, {"/volume1/", "backup", true}, {"//etc", "T9", false},
      {"/etc", "T9", false},        {"/volume1", "T9", false},     {"/volume1", "nosuch", false},
      {"/volume2", "other", false}, {"/volume3", "third", false},  {"/volume1", "..", false},
      {"/volume1", "a/b", false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " " + c.share);
    std::string target = "t" + std::to_string(++n);
    Repository repository;
    ASSERT_TRUE(repository.setTransferType(Repository::SZV_TRANS_LOCAL));
    ASSERT_TRUE(repository.setTargetType(Repository::SZV_TARGET_SHARE));
    Json::Value json(Json::objectValue);
    json[Repository::SZK_REMOTE_VOLUME] = c.volume;
    json[Repository::SZK_REMOTE_SHARE] = c.share;
    // Starts as the opposite of the expected answer, so the check proves that setRepositoryOptions
    // wrote the flag in both directions.
    bool complete = !c.usable;
    auto manager = TargetManager::factory(repository);
    ASSERT_TRUE(manager->setRepositoryOptions(repository, json, complete));
    EXPECT_EQ(complete, c.usable);
    // A new manager is made from the repository as the options left it. Both
    // createRemoteRepository and createTarget must then agree with the verdict.
    manager = TargetManager::factory(repository);
    EXPECT_EQ(manager->createRemoteRepository(repository), c.usable);
    EXPECT_EQ(manager->createTarget(target, TargetInfo{}), c.usable);
  }
  // No refused case created the folder of the share outside the volumes.
  EXPECT_FALSE(PathExists("/etc/T9"));
  // t1 comes from the first case, a usable one, so its target record exists.
  EXPECT_TRUE(PathExists("/volume1/backup/t1/target.json"));
}

// Swaps the folder "sub" of the version being deleted for a link to a
// root-only folder after the remover has listed the version (through the
// remover's own descriptor: a removed target leaves its name first).
int g_swaps = 0;
// Called by the remover for each entry. g_swaps counts the calls that reach the swap, and only the
// first of them for "sub" acts.
void SwapSubForLink(int folder_fd, const char *name) {
  if (std::string(name) != "sub" || g_swaps++ > 0)
    return;
  // The real folder is moved out of the version tree through the remover's own descriptor. A link
  // to the root-only record folder then takes its name.
  ASSERT_EQ(renameat(folder_fd, "sub", AT_FDCWD, "/volume1/backup/moved"), 0);
  ASSERT_EQ(symlinkat("/usr/korr/etc/bkptask/repo", folder_fd, "sub"), 0);
}

TEST_F(BackupLibraryTest, DeletingAVersionNeverFollowsAFolderSwappedForALink) {
  Repository repository = LocalRepository();
  auto versions = DailyVersion(repository);
  WriteFile("/volume1/backup/daily/20261201-010000/sub/a", "a");
  WriteFile("/volume1/backup/daily/20261201-010000/z", "z");
  korr::io::SetRemoveTreeHook(SwapSubForLink);
  // Deletion succeeds, the swap happened exactly once, and the record behind the link survives.
  ASSERT_TRUE(versions->deleteVersions({"20261201-010000"}));
  EXPECT_EQ(g_swaps, 1);
  EXPECT_TRUE(PathExists("/usr/korr/etc/bkptask/repo/1"));
  EXPECT_FALSE(PathExists("/volume1/backup/daily/20261201-010000"));
  // The same for a whole target.
  g_swaps = 0;
  // The moved folder must go before the second run, because renaming a directory onto a non-empty
  // one fails.
  korr::testing::RemoveTree("/volume1/backup/moved");
  // deleteVersions left the target folder in place, so this recreates the version with its "sub"
  // folder for removeTarget.
  WriteFile("/volume1/backup/daily/20261201-010000/sub/a", "a");
  auto manager = TargetManager::factory(repository);
  ASSERT_TRUE(manager->removeTarget("daily"));
  EXPECT_EQ(g_swaps, 1);
  EXPECT_TRUE(PathExists("/usr/korr/etc/bkptask/repo/1"));
  EXPECT_FALSE(PathExists("/volume1/backup/daily"));
}

TEST_F(BackupLibraryTest, LinksInTheMiddleOfAPathAreNeverFollowed) {
  Repository repository = LocalRepository();
  auto versions = DailyVersion(repository);
  WriteFile("/volume1/backup/daily/20261201-010000/docs/a.txt", "aa");
  // A link inside the version points at the root of the file system.
  ASSERT_EQ(symlink("/", "/volume1/backup/daily/20261201-010000/link"), 0);
  std::list<BrowseInfo> entries;
  // Walking through the link fails with kErrNoTarget, and so does listing the link as a folder.
  EXPECT_FALSE(versions->listFolder("20261201-010000", "link/usr/korr/etc/bkptask/repo", entries));
  std::string why;
  EXPECT_EQ(versions->getError(why), kErrNoTarget);
  EXPECT_FALSE(versions->listFolder("20261201-010000", "link", entries));
  // The link itself is listed as what it is.
  ASSERT_TRUE(versions->listFolder("20261201-010000", "", entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.back().name, "link");
  EXPECT_FALSE(entries.back().isDir);

  // With a target chosen, the agent's paths start at the target folder "daily".
  auto agent = TransferAgent::factory(repository);
  ASSERT_TRUE(agent->setTargetId("daily"));
  std::list<FileInfo> files;
  EXPECT_FALSE(agent->listDir("20261201-010000/link/usr/korr/etc/bkptask/repo", files));
  EXPECT_EQ(agent->getLastError(), kErrNoTarget);
  EXPECT_FALSE(agent->fileExists("20261201-010000/link/usr/korr/etc/bkptask/repo/1"));
  EXPECT_FALSE(
      agent->receiveFile("20261201-010000/link/usr/korr/etc/bkptask/repo/1", "/tmp/restored"));
  EXPECT_EQ(agent->getLastError(), kErrNoTarget);
  EXPECT_FALSE(PathExists("/tmp/restored"));
  // An ordinary file of the version still restores.
  ASSERT_TRUE(agent->receiveFile("20261201-010000/docs/a.txt", "/tmp/restored"));
  EXPECT_EQ(ReadFile("/tmp/restored"), "aa");

  // The target folder itself swapped for a link.
  ASSERT_EQ(rename("/volume1/backup/daily", "/volume1/backup/real"), 0);
  ASSERT_EQ(symlink("/volume1/backup/real", "/volume1/backup/daily"), 0);
  EXPECT_FALSE(agent->fileExists("20261201-010000/docs/a.txt"));
  EXPECT_FALSE(versions->isValid());
}

// With no target chosen, paths start at the destination folder.
TEST_F(BackupLibraryTest, AgentWithoutTargetReadsFromTheDestination) {
  Repository repository = LocalRepository();
  DailyVersion(repository);
  // The second file lies on the volume but outside the destination folder /volume1/backup.
  WriteFile("/volume1/backup/daily/@app/nas.bvs", "bvs");
  WriteFile("/volume1/outside.bvs", "outside");
  auto agent = TransferAgent::factory(repository);
  ASSERT_TRUE(agent->fileExists("daily/@app/nas.bvs"));
  ASSERT_TRUE(agent->receiveFile("daily/@app/nas.bvs", "/tmp/got"));
  EXPECT_EQ(ReadFile("/tmp/got"), "bvs");
  // A missing file gives kErrNoTarget. A path climbing out, /volume1/backup/daily/@app/../../../
  // to /volume1, gives kErrBadParam instead.
  EXPECT_FALSE(agent->fileExists("daily/@app/missing.bvs"));
  EXPECT_EQ(agent->getLastError(), kErrNoTarget);
  EXPECT_FALSE(agent->receiveFile("daily/@app/../../../outside.bvs", "/tmp/bad"));
  EXPECT_EQ(agent->getLastError(), kErrBadParam);
  EXPECT_FALSE(PathExists("/tmp/bad"));
}

TEST_F(BackupLibraryTest, ToolRunnerAndDebugSwitch) {
  UtilExec exec;
  struct Case {
    std::vector<std::string> argv;
    int result;
  } cases[] = {{{"/bin/true"}, 0},
               {{"/bin/sh", "-c", "exit 3"}, 3},
               {{"/bin/sh", "-c", "kill -KILL $$"}, -1},
               {{"/nonexistent/tool"}, 127}};
  for (const Case &c : cases) {
    // Execv takes a null-terminated array of char pointers. The strings in c.argv outlive the
    // call, so borrowing their buffers is enough.
    std::vector<char *> argv;
    for (const std::string &arg : c.argv)
      argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    // The exit code comes back as it is, a death by signal gives -1, and a program that cannot be
    // started gives 127.
    EXPECT_EQ(exec.Execv(argv[0], argv.data()), c.result) << c.argv.back();
  }

  std::string argument = "unchanged";
  // Without the debug file the switch is off and the argument is left untouched.
  EXPECT_FALSE(Protocol::DebugHelper::DebugEnable(argument));
  EXPECT_EQ(argument, "unchanged");
  EXPECT_FALSE(KORRAppBkpIsDebug());
  WriteFile("/usr/korr/etc/bkptask/debug", "");
  // An empty file yields "--debug". Otherwise the file's first line becomes the argument and later
  // lines are ignored.
  EXPECT_TRUE(Protocol::DebugHelper::DebugEnable(argument));
  EXPECT_EQ(argument, "--debug");
  WriteFile("/usr/korr/etc/bkptask/debug", "-D\nignored\n");
  EXPECT_TRUE(Protocol::DebugHelper::DebugEnable(argument));
  EXPECT_EQ(argument, "-D");
  EXPECT_TRUE(KORRAppBkpIsDebug());
}

TEST_F(BackupLibraryTest, AFifoIsNeverOpenedForARestore) {
  Repository repository = LocalRepository();
  DailyVersion(repository);
  // A FIFO stands in the version where a restorable file could be.
  ASSERT_EQ(mkfifo("/volume1/backup/daily/20261201-010000/fifo", 0644), 0);
  auto agent = TransferAgent::factory(repository);
  ASSERT_TRUE(agent->setTargetId("daily"));
  // Without a writer an open for reading would wait for ever.
  EXPECT_FALSE(agent->receiveFile("20261201-010000/fifo", "/tmp/restored"));
  EXPECT_EQ(agent->getLastError(), kErrNoTarget);
  // A version folder is not a file and cannot be received either.
  EXPECT_FALSE(agent->receiveFile("20261201-010000", "/tmp/restored"));
}

TEST_F(BackupLibraryTest, HostileRecordsAreSkippedAndLogged) {
  Repository repository = LocalRepository();
  auto manager = TargetManager::factory(repository);
  ASSERT_TRUE(manager->createTarget("good", TargetInfo{}));
  SyslogListener log;
  // This nests arrays 1001 deep. Records carrying it are expected to be rejected, like those with
  // a mistyped field or trailing text.
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  WriteFile("/volume1/backup/typed/target.json", R"({"task_name":{"a":1}})");
  WriteFile("/volume1/backup/deep/target.json", R"({"task_name":"x","extra":)" + deep + "}");
  WriteFile("/volume1/backup/trailing/target.json", R"({"task_name":"x"} {"task_name":"y"})");
  std::list<TargetInfo> targets;
  // Only the well-formed target is listed, and the bad ones are skipped without failing the whole
  // list.
  ASSERT_TRUE(manager->enumTargets(targets));
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets.front().targetId, "good");
  TargetInfo info;
  EXPECT_FALSE(manager->getTargetInfo("typed", info));
  EXPECT_EQ(manager->getLastError(), kErrNoTarget);
  // The deep record also makes removeTarget refuse that target. The wrong type of task_name is
  // reported to syslog.
  EXPECT_FALSE(manager->removeTarget("deep"));
  EXPECT_TRUE(log.Contains("field [task_name] has the wrong type"));

  // Versions: a mistyped time, status or modify value, a real number, a
  // time past 32 bits and a deep manifest are skipped.
  WriteFile("/volume1/backup/good/20261201-010000/version.json", R"({"time":"soon"})");
  WriteFile("/volume1/backup/good/20261202-010000/version.json", R"({"time":1,"status":"2"})");
  WriteFile("/volume1/backup/good/20261203-010000/version.json", R"({"time":3,"x":)" + deep + "}");
  WriteFile("/volume1/backup/good/20261204-010000/version.json", R"({"time":5})");
  WriteFile("/volume1/backup/good/20261205-010000/version.json", R"({"time":5.0})");
  WriteFile("/volume1/backup/good/20261206-010000/version.json", R"({"time":4294967296})");
  WriteFile("/volume1/backup/good/20261207-010000/version.json", R"({"time":1,"modify":-1})");
  auto versions = VersionManager::factory(repository, "good");
  std::list<VersionInfo> list;
  int total = 0;
  ASSERT_TRUE(versions->listVersions(ListOption{}, list, total));
  // Of the seven manifests only the one with a plain integer time and no bad fields counts.
  ASSERT_EQ(total, 1);
  EXPECT_EQ(list.front().versionId, "20261204-010000");

  // Task and repository records of the wrong shape: load fails, list skips.
  WriteFile("/usr/korr/etc/bkptask/task/7", R"({"name":{"a":1}})", 0600);
  WriteFile("/usr/korr/etc/bkptask/task/8", R"({"name":"n","options":)" + deep + "}", 0600);
  WriteFile("/usr/korr/etc/bkptask/task/9", R"({"name":"fine","repo_id":1})", 0600);
  WriteFile("/usr/korr/etc/bkptask/repo/5", R"({"transfer_type":1})", 0600);
  Task task;
  EXPECT_FALSE(task.load(7));
  EXPECT_FALSE(task.load(8));
  std::list<Task> tasks;
  ASSERT_TRUE(Task::list(tasks));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks.front().getName(), "fine");
  Repository stored;
  EXPECT_FALSE(stored.load(5));
  // A repository record of the wrong shape fails to load, so no manager can be made from its id.
  EXPECT_EQ(TargetManager::factory(5), nullptr);
  // A result record whose "result" is not a string reads as "none".
  WriteFile("/usr/korr/etc/bkptask/result/9", R"({"result":[1]})", 0600);
  EXPECT_EQ(BackupProgress::getLastBackupResult(9), "none");
}

TEST_F(BackupLibraryTest, TwoProcessesSavingOneTaskKeepBothChanges) {
  Task task;
  task.setName("daily");
  task.setOption(Task::SZK_TRANS_COMPRESS, false);
  ASSERT_TRUE(task.save());
  const int id = task.getId();
  Task mine;
  ASSERT_TRUE(mine.load(id));
  // Another process renames the task after this one loaded it.
  EXPECT_EQ(RunInChild([id] {
              Task other;
              if (!other.load(id) || !other.setName("renamed") ||
                  !other.setOption(Task::SZK_TRANS_DELTA, true) || !other.save()) {
                return 1;
              }
              return 0;
            }),
            0);
  mine.setOption(Task::SZK_TRANS_COMPRESS, true);
  // The save merges with the stored record: the child's name and delta option stay, and this
  // process's compress option is added.
  ASSERT_TRUE(mine.save());
  EXPECT_EQ(mine.getName(), "renamed");  // the object now holds the record as stored
  Task stored;
  ASSERT_TRUE(stored.load(id));
  EXPECT_EQ(stored.getName(), "renamed");
  bool compress = false, delta = false;
  EXPECT_TRUE(stored.getOptions()->optGet(Task::SZK_TRANS_COMPRESS, compress));
  EXPECT_TRUE(compress);
  EXPECT_TRUE(stored.getOptions()->optGet(Task::SZK_TRANS_DELTA, delta));
  EXPECT_TRUE(delta);

  // A task removed by another process is not brought back by a save.
  ASSERT_TRUE(stored.remove());
  mine.setName("again");
  // The save fails once the record is gone and does not create the file again.
  EXPECT_FALSE(mine.save());
  EXPECT_FALSE(PathExists("/usr/korr/etc/bkptask/task/" + std::to_string(id)));
}

}  // namespace
