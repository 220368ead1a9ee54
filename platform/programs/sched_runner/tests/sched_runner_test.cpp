// The task runner: a scheduled task of the general schedule runs as cron
// would start it, through the crontab line's own command; how each run ended
// shows in the exit status and the system log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::ReadFile;
using korr::testing::RunOutput;
using korr::testing::SyslogListener;

constexpr const char *kRunner = "/tmp/korrschedtask";

class SchedRunnerTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::testing::MakeDirs("/usr/korr/etc");
    // The crontab starts with only its SHELL line, so any task line found later was added by a
    // task's save.
    korr::testing::WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
    korr::testing::PlaceProgram(kRunner, korr::testing::StandInProgram("korrschedtask"));
  }

  // A stored daily task running `command` as `owner`; its id.
  static int Task(const std::string &name, const std::string &command, int owner = 0) {
    struct Free {
      void operator()(KORR_SCHED_TASK *task) const { KORRSchedTaskFree(task); }
    };
    std::unique_ptr<KORR_SCHED_TASK, Free> task(KORRSchedTaskAlloc());
    // EXPECT rather than ASSERT, since ASSERT cannot return a value; the -1 makes the caller's
    // ASSERT_GT fail instead.
    EXPECT_NE(task, nullptr);
    if (!task)
      return -1;
    EXPECT_EQ(KORRSchedCTaskSetName(task.get(), name.c_str()), 0);
    EXPECT_EQ(KORRSchedCTaskSetCommand(task.get(), command.c_str()), 0);
    EXPECT_EQ(KORRSchedCTaskSetOwner(task.get(), owner), 0);
    EXPECT_EQ(KORRSchedTaskSave(task.get()), 0);
    // The id is read after the save, which is expected to assign it.
    return task->id;
  }

  // The command of the task's crontab line, as cron would run it.
  static std::string CrontabCommand(int id) {
    // In a system crontab line the user field "root" sits between tabs, and the command runs from
    // after it to the end of the line.
    const std::string tail = "\troot\t";
    const std::string crontab = ReadFile("/etc/crontab");
    // The trailing newline keeps id=5 from matching the line of id=50.
    const std::string wanted = " --run id=" + std::to_string(id) + "\n";
    size_t end = crontab.find(wanted);
    if (end == std::string::npos)
      return "";
    // Example: with the tail at 10 and end at 34, the command starts at 16 and takes 34+12-1-16 =
    // 29 characters, stopping before the newline.
    size_t start = crontab.rfind(tail, end);
    return start == std::string::npos
               ? ""
               : crontab.substr(start + tail.size(), end + wanted.size() - 1 - start - tail.size());
  }
};

TEST_F(SchedRunnerTest, TheCrontabLineRunsTheTaskItNames) {
  const int id = Task("nightly", "echo ran as $(id -u) >>/tmp/ran");
  ASSERT_GT(id, 0);
  const std::string command = CrontabCommand(id);
  ASSERT_EQ(command, std::string(kRunner) + " --run id=" + std::to_string(id));
  SyslogListener log;
  int status = -1;
  // Run through /bin/sh -c, as cron runs a crontab command.
  RunOutput({"/bin/sh", "-c", command}, &status);
  EXPECT_EQ(status, 0);
  // Owner 0 was the default in Task, so the command must have run as uid 0.
  EXPECT_EQ(ReadFile("/tmp/ran"), "ran as 0\n");
  EXPECT_TRUE(log.Contains("korrschedtask: task [" + std::to_string(id) + "] (nightly) ran"));
}

TEST_F(SchedRunnerTest, EveryOtherEndIsAFailureWithItsLogLine) {
  const int failing = Task("failing", "exit 3");
  const int killed = Task("killed", "kill -KILL $$");
  // No account has uid 4242, so the run slot cannot start the command and the runner takes its
  // default branch.
  const int stranger = Task("stranger", "true", 4242);  // no such user
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // "": no log line expected
  } cases[] = {
      {{"--run", "id=" + std::to_string(failing)}, 1, "(failing) ended with status 3"},
      {{"--run", "id=" + std::to_string(killed)}, 1, "(killed) was ended by signal 9"},
      {{"--run", "id=" + std::to_string(stranger)}, 1, "(stranger) could not be run as uid 4242"},
      {{"--run", "id=99"}, 1, "task [99] cannot be loaded"},
      {{"--run", "id=x"}, 2, ""},
      {{"--run", "id=-1"}, 2, ""},
      {{"--run", "id=1 "}, 2, ""},
      {{"--run"}, 2, ""},
      {{"id=1", "--run"}, 2, ""},
  };
  for (const Case &c : cases) {
    SyslogListener log;
    std::vector<std::string> argv = {kRunner};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    int status = -1;
    RunOutput(argv, &status);
    // The last argument names the failing case in the test output.
    EXPECT_EQ(status, c.status) << c.args.back();
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
  }
}

}  // namespace
