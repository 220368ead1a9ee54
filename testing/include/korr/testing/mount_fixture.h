// A sandbox fixture that mounts file systems inside the test's own mount
// namespace (tmpfs, and ext4 images on loop devices) and detaches them after
// the test. Every component mounts its volumes through it, so "/volume1" is
// the same kind of file system everywhere: MountDataVolume mounts an ext4
// image and gives it its row in the volume table, as the storage manager
// would. (A tmpfs folder counts as ext3 to the SDK and a plain sandbox
// folder is no mount at all; volume filters tell both from a data volume.)
// MountBtrfsDataVolume does the same with a Btrfs image, and mounts ext4
// instead when the kernel has no Btrfs; volume_is_btrfs() tells which, and
// KORR_SKIP_UNLESS_BTRFS() skips a case that needs the real file system.
#ifndef KORR_TESTING_MOUNT_FIXTURE_H
#define KORR_TESTING_MOUNT_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"

namespace korr::testing {

class MountTest : public SandboxTest {
 protected:
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      umount2(it->c_str(), MNT_DETACH);
    }
    mounts_.clear();
    chdir("/");
  }

  void MountTmpfs(const std::string &dir, const char *options = "size=4m") {
    MakeDirs(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options), 0) << dir << ": " << errno;
    mounts_.push_back(dir);
  }

  // An ext4 image of `size` bytes ("16M") mounted through a loop device
  // (options "loop,ro" for a read-only mount). `mkfs_options` go to
  // mkfs.ext4: {"-b", "4096"} for the block size of a full-size volume
  // (small images get 1 KiB blocks, and an extended attribute's value must
  // fit in one block), {"-O", "ea_inode"} for values of up to 64 KiB.
  void MountExt4(const std::string &dir, const std::string &image = "/tmp/ext4.img",
                 const std::string &options = "loop", const std::string &size = "16M",
                 const std::vector<std::string> &mkfs_options = {}) {
    MakeDirs(dir);
    ASSERT_TRUE(FreshExt4Image(image, size, mkfs_options)) << image;
    ASSERT_EQ(Run({"/bin/mount", "-o", options, image, dir}), 0);
    mounts_.push_back(dir);
  }

  // Writes a new, never mounted ext4 file system of `size` at `image`. The
  // first image of a path, size and mkfs options is made by mkfs.ext4; its
  // written ranges are kept, and later ones are those bytes again, written
  // into a sparse file of that size: the same file system (each path keeps
  // a file system identity of its own, so two volumes of one test never
  // share one), without running mkfs for every test.
  static bool FreshExt4Image(const std::string &image, const std::string &size,
                             const std::vector<std::string> &mkfs_options = {}) {
    struct Made {
      off_t size = 0;
      std::vector<std::pair<off_t, std::string>> ranges;  // offset, bytes
    };
    using Key = std::tuple<std::string, std::string, std::vector<std::string>>;
    static std::map<Key, Made> made;
    Key key{image, size, mkfs_options};
    auto found = made.find(key);
    if (found == made.end()) {
      std::vector<std::string> mkfs = {"/sbin/mkfs.ext4", "-q", "-F"};
      mkfs.insert(mkfs.end(), mkfs_options.begin(), mkfs_options.end());
      mkfs.push_back(image);
      if (Run({"/usr/bin/truncate", "-s", size, image}) != 0 || Run(std::move(mkfs)) != 0)
        return false;
      Made fresh;
      if (!ReadRanges(image, &fresh.size, &fresh.ranges))
        return false;
      made.emplace(std::move(key), std::move(fresh));
      return true;
    }
    // A new file: a file system of the old one that was detached lazily
    // may still write to that one.
    if (unlink(image.c_str()) != 0 && errno != ENOENT)
      return false;
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
      return false;
    bool written = ftruncate(fd, found->second.size) == 0;
    for (const auto &[offset, bytes] : found->second.ranges) {
      written = written && pwrite(fd, bytes.data(), bytes.size(), offset) ==
                               static_cast<ssize_t>(bytes.size());
    }
    return close(fd) == 0 && written;
  }

  // The size of the file at `path` and the ranges it holds data in (its
  // holes left out).
  static bool ReadRanges(const std::string &path, off_t *size,
                         std::vector<std::pair<off_t, std::string>> *ranges) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    struct stat status {};
    bool read_all = fstat(fd, &status) == 0;
    *size = status.st_size;
    for (off_t at = 0; read_all && (at = lseek(fd, at, SEEK_DATA)) >= 0;) {
      off_t end = lseek(fd, at, SEEK_HOLE);
      if (end < 0) {
        read_all = false;
        break;
      }
      std::string bytes(static_cast<size_t>(end - at), '\0');
      read_all = pread(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
      ranges->emplace_back(at, std::move(bytes));
      at = end;
    }
    // The loop ends with ENXIO past the last data.
    read_all = read_all && errno == ENXIO;
    close(fd);
    return read_all;
  }

  // "/volume<number>": an ext4 image of `size` mounted read-write, with its
  // row appended to the volume table ("/run/korrstorage/volumetab"): device
  // "/dev/md<number>", normal, no task, internal location and container.
  void MountDataVolume(int number, const std::string &size = "64M") {
    std::string volume = "/volume" + std::to_string(number);
    MountExt4(volume, "/tmp/volume" + std::to_string(number) + ".img", "loop", size);
    MakeDirs("/run/korrstorage");
    std::ofstream table("/run/korrstorage/volumetab", std::ios::app);
    table << "/dev/md" << number << " " << volume << " normal none loc-internal cnr-internal\n";
    ASSERT_TRUE(table.flush());
  }

  // "/volume<number>" on a sparse Btrfs image of `size` (Btrfs wants at
  // least 110 MiB), with its volume table row as MountDataVolume. When the
  // kernel has no Btrfs (the mount fails for want of the file system type),
  // an ext4 image is mounted instead and the program says so once
  // (KORR_TEST_NO_BTRFS=1 in the environment does the same on purpose).
  void MountBtrfsDataVolume(int number, const std::string &size = "128M") {
    std::string volume = "/volume" + std::to_string(number);
    std::string image = "/tmp/volume" + std::to_string(number) + ".img";
    MakeDirs(volume);
    ASSERT_EQ(Run({"/usr/bin/truncate", "-s", size, image}), 0);
    ASSERT_EQ(Run({"/sbin/mkfs.btrfs", "-q", "-f", image}), 0);
    // KORR_TEST_NO_BTRFS=1 takes the ext4 way on a kernel with Btrfs too.
    const char *no_btrfs = getenv("KORR_TEST_NO_BTRFS");
    bool forced = no_btrfs != nullptr && strcmp(no_btrfs, "1") == 0;
    volume_is_btrfs_ =
        !forced && Run({"/bin/mount", "-t", "btrfs", "-o", "loop", image, volume}) == 0;
    if (volume_is_btrfs_) {
      mounts_.push_back(volume);
    } else {
      ASSERT_TRUE(forced || !KernelHasBtrfs()) << "mounting the Btrfs image failed";
      static bool told = false;
      if (!told) {
        fprintf(stderr, "Btrfs: %s; volumes are ext4\n",
                forced ? "KORR_TEST_NO_BTRFS=1" : "the kernel has no Btrfs file system (ENODEV)");
        told = true;
      }
      MountExt4(volume, image, "loop", size);
    }
    MakeDirs("/run/korrstorage");
    std::ofstream table("/run/korrstorage/volumetab", std::ios::app);
    table << "/dev/md" << number << " " << volume << " normal none loc-internal cnr-internal\n";
    ASSERT_TRUE(table.flush());
  }

  bool volume_is_btrfs() const { return volume_is_btrfs_; }

  static bool KernelHasBtrfs() {
    std::ifstream filesystems("/proc/filesystems");
    std::string line;
    while (std::getline(filesystems, line)) {
      if (line.size() >= 5 && line.compare(line.size() - 5, 5, "btrfs") == 0)
        return true;
    }
    return false;
  }

  static int Run(std::vector<std::string> argv) {
    const pid_t pid = Spawn(std::move(argv));
    if (pid < 0)
      return 127;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> mounts_;
  bool volume_is_btrfs_ = false;
};

// Skips a case that needs the SDK to see a Btrfs volume.
#define KORR_SKIP_UNLESS_BTRFS()                                                   \
  do {                                                                             \
    if (!volume_is_btrfs())                                                        \
      GTEST_SKIP() << "needs Btrfs: the kernel has no Btrfs file system (ENODEV)"; \
  } while (0)

}  // namespace korr::testing

#endif  // KORR_TESTING_MOUNT_FIXTURE_H
