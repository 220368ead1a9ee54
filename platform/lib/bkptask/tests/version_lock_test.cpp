// Folder locks: never on the folder a user may open, but on a root-only lock
// file that follows the folder through a rename, ends with the descriptor it
// was taken through, and goes with its last holder; what killed holders
// leave goes at the next list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <list>
#include <string>
#include <vector>

#include "base/io.h"
#include "bkptask/bkptask.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "local_volume_fixture.h"
#include "version_lock.h"

namespace {

using namespace KORR::Backup;
using namespace KORR::Backup::internal;
using korr::io::UniqueFd;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::SystemCall;

UniqueFd OpenFolder(const std::string &path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

class VersionLockTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MountVolume();
    MakeDirs(kVersion, 0755);
  }
  void TearDown() override {
    SetFolderIdentityHook(nullptr);
    LocalVolumeTest::TearDown();
  }
  static constexpr const char *kVersion = "/volume1/backup/t/20261201-010000";
  static constexpr const char *kImageTarget = "/volume1/@img_bkp_repo/pc";

  // An image repository on /volume1 with the target "pc" and the complete
  // versions `ids`.
  static Repository ImageRepository(std::initializer_list<const char *> ids) {
    Repository repository = MakeImageRepository();
    for (const char *id : ids)
      korr::testing::WriteFile(std::string(kImageTarget) + "/" + id + "/version.json",
                               R"({"time":100,"status":)" + std::to_string(kVersionSuccess) + "}");
    return repository;
  }
  static std::vector<std::string> LockFiles() {
    return PathExists(kLockFolder) ? ListDir(kLockFolder) : std::vector<std::string>{};
  }
};

