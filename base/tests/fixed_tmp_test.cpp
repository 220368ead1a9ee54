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

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/io.h"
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

// Plants root's own entry of the other type at a row's name: a file (with
// bytes) where a folder belongs, a folder (with a file) where a file does.
void PlantOtherType(const korr::io::FixedTmpPath &row) {
  if (row.kind == FixedKind::kFolder) {
    korr::testing::WriteFile(row.path, "root's");
    return;
  }
  korr::testing::WriteFile(std::string(row.path) + "/inside", "root's");
}

ino_t InodeAt(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0 ? st.st_ino : 0;
}

// At every row, root's own entry that is only of the other type is neither
// used nor removed: the open fails with the errno of the type, and the entry
// keeps its inode and bytes. The same entry made another user's, or
// writable by others, is replaced by the row's own.
TEST_F(FixedTmpTest, RootsEntryOfTheOtherTypeStaysAndAnyoneElsesIsReplaced) {
  const struct {
    const char *what;
    std::function<bool(const char *)> spoil;  // of root's planted entry
    bool replaced;
  } owners[] = {
      {"root's", [](const char *) { return true; }, false},
      {"root's, writable by others", [](const char *path) { return chmod(path, 0777) == 0; }, true},
      {"another user's", [](const char *path) { return chown(path, kUser, kUser) == 0; }, true},
  };
  for (const auto *row : korr::io::kFixedTmpPaths) {
    for (const auto &owner : owners) {
      SCOPED_TRACE(std::string(row->path) + ", " + owner.what);
      korr::testing::RemoveTree("/tmp/lock");
      if (row != &kTmpLockFolder) {
        korr::testing::RemoveTree(row->path);
        const int folder = OpenFixedTmpPath(kTmpLockFolder, O_RDONLY);
        ASSERT_GE(folder, 0);
        close(folder);
      }
      PlantOtherType(*row);
      ASSERT_TRUE(owner.spoil(row->path));
      const ino_t planted = InodeAt(row->path);

      const int fd = OpenFixedTmpPath(*row, O_RDONLY);
      if (!owner.replaced) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, row->kind == FixedKind::kFolder ? ENOTDIR : EISDIR);
        EXPECT_EQ(InodeAt(row->path), planted);
        const std::string inside = row->kind == FixedKind::kFolder
                                       ? std::string(row->path)
                                       : std::string(row->path) + "/inside";
        EXPECT_EQ(korr::testing::ReadFile(inside), "root's");
        continue;
      }
      ASSERT_GE(fd, 0);
      struct stat st {};
      ASSERT_EQ(fstat(fd, &st), 0);
      close(fd);
      EXPECT_TRUE(korr::io::IsSystemsOwn(st, row->kind, row->mode));
      EXPECT_NE(st.st_ino, planted);
    }
  }
}

// A row in the lock folder, while root's own file stands at the folder's
// name: the row cannot be opened (ENOTDIR), and the file stays.
TEST_F(FixedTmpTest, ARowInAFolderThatIsRootsFileFails) {
  korr::testing::WriteFile("/tmp/lock", "root's");
  EXPECT_EQ(OpenFixedTmpPath(korr::io::kTmpServerFormLock, O_RDONLY), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(korr::testing::ReadFile("/tmp/lock"), "root's");
}

// What a maker killed before its swap left beside a fixed name (root's
// folder or file under "<name>.XXXXXX") goes when the name is made next;
// the copy a live maker holds, another user's, a link, a copy of another
// name and a name someone gave stay.
TEST_F(FixedTmpTest, CopiesOfAKilledMakerGoWhenTheNameIsMadeNext) {
  using korr::testing::MakeDirs;
  using korr::testing::PathExists;
  using korr::testing::WriteFile;
  // The lock folder is missing, as after a kill before its swap.
  MakeDirs("/tmp/lock.Ab12cd/inside");
  MakeDirs("/tmp/lock.backup");
  MakeDirs("/tmp/lock.Hers12");
  ASSERT_EQ(chown("/tmp/lock.Hers12", kUser, kUser), 0);
  ASSERT_EQ(symlink("/tmp/lock.backup", "/tmp/lock.Link12"), 0);
  MakeDirs("/tmp/lock.Held12");
  korr::testing::HoldingProcess maker([] {
    const int fd = open("/tmp/lock.Held12", O_RDONLY | O_DIRECTORY);
    return fd >= 0 && korr::io::HoldTemporaryCopy(fd);
  });
  ASSERT_TRUE(maker.holding());
  int fd = OpenFixedTmpPath(kTmpLockFolder, O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(PathExists("/tmp/lock.Ab12cd"));
  for (const char *path :
       {"/tmp/lock.backup", "/tmp/lock.Hers12", "/tmp/lock.Link12", "/tmp/lock.Held12"})
    EXPECT_TRUE(PathExists(path)) << path;

  // A lock file in it is missing, as after a kill before its swap.
  WriteFile("/tmp/lock/lock_serverform.x1Y2z3", "", 0600);
  WriteFile("/tmp/lock/lock_serverform.backup", "");
  WriteFile("/tmp/lock/lock_other.x1Y2z3", "", 0600);
  fd = OpenFixedTmpPath(korr::io::kTmpServerFormLock, O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(ListDir("/tmp/lock"), (std::vector<std::string>{"lock_other.x1Y2z3", "lock_serverform",
                                                            "lock_serverform.backup"}));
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
