#include "base/path_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::io::FolderChain;
using korr::io::OpenBelow;
using korr::io::OpenRegularBeneath;
using korr::io::RemoveChildren;
using korr::io::RemoveFailure;
using korr::io::RemoveStep;
using korr::io::RemoveTreeAt;
using korr::io::SetRemoveTreeHook;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::MountTest;
using korr::testing::PathExists;
using korr::testing::WriteFile;

class PathWalkTest : public MountTest {
 protected:
  void TearDown() override {
    SetRemoveTreeHook(nullptr);
    MountTest::TearDown();
  }
};

TEST_F(PathWalkTest, LinksAnywhereInThePathAreRefused) {
  WriteFile("/volume1/share/dir/file", "data");
  WriteFile("/etc/secret/key", "secret");
  ASSERT_EQ(symlink("/etc/secret", "/volume1/share/dir/up"), 0);
  ASSERT_EQ(symlink("/", "/volume1/share/root"), 0);
  ASSERT_EQ(symlink("file", "/volume1/share/dir/alias"), 0);
  struct Case {
    const char *path;
    int flags;
    int error;  // 0: opens
  } cases[] = {
      {"share/dir/file", O_RDONLY, 0},
      {"share//./dir/file", O_RDONLY, 0},
      {"share/dir", O_RDONLY | O_DIRECTORY, 0},
      {"share/dir/up/key", O_RDONLY, ELOOP},           // a link in the middle
      {"share/root/etc/secret/key", O_RDONLY, ELOOP},  // a link to "/"
      {"share/dir/alias", O_RDONLY, ELOOP},            // a link at the end
      {"share/root", O_RDONLY | O_DIRECTORY, ELOOP},
      {"share/dir/../dir/file", O_RDONLY, EXDEV},
      {"share/none/file", O_RDONLY, ENOENT},
      {"share/dir/file/x", O_RDONLY, ENOTDIR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    int fd = OpenBelow("/volume1", c.path, c.flags);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << errno;
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
    }
    if (fd >= 0)
      close(fd);
  }
  // Creating through a link in the middle makes nothing at its target.
  EXPECT_EQ(OpenBelow("/volume1", "share/dir/up/new", O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_FALSE(PathExists("/etc/secret/new"));
}

TEST_F(PathWalkTest, OnlyRegularFilesAreOpenedForReading) {
  WriteFile("/volume1/share/file", "data");
  ASSERT_EQ(mkfifo("/volume1/share/fifo", 0644), 0);
  ASSERT_EQ(symlink("file", "/volume1/share/link"), 0);
  int root = open("/volume1", O_PATH | O_DIRECTORY);
  ASSERT_GE(root, 0);
  int fd = OpenRegularBeneath(root, "share/file");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  // A FIFO nobody writes to would hang an open without O_NONBLOCK.
  errno = 0;
  EXPECT_EQ(OpenRegularBeneath(root, "share/fifo"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(OpenRegularBeneath(root, "share/link"), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(OpenRegularBeneath(root, "share"), -1);
  EXPECT_EQ(errno, EISDIR);
  close(root);
}

// The folder the remover has listed is swapped for a link to a root-only
// folder before it is entered: the link is removed, its target is kept.
int g_swaps = 0;
void SwapForLink(int folder_fd, const char *name) {
  if (std::string(name) != "sub")
    return;
  ASSERT_EQ(rename("/volume1/share/version/sub", "/volume1/share/moved"), 0);
  ASSERT_EQ(symlinkat("/etc/victim", folder_fd, "sub"), 0);
  ++g_swaps;
}

TEST_F(PathWalkTest, RemovalNeverFollowsAFolderSwappedForALink) {
  for (int i = 0; i < 20; ++i)
    WriteFile("/etc/victim/f" + std::to_string(i), "keep");
  WriteFile("/volume1/share/version/sub/a", "a");
  WriteFile("/volume1/share/version/sub/deeper/b", "b");
  WriteFile("/volume1/share/version/top", "t");
  SetRemoveTreeHook(SwapForLink);
  int share = open("/volume1/share", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(share, 0);
  EXPECT_TRUE(RemoveTreeAt(share, "version"));
  close(share);
  EXPECT_EQ(g_swaps, 1);
  EXPECT_EQ(ListDir("/etc/victim").size(), 20u);
  EXPECT_FALSE(PathExists("/volume1/share/version"));
  EXPECT_TRUE(PathExists("/volume1/share/moved/deeper/b"));
}

TEST_F(PathWalkTest, RemovesTreesLinksAsLinks) {
  WriteFile("/etc/keep/file", "keep");
  WriteFile("/volume1/share/t/a/b/c", "x");
  ASSERT_EQ(symlink("/etc/keep", "/volume1/share/t/a/link"), 0);
  ASSERT_EQ(mkfifo("/volume1/share/t/fifo", 0600), 0);
  ASSERT_EQ(symlink("/etc/keep", "/volume1/share/toplink"), 0);
  int share = open("/volume1/share", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(share, 0);
  EXPECT_TRUE(RemoveTreeAt(share, "t"));
  EXPECT_TRUE(RemoveTreeAt(share, "toplink"));
  EXPECT_TRUE(RemoveTreeAt(share, "gone"));
  EXPECT_FALSE(RemoveTreeAt(share, ".."));
  close(share);
  EXPECT_TRUE(PathExists("/etc/keep/file"));
  EXPECT_EQ(ListDir("/volume1/share"), std::vector<std::string>{});
}

// Asked for a report, the remover stops at the first failure and names the
// step and the entry, relative to where the removal started.
TEST_F(PathWalkTest, RemovalReportsTheFailingStepAndEntry) {
  // A read-only file system: nothing in it can be unlinked or removed.
  WriteFile("/volume1/ro/d/f", "x");
  MakeDirs("/volume1/ro/e/g");
  ASSERT_EQ(mount("/volume1/ro", "/volume1/ro", nullptr, MS_BIND, nullptr), 0);
  mounts_.push_back("/volume1/ro");
  ASSERT_EQ(mount(nullptr, "/volume1/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  // Another file system mounted inside the tree.
  WriteFile("/volume1/share/t/file", "x");
  MountTmpfs("/volume1/share/t/m");
  // One folder deeper than the remover goes.
  MakeDirs("/volume1/share/deep");
  std::string too_deep;
  {
    int fd = open("/volume1/share/deep", O_RDONLY | O_DIRECTORY);
    for (int depth = 1; depth <= korr::io::kMaxTreeDepth + 1; ++depth) {
      ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
      int child = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = child;
      too_deep += too_deep.empty() ? "d" : "/d";
    }
    close(fd);
  }
  int ro = open("/volume1/ro", O_RDONLY | O_DIRECTORY);
  int share = open("/volume1/share", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(ro, 0);
  ASSERT_GE(share, 0);
  struct Case {
    const char *what;
    std::function<bool(RemoveFailure *)> remove;
    RemoveStep step;
    std::string path;
    int error;
  } cases[] = {
      {"file on a read-only file system",
       [&](RemoveFailure *f) { return RemoveTreeAt(ro, "d", f); }, RemoveStep::kUnlink, "f", EROFS},
      {"folder on a read-only file system",
       [&](RemoveFailure *f) { return RemoveTreeAt(ro, "e", f); }, RemoveStep::kRemoveFolder, "g",
       EROFS},
      {"other file system inside", [&](RemoveFailure *f) { return RemoveTreeAt(share, "t", f); },
       RemoveStep::kRemoveFolder, "m", EXDEV},
      {"too deep",
       [&](RemoveFailure *f) { return korr::io::RemoveTree("/volume1/share/deep/", f); },
       RemoveStep::kOpenFolder, too_deep, ELOOP},
      {"bad descriptor", [&](RemoveFailure *f) { return RemoveChildren(-1, f); }, RemoveStep::kStat,
       "", EBADF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    RemoveFailure failure;
    errno = 0;
    EXPECT_FALSE(c.remove(&failure));
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(failure.step, c.step);
    EXPECT_EQ(failure.path, c.path);
    EXPECT_EQ(failure.error, c.error);
  }
  close(ro);
  close(share);
  EXPECT_TRUE(PathExists("/volume1/share/t/m"));
  EXPECT_TRUE(PathExists("/volume1/share/deep/d"));
}

// Deep trees are walked within the soft descriptor limit of a login
// session or a service, whatever the host's limit is.
class DeepTreeTest : public PathWalkTest {
 protected:
  static constexpr int kLevels = 1600;

  void SetUp() override {
    PathWalkTest::SetUp();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(1024, saved_.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  void TearDown() override {
    setrlimit(RLIMIT_NOFILE, &saved_);
    PathWalkTest::TearDown();
  }

  // `levels` folders "d" below `path`; each folder, `path` too, holds a
  // file "f" and a link "l" to "/etc/keep".
  static void MakeDeepTree(const std::string &path, int levels) {
    MakeDirs(path);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int level = 0;; ++level) {
      int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(file, 0);
      close(file);
      ASSERT_EQ(symlinkat("/etc/keep", fd, "l"), 0);
      if (level == levels)
        break;
      ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
      int child = openat(fd, "d", O_RDONLY | O_DIRECTORY);
      close(fd);
      ASSERT_GE(child, 0);
      fd = child;
    }
    close(fd);
  }

  static size_t OpenDescriptors() { return ListDir("/proc/self/fd").size(); }

  struct rlimit saved_ {};
};

std::vector<std::string> Names(int folder_fd) {
  std::vector<std::string> names;
  DIR *dir = fdopendir(openat(folder_fd, ".", O_RDONLY | O_DIRECTORY));
  if (dir == nullptr)
    return names;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.')
      names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DeepTreeTest, WalksDownAndBackWithABoundedNumberOfDescriptors) {
  WriteFile("/etc/keep/file", "keep");
  MakeDeepTree("/volume1/share/t", kLevels);
  const size_t before = OpenDescriptors();
  int top = open("/volume1/share/t", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  {
    // Down to the bottom listing each folder, and back up listing it again:
    // every folder is the one entered, reopened or not, with 32 open.
    FolderChain chain(top, 32);
    size_t most = 0;
    while (Names(chain.fd()) == std::vector<std::string>{"d", "f", "l"}) {
      int child = openat(chain.fd(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      ASSERT_GE(child, 0) << chain.depth();
      // Every other level is entered without its name: found again by its
      // inode.
      ASSERT_TRUE(chain.depth() % 2 == 0 ? chain.Enter(korr::io::MakeFd(child), "d")
                                         : chain.Enter(korr::io::MakeFd(child)));
      most = std::max(most, OpenDescriptors());
    }
    EXPECT_EQ(chain.depth(), static_cast<size_t>(kLevels));
    EXPECT_EQ(Names(chain.fd()), (std::vector<std::string>{"f", "l"}));
    EXPECT_LE(most, before + 1 + 32);
    while (chain.depth() > 0) {
      ASSERT_TRUE(chain.Leave()) << chain.depth() << " " << errno;
      ASSERT_EQ(Names(chain.fd()), (std::vector<std::string>{"d", "f", "l"})) << chain.depth();
    }
    EXPECT_EQ(chain.fd(), top);
  }
  // Removed whole, links as links, with no descriptor left open.
  RemoveFailure failure;
  EXPECT_TRUE(RemoveTreeAt(top, "d", &failure, korr::io::kMaxPathDepth))
      << failure.path.size() << " " << failure.error;
  close(top);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(ListDir("/volume1/share/t"), (std::vector<std::string>{"f", "l"}));
  EXPECT_EQ(ListDir("/etc/keep"), std::vector<std::string>{"file"});
}

// Deep in the removal, a folder near the top is moved out of the tree, into
// a folder that holds an entry of the name the removal would remove next:
// the climb back finds another parent and stops there.
int g_removals = 0;
void MoveNearTheTop(int, const char *) {
  if (++g_removals != 3 * 1000)
    return;
  ASSERT_EQ(rename("/volume1/share/t/d/d", "/volume1/out/moved"), 0);
}

TEST_F(DeepTreeTest, AFolderMovedAwayDuringTheClimbStopsTheRemoval) {
  MakeDirs("/volume1");
  int volume = open("/volume1", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(volume, 0);
  RemoveFailure report;
  for (RemoveFailure *failure : {static_cast<RemoveFailure *>(nullptr), &report}) {
    SCOPED_TRACE(failure == nullptr ? "removing all it can" : "stopping at the first failure");
    SetRemoveTreeHook(nullptr);
    RemoveTreeAt(volume, "share", nullptr, korr::io::kMaxPathDepth);
    RemoveTreeAt(volume, "out");
    MakeDeepTree("/volume1/share/t", kLevels);
    MakeDirs("/volume1/out/d");
    WriteFile("/volume1/out/f", "keep");
    int share = open("/volume1/share", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(share, 0);
    g_removals = 0;
    SetRemoveTreeHook(MoveNearTheTop);
    errno = 0;
    EXPECT_FALSE(RemoveTreeAt(share, "t", failure, korr::io::kMaxPathDepth));
    EXPECT_EQ(errno, ESTALE);
    close(share);
    EXPECT_EQ(ListDir("/volume1/out"), (std::vector<std::string>{"d", "f", "moved"}));
    EXPECT_TRUE(PathExists("/volume1/share/t/d"));
    // The moved folder was emptied below, as part of the tree.
    EXPECT_FALSE(PathExists("/volume1/out/moved/d"));
  }
  EXPECT_EQ(report.step, RemoveStep::kOpenFolder);
  EXPECT_EQ(report.path, "d/d");
  EXPECT_EQ(report.error, ESTALE);
  close(volume);
}

// The inodes of the folders this process holds open.
std::vector<ino_t> OpenFolderInodes() {
  std::vector<ino_t> inodes;
  for (const auto &name : ListDir("/proc/self/fd")) {
    struct stat st;
    if (stat(("/proc/self/fd/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      inodes.push_back(st.st_ino);
  }
  return inodes;
}

std::string Level(const std::string &top, int level) {
  std::string path = top;
  for (int i = 0; i < level; ++i)
    path += "/d";
  return path;
}

ino_t InodeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A user reorganises a deep tree while a walk is at its bottom: a folder
// near the top, one whose descriptor the chain closed, or one it holds is
// moved out of the tree. The climb reaches every folder it held, wherever
// it went, and each closed one only where its name still leads to it: the
// levels it cannot reach answer ESTALE, in one run that ends at the folder
// that moved, and the walk goes on above it.
TEST_F(DeepTreeTest, AWalkGoesOnAboveAFolderMovedWhileItWasBelow) {
  constexpr int kDepth = 60;
  constexpr size_t kOpen = 16;
  const std::string top_path = "/volume1/share/t";
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "a closed folder moves" : "an open folder moves");
    korr::io::RemoveTree("/volume1/share");
    korr::io::RemoveTree("/volume1/out");
    WriteFile("/etc/keep/file", "keep");
    MakeDeepTree(top_path, kDepth);
    MakeDirs("/volume1/out");
    const size_t before = OpenDescriptors();
    int top = open(top_path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    FolderChain chain(top, kOpen);
    while (chain.depth() < static_cast<size_t>(kDepth)) {
      int child = openat(chain.fd(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      ASSERT_GE(child, 0);
      ASSERT_TRUE(chain.Enter(korr::io::MakeFd(child), "d"));
    }
    EXPECT_LE(OpenDescriptors(), before + 1 + kOpen);
    // The folder to move: the deepest one above the bottom's open levels
    // whose descriptor the chain closed, or one it holds.
    const std::vector<ino_t> open_inodes = OpenFolderInodes();
    int moved = 0;
    for (int level = kDepth - 8; level > 4 && moved == 0; --level) {
      const bool held =
          std::count(open_inodes.begin(), open_inodes.end(), InodeOf(Level(top_path, level))) != 0;
      if (held != closed)
        moved = level;
    }
    ASSERT_NE(moved, 0);
    ASSERT_EQ(rename(Level(top_path, moved).c_str(), "/volume1/out/moved"), 0);
    int failed = 0;
    bool back_above = false;
    while (chain.depth() > 0) {
      const size_t depth = chain.depth() - 1;
      errno = 0;
      if (!chain.Leave()) {
        EXPECT_EQ(errno, ESTALE);
        EXPECT_GE(static_cast<int>(depth), moved);
        EXPECT_EQ(chain.fd(), -1);
        ++failed;
        continue;
      }
      const bool moved_left = static_cast<int>(depth) == moved - 1;
      EXPECT_EQ(chain.left_moved(), moved_left) << depth;
      back_above = back_above || moved_left;
      const std::vector<std::string> names =
          moved_left ? std::vector<std::string>{"f", "l"} : std::vector<std::string>{"d", "f", "l"};
      EXPECT_EQ(Names(chain.fd()), names) << depth;
    }
    EXPECT_TRUE(back_above);
    EXPECT_EQ(failed != 0, closed);
    EXPECT_EQ(chain.fd(), top);
    close(top);
  }
}

// Deep in the removal, a user frees the inode number of a folder whose
// descriptor the removal closed (she moves what lies below it away and
// removes it), makes folders outside the tree until one gets that number,
// and moves the deeper folder into it. The climb never takes the stand-in
// for the folder it entered: the removal fails with ESTALE and nothing of
// the stand-in's is touched.
std::string g_stand_in;
void FreeAndReuseAClosedLevel(int folder_fd, const char *) {
  struct stat here;
  if (!g_stand_in.empty() || fstat(folder_fd, &here) != 0 ||
      here.st_ino != InodeOf(Level("/volume2/t", 60)))
    return;
  const std::vector<ino_t> open_inodes = OpenFolderInodes();
  int level = 40;
  while (level > 10 && std::count(open_inodes.begin(), open_inodes.end(),
                                  InodeOf(Level("/volume2/t", level))) != 0)
    --level;
  ASSERT_GT(level, 10) << "every level is held";
  const std::string freed = Level("/volume2/t", level);
  const ino_t inode = InodeOf(freed);
  ASSERT_EQ(rename((freed + "/d").c_str(), "/volume2/below"), 0);
  ASSERT_EQ(rmdir(freed.c_str()), 0);
  // Folders at the top of a volume take the lowest free number.
  for (int i = 0; g_stand_in.empty(); ++i) {
    const std::string candidate = "/volume2/s" + std::to_string(i);
    ASSERT_EQ(mkdir(candidate.c_str(), 0755), 0)
        << "no folder got inode " << inode << ": " << strerror(errno);
    if (InodeOf(candidate) == inode)
      g_stand_in = candidate;
  }
  for (int i = 0; i < 27; ++i)
    WriteFile(g_stand_in + "/file" + std::to_string(i), "hers");
  ASSERT_EQ(rename("/volume2/below", (g_stand_in + "/d").c_str()), 0);
}

TEST_F(DeepTreeTest, AStandInWithAFreedInodeNumberIsNotTakenForTheFolderEntered) {
  // Few inodes, so that one freed is soon handed out again (a journal
  // lets ext4 hand it out at once); a budget of 16 open levels, so that
  // most levels are closed.
  ASSERT_NO_FATAL_FAILURE(
      MountExt4("/volume2", "/tmp/reuse.img", "loop", "8M", {"-N", "256", "-j"}));
  // Folders alone: a name once looked up in a folder would keep it in
  // memory after its removal, and its number with it.
  MakeDirs(Level("/volume2/t", 61));
  WriteFile(Level("/volume2/t", 61) + "/f", "bottom");
  struct rlimit low;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &low), 0);
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  g_stand_in.clear();
  SetRemoveTreeHook(FreeAndReuseAClosedLevel);
  RemoveFailure failure;
  errno = 0;
  EXPECT_FALSE(korr::io::RemoveTree("/volume2/t", &failure));
  SetRemoveTreeHook(nullptr);
  ASSERT_FALSE(g_stand_in.empty());
  EXPECT_EQ(failure.error, ESTALE);
  std::vector<std::string> expected;
  for (int i = 0; i < 27; ++i)
    expected.push_back("file" + std::to_string(i));
  expected.push_back("d");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(g_stand_in), expected);
  EXPECT_TRUE(PathExists("/volume2/t"));
}

}  // namespace
