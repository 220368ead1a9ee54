// Process execution and fork: exit results, argument vectors, child
// clean-ups, detaching, pid files and process lookups.
#include "korr/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"

namespace {

using korr::testing::Eventually;
using korr::testing::FakeProgram;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunInChild;
using korr::testing::WriteFile;

// Each test runs with the platform time scale at 0.01, so any timed waits inside the library pass
// a hundred times faster. TearDown puts the scale back to 1.0, so later tests see normal time.
class ExecTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::platform::SetTimeScale(0.01);
  }
  void TearDown() override { korr::platform::SetTimeScale(1.0); }
};

// One row of the exit-status table. When `signal` is nonzero, the fake program dies by that signal
// and its exit code is not used. `expected` is the return value of both exec calls: the exit
// status itself, or -1 for a death by signal.
struct ExitCase {
  const char *name;
  int exitCode;  // of the fake program
  int signal;    // or the signal that kills it
  int expected;
};

TEST_F(ExecTest, ExeclReportsExitStatusAndNeverTakesASignalForSuccess) {
  const ExitCase cases[] = {
      {"success", 0, 0, 0},       {"failure", 1, 0, 1},           {"status 255", 255, 0, 255},
      {"killed", 0, SIGKILL, -1}, {"terminated", 0, SIGTERM, -1}, {"segfault", 0, SIGSEGV, -1},
  };
  FakeProgram fake("/usr/bin/worker");
  for (const ExitCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The same fake is reconfigured for each row, so each case overwrites the previous exit code
    // and signal, including setting the signal back to 0.
    fake.ExitCode(c.exitCode).KillBySignal(c.signal);
    // The error code is cleared first, so the next check sees only what this call set. A run that
    // exits, even with status 255, must leave it at 0, while a signal death sets
    // KLIBC_ERR_OPERATION_FAILED.
    KLIBCErrSet(0);
    EXPECT_EQ(KLIBCExecl("/usr/bin/worker", 0, "x", nullptr), c.expected);
    EXPECT_EQ(KLIBCErrGet(), c.expected == -1 ? KLIBC_ERR_OPERATION_FAILED : 0);
    // KLIBCExec takes up to four argument strings padded with nullptr, and it must give the same
    // result as KLIBCExecl for the same program.
    EXPECT_EQ(KLIBCExec("/usr/bin/worker", "x", nullptr, nullptr, nullptr), c.expected);
  }
  // Real programs are run as well as the fake one: /bin/false exits with 1 and /bin/true with 0.
  EXPECT_EQ(KLIBCExecl("/bin/false", 0, nullptr), 1);
  EXPECT_EQ(KLIBCExecl("/bin/true", 0, nullptr), 0);
}

TEST_F(ExecTest, ExecvReportsExitStatusOrFailure) {
  FakeProgram fake("/usr/bin/worker");
  // "a b" is one element and must reach the program as one argument, not split at the space. The
  // last argument of KLIBCExecv is 1 here, meaning wait for the program; 0 returns at once.
  char *argv[] = {const_cast<char *>("/usr/bin/worker"), const_cast<char *>("a b"), nullptr};
  fake.ExitCode(3);
  // The fake records each call, so exactly one call with the full argv, including argv[0], shows
  // that nothing was added or dropped.
  EXPECT_EQ(KLIBCExecv("/usr/bin/worker", argv, 1), 3);
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].argv, (std::vector<std::string>{"/usr/bin/worker", "a b"}));
  fake.KillBySignal(SIGTERM);
  EXPECT_EQ(KLIBCExecv("/usr/bin/worker", argv, 1), -1);
  // A program that cannot be executed is a failure, not an exit status.
  EXPECT_EQ(KLIBCExecv("/usr/bin/missing", argv, 1), -1);
}

