// The sandbox itself: what a test writes stays inside, fake programs record
// exactly, the system-log socket is heard, each test starts afresh, and the
// process list holds only the sandbox's own processes.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "sandbox_root.h"

namespace korr::testing {
namespace {

class SandboxSelfTest : public SandboxTest {};

// Runs a program with an argument vector and optional stdin; returns the
// raw wait status.
int RunProgram(const std::vector<std::string> &argv, const std::string &input = "") {
  int in[2];
  if (pipe(in) != 0) {
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    close(in[1]);
    std::vector<char *> args;
    for (const auto &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    ADD_FAILURE() << "cannot feed stdin";
  }
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(SandboxSelfTest, WritesStayInsideTheSandbox) {
  WriteFile("/etc/korrinfo.conf", "hostname=\"kxm\"\n");
  WriteFile("/usr/korr/etc/test.conf", "x=1\n");
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "hostname=\"kxm\"\n");

  int host = HostRootDescriptor();
  ASSERT_GE(host, 0);
  EXPECT_NE(faccessat(host, "etc/korrinfo.conf", F_OK, 0), 0);
  EXPECT_NE(faccessat(host, "usr/korr/etc/test.conf", F_OK, 0), 0);
}

TEST_F(SandboxSelfTest, EachTestStartsWithAFreshTree) {
  WriteFile("/etc/korrinfo.conf", "a=1\n");
  WriteFile("/tmp/lock/x", "");
  WriteFile("/dev/korrbios", "state");
  ResetSandbox();
  EXPECT_FALSE(PathExists("/etc/korrinfo.conf"));
  EXPECT_FALSE(PathExists("/tmp/lock/x"));
  EXPECT_FALSE(PathExists("/dev/korrbios"));
  EXPECT_TRUE(PathExists("/dev/null"));
}

TEST_F(SandboxSelfTest, SourceAndBuildTreesStayReachable) {
  EXPECT_TRUE(PathExists(SourceDir() + "/CMakeLists.txt"));
  EXPECT_TRUE(PathExists(StandInProgram("korr-recorder")));
}

TEST_F(SandboxSelfTest, KernelInformationFilesAreFixtures) {
  WriteFile("/proc/sys/kernel/korr_hw_version", "KXM-418\n");
  EXPECT_EQ(ReadFile("/proc/sys/kernel/korr_hw_version"), "KXM-418\n");
  EXPECT_TRUE(PathExists("/proc/sys/kernel/ostype"));
}

TEST_F(SandboxSelfTest, FakeProgramRecordsTrickyArgumentsExactly) {
  FakeProgram initctl("/sbin/initctl");
  initctl.Stdout("started\n").ExitCode(3).RecordEnv({"KORR_TEST_VAR", "ABSENT_VAR"});
  setenv("KORR_TEST_VAR", "a b\nc", 1);
  const std::vector<std::string> argv = {
      "/sbin/initctl",      "start", "two words", "it's \"quoted\"",
      "a;touch /tmp/pwned", "",      "tab\there"};
  int status = RunProgram(argv, "line one\nline two\n");
  unsetenv("KORR_TEST_VAR");

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(PathExists("/tmp/pwned"));
  auto calls = initctl.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, argv);
  EXPECT_EQ(calls[0].input, "line one\nline two\n");
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{{"KORR_TEST_VAR", "a b\nc"}}));

  initctl.Reset();
  initctl.KillBySignal(SIGKILL);
  status = RunProgram({"/sbin/initctl", "stop"});
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_EQ(initctl.Calls().size(), 1u);
}

