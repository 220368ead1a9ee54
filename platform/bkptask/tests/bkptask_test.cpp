/*
 * Tests of the backup library run inside a sandbox. Repository and task records are saved,
 * reloaded, listed and removed. A local share target manager creates, looks up and removes
 * targets, and a version manager lists, browses and deletes version folders. Managers for other
 * transfer types answer not supported. Scratch files, last backup results and the task deletion
 * log are also checked. The expected ids of 1 assume each test starts with nothing stored.
 */
#include "bkptask/bkptask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korr/testing/sandbox.h"

namespace {

using namespace KORR::Backup;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SandboxTest;
using korr::testing::WriteFile;

class BackupLibraryTest : public SandboxTest {
 protected:
  // Builds a repository that transfers locally to the share "backup" on "/volume1", creating that
  // folder first. The share options go through the repository's target manager, which must report
  // them complete before the save. EXPECT rather than ASSERT lets the helper still return a value
  // when a step fails.
  Repository LocalRepository() {
    MakeDirs("/volume1/backup");
    Repository repository;
    EXPECT_TRUE(repository.setTransferType(Repository::SZV_TRANS_LOCAL));
    EXPECT_TRUE(repository.setTargetType(Repository::SZV_TARGET_SHARE));
    repository.setName("local");
    Json::Value json(Json::objectValue);
    json[Repository::SZK_REMOTE_VOLUME] = "/volume1";
    json[Repository::SZK_REMOTE_SHARE] = "backup";
    bool complete = false;
    auto manager = TargetManager::factory(repository);
    EXPECT_NE(manager, nullptr);
    EXPECT_TRUE(manager->setRepositoryOptions(repository, json, complete));
    EXPECT_TRUE(complete);
    EXPECT_TRUE(repository.save());
    return repository;
  }
};

TEST_F(BackupLibraryTest, RepositoriesAndTasksAreStored) {
  Repository repository = LocalRepository();
  // The first repository saved gets id 1, and the later load(1) depends on that.
  EXPECT_EQ(repository.getId(), 1);
  Repository loaded;
  ASSERT_TRUE(loaded.load(1));
  EXPECT_EQ(loaded.getName(), "local");
  std::string share;
  EXPECT_TRUE(loaded.getOptions()->optGet(Repository::SZK_REMOTE_SHARE, share));
  EXPECT_EQ(share, "backup");
  // An unknown transfer type is refused, and the earlier type stays in place.
  EXPECT_FALSE(loaded.setTransferType("ftp"));
  EXPECT_EQ(loaded.getTransferType(), Repository::SZV_TRANS_LOCAL);

  Task task;
  task.setName("daily");
  task.setRepositoryId(1);
  ASSERT_TRUE(task.setTargetId("daily_1"));
  // A target id that climbs out with ".." is rejected.
  EXPECT_FALSE(task.setTargetId("../x"));
  task.setOption(Task::SZK_TRANS_ENCRYPT, true);
  ASSERT_TRUE(task.save());
  Task second;
  second.setName("weekly");
  ASSERT_TRUE(second.save());
  // Task ids are handed out one after another.
  EXPECT_EQ(second.getId(), task.getId() + 1);

  std::list<Task> tasks;
  ASSERT_TRUE(Task::list(tasks));
  ASSERT_EQ(tasks.size(), 2u);
  bool encrypt = false;
  EXPECT_TRUE(tasks.front().getOptions()->optGet(Task::SZK_TRANS_ENCRYPT, encrypt));
  EXPECT_TRUE(encrypt);
  // Only the option that was set shows up in the serialized options.
  EXPECT_EQ(tasks.front().getOptions()->optToJsonString(), R"({"trans_encrypt":true})");

  // Stored records hold credentials: owner-only files.
  struct stat st;
  // The stored repository record must be readable and writable by its owner only.
  ASSERT_EQ(stat("/usr/korr/etc/bkptask/repo/1", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(second.remove());
  Task gone;
  EXPECT_FALSE(gone.load(second.getId()));
}

TEST_F(BackupLibraryTest, LocalTargetsAndVersions) {
  Repository repository = LocalRepository();
  auto manager = TargetManager::factory(repository.getId());
  ASSERT_NE(manager, nullptr);
  std::string text;
  EXPECT_EQ(manager->getDestStatus(text), 0);

  TargetInfo info;
  info.taskName = "daily";
  info.linkKey = "k1";
  info.hasLinkKey = true;
  std::string dir;
  ASSERT_TRUE(manager->getCandidateDir("daily", dir));
  EXPECT_EQ(dir, "daily");
  ASSERT_TRUE(manager->createTarget(dir, info));
  // Once "daily" exists, the next candidate name gets the suffix "_1".
  ASSERT_TRUE(manager->getCandidateDir("daily", dir));
  EXPECT_EQ(dir, "daily_1");
  // A name that escapes the share is refused, and the error is recorded as kErrBadParam.
  EXPECT_FALSE(manager->createTarget("../escape", info));
  EXPECT_EQ(manager->getLastError(), kErrBadParam);

  TargetInfo found;
  ASSERT_TRUE(manager->getTargetInfo("daily", found));
  EXPECT_EQ(found.linkKey, "k1");
  EXPECT_TRUE(found.hasLinkKey);
  EXPECT_FALSE(manager->getTargetInfo("none", found));
  EXPECT_EQ(manager->getLastError(), kErrNoTarget);

  // Two versions the test makes, and a folder that is no version.
  WriteFile("/volume1/backup/daily/20261201-010000/version.json", R"({"id":1,"time":1796086800})");
  WriteFile("/volume1/backup/daily/20261201-010000/docs/a.txt", "aa");
  WriteFile("/volume1/backup/daily/20261202-010000/version.json",
            R"({"id":2,"time":1796173200,"status":"partial"})");
  MakeDirs("/volume1/backup/daily/scratch");
  auto versions = VersionManager::factory(repository, "daily");
  ASSERT_NE(versions, nullptr);
  ASSERT_TRUE(versions->isValid());
  std::list<VersionInfo> list;
  int total = 0;
  // "scratch" holds no version.json, so only two versions are counted, with the later one listed
  // first.
  ASSERT_TRUE(versions->listVersions(ListOption{}, list, total));
  ASSERT_EQ(total, 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.front().id, 2);
  EXPECT_EQ(list.front().status, "partial");
  EXPECT_EQ(list.back().name, "20261201-010000");
  // With ListOption{1, 1}, only the second of the two versions comes back.
  ASSERT_TRUE(versions->listVersions(ListOption{1, 1}, list, total));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().id, 1);

  std::list<BrowseInfo> entries;
  ASSERT_TRUE(versions->listFolder(1, "docs", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().name, "a.txt");
  // The size is the byte count of "aa".
  EXPECT_EQ(entries.front().size, 2);
  // A folder path that climbs out of the version is refused with kErrBadParam.
  EXPECT_FALSE(versions->listFolder(1, "../../..", entries));
  std::string why;
  EXPECT_EQ(versions->getError(why), kErrBadParam);

  // Deleting version 2 removes its whole folder.
  ASSERT_TRUE(versions->deleteVersions({2}));
  EXPECT_FALSE(PathExists("/volume1/backup/daily/20261202-010000"));
  ASSERT_TRUE(manager->removeTarget("daily"));
  EXPECT_FALSE(PathExists("/volume1/backup/daily"));
}

TEST_F(BackupLibraryTest, RemovingATargetNeverFollowsALink) {
  Repository repository = LocalRepository();
  auto manager = TargetManager::factory(repository);
  ASSERT_TRUE(manager->createTarget("t", TargetInfo{}));
  WriteFile("/etc/keep/file", "keep");
  ASSERT_EQ(symlink("/etc/keep", "/volume1/backup/t/link"), 0);
  // Removing the target deletes the symlink itself, not the folder it points to.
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
  EXPECT_EQ(manager->getDestStatus(text), -1);
  EXPECT_EQ(manager->getLastError(), kErrNotSupported);
  // A repository with no transfer or target type gets no manager at all, and an unknown repository
  // id gets none either.
  EXPECT_EQ(TargetManager::factory(Repository()), nullptr);  // no types: no manager
  EXPECT_EQ(TargetManager::factory(42), nullptr);            // no such repository
}

TEST_F(BackupLibraryTest, ScratchFilesAndResults) {
  std::string path;
  {
    // The scratch file exists while the object lives and is gone once the scope ends.
    ScopedTempFile scratch("", true);
    ASSERT_TRUE(scratch.isValid());
    path = scratch.getPath();
    EXPECT_TRUE(PathExists(path));
  }
  EXPECT_FALSE(PathExists(path));
  // Task 3 has no recorded result yet, so "none" is reported. Removing the result brings that
  // back.
  EXPECT_EQ(BackupProgress::getLastBackupResult(3), "none");
  ASSERT_TRUE(BackupProgress::setLastBackupResultFailed(3));
  EXPECT_EQ(BackupProgress::getLastBackupResult(3), "failed");
  ASSERT_TRUE(BackupProgress::removeLastBackupResult(3));
  EXPECT_EQ(BackupProgress::getLastBackupResult(3), "none");

  Task task;
  task.setName("x\ny");
  ASSERT_TRUE(task.save());
  ASSERT_TRUE(writeLogTaskDelete(task));
  std::string log = ReadFile("/var/log/korrbackup.log");
  // The newline in the task name appears as a space in the log line, so each record stays on one
  // line.
  EXPECT_NE(log.find("\ttask_delete\ttask [x y] (id 1)\n"), std::string::npos);
}

}  // namespace
