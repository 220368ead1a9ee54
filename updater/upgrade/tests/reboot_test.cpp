// Reboot replacement: the power-on time, the wait for the daemon, the
// power-off only after a programmed power-on, and install and restore of the
// replaced "/sbin/reboot".
#include "reboot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "platform/clock.h"
#include "platform/korrbios.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

using korr::platform::BiosStateFile;

// Path of the power controller device. The tests create it as an empty file so that the device is
// found, and BiosStateFile derives the controller's per-name state files (clock, poweron, fail)
// from it.
constexpr char kBios[] = KORR_BIOS_DEVICE;

// Returns an empty string when the path is not a link or cannot be read, so the tests use "" to
// mean "a regular file". One byte of the buffer stays unused, and the string is built from the
// returned length because readlink adds no terminator.
std::string LinkTarget(const char *path) {
  char target[256] = {};
  ssize_t n = readlink(path, target, sizeof(target) - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// A process named like the daemon (or `name`; nullptr keeps the test
// program's name), waiting until it is killed, or ends by itself (exit 0) on
// SIGUSR1. Returns once its name is set.
pid_t StartDaemon(const char *name, bool ignoreTerm) {
  // The pipe makes the parent wait until the child has its name and its handlers. Without it, the
  // code under test could look at the process before prctl ran, and an early SIGUSR1 would kill it
  // by the default action instead of giving exit 0.
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (name != nullptr) {
      // Sets the name shown in /proc/<pid>/comm. The kernel keeps at most 15 bytes of it.
      prctl(PR_SET_NAME, name);
    }
    if (ignoreTerm) {
      // With SIGTERM ignored, only SIGKILL can end this child, which is the case
      // DaemonThatIgnoresSigtermIsKilled needs.
      signal(SIGTERM, SIG_IGN);
    }
    // A captureless lambda converts to a plain handler. _exit(0) lets the tests check WIFEXITED
    // after reaping.
    signal(SIGUSR1, [](int) { _exit(0); });
    (void)!write(ready[1], "x", 1);
    // pause returns after each handled signal, so it is looped.
    for (;;) {
      pause();
    }
  }
  // The parent closes its write end so the read below sees end of file if the child dies before
  // writing, instead of blocking.
  close(ready[1]);
  char byte;
  (void)!read(ready[0], &byte, 1);
  close(ready[0]);
  // A failed fork also returns -1 here: the child never exists, the read sees end of file at once,
  // and pid is still -1.
  return pid;
}

// Makes the waits of the code instant; at the wait of round `round` (1 is
// the first) `process` ends by itself, and is a zombie before the next look.
void EndAtRound(pid_t process, int round) {
  // The count lives in a shared_ptr because the hook captures by value and may be copied. Every
  // copy must advance one shared counter.
  auto rounds = std::make_shared<int>(0);
  // Each sleep of the code under test becomes one call of this hook, so a call marks one wait
  // round.
  korr::platform::SetSleepHook([=](std::chrono::milliseconds) {
    // The count is at least 1 after the increment, so round 0 never matches and the waits only
    // become instant.
    if (++*rounds == round) {
      kill(process, SIGUSR1);
      siginfo_t info{};
      // WNOWAIT blocks until the child has exited but leaves it unreaped. The code under test then
      // sees a zombie, and the test can still collect the exit status with waitpid later.
      waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOWAIT);
    }
  });
}

