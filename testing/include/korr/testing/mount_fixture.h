// A sandbox fixture that mounts file systems inside the test's own mount
// namespace (tmpfs, and ext4 images on loop devices) and detaches them after
// the test. Every component mounts its volumes through it, so "/volume1" is
// the same kind of file system everywhere: MountDataVolume mounts an ext4
// image and gives it its row in the volume table, as the storage manager
// would. (A tmpfs folder counts as ext3 to the SDK and a plain sandbox
// folder is no mount at all; volume filters tell both from a data volume.)
#ifndef KORR_TESTING_MOUNT_FIXTURE_H
#define KORR_TESTING_MOUNT_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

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
  // (options "loop,ro" for a read-only mount).
  void MountExt4(const std::string &dir, const std::string &image = "/tmp/ext4.img",
                 const std::string &options = "loop", const std::string &size = "16M") {
    MakeDirs(dir);
    ASSERT_EQ(Run({"/usr/bin/truncate", "-s", size, image}), 0);
    ASSERT_EQ(Run({"/sbin/mkfs.ext4", "-q", "-F", image}), 0);
    ASSERT_EQ(Run({"/bin/mount", "-o", options, image, dir}), 0);
    mounts_.push_back(dir);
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

  static int Run(std::vector<std::string> argv) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char *> args;
      for (auto &a : argv) {
        args.push_back(a.data());
      }
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> mounts_;
};

}  // namespace korr::testing

#endif  // KORR_TESTING_MOUNT_FIXTURE_H
