// Fixed names in /tmp: the table's rows, what counts as the system's own,
// a user's process that meets a bad entry, and several root processes that
// replace one bad entry at once.
#include "base/fixed_tmp.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"

namespace {

using korr::io::FixedKind;
using korr::io::kTmpLockFolder;
using korr::io::OpenFixedTmpPath;
using korr::testing::ListDir;

constexpr uid_t kUser = 65534;

class FixedTmpTest : public korr::testing::SandboxTest {};

// Each row lies directly in /tmp or in a folder row, and no name repeats.
TEST_F(FixedTmpTest, EveryRowLiesInTmpOrInAFolderRow) {
  std::set<std::string> folders{"/tmp"};
  std::set<std::string> seen;
  for (const auto *row : korr::io::kFixedTmpPaths) {
    if (row->kind == FixedKind::kFolder)
      folders.insert(row->path);
  }
  for (const auto *row : korr::io::kFixedTmpPaths) {
    const std::string path = row->path;
    EXPECT_TRUE(seen.insert(path).second) << path;
    EXPECT_TRUE(folders.count(path.substr(0, path.rfind('/'))) == 1) << path;
    EXPECT_EQ(row->mode & 022, 0u) << path;  // none is meant for others to write
  }
}

// Opens the lock folder as the user in a child: 0 when taken, 1 when
// refused with EACCES, 2 otherwise.
int OpenAsUser() {
  return korr::testing::RunInChild([] {
    if (!korr::testing::BecomeUser(kUser))
      return 2;
    const int fd = OpenFixedTmpPath(kTmpLockFolder, O_RDONLY);
    return fd >= 0 ? 0 : errno == EACCES ? 1 : 2;
  });
}

uid_t OwnerOfLockFolder() {
  struct stat st {};
  return lstat("/tmp/lock", &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A user's process never takes what another user left and cannot replace
// it; it takes root's own or its own, and makes a missing one as itself,
// which root replaces when it comes.
TEST_F(FixedTmpTest, AUsersProcessTakesRootsOrItsOwn) {
  ASSERT_EQ(mkdir("/tmp/lock", 0777), 0);
  ASSERT_EQ(chown("/tmp/lock", kUser + 1, kUser + 1), 0);
  EXPECT_EQ(OpenAsUser(), 1);
  EXPECT_EQ(OwnerOfLockFolder(), kUser + 1);

  int fd = OpenFixedTmpPath(kTmpLockFolder, O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(OwnerOfLockFolder(), 0u);
  EXPECT_EQ(OpenAsUser(), 0);

  korr::testing::RemoveTree("/tmp/lock");
  EXPECT_EQ(OpenAsUser(), 0);
  EXPECT_EQ(OwnerOfLockFolder(), kUser);
  fd = OpenFixedTmpPath(kTmpLockFolder, O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(OwnerOfLockFolder(), 0u);
}

// Root processes that meet the same bad entry at once all succeed, the
// system's own entry stands at the name, and nothing is left beside it.
TEST_F(FixedTmpTest, ReplacersAtOnceAgreeOnOneEntry) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    korr::testing::RemoveTree("/tmp/lock");
    ASSERT_EQ(mkdir("/tmp/lock", 0777), 0);
    ASSERT_EQ(chown("/tmp/lock", kUser, kUser), 0);
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        const int fd = OpenFixedTmpPath(kTmpLockFolder, O_RDONLY);
        struct stat st {};
        const char taken = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == 0 ? 1 : 0;
        _exit(write(results[1], &taken, 1) == 1 ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(results[1]);
    for (pid_t pid : children)
      waitpid(pid, nullptr, 0);
    struct stat there {};
    ASSERT_EQ(lstat("/tmp/lock", &there), 0);
    EXPECT_TRUE(S_ISDIR(there.st_mode));
    EXPECT_EQ(there.st_uid, 0u);
    char taken = 0;
    int count = 0;
    while (read(results[0], &taken, 1) == 1)
      count += taken;
    close(results[0]);
    EXPECT_EQ(count, 4);
    for (const std::string &name : ListDir("/tmp"))
      EXPECT_EQ(name.rfind("lock.", 0), std::string::npos) << name;
  }
}

}  // namespace
