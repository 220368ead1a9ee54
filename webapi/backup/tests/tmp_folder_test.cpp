// Scratch folder volume choice and folder removal.
#include "tmp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// The tests create folders, write files and mount tmpfs at absolute paths such as /tmp, /outside
// and /volume1, so they depend on running inside this sandbox base.
class TmpFolder : public korr::testing::SandboxTest {};

// One volume as a test case describes it: location is copied into locationType and space into
// ullAvailBytes.
struct Volume {
  const char *mount;
  int location;  // 1 internal, 4 USB
  unsigned long long space;
};

// The records chained in the given order, every one mounted with a file
// system; the mount paths exist as folders.
std::vector<KORR_MOUNT_VOL_INFO> Records(const std::vector<Volume> &volumes) {
  std::vector<KORR_MOUNT_VOL_INFO> records(volumes.size());
  for (size_t i = 0; i < volumes.size(); ++i) {
    KORR_MOUNT_VOL_INFO &record = records[i];
    // Zeroing first leaves pNext null, so the last record ends the chain, and it clears every
    // field not set here.
    memset(&record, 0, sizeof(record));
    snprintf(record.szMountPoint, sizeof(record.szMountPoint), "%s", volumes[i].mount);
    record.locationType = volumes[i].location;
    record.mounted = 1;
    record.fsType = 1;
    record.ullAvailBytes = volumes[i].space;
    // The folder must exist because the chooser skips any mount point that access() does not find
    // writable.
    MakeDirs(volumes[i].mount);
  }
  // Links are made only after the vector is full, since growing it would move the records.
  // Returning the vector moves its buffer, so the pointers still hold as long as the caller does
  // not resize it.
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    records[i].pNext = &records[i + 1];
  }
  return records;
}

// The cases pin the rule. The largest writable internal volume wins if it reaches
// kTmpSpaceThreshold; otherwise the largest other volume wins if it does; otherwise the larger of
// the two wins, internal on a tie; and there is none when both are zero. With 512 KiB internal and
// 2 MiB USB the USB volume wins, so the threshold lies above 512 KiB and at most 2 MiB. Two
// internal volumes of equal space yield the later one.
TEST_F(TmpFolder, VolumeChoice) {
  constexpr unsigned long long kGB = 1ull << 30;
  struct Case {
    std::vector<Volume> volumes;
    const char *chosen;  // null: none
  } cases[] = {
      {{{"/volume1", 1, 5 * kGB}, {"/volume2", 1, 3 * kGB}, {"/volumeUSB1", 4, 10 * kGB}},
       "/volume1"},
      {{{"/volume2", 1, 3 * kGB}, {"/volumeUSB1", 4, 10 * kGB}, {"/volume1", 1, 5 * kGB}},
       "/volume1"},
      {{{"/volume1", 1, 512 * 1024}, {"/volumeUSB1", 4, 2 * 1024 * 1024}}, "/volumeUSB1"},
      {{{"/volume1", 1, 512 * 1024}, {"/volumeUSB1", 4, 100 * 1024}}, "/volume1"},
      {{{"/volume1", 1, 100 * 1024}, {"/volumeUSB1", 4, 512 * 1024}}, "/volumeUSB1"},
      {{{"/volume1", 1, 1000}, {"/volumeUSB1", 4, 1000}}, "/volume1"},
      {{{"/volume1", 1, 0}, {"/volumeUSB1", 4, 0}}, nullptr},
      {{{"/volume1", 1, kTmpSpaceThreshold}, {"/volume2", 1, kTmpSpaceThreshold}}, "/volume2"},
      {{{"/volumeUSB1", 4, 0}, {"/volumeUSB2", 4, kTmpSpaceThreshold}}, "/volumeUSB2"},
      {{}, nullptr},
  };
  for (const Case &c : cases) {
    std::vector<KORR_MOUNT_VOL_INFO> records = Records(c.volumes);
    // An empty vector passes null, because indexing it would not give a valid head.
    const KORR_MOUNT_VOL_INFO *chosen = VolumeTmpChoose(records.empty() ? nullptr : &records[0]);
    std::string where = c.volumes.empty() ? "empty" : c.volumes[0].mount;
    if (c.chosen == nullptr) {
      EXPECT_EQ(chosen, nullptr) << where;
    } else {
      ASSERT_NE(chosen, nullptr) << where;
      EXPECT_STREQ(chosen->szMountPoint, c.chosen) << where;
    }
  }
}

