// The sandbox itself: what a test writes stays inside, fake programs record
// exactly, the system-log socket is heard, and each test starts afresh.
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>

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

}  // namespace
}  // namespace korr::testing