TEST_F(VersionLockTest, LocksAreOnRootOnlyFilesThatFollowTheFolder) {
  UniqueFd restore = OpenFolder(kVersion);
  ASSERT_TRUE(LockVersionShared(restore.get()));
  // Nothing is locked on the folder itself: anyone who opens it may lock it
  // and changes nothing.
  UniqueFd folder = OpenFolder(kVersion);
  EXPECT_EQ(flock(folder.get(), LOCK_EX | LOCK_NB), 0);
  // The lock file: root's 0600, in the root-only lock folder.
  struct stat st;
  ASSERT_EQ(stat(kLockFolder, &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::vector<std::string> files = ListDir(kLockFolder);
  ASSERT_EQ(files.size(), 1u);
  const std::string lock_file = std::string(kLockFolder) + "/" + files.front();
  ASSERT_EQ(lstat(lock_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A delete is refused while the restore holds it, also under another name.
  UniqueFd deleting = OpenFolder(kVersion);
  EXPECT_FALSE(LockVersionAlone(deleting.get()));
  EXPECT_EQ(errno, EBUSY);
  const std::string moved = "/volume1/backup/t/.moved";
  ASSERT_EQ(rename(kVersion, moved.c_str()), 0);
  UniqueFd renamed = OpenFolder(moved);
  EXPECT_FALSE(LockVersionAlone(renamed.get()));
  EXPECT_EQ(errno, EBUSY);

  // Closed, the restore's lock is let go at the next lock call; one let go
  // of is free at once, and its lock file goes with its last holder.
  restore.reset();
  ASSERT_TRUE(LockVersionAlone(renamed.get()));
  EXPECT_FALSE(LockVersionShared(deleting.get()));
  EXPECT_EQ(errno, EBUSY);
  UnlockVersion(renamed.get());
  ASSERT_TRUE(LockVersionShared(deleting.get()));
  UnlockVersion(deleting.get());
  EXPECT_EQ(ListDir(kLockFolder), std::vector<std::string>{});

  // A lock file that is not root's alone is refused (one a holder keeps).
  FolderLock holder;
  ASSERT_TRUE(holder.Take(renamed.get(), LOCK_SH | LOCK_NB));
  ASSERT_EQ(chown(lock_file.c_str(), 1024, 100), 0);
  EXPECT_FALSE(LockVersionShared(deleting.get()));
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(chown(lock_file.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(lock_file.c_str(), 0644), 0);
  EXPECT_FALSE(LockVersionAlone(deleting.get()));
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(chmod(lock_file.c_str(), 0600), 0);
  holder.Release();

  // Removed while held alone: the lock file goes with the folder, and one
  // that opened it before cannot have it.
  ASSERT_TRUE(LockVersionAlone(renamed.get()));
  ASSERT_EQ(rmdir(moved.c_str()), 0);
  UnlockVersion(renamed.get());
  EXPECT_EQ(ListDir(kLockFolder), std::vector<std::string>{});
  EXPECT_FALSE(LockVersionShared(deleting.get()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ListDir(kLockFolder), std::vector<std::string>{});
}

TEST_F(VersionLockTest, AFolderLockWaitsForItsHolderAndEndsWithIt) {
  UniqueFd target = OpenFolder(kVersion);
  FolderLock first;
  ASSERT_TRUE(first.Take(target.get(), LOCK_EX | LOCK_NB));
  FolderLock second;
  EXPECT_FALSE(second.Take(target.get(), LOCK_EX | LOCK_NB));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(second.held());
  first.Release();
  EXPECT_TRUE(second.Take(target.get(), LOCK_EX));
  EXPECT_TRUE(second.held());
  // Another process meets it too.
  pid_t child = fork();
  if (child == 0) {
    UniqueFd own = OpenFolder(kVersion);
    _exit(LockVersionShared(own.get()) ? 0 : errno == EBUSY ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// What the seam reports: one inode number for every folder, no birth time
// (a volume that keeps none).
void OneInodeWithoutBirth(struct statx &identity) {
  identity.stx_ino = 42;
  identity.stx_mask &= ~STATX_BTIME;
}

TEST_F(VersionLockTest, FoldersOfTwoVolumesWithOneInodeNumberLockApart) {
  SetFolderIdentityHook(OneInodeWithoutBirth);
  const std::string beside = "/volume1/backup/t/20261202-010000";
  const std::string elsewhere = "/tmp/t/20261201-010000";  // the sandbox's tmpfs
  MakeDirs(beside, 0755);
  MakeDirs(elsewhere, 0755);
  UniqueFd first = OpenFolder(kVersion), second = OpenFolder(beside), other = OpenFolder(elsewhere);
  struct stat a, b;
  ASSERT_EQ(fstat(first.get(), &a), 0);
  ASSERT_EQ(fstat(other.get(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev);
  ASSERT_TRUE(LockVersionAlone(first.get()));
  // On one volume, one inode number and no birth time are one folder.
  EXPECT_FALSE(LockVersionAlone(second.get()));
  EXPECT_EQ(errno, EBUSY);
  // The device keeps the other volume's folder apart.
  EXPECT_TRUE(LockVersionAlone(other.get()));
  EXPECT_EQ(LockFiles().size(), 2u);
  UnlockVersion(other.get());
  UnlockVersion(first.get());
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

// True for the return of an rmdir (unlinkat) that removed the folder `name`.
bool RemovedFolder(pid_t pid, const SystemCall &call, const std::string &name) {
  return call.number == SYS_unlinkat && call.result == 0 &&
         (call.arguments[2] & AT_REMOVEDIR) != 0 &&
         korr::testing::TraceeString(pid, call.arguments[1]) == name;
}

// A version delete killed after its folder went leaves the folder's lock
// file; the next list of any target removes it, and never the file of a
// lock that is held.
TEST_F(VersionLockTest, ALockFileAKilledDeleteLeftGoesAtTheNextList) {
  const Repository repository = ImageRepository({"v1", "v2"});
  auto manager = VersionManager::factory(repository, "pc");
  ASSERT_NE(manager, nullptr);
  bool killed = false;
  korr::testing::TraceTreeInChild([&] { return manager->deleteVersions({"v1"}) ? 0 : 1; },
                                  [&](pid_t pid, const SystemCall &call) {
                                    return killed =
                                               killed || RemovedFolder(pid, call, ".deleting.v1");
                                  });
  ASSERT_TRUE(killed);
  ASSERT_FALSE(PathExists(std::string(kImageTarget) + "/.deleting.v1"));
  ASSERT_EQ(LockFiles().size(), 1u);
  // A restore reads v2 meanwhile.
  UniqueFd restore = OpenFolder(std::string(kImageTarget) + "/v2");
  ASSERT_TRUE(LockVersionShared(restore.get()));
  const std::vector<std::string> held = LockFiles();
  ASSERT_EQ(held.size(), 2u);
  std::list<VersionInfo> versions;
  int total = 0;
  ASSERT_TRUE(manager->listVersions(ListOption(), versions, total));
  EXPECT_EQ(total, 1);
  // Only the restore's file is left, and its lock still holds.
  const std::vector<std::string> left = LockFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(std::find(held.begin(), held.end(), left.front()), held.end());
  EXPECT_FALSE(manager->deleteVersions({"v2"}));
  std::string text;
  EXPECT_EQ(manager->getError(text), kErrBusy);
  UnlockVersion(restore.get());
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

// True at the entry of an open that would make a file in the lock folder.
bool MakesLockFile(pid_t pid, const SystemCall &call) {
  if (call.number != SYS_openat || (call.arguments[2] & O_CREAT) == 0)
    return false;
  const std::string path = korr::testing::ChangedPath(pid, call);
  return path.starts_with(std::string(kLockFolder) + "/") && !PathExists(path);
}

// A delete whose version lock file cannot be made (the disk is full)
// answers an I/O error and says so; it changes nothing, and with space the
// version goes.
TEST_F(VersionLockTest, ADeleteWhoseLockFileCannotBeMadeAnswersAnIOError) {
  const Repository repository = ImageRepository({"v1"});
  auto manager = VersionManager::factory(repository, "pc");
  ASSERT_NE(manager, nullptr);
  korr::testing::SyslogListener log;
  int refused = 0;
  const int status = korr::testing::TraceTreeInChild(
      [&] {
        std::string text;
        return !manager->deleteVersions({"v1"}) && manager->getError(text) == kErrIO ? 0 : 1;
      },
      [](pid_t, const SystemCall &) { return false; },
      [&](pid_t pid, const SystemCall &call) {
        if (!MakesLockFile(pid, call))
          return 0;
        ++refused;
        return ENOSPC;
      });
  EXPECT_GT(refused, 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(
      log.Contains("version [v1] of [pc] not removed: its lock cannot be taken: No space left"));
  EXPECT_FALSE(log.Contains("a restore reads it"));
  EXPECT_TRUE(PathExists(std::string(kImageTarget) + "/v1/version.json"));
  EXPECT_TRUE(manager->deleteVersions({"v1"}));
  EXPECT_FALSE(PathExists(std::string(kImageTarget) + "/v1"));
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

}  // namespace