TEST_F(ExecTest, ExecvWithoutWaitReturnsAtOnce) {
  // The shell writes a temporary file and then renames it. The final name appears only with its
  // whole content, so the Eventually poll can never read a half-written file.
  char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                  const_cast<char *>("echo done > /tmp/ran.tmp && mv /tmp/ran.tmp /tmp/ran"),
                  nullptr};
  EXPECT_EQ(KLIBCExecv("/bin/sh", argv, 0), 0);
  ASSERT_TRUE(Eventually([] { return PathExists("/tmp/ran"); }));
  EXPECT_EQ(ReadFile("/tmp/ran"), "done\n");
  // Reaps every child that has already ended, without blocking, so the shell started here does not
  // linger as a zombie into later tests.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST_F(ExecTest, ProgramNamesAreNeverGivenToAShell) {
  // Each name is taken as one literal path that does not exist, so each run fails. Through
  // KLIBCExecl and KLIBCExec that failure is the status 255, while KLIBCExecv reports a missing
  // program as -1.
  const char *names[] = {"/bin/true; touch /tmp/pwned", "/bin/true' ; touch /tmp/pwned '",
                         "$(touch /tmp/pwned)", "/usr/bin/missing"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(KLIBCExecl(name, 0, nullptr), 255);
    EXPECT_EQ(KLIBCExec(name, "`touch /tmp/pwned`", nullptr, nullptr, nullptr), 255);
  }
  EXPECT_EQ(KLIBCProcIsRunningByName("x'; touch /tmp/pwned; echo '"), 0);
  // The marker file could only exist if one of the strings above had been run by a shell, so its
  // absence covers the program names, the argument and the lookup by name.
  EXPECT_FALSE(PathExists("/tmp/pwned"));
}

TEST_F(ExecTest, ExecStopsTheArgumentsAtTheFirstNull) {
  FakeProgram fake("/usr/bin/echoer");
  // Arguments end at the first nullptr, so "b" after it never reaches the program, even though a
  // slot for it exists.
  EXPECT_EQ(KLIBCExec("/usr/bin/echoer", "a", nullptr, "b", nullptr), 0);
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].argv, (std::vector<std::string>{"/usr/bin/echoer", "a"}));
}

TEST_F(ExecTest, ExecKeepsOnlyPathInTheProgramsEnvironment) {
  FakeProgram fake("/usr/bin/worker");
  // The fake records only the variables named here. Setting SECRET_TOKEN in the test's own
  // environment lets the check show that it is dropped while PATH is passed on.
  fake.RecordEnv({"PATH", "SECRET_TOKEN"});
  setenv("SECRET_TOKEN", "x", 1);
  EXPECT_EQ(KLIBCExec("/usr/bin/worker", nullptr, nullptr, nullptr, nullptr), 0);
  unsetenv("SECRET_TOKEN");
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].env.count("SECRET_TOKEN"), 0u);
  EXPECT_EQ(fake.Calls()[0].env.count("PATH"), 1u);
}

TEST_F(ExecTest, WaitsForItsChildEvenWhenTheProcessReapsChildren) {
  // SA_NOCLDWAIT makes the kernel reap children by itself, so an ordinary waitpid would find no
  // status to collect. The library must still return /bin/false's exit code 1.
  struct sigaction reaping = {}, saved = {};
  reaping.sa_handler = SIG_DFL;
  reaping.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &reaping, &saved);
  int execl = KLIBCExecl("/bin/false", 0, nullptr);
  char *argv[] = {const_cast<char *>("/bin/false"), nullptr};
  int execv = KLIBCExecv("/bin/false", argv, 1);
  struct sigaction after = {};
  // Restoring the saved action also captures the action in force at that moment in `after`. If
  // SA_NOCLDWAIT is still set there, the library put back the caller's setting after its temporary
  // change.
  sigaction(SIGCHLD, &saved, &after);
  EXPECT_EQ(execl, 1);
  EXPECT_EQ(execv, 1);
  EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);
}

