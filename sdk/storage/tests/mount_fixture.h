// A sandbox fixture that mounts file systems inside the test's own mount
// namespace (tmpfs, and ext4 images on loop devices) and detaches them after
// the test.
#ifndef KORR_SDK_STORAGE_TESTS_MOUNT_FIXTURE_H
#define KORR_SDK_STORAGE_TESTS_MOUNT_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"

namespace {

using korr::testing::MakeDirs;

class MountTest : public korr::testing::SandboxTest {
 protected:
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      umount2(it->c_str(), MNT_DETACH);
    }
    chdir("/");
  }

  void MountTmpfs(const std::string &dir, const char *options = "size=4m") {
    MakeDirs(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options), 0) << dir << ": " << errno;
    mounts_.push_back(dir);
  }

  // An ext4 image mounted through a loop device (options "loop,ro" for a
  // read-only mount).
  void MountExt4(const std::string &dir, const std::string &image = "/tmp/ext4.img",
                 const std::string &options = "loop") {
    MakeDirs(dir);
    ASSERT_EQ(Run({"/usr/bin/truncate", "-s", "16M", image}), 0);
    ASSERT_EQ(Run({"/sbin/mkfs.ext4", "-q", "-F", image}), 0);
    ASSERT_EQ(Run({"/bin/mount", "-o", options, image, dir}), 0);
    mounts_.push_back(dir);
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

}  // namespace

#endif  // KORR_SDK_STORAGE_TESTS_MOUNT_FIXTURE_H
