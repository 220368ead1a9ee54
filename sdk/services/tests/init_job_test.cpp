// Init jobs through the control tool stand-in: status lines, waits, the
// texts that count as success, override files, shared and global job lists,
// hooks and init-system events.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/szhash.h"
#include "service_fixture.h"

namespace {

using korr::testing::Descriptor;
using korr::testing::FakeProgram;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::TestList;
using korr::testing::WriteFile;

// Uses ServiceTest unchanged; every test below drives jobs through the fixture's helpers.
class InitJobTest : public korr::testing::ServiceTest {};

TEST_F(InitJobTest, StatusLines) {
  struct Case {
    const char *line;
    int result, goal, state;
  };
  // Each case pairs one line of tool output with the expected return and the goal and state
  // numbers it parses to. Lines with an unknown state, no goal/state pair, no text, or a blank
  // line first are rejected.
  const Case cases[] = {
      {"web start/running, process 812\n", 0, 0, 5},
      {"web stop/waiting\n", 0, 1, 0},
      {"web start/post-start, (post-start) process 9\n", 0, 0, 4},
      {"web stop/pre-stop\n", 0, 1, 6},
      {"web stop/post-stop, process 7\n", 0, 1, 9},
      {"web start/killed\n", 0, 0, 8},
      {"web start/sleeping\n", -1, 0, 0},
      {"web running\n", -1, 0, 0},
      {"", -1, 0, 0},
      {"\nweb start/running\n", -1, 0, 0},
  };
  FakeProgram initctl(KLIB_SERVICE_INITCTL);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    initctl.Stdout(c.line);
    int goal = -1, state = -1;
    EXPECT_EQ(KLIBServicectlStatus("web", &goal, &state), c.result);
    // Goal and state are checked only on success. Every rejected line must leave
    // KLIBC_ERR_BAD_CONTENT as the recorded code.
    if (c.result == 0) {
      EXPECT_EQ(goal, c.goal);
      EXPECT_EQ(state, c.state);
    } else {
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
    }
  }
  ASSERT_FALSE(initctl.Calls().empty());
  // The status query reaches the tool as three separate arguments: the tool path, "status" and the
  // job name.
  EXPECT_EQ(initctl.Calls()[0].argv,
            (std::vector<std::string>{KLIB_SERVICE_INITCTL, "status", "web"}));
  // Job names go to the tool as one argument each and only as plain names.
  initctl.Reset();
  int goal, state;
  // Names with shell characters, a parent path or no text at all are refused with -1 before the
  // tool is run, as the empty call list confirms.
  for (const char *name : {"web; reboot", "../web", "$(id)", ""})
    EXPECT_EQ(KLIBServicectlStatus(name, &goal, &state), -1);
  EXPECT_TRUE(initctl.Calls().empty());
}

TEST_F(InitJobTest, StartAndStopWaitForTransitionsAndAcceptTheToolsTexts) {
  SetJob("web", "start/running");
  HoldJob("web", 3, "start/post-start");
  // With web running and held in post-start for three reads, start succeeds without sending any
  // change. The count of four pins how many times the tool is run along the way.
  ASSERT_EQ(KLIBServicectlJobStart("web"), 0);
  EXPECT_TRUE(JobChanges().empty());
  EXPECT_EQ(Calls().size(), 4u);

  // "Job is already running" and "Unknown instance" count as success.
  SetJob("db", "stop/waiting");
  // A failed command still counts as success when its text says the job is already running,
  // already stopped, or has no instance. "Job failed to stop" does not count as success.
  FailJob("db", "initctl: Job is already running: db");
  EXPECT_EQ(KLIBServicectlJobStart("db"), 0);
  SetJob("db", "start/running");
  FailJob("db", "initctl: Unknown instance: ");
  EXPECT_EQ(KLIBServicectlJobStop("db"), 0);
  FailJob("db", "initctl: Job has already been stopped: db");
  EXPECT_EQ(KLIBServicectlJobStop("db"), 0);
  FailJob("db", "initctl: Job failed to stop");
  EXPECT_EQ(KLIBServicectlJobStop("db"), -1);

  // A job whose status cannot be read fails before any command runs.
  ClearCalls();
  // When a job's status cannot be read, start and stop each fail after a single status query and
  // send no command.
  EXPECT_EQ(KLIBServicectlJobStop("nojob"), -1);
  EXPECT_EQ(KLIBServicectlJobStart("nojob"), -1);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"status nojob", "status nojob"}));

  SetJob("web", "stop/waiting");
  HoldJob("web", 2, "stop/stopping");
  ClearCalls();
  // Stopping an upstart job that is already stopped sends no change, even through the held
  // stop/stopping reads, but leaves an override file. Starting removes the override and sends
  // "start web".
  EXPECT_EQ(KLIBServicectlStop("web", KLIB_SERVICE_JOB_UPSTART), 0);
  EXPECT_TRUE(JobChanges().empty());
  EXPECT_TRUE(HasOverride("web"));
  EXPECT_EQ(KLIBServicectlStart("web", KLIB_SERVICE_JOB_UPSTART), 0);
  EXPECT_EQ(JobState("web"), "start/running");
  EXPECT_FALSE(HasOverride("web"));
  EXPECT_EQ(JobChanges(), std::vector<std::string>{"start web"});
}