TEST_F(ExecTest, ForkExAppliesTheChildCleanups) {
  setenv("KORR_TEST_EXTRA", "1", 1);
  int spare = open("/dev/null", O_RDONLY);
  // The spare descriptor must be above stdin, stdout and stderr, so that the child's closing check
  // on it is independent of where stdio is redirected.
  ASSERT_GE(spare, 3);
  pid_t pid = KLIBCProcForkEx(0x01 | 0x04 | 0x08 | 0x10);
  if (pid == 0) {
    char cwd[64] = "";
    struct stat out, null;
    // Each failed clean-up sets its own bit, and the child exits with the sum. For example, an
    // extra variable kept plus a working folder other than "/" gives 1 + 16 = 17, and 0 means
    // every check held.
    int faults = 0;
    faults |= getenv("KORR_TEST_EXTRA") != nullptr ? 1 : 0;
    faults |= getenv("PATH") == nullptr ? 2 : 0;
    // F_GETFD returns -1 only for a descriptor that is not open, so any other result means the
    // spare descriptor survived into the child.
    faults |= fcntl(spare, F_GETFD) != -1 ? 4 : 0;
    // Stdout counts as /dev/null when its device number equals that of /dev/null itself.
    faults |=
        fstat(1, &out) != 0 || stat("/dev/null", &null) != 0 || out.st_rdev != null.st_rdev ? 8 : 0;
    faults |= getcwd(cwd, sizeof(cwd)) == nullptr || strcmp(cwd, "/") != 0 ? 16 : 0;
    _exit(faults);
  }
  // The parent undoes its own setup right after the fork. The child kept copies made at fork time,
  // so this does not affect what it sees.
  unsetenv("KORR_TEST_EXTRA");
  close(spare);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A started program gets the clean-ups its flags ask for, whether it is
// spawned or, where a spawn cannot give them (a priority to reset), forked.
TEST_F(ExecTest, StartedProgramsGetTheirCleanupsSpawnedOrForked) {
  // The script prints, one per line: what fd 0 points at, the working folder, field 6 of
  // /proc/self/stat (the session id) and field 19 (the nice value), and the number of
  // KORR_TEST_EXTRA lines in the environment. It then lists the open descriptor numbers, one per
  // line.
  const char *report =
      "{ readlink /proc/self/fd/0; pwd; cut -d' ' -f6 /proc/self/stat;"
      "  cut -d' ' -f19 /proc/self/stat; env | grep -c ^KORR_TEST_EXTRA=; ls /proc/self/fd; }"
      " > /tmp/started 2>&1";
  struct Case {
    const char *name;
    int nice;
    int flags;
  };
  // The default flags: stdio to /dev/null, only PATH, "/", a new session,
  // priority 0.
  const Case cases[] = {{"spawned", 0, 0xBB},
                        {"forked for the priority", 5, 0xBB},
                        {"spawned with every descriptor closed", 0, 0xBB | KLIBC_FORK_CLOSE_FDS},
                        {"forked, every descriptor closed", 5, 0xBB | KLIBC_FORK_CLOSE_FDS}};
  // The session id of the test process. The started shell must report a different one.
  const pid_t session = getsid(0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A nice value of 5 is set in the caller, so a reported priority of "0" shows that the child's
    // priority was reset.
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, c.nice), 0);
    setenv("KORR_TEST_EXTRA", "1", 1);
    // The spare descriptor is opened and the caller moves into /tmp before the call. An inherited
    // descriptor and a working folder of "/" then show what the flags did.
    const int spare = open("/dev/null", O_RDONLY);
    ASSERT_EQ(chdir("/tmp"), 0);
    const int result = KLIBCExecl("/bin/sh", c.flags, "-c", report, nullptr);
    // The caller's state is restored before the output is checked, so the next case starts from
    // priority 0, folder "/" and no extra variable.
    close(spare);
    ASSERT_EQ(chdir("/"), 0);
    unsetenv("KORR_TEST_EXTRA");
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 0), 0);
    EXPECT_EQ(result, 0);
    std::istringstream lines(ReadFile("/tmp/started"));
    std::string in, cwd, sid, priority, extra, fds, fd;
    std::getline(lines, in);
    std::getline(lines, cwd);
    std::getline(lines, sid);
    std::getline(lines, priority);
    std::getline(lines, extra);
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(cwd, "/");
    EXPECT_NE(sid, std::to_string(session));
    EXPECT_EQ(priority, "0");
    EXPECT_EQ(extra, "0");
    // The remaining lines are descriptor numbers, joined with a trailing space. For example, "0 1
    // 2 3 5 " holds " 5 ", so spare descriptor 5 was inherited. The spare descriptor is at least 3
    // and never first in the list, so the leading space in the search always has something before
    // it.
    while (std::getline(lines, fd)) {
      fds += fd + " ";
    }
    // Unless every descriptor was closed, the spare one stays open.
    const bool closed = (c.flags & KLIBC_FORK_CLOSE_FDS) != 0;
    EXPECT_EQ(fds.find(" " + std::to_string(spare) + " ") == std::string::npos, closed) << fds;
  }
}

