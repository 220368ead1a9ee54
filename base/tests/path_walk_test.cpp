#include "base/path_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "korr/testing/sandbox.h"

namespace {

using korr::io::OpenBelow;
using korr::io::OpenRegularBeneath;
using korr::io::RemoveTreeAt;
using korr::io::SetRemoveTreeHook;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::SandboxTest;
using korr::testing::WriteFile;

class PathWalkTest : public SandboxTest {
 protected:
  void TearDown() override {
    SetRemoveTreeHook(nullptr);
    SandboxTest::TearDown();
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

}  // namespace