// The largest volume is made read-only by a tmpfs mount and the next is marked as having no file
// system, so the 1 MiB volume is chosen. Once it is also marked unmounted, no volume is left to
// choose.
TEST_F(TmpFolder, SkipsReadOnlyAndVolumesWithoutFileSystem) {
  std::vector<KORR_MOUNT_VOL_INFO> records = Records(
      {{"/volume1", 1, 1ull << 40}, {"/volume2", 1, 1ull << 39}, {"/volume3", 1, 1ull << 20}});
  ASSERT_EQ(mount("tmpfs", "/volume1", "tmpfs", MS_RDONLY, "size=1m"), 0);
  records[1].fsType = -1;
  const KORR_MOUNT_VOL_INFO *chosen = VolumeTmpChoose(&records[0]);
  ASSERT_NE(chosen, nullptr);
  EXPECT_STREQ(chosen->szMountPoint, "/volume3");
  records[2].mounted = 0;
  EXPECT_EQ(VolumeTmpChoose(&records[0]), nullptr);
  umount2("/volume1", MNT_DETACH);
}

// No volume is enumerated in this test, so the choice fails, is logged, and the scratch folder is
// made under /tmp.
TEST_F(TmpFolder, FallsBackToTmpWithOneFinalSlash) {
  SyslogListener log;
  std::string folder = "unchanged";
  ASSERT_EQ(TmpFolderGet(folder), 0);
  EXPECT_TRUE(log.Contains("cannot find a suitable temp space"));
  // The name is the base, the fixed prefix, six random characters and exactly one trailing slash.
  ASSERT_EQ(folder.size(), strlen("/tmp/BKP_TEMP_XXXXXX/"));
  EXPECT_EQ(folder.rfind("/tmp/BKP_TEMP_", 0), 0u);
  EXPECT_EQ(folder.back(), '/');
  EXPECT_NE(folder[folder.size() - 2], '/');
  struct stat status {};
  ASSERT_EQ(stat(folder.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(ListDir(folder).empty());

  std::string second;
  // The lower-case name makes the same call, and a second call gets a new name.
  ASSERT_EQ(tmp_folder_get(second), 0);
  EXPECT_NE(second, folder);
  EXPECT_EQ(RemoveAll(folder.c_str()), 0);
  EXPECT_EQ(RemoveAll(second.c_str()), 0);
  EXPECT_FALSE(PathExists(folder));

  // "/tmp" read-only: failure, the folder untouched.
  ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, "size=1m"), 0);
  // A value set beforehand shows that a failed call leaves the argument as it was.
  std::string kept = "kept";
  EXPECT_EQ(TmpFolderGet(kept), -1);
  umount2("/tmp", MNT_DETACH);
  EXPECT_EQ(kept, "kept");
  EXPECT_TRUE(log.Contains("mkdtemp() failed, errno=[30/"));
}

