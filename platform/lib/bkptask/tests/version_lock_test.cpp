// Folder locks: never on the folder a user may open, but on a root-only lock
// file that follows the folder through a rename, ends with the descriptor it
// was taken through, and goes with the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/io.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "version_lock.h"

namespace {

using namespace KORR::Backup::internal;
using korr::io::UniqueFd;
using korr::testing::ListDir;
using korr::testing::MakeDirs;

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
  static constexpr const char *kVersion = "/volume1/backup/t/20261201-010000";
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
  // of is free at once.
  restore.reset();
  ASSERT_TRUE(LockVersionAlone(renamed.get()));
  EXPECT_FALSE(LockVersionShared(deleting.get()));
  EXPECT_EQ(errno, EBUSY);
  UnlockVersion(renamed.get());
  ASSERT_TRUE(LockVersionShared(deleting.get()));
  UnlockVersion(deleting.get());

  // A lock file that is not root's alone is refused.
  ASSERT_EQ(chown(lock_file.c_str(), 1024, 100), 0);
  EXPECT_FALSE(LockVersionShared(deleting.get()));
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(chown(lock_file.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(lock_file.c_str(), 0644), 0);
  EXPECT_FALSE(LockVersionAlone(deleting.get()));
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(chmod(lock_file.c_str(), 0600), 0);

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

}  // namespace
