// The scheduler tests' appliance: a crontab with lines of other owners, the
// stand-in cron daemon, the folders of the task files, and helpers to read
// back what was written.
#ifndef KORR_SDK_SCHEDULER_TESTS_SCHED_FIXTURE_H
#define KORR_SDK_SCHEDULER_TESTS_SCHED_FIXTURE_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "korr/testing/sandbox.h"

namespace korr::sched::testing {

// Lines the scheduler does not own, one of them longer than any buffer.
inline std::string OtherCrontabLines() {
  return "SHELL=/bin/sh\n"
         "# m h dom mon dow user\tcommand\n"
         "17 *\t* * *\troot    cd / && run-parts --report /etc/cron.hourly\n"
         "0\t3\t*\t*\t*\troot\t/usr/bin/foobar --nightly " +
         std::string(300, 'x') + "\n";
}

class SchedTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::testing::MakeDirs("/usr/korr/etc");
    korr::testing::WriteFile("/etc/crontab", OtherCrontabLines());
  }
  void TearDown() override { StopCron(); }

  // Starts the stand-in cron daemon and waits for its pid file.
  void StartCron() {
    korr::testing::PlaceProgram("/usr/sbin/crond", korr::testing::StandInProgram("daemon_sleeper"));
    cron_ = fork();
    if (cron_ == 0) {
      setsid();
      execl("/usr/sbin/crond", "crond", "/etc/crontab", static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(
        korr::testing::Eventually([] { return korr::testing::PathExists("/var/run/crond.pid"); }));
  }
  void StopCron() {
    if (cron_ <= 0)
      return;
    kill(cron_, SIGTERM);
    waitpid(cron_, nullptr, 0);
    cron_ = -1;
  }
  // The number of SIGHUPs the daemon has handled, all of those sent so far
  // among them: the daemon writes its "SYNC" line for our SIGUSR1 only after
  // the lines of every hang-up that came before it.
  int Hups() const { return korr::testing::DaemonHangups(cron_, "/var/run/crond.hup"); }
  static std::string Crontab() { return korr::testing::ReadFile("/etc/crontab"); }
  static mode_t Mode(const char *path) {
    struct stat status {};
    stat(path, &status);
    return status.st_mode & 07777;
  }

  pid_t cron_ = -1;
};

}  // namespace korr::sched::testing

#endif  // KORR_SDK_SCHEDULER_TESTS_SCHED_FIXTURE_H