TEST_F(InitJobTest, ReloadWaitsTenReadsForARunningJob) {
  SyslogListener syslog;
  SetJob("web", "start/running");
  // Held in start/starting for ten reads, the reload still goes through. Held for eleven, it gives
  // up with KLIBC_ERR_JOB_NOT_READY, logs the state it saw and sends nothing.
  HoldJob("web", 10, "start/starting");
  EXPECT_EQ(KLIBServicectlJobReload("web"), 0);
  EXPECT_EQ(JobChanges(), std::vector<std::string>{"reload web"});

  ClearCalls();
  HoldJob("web", 11, "start/starting");
  EXPECT_EQ(KLIBServicectlJobReload("web"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_JOB_NOT_READY);
  EXPECT_TRUE(syslog.Contains("skip reload job web due to incorrect state 1"));
  EXPECT_TRUE(JobChanges().empty());

  SetJob("web", "stop/waiting");
  // A stopped job is not reloaded at all and gets the same code.
  EXPECT_EQ(KLIBServicectlJobReload("web"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_JOB_NOT_READY);
}

TEST_F(InitJobTest, OverrideFiles) {
  // With no override file a job counts as enabled. Disabling writes "manual\n", and enabling
  // deletes the file; enabling also succeeds when there is nothing to delete.
  EXPECT_EQ(KLIBServicectlIsJobEnabled("web"), 1);
  ASSERT_EQ(KLIBServicectlJobDisable("web"), 0);
  EXPECT_EQ(ReadFile("/etc/init/web.override"), "manual\n");
  EXPECT_EQ(KLIBServicectlIsJobEnabled("web"), 0);
  ASSERT_EQ(KLIBServicectlJobEnable("web"), 0);
  EXPECT_FALSE(PathExists("/etc/init/web.override"));
  ASSERT_EQ(KLIBServicectlJobEnable("web"), 0);

  // An existing override is never rewritten, whatever it holds.
  WriteFile("/etc/init/db.override", "start on never\n");
  // Disabling keeps an override that is already present, so db counts as disabled by that file's
  // own content and no second file appears. A name with a path part is refused.
  ASSERT_EQ(KLIBServicectlJobDisable("db"), 0);
  EXPECT_EQ(ReadFile("/etc/init/db.override"), "start on never\n");
  EXPECT_EQ(KLIBServicectlIsJobEnabled("db"), 0);
  EXPECT_EQ(korr::testing::ListDir("/etc/init"), std::vector<std::string>{"db.override"});
  EXPECT_EQ(KLIBServicectlJobDisable("../db"), -1);
}

TEST_F(InitJobTest, ScriptsAndSignalledReloads) {
  FakeProgram script("/usr/korr/etc/rc.sysv/legacy.sh");
  EXPECT_EQ(KLIBServicectlStart("legacy", KLIB_SERVICE_JOB_SYSV), 0);
  EXPECT_EQ(KLIBServicectlIsJobRunning("legacy", KLIB_SERVICE_JOB_SYSV), 1);
  script.ExitCode(3);
  EXPECT_EQ(KLIBServicectlIsJobRunning("legacy", KLIB_SERVICE_JOB_SYSV), 0);
  EXPECT_EQ(KLIBServicectlReload("legacy", KLIB_SERVICE_JOB_SYSV), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE_SCRIPT);
  // The four script runs are start, two running checks and the reload.
  ASSERT_EQ(script.Calls().size(), 4u);
  EXPECT_EQ(script.Calls()[0].argv[1], "start");
  EXPECT_EQ(script.Calls()[3].argv[1], "reload");
  // An unknown kind is a failure, not a success.
  for (int kind : {-1, 2}) {
    // Kinds -1 and 2 fail start and reload with KLIBC_ERR_BAD_PARAMETERS and read as not running.
    EXPECT_EQ(KLIBServicectlStart("legacy", kind), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBServicectlReload("legacy", kind), -1);
    EXPECT_EQ(KLIBServicectlIsJobRunning("legacy", kind), 0);
  }

  // php-fpm reloads on SIGUSR2 to the pid file's process, not through initctl.
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  // SIGUSR2 is blocked before the fork so the child inherits the mask. A signal sent before the
  // child reaches sigwait then stays pending instead of ending it by the default action. The
  // parent unblocks only itself.
  sigprocmask(SIG_BLOCK, &usr2, nullptr);
  pid_t child = fork();
  if (child == 0) {
    int signal = 0;
    sigwait(&usr2, &signal);
    // Exit code 7 proves the child was woken by SIGUSR2 and not by another signal.
    _exit(signal == SIGUSR2 ? 7 : 1);
  }
  sigprocmask(SIG_UNBLOCK, &usr2, nullptr);
  // The pid file names the child, so the reload must signal exactly that process. The empty call
  // list shows initctl was not used.
  WriteFile("/run/php-fpm/php-fpm.pid", std::to_string(child) + "\n");
  EXPECT_EQ(KLIBServicectlReload("php-fpm", KLIB_SERVICE_JOB_UPSTART), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(InitJobTest, AJobSharedWithAnEnabledServiceKeepsRunning) {
  Descriptor a, b;
  a.upstart = {"a-only", "shared"};
  b.upstart = {"shared"};
  AddService("a", a, "start/running");
  AddService("b", b, "start/running");
  // Both services use "shared". With a switched off, only b still needs it, so its count is 1 and
  // a-only's is 0. The SysV count for the same name is -1.
  ASSERT_EQ(KLIBServicecfgRunKeySet("a", KLIB_SERVICE_RUNKEY_OFF), 0);
  EXPECT_EQ(KLIBServiceInitJobReferenceCount("shared", KLIB_SERVICECFG_UPSTART), 1);
  EXPECT_EQ(KLIBServiceInitJobReferenceCount("a-only", KLIB_SERVICECFG_UPSTART), 0);
  EXPECT_EQ(KLIBServiceInitJobReferenceCount("shared", KLIB_SERVICECFG_SYSV), -1);

  // Stopping a's jobs stops and overrides a-only. Shared stays running with no override, because b
  // still counts it.
  ASSERT_EQ(KLIBServiceInitJobAction("a", KLIB_SERVICE_ACTION_STOP), 0);
  EXPECT_EQ(JobState("a-only"), "stop/waiting");
  EXPECT_TRUE(HasOverride("a-only"));
  EXPECT_EQ(JobState("shared"), "start/running");
  EXPECT_FALSE(HasOverride("shared"));

  // When the users of a job cannot be counted, the job is kept.
  SetJob("a-only", "start/running");
  // b's defaults get an auto_start value the count cannot use. The action then fails with -1
  // before stopping anything, so a-only stays running.
  WriteDefault("b", R"({"auto_start": "sometimes", "init_job_map": {"upstart": ["shared"]}})");
  EXPECT_EQ(KLIBServiceInitJobAction("a", KLIB_SERVICE_ACTION_STOP), -1);
  EXPECT_EQ(JobState("a-only"), "start/running");
}

TEST_F(InitJobTest, GlobalJobListsRestartInsteadOfStartOrReload) {
  WriteGlobal(R"({"brand-new-start-stop-job": ["fresh", "other"],
                  "hup-replace-by-restart-job": ["hup"]})");
  SetJob("plain", "stop/waiting");
  SetJob("fresh", "start/running");
  TestList jobs({"fresh", "plain"});
  TestList brandNew;
  // Of the queried jobs only fresh is in the start-stop list, so the answer is 1 and the out list
  // holds just fresh.
  EXPECT_EQ(KLIBServiceIsBrandNewStartStopJob(jobs.get(), brandNew.out()), 1);
  EXPECT_EQ(brandNew.items(), std::vector<std::string>{"fresh"});
  // Plain gets an ordinary start, while fresh, already running, is stopped and started again.
  ASSERT_EQ(InitJobStart(jobs.get(), 1), 0);
  EXPECT_EQ(JobChanges(), (std::vector<std::string>{"start plain", "stop fresh", "start fresh"}));

  ClearCalls();
  SetJob("hup", "start/running");
  TestList reload({"plain", "hup", "fresh"});
  // After the reload, the list holds only hup, the job in the restart list. Fresh and plain are
  // reloaded normally, and hup is stopped and started.
  ASSERT_EQ(InitJobReload(reload.get(), 1), 0);
  EXPECT_EQ(reload.items(), std::vector<std::string>{"hup"});
  EXPECT_EQ(JobChanges(),
            (std::vector<std::string>{"reload fresh", "reload plain", "stop hup", "start hup"}));

  // An empty query needs no settings at all.
  unlink(KLIB_SERVICECFG_GLOBAL_FILE);
  TestList none;
  // With the global file gone, an empty query still answers 0, but starting the two jobs fails.
  EXPECT_EQ(KLIBServiceIsBrandNewStartStopJob(none.get(), brandNew.out()), 0);
  EXPECT_EQ(InitJobStart(jobs.get(), 0), -1);
}

TEST_F(InitJobTest, HooksReplaceTheJobs) {
  FakeProgram hook("/usr/bin/web-hook");
  Descriptor web;
  web.upstart = {"web"};
  web.extra = R"("start_hook": "/usr/bin/web-hook", "stop_hook": "/usr/bin/web-hook")";
  AddService("web", web);
  ASSERT_EQ(KLIBServicecfgRunKeySet("web", KLIB_SERVICE_RUNKEY_OFF), 0);

  // Pausing runs the hook with "stop" and writes an override. Starting runs it with "start" and
  // removes the override. No job change reaches the tool.
  ASSERT_EQ(KLIBServiceInitJobAction("web", KLIB_SERVICE_ACTION_PAUSE), 0);
  EXPECT_TRUE(HasOverride("web"));
  ASSERT_EQ(KLIBServiceInitJobAction("web", KLIB_SERVICE_ACTION_START), 0);
  EXPECT_FALSE(HasOverride("web"));
  ASSERT_EQ(hook.Calls().size(), 2u);
  EXPECT_EQ(hook.Calls()[0].argv, (std::vector<std::string>{"/usr/bin/web-hook", "stop"}));
  EXPECT_EQ(hook.Calls()[1].argv, (std::vector<std::string>{"/usr/bin/web-hook", "start"}));
  EXPECT_TRUE(JobChanges().empty());

  SyslogListener syslog;
  hook.ExitCode(1);
  // A hook that exits 1 fails the action and is logged with its path and argument. An action
  // number of 5 is refused with KLIBC_ERR_BAD_PARAMETERS.
  EXPECT_EQ(KLIBServiceInitJobAction("web", KLIB_SERVICE_ACTION_START), -1);
  EXPECT_TRUE(syslog.Contains("Failed to exec [/usr/bin/web-hook] [start]"));
  EXPECT_EQ(InitJobHookExec("/usr/bin/web-hook", 5), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(InitJobTest, EventsGoToTheToolAsOneVector) {
  KLIBSZHASH *env = KLIBCSzHashAlloc(KLIBSZHASH_MIN_POOL);
  KLIBCSzHashSetValue(&env, "SERVICE_NAME", "web");
  KLIBCSzHashSetValue(&env, "NOTE", "a b; $(reboot)");
  // The last argument picks waiting: 0 adds --no-wait to the emit command, and 1 leaves it out.
  ASSERT_EQ(KORRSysEventEmit("korr.test", env, 0), 0);
  ASSERT_EQ(KORRSysEventEmit("korr.test", env, 1), 0);
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rfind("emit --no-wait korr.test ", 0), 0u);
  EXPECT_EQ(calls[1].rfind("emit korr.test ", 0), 0u);
  // The event and each pair are one argument each, whatever they hold.
  std::vector<std::string> events = Events();
  // Each emit delivers one tab-separated record of the event name and its KEY=value pairs, with
  // shell characters kept as plain text. Either pair order is accepted, since the test does not
  // pin the hash's iteration order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], events[1]);
  const std::string first = "korr.test\tSERVICE_NAME=web\tNOTE=a b; $(reboot)";
  const std::string second = "korr.test\tNOTE=a b; $(reboot)\tSERVICE_NAME=web";
  EXPECT_TRUE(events[0] == first || events[0] == second) << events[0];
  // A missing event name or a missing environment fails with -1 and KLIBC_ERR_BAD_PARAMETERS.
  EXPECT_EQ(KORRSysEventEmit(nullptr, env, 0), -1);
  EXPECT_EQ(KORRSysEventEmit("korr.test", nullptr, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  KLIBCSzHashFree(env);
}

}  // namespace