// RemoveAll gives -1 only for a null path or for a path it cannot examine or remove. A missing
// path, a path below a regular file, a file, a link and a tree all end in 0.
TEST_F(TmpFolder, RemoveAllPathsAndLinks) {
  SyslogListener log;
  EXPECT_EQ(RemoveAll(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_TRUE(log.Contains("Invaild Argument (__null != path)=[0]"));

  EXPECT_EQ(RemoveAll("/tmp/never"), 0);
  EXPECT_EQ(RemoveAll("/tmp/never/below"), 0);
  WriteFile("/tmp/file", "x");
  EXPECT_EQ(RemoveAll("/tmp/file/below"), 0);  // ENOTDIR: nothing there
  EXPECT_EQ(RemoveAll("/tmp/file"), 0);
  EXPECT_FALSE(PathExists("/tmp/file"));

  // A tree holding a link to an outside folder: the link goes, the folder
  // it points to is untouched.
  WriteFile("/outside/keep", "keep");
  WriteFile("/tmp/tree/sub/file", "x");
  ASSERT_EQ(symlink("/outside", "/tmp/tree/sub/link"), 0);
  // A FIFO inside the tree is removed like any other entry that is not a folder.
  ASSERT_EQ(mkfifo("/tmp/tree/fifo", 0600), 0);
  EXPECT_EQ(RemoveAll("/tmp/tree"), 0);
  EXPECT_FALSE(PathExists("/tmp/tree"));
  EXPECT_EQ(ReadFile("/outside/keep"), "keep");

  // A link given as the path is unlinked, not walked.
  ASSERT_EQ(symlink("/outside", "/tmp/link"), 0);
  EXPECT_EQ(RemoveAll("/tmp/link"), 0);
  EXPECT_FALSE(PathExists("/tmp/link"));
  EXPECT_EQ(ListDir("/outside"), std::vector<std::string>{"keep"});

  // A path through a link loop cannot be examined: a failure, not "gone".
  ASSERT_EQ(symlink("/tmp/loop2", "/tmp/loop1"), 0);
  ASSERT_EQ(symlink("/tmp/loop1", "/tmp/loop2"), 0);
  // lstat fails with a loop error, which is neither ENOENT nor ENOTDIR, so the failure is logged
  // and reported.
  EXPECT_EQ(RemoveAll("/tmp/loop1/x"), -1);
  EXPECT_TRUE(log.Contains("stat /tmp/loop1/x failed."));
}

// Each level is made and opened relative to the previous folder's descriptor. The full path could
// not be named: 10 bytes of /tmp/deep/ plus 30 levels of 201 bytes come to about 6040 bytes,
// beyond a 4096-byte path buffer.
TEST_F(TmpFolder, RemoveAllTakesTreesDeeperThanAnyPathBuffer) {
  const std::string name(200, 'd');
  // A sibling named as the cut path would be: it must stay.
  WriteFile("/tmp/deep/" + name.substr(0, 50), "sibling");
  int fd = open("/tmp/deep", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 30; ++depth) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = child;
    ASSERT_GE(fd, 0);
  }
  int file = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  close(file);
  close(fd);
  WriteFile("/tmp/beside", "keep");
  EXPECT_EQ(RemoveAll("/tmp/deep"), 0);
  EXPECT_FALSE(PathExists("/tmp/deep"));
  EXPECT_EQ(ReadFile("/tmp/beside"), "keep");
}

// The mounted folder cannot be removed, so RemoveAll logs it and returns -1. After the unmount, a
// second call removes what is left.
TEST_F(TmpFolder, RemoveAllStopsAtTheFirstFailure) {
  WriteFile("/tmp/tree/a/file", "x");
  MakeDirs("/tmp/tree/busy");
  ASSERT_EQ(mount("tmpfs", "/tmp/tree/busy", "tmpfs", 0, "size=1m"), 0);
  WriteFile("/tmp/tree/busy/inside", "keep");  // another file system: not entered
  SyslogListener log;
  EXPECT_EQ(RemoveAll("/tmp/tree"), -1);
  EXPECT_TRUE(log.Contains("Remove /tmp/tree/busy failed."));
  EXPECT_EQ(ReadFile("/tmp/tree/busy/inside"), "keep");
  umount2("/tmp/tree/busy", MNT_DETACH);
  EXPECT_EQ(RemoveAll("/tmp/tree"), 0);
}

}  // namespace