TEST_F(ExecTest, ForkExDetachesTheGrandchild) {
  // With 0x40 the caller is not given a pid: it gets 1, and only the grandchild runs the code
  // under result == 0.
  pid_t result = KLIBCProcForkEx(0x40);
  if (result == 0) {
    // The pid is written under a temporary name and then renamed, so the parent reads only a
    // complete number.
    FILE *file = fopen("/tmp/grandchild.tmp", "w");
    fprintf(file, "%d\n", getpid());
    fclose(file);
    rename("/tmp/grandchild.tmp", "/tmp/grandchild");
    _exit(0);
  }
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(Eventually([] { return PathExists("/tmp/grandchild"); }));
  pid_t grandchild = std::stoi(ReadFile("/tmp/grandchild"));
  // The grandchild is not a child of the test process, so waitpid on it fails with ECHILD.
  EXPECT_EQ(waitpid(grandchild, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ExecTest, ForkNoWaitChildReapsOnlyItsOwnChild) {
  pid_t other = fork();
  if (other == 0)
    _exit(7);
  // Let the other child end first, so a wait for any child would take it.
  ASSERT_TRUE(Eventually([other] {
    std::string stat = ReadFile("/proc/" + std::to_string(other) + "/stat");
    return stat.find(") Z ") != std::string::npos;
  }));

  // The parent gets 1. If the other child's status 7 can still be collected afterwards, the call
  // waited only for the child it made.
  int result = KLIBCProcForkNoWaitChild();
  if (result == 0)
    _exit(0);
  EXPECT_EQ(result, 1);
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), other);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ExecTest, ForkCloseIOSendsTheChildsOutputToNull) {
  pid_t pid = KLIBCProcForkCloseIO();
  if (pid == 0) {
    struct stat out, null;
    // The child exits 0 only when its stdout has the device number of /dev/null.
    _exit(fstat(1, &out) == 0 && stat("/dev/null", &null) == 0 && out.st_rdev == null.st_rdev ? 0
                                                                                              : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ExecTest, PidFilesAndLiveness) {
  // The sleeper stays alive in pause() until a signal arrives. It is the live process that the pid
  // file names.
  pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  pid_t gone = fork();
  if (gone == 0)
    _exit(0);
  // Reaping `gone` means its pid no longer names a live process.
  waitpid(gone, nullptr, 0);

  EXPECT_EQ(KLIBCProcAlive(getpid()), 1);
  EXPECT_EQ(KLIBCProcAlive(gone), 0);
  // 0 and negative pids name process groups, never one live process.
  EXPECT_EQ(KLIBCProcAlive(0), 0);
  EXPECT_EQ(KLIBCProcAlive(-1), 0);

  struct PidFileCase {
    const char *content;
    int readResult;  // -2: the sleeper's pid
    int alive;
  };
  // Rows give the content of the pid file: missing gives -1, while an empty file, text or "0"
  // gives 0. "-1" reads back as -1. The word "sleeper" stands for the sleeper's real pid, which is
  // written in its place.
  const PidFileCase cases[] = {
      {nullptr, -1, 0}, {"", 0, 0},      {"garbage\n", 0, 0},
      {"0\n", 0, 0},    {"-1\n", -1, 0}, {"sleeper", -2, 1},
  };
  for (const PidFileCase &c : cases) {
    SCOPED_TRACE(c.content != nullptr ? c.content : "missing");
    unlink("/var/run/test.pid");
    if (c.content != nullptr) {
      std::string text = c.readResult == -2 ? std::to_string(sleeper) + "\n" : c.content;
      WriteFile("/var/run/test.pid", text);
    }
    EXPECT_EQ(KLIBCReadPidFile("/var/run/test.pid"), c.readResult == -2 ? sleeper : c.readResult);
    EXPECT_EQ(KLIBCProcAliveByPidFile("/var/run/test.pid"), c.alive);
    // For each row where no live process is named, signalling by the file fails with
    // KLIBC_ERR_OPEN_FAILED, whether the file is missing or just holds no usable pid.
    if (c.alive == 0) {
      EXPECT_EQ(KLIBCProcSignalByPidFile("/var/run/test.pid", 0), -1);
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
    }
  }
  EXPECT_EQ(KLIBCReadPidFile(nullptr), -1);

  // The last row left the file naming the sleeper, so SIGTERM goes to it.
  EXPECT_EQ(KLIBCProcSignalByPidFile("/var/run/test.pid", SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // After the sleeper is reaped, the file still names its pid, but the kill fails and the error is
  // KLIBC_ERR_SYSCALL_FAILED rather than an open error.
  EXPECT_EQ(KLIBCProcSignalByPidFile("/var/run/test.pid", SIGTERM), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SYSCALL_FAILED);
  EXPECT_EQ(KLIBCProcSignalByPidFile(nullptr, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCProcSignalByPidFile("/var/run/test.pid", -1), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// In a folder others than root may write ("/tmp", a user's folder) a pid
// file counts only when it is root's alone: anybody could have placed one
// there that names a process of theirs. Root's own folders keep every
// answer, whoever owns the file.
TEST_F(ExecTest, PidFilesInFoldersOthersMayWriteCountOnlyWhenRootsAlone) {
  // A second process that stays alive. Its pid is what each planted file holds.
  korr::testing::HoldingProcess live([] { return true; });
  ASSERT_TRUE(live.holding());
  const std::string pid = std::to_string(live.pid()) + "\n";
  korr::testing::MakeDirs("/home/alice", 0755);
  // /home/alice belongs to uid 1026, and /var/korr_shared is group-writable. Both are folders that
  // others than root may write.
  ASSERT_EQ(chown("/home/alice", 1026, 100), 0);
  korr::testing::MakeDirs("/var/korr_shared", 0775);
  // Root's own pid file, which a link in "/tmp" may name (on its file system).
  korr::testing::MakeDirs("/tmp/korr_root", 0700);
  const char kRootsPidFile[] = "/tmp/korr_root/daemon.pid";
  WriteFile(kRootsPidFile, pid);
  enum Kind { kFile, kSymlink, kHardlink, kFifo };
  struct Case {
    const char *path;
    Kind kind;
    uid_t owner;
    mode_t mode;
    // When true, reading the file returns the live pid and the process counts as alive. Otherwise
    // the read gives -1 and the liveness check gives 0.
    bool trusted;
  } cases[] = {
      {"/tmp/job.pid", kFile, 0, 0644, true},
      {"/tmp/job.pid", kFile, 0, 0600, true},
      {"/tmp/job.pid", kFile, 1026, 0644, false},
      {"/tmp/job.pid", kFile, 0, 0664, false},
      {"/tmp/job.pid", kFile, 0, 0646, false},
      {"/tmp/job.pid", kSymlink, 0, 0644, false},
      {"/tmp/job.pid", kHardlink, 0, 0644, false},
      {"/tmp/job.pid", kFifo, 0, 0644, false},
      {"/var/korr_shared/job.pid", kFile, 0, 0644, true},
      {"/var/korr_shared/job.pid", kFile, 1026, 0644, false},
      {"/home/alice/job.pid", kFile, 0, 0644, true},
      {"/home/alice/job.pid", kFile, 0, 0666, false},
      // Root's folders: as before, a link is followed and any owner counts.
      {"/run/job.pid", kFile, 1026, 0666, true},
      {"/run/job.pid", kSymlink, 0, 0644, true},
      {"/run/job.pid", kFifo, 0, 0644, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " kind " << c.kind << " uid " << c.owner
                                    << " mode " << std::oct << c.mode);
    unlink(c.path);
    if (c.kind == kFile) {
      WriteFile(c.path, pid, c.mode);
      // Only regular files get an owner. The group is always 0, so only the uid and the mode bits
      // decide the case.
      ASSERT_EQ(chown(c.path, c.owner, 0), 0);
    } else if (c.kind == kSymlink) {
      ASSERT_EQ(symlink(kRootsPidFile, c.path), 0);
    } else if (c.kind == kHardlink) {
      ASSERT_EQ(link(kRootsPidFile, c.path), 0);
    } else {
      ASSERT_EQ(mkfifo(c.path, c.mode), 0);
    }
    // A fresh listener per case, so a message from an earlier case cannot match.
    korr::testing::SyslogListener log;
    EXPECT_EQ(KLIBCReadPidFile(c.path), c.trusted ? live.pid() : -1);
    EXPECT_EQ(KLIBCProcAliveByPidFile(c.path), c.trusted ? 1 : 0);
    // The "is not root's alone" message is expected only for refused regular files and hard links.
    // Refused symbolic links and FIFOs are turned down without it.
    const bool refusedOwner = !c.trusted && (c.kind == kFile || c.kind == kHardlink);
    EXPECT_EQ(log.Contains(std::string(c.path) + "] is not root's alone"), refusedOwner);
    unlink(c.path);
  }
}

TEST_F(ExecTest, ModuleIsLoadReadsTheModuleFolder) {
  EXPECT_EQ(KLIBCProcModuleIsLoad(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCProcModuleIsLoad(""), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCProcModuleIsLoad("korr_no_such_module"), 0);
  struct stat st;
  // /sys/module/kernel is checked only where it exists, so the test does not depend on the
  // kernel's setup.
  if (stat("/sys/module/kernel", &st) == 0) {
    EXPECT_EQ(KLIBCProcModuleIsLoad("kernel"), 1);
  }
  // A name that is no single folder name is refused, whatever it points at.
  for (const char *path : {"..", ".", "../module", "kernel/uevent", "kernel/parameters"}) {
    EXPECT_EQ(KLIBCProcModuleIsLoad(path), -1) << path;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS) << path;
  }
}

TEST_F(ExecTest, IsRunningByNameScansTheProcessList) {
  // The sleep program is placed under a unique name, so only the process started here can match
  // the lookup. The first check shows that nothing by that name runs before the fork.
  korr::testing::PlaceProgram("/tmp/korr_unique_sleeper", "/bin/sleep");
  char *argv[] = {const_cast<char *>("/tmp/korr_unique_sleeper"), const_cast<char *>("30"),
                  nullptr};
  EXPECT_EQ(KLIBCProcIsRunningByName("korr_unique_sleeper"), 0);
  pid_t before = fork();
  if (before == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  EXPECT_TRUE(Eventually([] { return KLIBCProcIsRunningByName("korr_unique_sleeper") == 1; }));
  kill(before, SIGKILL);
  waitpid(before, nullptr, 0);
  // After the kill and the reap, the name no longer appears in the process list.
  EXPECT_EQ(KLIBCProcIsRunningByName("korr_unique_sleeper"), 0);
  EXPECT_EQ(KLIBCProcIsRunningByName(nullptr), 0);
}

TEST_F(ExecTest, MaxConnectionsComeFromTheDefaultsFileAndAreCached) {
  WriteFile("/etc.defaults/korrinfo.conf", "maxservices=\"300\"\n");
  // Each lookup runs in a child process, so whatever the library caches stays there and cannot
  // leak into the second block or other tests. The child rewrites the file to 40 and still reads
  // 300, showing that the first value is kept.
  EXPECT_EQ(RunInChild([] {
              int first = KLIBCProcMaxConnectionGet();
              WriteFile("/etc.defaults/korrinfo.conf", "maxservices=\"40\"\n");
              return first == 300 && KLIBCProcMaxConnectionGet() == 300 ? 0 : 1;
            }),
            0);

  // Without the key: RAM rounded up to whole steps, one connection per 4 MiB.
  WriteFile("/etc.defaults/korrinfo.conf", "other=1\n");
  EXPECT_EQ(RunInChild([] {
              int connections = KLIBCProcMaxConnectionGet();
              return connections > 0 && connections % 16 == 0 ? 0 : 1;
            }),
            0);
}

TEST_F(ExecTest, SystemRunsAFixedCommandLine) {
  // A null command gives 0. For "exit 3" the result is a wait status, which is decoded with
  // WIFEXITED and WEXITSTATUS.
  EXPECT_EQ(KLIBCProcSystem(nullptr), 0);
  int status = KLIBCProcSystem("exit 3");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

}  // namespace