// A fake tool writes the file its arguments name (joined), before it answers.
TEST_F(SandboxSelfTest, FakeProgramWritesTheNamedFile) {
  FakeProgram tool("/usr/bin/faketool");
  tool.WritesFile({4, 2}, "payload").ExitCode(2);
  MakeDirs("/tmp/out");
  int status = RunProgram({"/usr/bin/faketool", "-c", "name.bin", "-d", "/tmp/out/"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(ReadFile("/tmp/out/name.bin"), "payload");
  // An index past the arguments adds nothing; an empty list writes nothing.
  tool.WritesFile({1, 9}, "x");
  RunProgram({"/usr/bin/faketool", "/tmp/other"});
  EXPECT_EQ(ReadFile("/tmp/other"), "x");
  tool.WritesFile({}, "y");
  RunProgram({"/usr/bin/faketool", "/tmp/none"});
  EXPECT_FALSE(PathExists("/tmp/none"));
  EXPECT_EQ(tool.Calls().size(), 3u);
}

TEST_F(SandboxSelfTest, SyslogRecordsReachTheListener) {
  SyslogListener listener;
  openlog("sandbox_test", LOG_NDELAY, LOG_USER);
  syslog(LOG_ERR, "%s:%d first record", "file.c", 12);
  syslog(LOG_INFO, "second record");
  closelog();
  EXPECT_TRUE(listener.Contains("file.c:12 first record"));
  EXPECT_TRUE(listener.Contains("second record"));
  EXPECT_EQ(listener.Records().size(), 2u);
}

TEST_F(SandboxSelfTest, OwnPidNamespaceWithAnInitThatReapsOrphans) {
  // This program runs under the sandbox's init, and /proc is the namespace's.
  EXPECT_NE(getpid(), 1);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self").string(), std::to_string(getpid()));
  EXPECT_TRUE(PathExists("/proc/1"));
  EXPECT_EQ(getpgrp(), getpid()) << "a process group of its own, visible inside";
  EXPECT_TRUE(OtherProcesses().empty()) << "nothing but init and this program at the start";

  // A grandchild orphaned by its parent ends and is reaped by the init: no
  // zombie stays behind in the process list.
  int info[2], release[2];
  ASSERT_EQ(pipe(info), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      close(release[1]);
      char byte;
      (void)!read(release[0], &byte, 1);  // until the test lets it end
      _exit(0);
    }
    (void)!write(info[1], &grandchild, sizeof grandchild);
    _exit(0);
  }
  close(release[0]);
  close(info[1]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  pid_t grandchild = 0;
  ASSERT_EQ(read(info[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(info[0]);
  EXPECT_EQ(OtherProcesses(), std::vector<pid_t>{grandchild});
  EXPECT_TRUE(WaitUntilAlone({grandchild}));
  close(release[1]);  // the grandchild's read ends: it exits
  EXPECT_TRUE(WaitUntilAlone());
  EXPECT_TRUE(
      Eventually([grandchild] { return !PathExists("/proc/" + std::to_string(grandchild)); }));
}

TEST_F(SandboxSelfTest, ProcessesOfAnEarlierTestAreEnded) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  pid_t orphan_parent = fork();
  if (orphan_parent == 0) {
    if (fork() == 0) {
      pause();
    }
    _exit(0);
  }
  ASSERT_EQ(waitpid(orphan_parent, nullptr, 0), orphan_parent);
  EXPECT_EQ(OtherProcesses().size(), 2u);
  ResetSandbox();
  EXPECT_TRUE(OtherProcesses().empty());
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "already waited for";
}

// A holding process can be given the pid of a process that has ended (as a
// later program gets it once the numbers wrap), never one in use.
TEST_F(SandboxSelfTest, HoldingProcessTakesTheNumberOfAnEndedProcess) {
  pid_t gone = fork();
  if (gone == 0) {
    _exit(0);
  }
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  HoldingProcess other(gone, [gone] { return getpid() == gone; });
  EXPECT_TRUE(other.holding());
  EXPECT_EQ(other.pid(), gone);
  EXPECT_EQ(OtherProcesses(), std::vector<pid_t>{gone});
  HoldingProcess again(gone, [] { return true; });
  EXPECT_FALSE(again.holding());
}

class MountSelfTest : public MountTest {};

// An ext4 image is a file system never mounted, whatever the image made
// before at its path went through, and the images of two paths are two
// file systems (the identity at byte 104 of the superblock, at 1024).
TEST_F(MountSelfTest, EachExt4ImageIsAFreshFileSystemOfItsOwn) {
  ASSERT_TRUE(FreshExt4Image("/tmp/a.img", "16M"));
  const std::string made = ReadFile("/tmp/a.img");
  MountExt4("/mnt/a", "/tmp/a.img");
  WriteFile("/mnt/a/left", "x");
  ASSERT_EQ(umount("/mnt/a"), 0);
  mounts_.clear();
  ASSERT_TRUE(FreshExt4Image("/tmp/a.img", "16M"));
  EXPECT_TRUE(ReadFile("/tmp/a.img") == made);
  ASSERT_TRUE(FreshExt4Image("/tmp/b.img", "16M"));
  EXPECT_NE(ReadFile("/tmp/b.img").substr(1024 + 104, 16), made.substr(1024 + 104, 16));
}

// Images of one path and size made with other mkfs options are file
// systems of those options, whichever was made first.
TEST_F(MountSelfTest, AnImageHasTheMkfsOptionsAskedFor) {
  const struct {
    const char *block_size;
    unsigned long bytes;
  } cases[] = {{"1024", 1024}, {"4096", 4096}, {"1024", 1024}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.block_size);
    ASSERT_NO_FATAL_FAILURE(MountExt4("/mnt/a", "/tmp/a.img", "loop", "16M", {"-b", c.block_size}));
    struct statvfs fs {};
    ASSERT_EQ(statvfs("/mnt/a", &fs), 0);
    EXPECT_EQ(fs.f_bsize, c.bytes);
    ASSERT_EQ(umount("/mnt/a"), 0);
    mounts_.clear();
  }
}

}  // namespace
}  // namespace korr::testing