// Counts records, not occurrences: a record holding the text twice counts once. The tests use this
// to require that each countdown line appears exactly once.
int CountContaining(SyslogListener &syslog, const std::string &text) {
  int count = 0;
  for (const std::string &record : syslog.Records()) {
    count += record.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

class RebootTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // With UTC0, local time equals gmtime_r, which InstalledSystemUsesTheLocalTimeTwoMinutesAhead
    // compares against.
    setenv("TZ", "UTC0", 1);
    tzset();
    korr::platform::SetTimeScale(0.01);
    // The tests treat a missing /initrd as the installer environment and a present one as an
    // installed system. Each test starts without it, and without a daemon pid file, so nothing is
    // awaited unless the test writes one.
    RemoveTree("/initrd");
    RemoveTree(UPDT_DAEMON_PID_FILE);
    MakeDirs("/var/run");
    // InstalledSystem changes into /upgrade, so the starting folder is kept as a descriptor for
    // TearDown to return to. O_CLOEXEC keeps it out of programs run by exec.
    start_folder_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  void TearDown() override {
    if (start_folder_ >= 0) {
      (void)!fchdir(start_folder_);
      close(start_folder_);
    }
    // The time scale and the sleep hook are process-wide. They are reset so they do not carry into
    // later tests.
    korr::platform::SetTimeScale(1.0);
    korr::platform::SetSleepHook(nullptr);
  }

  // The installer environment reads the controller's clock.
  static void SetControllerClock(int hour, int minute, int second) {
    // The clock state holds second, minute and hour first, then fixed fields that these tests
    // never vary.
    WriteFile(kBios, "");
    WriteFile(BiosStateFile(kBios, "clock"), std::to_string(second) + " " + std::to_string(minute) +
                                                 " " + std::to_string(hour) + " 3 9 12 26\n");
  }

  // Returns false when no power-on was programmed, or when the stored bytes are not exactly one
  // record, so a short or oversized write is never read as valid.
  static bool ReadPowerOn(KORR_AUTO_POWER_ON_HW *record) {
    std::string path = BiosStateFile(kBios, "poweron");
    if (!PathExists(path)) {
      return false;
    }
    std::string bytes = ReadFile(path);
    if (bytes.size() != sizeof(*record)) {
      return false;
    }
    std::memcpy(record, bytes.data(), sizeof(*record));
    return true;
  }

  // An installed system: reboot with poweroff and halt linked to it, and the
  // updater in the current (upgrade) folder.
  static void InstalledSystem() {
    MakeDirs("/initrd");
    MakeDirs("/sbin");
    RemoveTree(UPDT_REBOOT_SAVED);
    RemoveTree(UPDT_REBOOT_PROGRAM);  // the host's may be a link
    WriteFile(UPDT_REBOOT_PROGRAM, "original reboot", 0755);
    // On a unit, poweroff and halt are links to reboot; the install tests check whether they stay
    // links or become copies.
    for (const char *link : {UPDT_POWEROFF_PROGRAM, UPDT_HALT_PROGRAM}) {
      RemoveTree(link);
      // ASSERT in a void helper returns only from the helper, so a caller that must stop on
      // failure needs ASSERT_NO_FATAL_FAILURE.
      ASSERT_EQ(0, symlink(UPDT_REBOOT_PROGRAM, link));
    }
    WriteFile("/upgrade/updater", "new updater", 0755);
    // The install copies "updater" from the current folder; TearDown restores the starting folder.
    ASSERT_EQ(0, chdir("/upgrade"));
  }

  int start_folder_ = -1;
};

// The expected time is minute plus delay, plus one more when the second is 30 or above, carried
// into the hour and wrapping at 24. For example, 23:58:45 with delay 2 gives 58+2+1=61, which
// becomes 0:01, and 10:57:29 gives 10:59. Every case expects the same weekday mask.
TEST(RebootTimeTest, PowerOnTable) {
  struct Case {
    int hour, minute, second, delay;
    int wantHour, wantMinute;
  };
  const Case cases[] = {
      {23, 58, 45, 2, 0, 1},   // two minutes, one more for the seconds, past midnight
      {10, 59, 10, 1, 11, 0},  // installer environment, into the next hour
      {10, 57, 29, 2, 10, 59}, {10, 57, 30, 2, 11, 0},  // second 30 adds a minute
      {12, 0, 0, 2, 12, 2},    {23, 59, 59, 1, 0, 1},  {22, 57, 0, 2, 22, 59},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(std::to_string(test.hour) + ":" + std::to_string(test.minute) + ":" +
                 std::to_string(test.second));
    KORR_AUTO_POWER_ON_ITEM item =
        UpdaterRebootPowerOnItem(test.hour, test.minute, test.second, test.delay);
    EXPECT_EQ(test.wantHour, item.hour);
    EXPECT_EQ(test.wantMinute, item.minute);
    EXPECT_EQ(0x7F, item.weekdayMask);
  }
}

// Only a name whose last part is exactly "reboot" selects the replacement. Other names return 1,
// and a null name returns -1; poweroff runs for none of them.
TEST_F(RebootTest, OnlyTheNameRebootSelectsTheReplacement) {
  FakeProgram poweroff(UPDT_POWEROFF_PROGRAM);
  for (const char *name : {"updater", "/upgrade/updater", "reboot.bak", "/sbin/rebootx", ""}) {
    EXPECT_EQ(1, UpdaterRebootMain(name)) << name;
  }
  EXPECT_EQ(-1, UpdaterRebootMain(nullptr));
  EXPECT_TRUE(poweroff.Calls().empty());
}

TEST_F(RebootTest, InstallerEnvironmentProgramsThePowerOnThenPowersOff) {
  // Without /initrd the delay is one minute: 10:59:10 gives 59+1=60, that is 11:00, as in the
  // table.
  SetControllerClock(10, 59, 10);
  FakeProgram poweroff(UPDT_POWEROFF_PROGRAM);
  EXPECT_EQ(0, UpdaterRebootMain("/sbin/reboot"));

  KORR_AUTO_POWER_ON_HW record{};
  ASSERT_TRUE(ReadPowerOn(&record));
  EXPECT_EQ(1, record.count);
  EXPECT_EQ(1, record.enabled);
  EXPECT_EQ(11, record.items[0].hour);
  EXPECT_EQ(0, record.items[0].minute);
  EXPECT_EQ(0x7F, record.items[0].weekdayMask);
  EXPECT_EQ(1u, poweroff.Calls().size());
}

TEST_F(RebootTest, InstalledSystemUsesTheLocalTimeTwoMinutesAhead) {
  MakeDirs("/initrd");
  WriteFile(kBios, "");
  FakeProgram poweroff(UPDT_POWEROFF_PROGRAM);
  time_t before = time(nullptr);
  ASSERT_EQ(0, UpdaterRebootMain("reboot"));
  time_t after = time(nullptr);

  KORR_AUTO_POWER_ON_HW record{};
  ASSERT_TRUE(ReadPowerOn(&record));
  bool matches = false;
  // The clock may tick during the call, so every second between before and after is tried with the
  // two-minute delay.
  for (time_t at = before; at <= after; ++at) {
    struct tm now;
    gmtime_r(&at, &now);
    KORR_AUTO_POWER_ON_ITEM want = UpdaterRebootPowerOnItem(now.tm_hour, now.tm_min, now.tm_sec, 2);
    matches =
        matches || (want.hour == record.items[0].hour && want.minute == record.items[0].minute);
  }
  EXPECT_TRUE(matches);
  EXPECT_EQ(1u, poweroff.Calls().size());
}

// Each step must fail with -1. poweroff.Calls() accumulates over the whole test, so its single
// call at the end also proves that no earlier step powered off.
TEST_F(RebootTest, NothingPowersOffWithoutAProgrammedPowerOn) {
  FakeProgram poweroff(UPDT_POWEROFF_PROGRAM);
  SyslogListener syslog;

  EXPECT_EQ(-1, UpdaterRebootMain("reboot"));  // no controller device
  EXPECT_TRUE(syslog.Contains("Failed to get device."));

  SetControllerClock(10, 0, 0);
  // Each value written to the fail file makes a different step fail, as the logged message shows.
  WriteFile(BiosStateFile(kBios, "fail"), "0xC0074B05\n");
  EXPECT_EQ(-1, UpdaterRebootMain("reboot"));
  EXPECT_TRUE(syslog.Contains("Failed to get current time."));

  SetControllerClock(10, 0, 0);
  WriteFile(BiosStateFile(kBios, "fail"), "0xC1344B13\n");
  EXPECT_EQ(-1, UpdaterRebootMain("reboot"));
  EXPECT_TRUE(syslog.Contains("Failed to set next power-on. please do it manually."));

  // Hour 25 cannot be programmed, so nothing is programmed and poweroff is not run, even with no
  // fail file.
  SetControllerClock(25, 0, 0);  // not a time
  RemoveTree(BiosStateFile(kBios, "fail"));
  EXPECT_EQ(-1, UpdaterRebootMain("reboot"));
  EXPECT_TRUE(poweroff.Calls().empty());

  SetControllerClock(10, 0, 0);
  poweroff.ExitCode(1);
  // Here the power-on is programmed, so poweroff runs once; its exit code 1 still makes the result
  // -1.
  EXPECT_EQ(-1, UpdaterRebootMain("reboot"));  // programmed, but the power-off failed
  EXPECT_EQ(1u, poweroff.Calls().size());
}

TEST_F(RebootTest, DaemonThatEndsInTimeIsNotKilled) {
  SetControllerClock(10, 0, 0);
  pid_t daemon = StartDaemon("kcemd", false);
  ASSERT_GT(daemon, 0);
  // Ending at round 2 means the countdown logs 5 and then 4, and the third look finds the process
  // gone.
  EndAtRound(daemon, 2);
  WriteFile(UPDT_DAEMON_PID_FILE, std::to_string(daemon) + "\n");
  SyslogListener syslog;
  EXPECT_EQ(0, UpdaterRebootPowerOff());

  EXPECT_EQ(1, CountContaining(syslog, "Waiting for kcemd terminatation --- 5"));
  EXPECT_EQ(1, CountContaining(syslog, "Waiting for kcemd terminatation --- 4"));
  EXPECT_EQ(0, CountContaining(syslog, "Waiting for kcemd terminatation --- 3"));
  EXPECT_FALSE(syslog.Contains("Send SIGKILL to Kcemd"));
  int status = 0;
  ASSERT_EQ(daemon, waitpid(daemon, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(RebootTest, DaemonThatIgnoresSigtermIsKilled) {
  // Waits become instant and the daemon never ends by itself, so all five rounds pass before the
  // kill.
  korr::platform::SetSleepHook([](std::chrono::milliseconds) {});
  SetControllerClock(10, 0, 0);
  pid_t daemon = StartDaemon("kcemd", true);
  ASSERT_GT(daemon, 0);
  WriteFile(UPDT_DAEMON_PID_FILE, std::to_string(daemon) + "\n");
  SyslogListener syslog;
  EXPECT_EQ(0, UpdaterRebootPowerOff());

  EXPECT_EQ(5, CountContaining(syslog, "Waiting for kcemd terminatation --- "));
  EXPECT_TRUE(syslog.Contains("Waiting for kcemd terminatation --- 1"));
  EXPECT_TRUE(syslog.Contains("Send SIGKILL to Kcemd"));
  int status = 0;
  ASSERT_EQ(daemon, waitpid(daemon, &status, 0));
  // Termination by SIGKILL, rather than SIGTERM, shows that the kill came after the ignored
  // SIGTERM.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

// Any live pid is waited for; only the daemon itself is ever signalled.
TEST_F(RebootTest, OtherProcessIsAwaitedButNeverSignalled) {
  struct Case {
    const char *name;  // nullptr: the test program's own name
    int endsAtRound;   // 0: never
    int wantLines;
  };
  const Case cases[] = {
      {nullptr, 2, 2},    // an ordinary child that ends in time: lines 5 and 4
      {"sleeper", 0, 5},  // one that never ends: all five rounds, no SIGKILL
      {nullptr, 0, 5},
  };
  SetControllerClock(10, 0, 0);
  for (const Case &test : cases) {
    SCOPED_TRACE(std::string(test.name != nullptr ? test.name : "(test program)") + " " +
                 std::to_string(test.endsAtRound));
    pid_t other = StartDaemon(test.name, false);
    ASSERT_GT(other, 0);
    EndAtRound(other, test.endsAtRound);
    WriteFile(UPDT_DAEMON_PID_FILE, std::to_string(other) + "\n");
    SyslogListener syslog;
    EXPECT_EQ(0, UpdaterRebootPowerOff());

    EXPECT_EQ(test.wantLines, CountContaining(syslog, "Waiting for kcemd terminatation --- "));
    for (int left = 5; left > 5 - test.wantLines; --left) {
      EXPECT_EQ(1, CountContaining(syslog,
                                   "Waiting for kcemd terminatation --- " + std::to_string(left)));
    }
    EXPECT_FALSE(syslog.Contains("SIGKILL"));
    // A process that never ends is still alive after the call and must be killed here, or the
    // waitpid below would block.
    if (test.endsAtRound == 0) {
      EXPECT_EQ(0, kill(other, 0));  // still running
      kill(other, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(other, waitpid(other, &status, 0));
    // Only a process ended by SIGUSR1 exits normally; the others die from the test's SIGKILL.
    EXPECT_EQ(test.endsAtRound > 0, WIFEXITED(status));
  }
}

// Neither a pid of 0 nor a missing file may lead to a wait. kill with pid 0 would address the
// caller's whole process group.
TEST_F(RebootTest, MissingOrZeroPidIsNotAwaited) {
  SetControllerClock(10, 0, 0);
  SyslogListener syslog;
  WriteFile(UPDT_DAEMON_PID_FILE, "0\n");
  EXPECT_EQ(0, UpdaterRebootPowerOff());
  RemoveTree(UPDT_DAEMON_PID_FILE);
  EXPECT_EQ(0, UpdaterRebootPowerOff());
  EXPECT_FALSE(syslog.Contains("Waiting for kcemd"));
  EXPECT_FALSE(syslog.Contains("SIGKILL"));
}

// After install, reboot holds the updater, the saved copy holds the original, and poweroff and
// halt are regular copies of the original. Restore puts back the original, removes the saved copy
// and links both names again.
TEST_F(RebootTest, InstallThenRestoreInTheInstalledSystem) {
  InstalledSystem();
  ASSERT_EQ(0, UpdaterRebootInstall());
  EXPECT_EQ("new updater", ReadFile(UPDT_REBOOT_PROGRAM));
  EXPECT_EQ("original reboot", ReadFile(UPDT_REBOOT_SAVED));
  for (const char *program : {UPDT_POWEROFF_PROGRAM, UPDT_HALT_PROGRAM}) {
    EXPECT_EQ("", LinkTarget(program)) << program;  // a copy, no longer a link
    EXPECT_EQ("original reboot", ReadFile(program)) << program;
  }

  ASSERT_EQ(0, UpdaterRebootRestore());
  EXPECT_EQ("original reboot", ReadFile(UPDT_REBOOT_PROGRAM));
  EXPECT_FALSE(PathExists(UPDT_REBOOT_SAVED));
  EXPECT_EQ(UPDT_REBOOT_PROGRAM, LinkTarget(UPDT_POWEROFF_PROGRAM));
  EXPECT_EQ(UPDT_REBOOT_PROGRAM, LinkTarget(UPDT_HALT_PROGRAM));
}

// Without /initrd, only reboot is replaced and the links stay.
TEST_F(RebootTest, InstallerEnvironmentLeavesPoweroffAndHaltAlone) {
  InstalledSystem();
  RemoveTree("/initrd");
  ASSERT_EQ(0, UpdaterRebootInstall());
  EXPECT_EQ("new updater", ReadFile(UPDT_REBOOT_PROGRAM));
  EXPECT_EQ(UPDT_REBOOT_PROGRAM, LinkTarget(UPDT_POWEROFF_PROGRAM));
  ASSERT_EQ(0, UpdaterRebootRestore());
  EXPECT_EQ("original reboot", ReadFile(UPDT_REBOOT_PROGRAM));
}

// An existing saved copy is not overwritten by the current reboot, which is an earlier updater
// copy. Poweroff is filled from the saved original.
TEST_F(RebootTest, SavedProgramOfAnInterruptedRunIsKept) {
  InstalledSystem();
  WriteFile(UPDT_REBOOT_SAVED, "original reboot", 0755);
  WriteFile(UPDT_REBOOT_PROGRAM, "copy of an earlier updater", 0755);
  ASSERT_EQ(0, UpdaterRebootInstall());
  EXPECT_EQ("original reboot", ReadFile(UPDT_REBOOT_SAVED));
  EXPECT_EQ("new updater", ReadFile(UPDT_REBOOT_PROGRAM));
  EXPECT_EQ("original reboot", ReadFile(UPDT_POWEROFF_PROGRAM));
}

// Restore rebuilds reboot from the saved copy and relinks halt even when both names are gone.
TEST_F(RebootTest, RestoreWorksWhenRebootIsAlreadyGone) {
  InstalledSystem();
  ASSERT_EQ(0, UpdaterRebootInstall());
  ASSERT_EQ(0, unlink(UPDT_REBOOT_PROGRAM));
  ASSERT_EQ(0, unlink(UPDT_HALT_PROGRAM));
  ASSERT_EQ(0, UpdaterRebootRestore());
  EXPECT_EQ("original reboot", ReadFile(UPDT_REBOOT_PROGRAM));
  EXPECT_EQ(UPDT_REBOOT_PROGRAM, LinkTarget(UPDT_HALT_PROGRAM));
}

TEST_F(RebootTest, RestoreWithoutSavedProgramChangesNothing) {
  InstalledSystem();
  SyslogListener syslog;
  EXPECT_EQ(-1, UpdaterRebootRestore());
  EXPECT_TRUE(syslog.Contains("backup file does not exist."));
  EXPECT_EQ("original reboot", ReadFile(UPDT_REBOOT_PROGRAM));
  EXPECT_EQ(UPDT_REBOOT_PROGRAM, LinkTarget(UPDT_POWEROFF_PROGRAM));
}

// Install fails after saving the original, so restore can still bring back the former state.
TEST_F(RebootTest, FailedCopyOfTheUpdaterIsReported) {
  InstalledSystem();
  RemoveTree("/upgrade/updater");
  SyslogListener syslog;
  EXPECT_NE(0, UpdaterRebootInstall());
  EXPECT_TRUE(syslog.Contains("failed to create new reboot."));
  // The rollback brings the former state back.
  ASSERT_EQ(0, UpdaterRebootRestore());
  EXPECT_EQ("original reboot", ReadFile(UPDT_REBOOT_PROGRAM));
  EXPECT_EQ(UPDT_REBOOT_PROGRAM, LinkTarget(UPDT_POWEROFF_PROGRAM));
}

}  // namespace

namespace {

// The updater file in the upgrade folder may belong to another user and be
// writable by all: the installed programs are root's own, mode 0755, with
// the same bytes. An updater that is a link is never copied.
TEST_F(RebootTest, InstalledProgramsAreRootsOwnWhoeverOwnedTheSource) {
  InstalledSystem();
  // Changing owner needs root, so this test runs where the sandbox grants it.
  ASSERT_EQ(0, chown("/upgrade/updater", 1000, 1000));
  ASSERT_EQ(0, chmod("/upgrade/updater", 0777));
  ASSERT_EQ(0, UpdaterRebootInstall());
  for (const char *program : {UPDT_REBOOT_PROGRAM, UPDT_POWEROFF_PROGRAM, UPDT_HALT_PROGRAM}) {
    struct stat st;
    ASSERT_EQ(0, lstat(program, &st)) << program;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << program;
    EXPECT_EQ(0u, st.st_uid) << program;
    EXPECT_EQ(0u, st.st_gid) << program;
    EXPECT_EQ(0755u, st.st_mode & 07777) << program;
  }
  EXPECT_EQ("new updater", ReadFile(UPDT_REBOOT_PROGRAM));
  ASSERT_EQ(0, UpdaterRebootRestore());

  WriteFile("/tmp/secret", "not a program");
  RemoveTree("/upgrade/updater");
  ASSERT_EQ(0, symlink("/tmp/secret", "/upgrade/updater"));
  EXPECT_NE(0, UpdaterRebootInstall());
  // The check passes when reboot is absent or holds anything but the link target's bytes.
  EXPECT_FALSE(PathExists(UPDT_REBOOT_PROGRAM) && ReadFile(UPDT_REBOOT_PROGRAM) == "not a program");
  ASSERT_EQ(0, UpdaterRebootRestore());
  EXPECT_EQ("original reboot", ReadFile(UPDT_REBOOT_PROGRAM));
}

// Every rename of the install is made durable: the folder is synced after it.
TEST_F(RebootTest, EveryRenameIsFollowedByASyncOfItsFolder) {
  InstalledSystem();
  char folder[PATH_MAX] = {};
  // /sbin may itself be a link on the host, and DescriptorPath gives the resolved folder, so the
  // comparison uses the real path.
  ASSERT_NE(nullptr, realpath("/sbin", folder));
  int renames = 0;
  int syncedRenames = 0;
  bool pending = false;
  const int status = korr::testing::TraceInChild(
      [] { return UpdaterRebootInstall() == 0 ? 0 : 1; },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        // Libraries may use any of the three rename calls.
        const bool isRename = call.number == SYS_rename || call.number == SYS_renameat ||
                              call.number == SYS_renameat2;
        if (isRename && call.result == 0) {
          ++renames;
          pending = true;
        }
        // pending makes one fsync cover only the renames before it: two renames followed by one
        // sync count 2 renames but 1 synced rename, and the test fails.
        if (call.number == SYS_fsync && call.result == 0 && pending &&
            korr::testing::DescriptorPath(pid, static_cast<long>(call.arguments[0])) == folder) {
          ++syncedRenames;
          pending = false;
        }
      });
  // TraceInChild runs the install in a traced child; status 0 means it returned 0.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(renames, 4);  // reboot saved, then poweroff, halt and reboot put in place
  EXPECT_EQ(syncedRenames, renames);
}

}  // namespace
