// Init jobs: single upstart jobs through "/sbin/initctl" and rc.sysv scripts,
// the override files that keep a job from starting at boot, the job lists of
// one service (shared jobs and the two global job lists), hooks that replace
// a service's jobs, and init-system events.
//
// The control tool always runs with an argument vector, never through a
// shell. Its first output line decides the answers that its exit status
// alone does not: "already running" and "already stopped" count as success.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/spawn.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/exec.h"
#include "korr/service.h"
#include "platform/clock.h"
#include "service_internal.h"

using korr::io::AtBoundary;
using korr::services::IsSafeName;
using korr::services::Items;
using korr::services::List;

namespace korr::services {

int RunCapture(const std::vector<std::string> &argv, bool merge_stderr, std::string *first_line) {
  first_line->clear();
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of any program exec'd later; the child reaches the
  // write end only through the stream descriptors passed to SpawnWithStreams.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return -1;
  korr::io::UniqueFd reader = korr::io::MakeFd(pipe_fds[0]);
  korr::io::UniqueFd writer = korr::io::MakeFd(pipe_fds[1]);
  // The pointers borrow the storage of argv's strings, so argv must stay alive until the spawn
  // returns. The vector ends with nullptr, as exec-style argument vectors require.
  std::vector<char *> vector;
  for (const std::string &item : argv)
    vector.push_back(const_cast<char *>(item.c_str()));
  vector.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = korr::io::SpawnWithStreams(vector.data(), environ, -1, *writer,
                                                 merge_stderr ? *writer : -1, &pid);
  // The parent must drop its own copy of the write end before reading, or ReadToEnd would never
  // see end-of-file and would wait forever after the child exits.
  writer.reset();
  // No process: -1. A tool that cannot be executed answers as one that
  // failed at once (255).
  if (korr::io::SpawnMadeNoProcess(spawned))
    return -1;
  if (spawned != 0)
    return 255;
  // Read everything, so the program never blocks on a full pipe; keep the
  // first line (up to 1024 bytes).
  std::string output = korr::io::ReadToEnd(*reader, 1024);
  *first_line = output.substr(0, output.find('\n'));
  // The exit status is collected only after the pipe is drained. On the two early returns above,
  // first_line stays empty because it was cleared on entry; KLIBServicectlStatus relies on that.
  return korr::io::WaitExitStatus(pid);
}

// This is the poll interval for the state waits below. With kJobWaits at 600, a start or stop wait
// can last about ten minutes before giving up.
void WaitOneSecond() {
  korr::platform::SleepFor(std::chrono::seconds(1));
}

}  // namespace korr::services

namespace {

using korr::services::RunCapture;
using korr::services::WaitOneSecond;

// A word's position in this table is the state code that ParseStatus reports. The order must
// therefore line up with the KLIB_SERVICE_STATE_ constants that the callers compare against.
// Matching is by prefix, and the first word that matches wins.
constexpr const char *kStateWords[] = {"waiting", "starting", "pre-start", "spawned", "post-start",
                                       "running", "pre-stop", "stopping",  "killed",  "post-stop"};
// This is the number of one-second polls that JobStart and JobStop make before they report the job
// as not ready.
constexpr int kJobWaits = 600;
// This is the number of one-second polls that JobReload makes before it skips the reload.
constexpr int kReloadWaits = 10;

const char *ActionWord(int action) {
  static const char *const kWords[] = {"start", "stop", "restart", "reload", "stop"};
  // There is no range check here. InitJobHookExec bounds the action by KLIB_SERVICE_ACTION_PAUSE
  // before calling.
  return kWords[action];
}

// Parses an initctl status line: the first word "start/<state>" or
// "stop/<state>" (a trailing comma allowed).
bool ParseStatus(std::string_view line, int *goal, int *state) {
  // Example: for "myjob start/running, process 123", the word "myjob" is skipped. "start/running,"
  // then sets goal START, and rest "running," matches kStateWords[5], so the state is 5.
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find_first_of(" \t", at);
    // When no separator follows, substr with npos takes the remainder of the line as the last
    // word.
    std::string_view word = line.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? line.size() : end + 1;
    std::string_view rest;
    if (word.starts_with("start/")) {
      *goal = KLIB_SERVICE_GOAL_START;
      rest = word.substr(6);
    } else if (word.starts_with("stop/")) {
      *goal = KLIB_SERVICE_GOAL_STOP;
      rest = word.substr(5);
    } else {
      // Words without a goal prefix, such as the job name, are passed over.
      continue;
    }
    for (int code = 0; code < static_cast<int>(std::size(kStateWords)); ++code) {
      if (rest.starts_with(kStateWords[code])) {
        *state = code;
        return true;
      }
    }
    // Once a goal prefix has been seen, an unknown state word ends the parse with failure and no
    // later word is tried. *goal has already been written by then.
    return false;
  }
  return false;
}

// Runs "/sbin/initctl <command> <job>" with standard error merged; 0 on exit
// status 0 or when the first line starts with one of the accepted texts.
int RunJobCommand(const char *command, const char *job,
                  std::initializer_list<std::string_view> accepted) {
  std::string line;
  // Standard error is merged because initctl's "already ..." messages are the ones that must reach
  // the accepted-text check.
  int status = RunCapture({KLIB_SERVICE_INITCTL, command, job}, true, &line);
  if (status == 0)
    return 0;
  // A negative status means no process was created. An exit of 255 from an unrunnable tool falls
  // through to the text check with an empty line and fails there.
  if (status < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Example: a repeat start exits non-zero with the line "initctl: Job is already running: myjob".
  // That line starts with the accepted text, so the call returns 0.
  for (std::string_view text : accepted) {
    if (line.starts_with(text))
      return 0;
  }
  return -1;
}

std::string OverridePath(const char *job) {
  char path[4096];
  // snprintf truncates anything past 4095 characters. Every public caller validates the job name
  // with CheckJob first.
  snprintf(path, sizeof(path), KLIB_SERVICE_OVERRIDE_FORMAT, job);
  return path;
}

// Runs "/usr/korr/etc/rc.sysv/<job>.sh <word>"; a non-zero exit records 0xD400.
int RunScript(const char *job, const char *word) {
  char script[4096];
  // The script path is "<sysv dir>/<job>.sh". The job name has already passed CheckJob in ByKind
  // or IsJobRunning.
  snprintf(script, sizeof(script), "%s/%s.sh", KLIB_SERVICE_SYSV_DIR, job);
  if (KLIBCExec(script, word, nullptr, nullptr, nullptr) != 0) {
    KLIBC_ERR(KLIBC_ERR_SERVICE_SCRIPT);
    return -1;
  }
  return 0;
}

bool CheckJob(const char *job) {
  if (IsSafeName(job))
    return true;
  // An unsafe name is recorded as a bad parameter, and callers return their failure value without
  // touching the init system.
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return false;
}

// One job operation by kind: an rc.sysv script run with `word`, or the
// upstart operation. Another kind records 0x0D00 and fails.
template <typename Upstart>
int ByKind(const char *job, int kind, const char *word, Upstart &&upstart) {
  // The job name is validated before the kind is examined, so a bad name fails even for an unknown
  // kind.
  if (!CheckJob(job))
    return -1;
  if (kind == KLIB_SERVICE_JOB_SYSV)
    return RunScript(job, word);
  if (kind != KLIB_SERVICE_JOB_UPSTART) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return upstart();
}

// Reads the jobs of a global job list; false after recording why.
bool GlobalJobs(const char *key, List *jobs) {
  // The result is false either when the List could not be created (its bool conversion) or when
  // the global configuration read fails.
  return *jobs && KLIBServicecfgGlobalConfGet(key, nullptr, jobs->out()) == 0;
}

// Applies one job operation to every job of a list, logging the failures.
// With stopOnError the first failure ends the walk.
template <typename Operation>
bool ForEachJob(const std::vector<std::string> &jobs, int stopOnError, const char *failureFormat,
                Operation &&operation) {
  // The walk continues past failures unless stopOnError is set. The result is true only if every
  // job's operation returned 0.
  bool ok = true;
  for (const std::string &job : jobs) {
    if (operation(job.c_str()) == 0)
      continue;
    syslog(LOG_ERR, failureFormat, KLIBC_SOURCE_FILE, __LINE__, job.c_str(), SERVICE_ERR_ARGS);
    ok = false;
    if (stopOnError)
      return false;
  }
  return ok;
}

constexpr const char *kStartFailed = "%s:%d Failed to start job [%s][0x%04X %s:%d]";
constexpr const char *kStopFailed = "%s:%d Failed to stop job [%s][0x%04X %s:%d]";
constexpr const char *kRestartFailed = "%s:%d Failed to restart job [%s][0x%04X %s:%d]";

// Jobs that another enabled service still uses are left running. Unused jobs are stopped, their
// override is written, and they are dropped from the restart set. Brand-new jobs still in use are
// restarted after the stop pass. Example: jobs {a,b} with brand-new {b}: if b has one user it is
// restarted, and if it has none it is only stopped.
int StopJobs(KLIBSZLIST *pJobs, int stopOnError) {
  List brandNew;
  // KLIBServiceIsBrandNewStartStopJob needs an existing output list, which the bool check
  // confirms.
  if (!brandNew || KLIBServiceIsBrandNewStartStopJob(pJobs, brandNew.out()) < 0)
    return -1;
  std::vector<std::string> restart = Items(brandNew.get());
  bool ok = ForEachJob(Items(pJobs), stopOnError, kStopFailed, [&](const char *job) {
    int users = KLIBServiceInitJobReferenceCount(job, KLIB_SERVICECFG_UPSTART);
    if (users < 0)
      return -1;  // unknown users: the job is kept
    if (users > 0)
      return 0;
    std::erase(restart, job);
    return KLIBServicectlStop(job, KLIB_SERVICE_JOB_UPSTART);
  });
  // Without stopOnError, the restart pass still runs after stop failures, and the failure is
  // carried into the result.
  if (!ok && stopOnError)
    return -1;
  // The ForEachJob call comes before "&& ok" so that the restarts happen even when ok is already
  // false. Reversing the operands would skip them.
  ok = ForEachJob(
           restart, stopOnError, kRestartFailed,
           [](const char *job) { return KLIBServicectlRestart(job, KLIB_SERVICE_JOB_UPSTART); }) &&
       ok;
  return ok ? 0 : -1;
}

}  // namespace

extern "C" {

int KLIBServicectlStatus(const char *szJob, int *pGoal, int *pState) {
  if (!CheckJob(szJob) || pGoal == nullptr || pState == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    std::string line;
    // Standard error is kept out so error text is never parsed as a status. Only a missing
    // process, which always leaves the line empty, counts as an open failure. A non-zero exit with
    // an unparsable or empty line fails below as bad content.
    if (RunCapture({KLIB_SERVICE_INITCTL, "status", szJob}, false, &line) < 0 && line.empty()) {
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return -1;
    }
    if (!ParseStatus(line, pGoal, pState)) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return -1;
    }
    return 0;
  });
}

int KLIBServicectlJobStart(const char *szJob) {
  int goal = 0, state = 0;
  if (KLIBServicectlStatus(szJob, &goal, &state) != 0)
    return -1;
  // If the goal is already start, no start command is sent; the call only waits until the state
  // reaches running. Example: "start/spawned" is polled once a second up to 600 times. Only a stop
  // goal leads to the initctl start command.
  for (int waits = 0; goal == KLIB_SERVICE_GOAL_START; ++waits) {
    if (state == KLIB_SERVICE_STATE_RUNNING)
      return 0;
    if (waits == kJobWaits) {
      SERVICE_LOG(LOG_ERR, "waiting job [%s] state change to running timeout", szJob);
      KLIBC_ERR(KLIBC_ERR_JOB_NOT_READY);
      return -1;
    }
    WaitOneSecond();
    if (KLIBServicectlStatus(szJob, &goal, &state) != 0)
      return -1;
  }
  return AtBoundary(
      -1, [&] { return RunJobCommand("start", szJob, {"initctl: Job is already running:"}); });
}

int KLIBServicectlJobStop(const char *szJob) {
  int goal = 0, state = 0;
  if (KLIBServicectlStatus(szJob, &goal, &state) != 0)
    return -1;
  // This mirrors JobStart. A job whose goal is already stop is waited on until it reaches
  // "waiting", the resting state of a stopped job, and no stop command is issued.
  for (int waits = 0; goal == KLIB_SERVICE_GOAL_STOP; ++waits) {
    if (state == KLIB_SERVICE_STATE_WAITING)
      return 0;
    if (waits == kJobWaits) {
      SERVICE_LOG(LOG_ERR, "waiting job [%s] state change to waitting timeout", szJob);
      KLIBC_ERR(KLIBC_ERR_JOB_NOT_READY);
      return -1;
    }
    WaitOneSecond();
    if (KLIBServicectlStatus(szJob, &goal, &state) != 0)
      return -1;
  }
  // An unknown instance is accepted along with "already stopped", so stopping a job that initctl
  // does not know counts as success.
  return AtBoundary(-1, [&] {
    return RunJobCommand("stop", szJob,
                         {"initctl: Unknown instance:", "initctl: Job has already been stopped:"});
  });
}

int KLIBServicectlJobReload(const char *szJob) {
  int goal = 0, state = 0;
  if (KLIBServicectlStatus(szJob, &goal, &state) != 0)
    return -1;
  // The loop runs until the job is both start-goal and running. A stop goal fails at once because
  // waiting would not help. Any other transitional state is polled at most 10 times.
  for (int reads = 0; state != KLIB_SERVICE_STATE_RUNNING || goal != KLIB_SERVICE_GOAL_START;) {
    if (goal == KLIB_SERVICE_GOAL_STOP) {
      KLIBC_ERR(KLIBC_ERR_JOB_NOT_READY);
      return -1;
    }
    if (reads == kReloadWaits) {
      SERVICE_LOG(LOG_ERR, "skip reload job %s due to incorrect state %d", szJob, state);
      KLIBC_ERR(KLIBC_ERR_JOB_NOT_READY);
      return -1;
    }
    WaitOneSecond();
    ++reads;
    if (KLIBServicectlStatus(szJob, &goal, &state) != 0)
      return -1;
  }
  return AtBoundary(
      -1, [&] { return RunJobCommand("reload", szJob, {"initctl: Job is not running"}); });
}

int KLIBServicectlJobEnable(const char *szJob) {
  if (!CheckJob(szJob))
    return -1;
  return AtBoundary(-1, [&] {
    std::string path = OverridePath(szJob);
    struct stat status {};
    // lstat does not follow links, so only a regular override file is removed. A missing path, a
    // symlink or a directory leaves the path as it is and still returns success.
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
      return 0;
    if (unlink(path.c_str()) != 0) {
      KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
      return -1;
    }
    return 0;
  });
}

int KLIBServicectlJobDisable(const char *szJob) {
  if (!CheckJob(szJob))
    return -1;
  return AtBoundary(-1, [&] {
    std::string path = OverridePath(szJob);
    struct stat status {};
    // Anything already present at the path, of any type, is treated as already disabled and is
    // left unchanged.
    if (lstat(path.c_str(), &status) == 0)
      return 0;
    // "manual" is the upstart override stanza that stops a job from starting on its start-on
    // events.
    return korr::services::ReplaceFile(path, "manual\n", 0644) ? 0 : -1;
  });
}

int KLIBServicectlIsJobEnabled(const char *szJob) {
  // An unsafe name yields 0, the same answer as when an override file is present.
  if (!CheckJob(szJob))
    return 0;
  struct stat status {};
  std::string path = OverridePath(szJob);
  // stat follows symlinks, so a link to a regular file counts as an override here. The result is 0
  // when an override exists and 1 when it does not.
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? 0 : 1;
}

int KLIBServicectlIsJobRunning(const char *szJob, int kind) {
  if (kind == KLIB_SERVICE_JOB_UPSTART) {
    int goal = 0, state = 0;
    // A failed status query is reported as not running (0) rather than as an error.
    return KLIBServicectlStatus(szJob, &goal, &state) == 0 && goal == KLIB_SERVICE_GOAL_START &&
                   state == KLIB_SERVICE_STATE_RUNNING
               ? 1
               : 0;
  }
  if (kind == KLIB_SERVICE_JOB_SYSV)
    return CheckJob(szJob) && RunScript(szJob, "status") == 0 ? 1 : 0;
  // Any other kind is recorded as a bad parameter, and the job is reported as not running.
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return 0;
}

int KLIBServicectlStart(const char *szJob, int kind) {
  return ByKind(szJob, kind, "start", [&] {
    // The override is removed only after a successful start, so a job that failed to start keeps
    // whatever boot setting it had.
    return KLIBServicectlJobStart(szJob) == 0 ? KLIBServicectlJobEnable(szJob) : -1;
  });
}

int KLIBServicectlStop(const char *szJob, int kind) {
  return ByKind(szJob, kind, "stop", [&] {
    // The override is written only after a successful stop.
    return KLIBServicectlJobStop(szJob) == 0 ? KLIBServicectlJobDisable(szJob) : -1;
  });
}

int KLIBServicectlRestart(const char *szJob, int kind) {
  return ByKind(szJob, kind, "restart", [&] {
    // JobStop is used here rather than KLIBServicectlStop, so no override file is written during
    // the restart. The final Enable then removes any override that already existed.
    if (KLIBServicectlJobStop(szJob) != 0 || KLIBServicectlJobStart(szJob) != 0)
      return -1;
    return KLIBServicectlJobEnable(szJob);
  });
}

int KLIBServicectlReload(const char *szJob, int kind) {
  // For sysv jobs, ByKind runs the script with "reload", and the special cases below are not
  // consulted.
  return ByKind(szJob, kind, "reload", [&] {
    // Two daemons reload on a signal rather than through the init daemon.
    if (strcmp(szJob, "httpd-user") == 0)
      return KLIBCProcSignalByPidFile("/run/httpd/httpd-user.pid", SIGUSR1);
    if (strcmp(szJob, "php-fpm") == 0)
      return KLIBCProcSignalByPidFile("/run/php-fpm/php-fpm.pid", SIGUSR2);
    return KLIBServicectlJobReload(szJob);
  });
}

// The jobs are split into two sets. Brand-new start/stop jobs are restarted after the others are
// started. Example: jobs {a,b,c} with brand-new {c} gives start(a), start(b), then restart(c).
int InitJobStart(KLIBSZLIST *pJobs, int stopOnError) {
  if (pJobs == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    List brandNew;
    if (!brandNew || KLIBServiceIsBrandNewStartStopJob(pJobs, brandNew.out()) < 0)
      return -1;
    std::vector<std::string> plain;
    for (const std::string &job : Items(pJobs)) {
      if (!korr::services::Contains(brandNew.get(), job.c_str()))
        plain.push_back(job);
    }
    // Each start also removes the job's override, re-enabling it at boot.
    bool ok = ForEachJob(plain, stopOnError, kStartFailed, [](const char *job) {
      return KLIBServicectlStart(job, KLIB_SERVICE_JOB_UPSTART);
    });
    if (!ok && stopOnError)
      return -1;
    ok = ForEachJob(Items(brandNew.get()), stopOnError, kRestartFailed,
                    [](const char *job) {
                      return KLIBServicectlRestart(job, KLIB_SERVICE_JOB_UPSTART);
                    }) &&
         ok;
    return ok ? 0 : -1;
  });
}

int InitJobStop(KLIBSZLIST *pJobs, int stopOnError) {
  if (pJobs == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] { return StopJobs(pJobs, stopOnError); });
}

int InitJobRestart(KLIBSZLIST *pJobs, int stopOnError) {
  if (pJobs == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    // KLIBServicectlStop writes overrides, and the following InitJobStart removes them again for
    // the jobs that start. The start pass always runs with stopOnError 0, whatever the caller
    // passed.
    bool ok = ForEachJob(Items(pJobs), stopOnError, kStopFailed, [](const char *job) {
      return KLIBServicectlStop(job, KLIB_SERVICE_JOB_UPSTART);
    });
    if (!ok && stopOnError)
      return -1;
    return InitJobStart(pJobs, 0) == 0 && ok ? 0 : -1;
  });
}

int InitJobReload(KLIBSZLIST *pJobs, int stopOnError) {
  if (pJobs == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    List restartJobs;
    // Jobs named in this global list are restarted instead of reloaded.
    if (!GlobalJobs("hup-replace-by-restart-job", &restartJobs))
      return -1;
    bool ok = true;
    // The walk goes backwards so that removing entry i does not shift the entries still to be
    // visited. Example: for [a,b,c] with restart list {b}, c and a are reloaded and removed, and
    // pJobs ends as [b].
    for (int i = pJobs->count - 1; i >= 0; --i) {
      // The name is copied first because it is used after KLIBCSzListRemove drops its entry.
      std::string job = KLIBCSzListGet(pJobs, i);
      if (korr::services::Contains(restartJobs.get(), job.c_str()))
        continue;
      KLIBCSzListRemove(pJobs, i);
      // Empty names are removed without a reload and without counting as a failure.
      if (job.empty() || KLIBServicectlReload(job.c_str(), KLIB_SERVICE_JOB_UPSTART) == 0)
        continue;
      SERVICE_LOG(LOG_ERR, "Failed to reload job [%s][0x%04X %s:%d]", job.c_str(),
                  SERVICE_ERR_ARGS);
      ok = false;
      if (stopOnError)
        return -1;
    }
    // The caller's list is modified in place and is left holding only the jobs that are replaced
    // by a restart. Those jobs are restarted here without stopOnError.
    if (!Items(pJobs).empty() && InitJobRestart(pJobs, 0) != 0)
      ok = false;
    return ok ? 0 : -1;
  });
}

int InitJobHookExec(const char *szHook, int action) {
  if (szHook == nullptr || action < 0 || action > KLIB_SERVICE_ACTION_PAUSE) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The hook program is run with the action's verb, such as "start" or "stop", as its argument.
  if (KLIBCExec(szHook, ActionWord(action), nullptr, nullptr, nullptr) == 0)
    return 0;
  KLIBC_ERR(KLIBC_ERR_SERVICE_SCRIPT);
  SERVICE_LOG(LOG_ERR, "Failed to exec [%s] [%s][0x%04X %s:%d]", szHook, ActionWord(action),
              SERVICE_ERR_ARGS);
  return -1;
}

// A disable value of 0 removes the override of every upstart job of the service. Any other value
// writes an override only for jobs that no service with its run key on still references. Errors
// are logged per job, and every job is attempted.
int InitJobOverrideSet(const char *szServ, int disable) {
  return AtBoundary(-1, [&] {
    List jobs;
    if (!korr::services::GroupItems(szServ, KLIB_SERVICECFG_UPSTART, &jobs)) {
      SERVICE_LOG(LOG_ERR, "Failed to get upstart info for service [%s][0x%04X %s:%d]",
                  szServ ? szServ : "(null)", SERVICE_ERR_ARGS);
      return -1;
    }
    bool ok = true;
    for (const std::string &job : Items(jobs.get())) {
      if (disable == 0) {
        if (KLIBServicectlJobEnable(job.c_str()) == 0)
          continue;
        SERVICE_LOG(LOG_ERR, "Failed to remove override file for job [%s][0x%04X %s:%d]",
                    job.c_str(), SERVICE_ERR_ARGS);
        ok = false;
        continue;
      }
      int users = KLIBServiceInitJobReferenceCount(job.c_str(), KLIB_SERVICECFG_UPSTART);
      // A negative reference count skips the disable and is logged as a failure below.
      if (users == 0 && KLIBServicectlJobDisable(job.c_str()) == 0)
        continue;
      if (users > 0)
        continue;  // still wanted at boot by another enabled service
      SERVICE_LOG(LOG_ERR, "Failed to set override file for job [%s][0x%04X %s:%d]", job.c_str(),
                  SERVICE_ERR_ARGS);
      ok = false;
    }
    return ok ? 0 : -1;
  });
}

// The result is the sum of KLIBServicecfgInfoFind over the services whose run key is on. Any
// lookup failure turns the whole answer into -1 rather than a partial count.
int KLIBServiceInitJobReferenceCount(const char *szJob, int key) {
  if (szJob == nullptr || key != KLIB_SERVICECFG_UPSTART) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    List services;
    if (!korr::services::ServiceNames(&services))
      return -1;
    int users = 0;
    for (const std::string &service : Items(services.get())) {
      int runKey = 0;
      if (KLIBServicecfgRunKeyGet(service.c_str(), &runKey) != 0)
        return -1;
      if (runKey != KLIB_SERVICE_RUNKEY_ON)
        continue;
      int found = KLIBServicecfgInfoFind(service.c_str(), szJob, key);
      if (found < 0)
        return -1;
      users += found;
    }
    return users;
  });
}

// Each job of the global brand-new list that also appears in pJobs is appended to the existing
// *ppBrandNew, in the global list's order. The return value is the number of jobs appended. An
// empty pJobs returns 0 without reading the configuration.
int KLIBServiceIsBrandNewStartStopJob(KLIBSZLIST *pJobs, KLIBSZLIST **ppBrandNew) {
  if (pJobs == nullptr || ppBrandNew == nullptr || *ppBrandNew == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    if (Items(pJobs).empty())
      return 0;
    List global;
    if (!GlobalJobs("brand-new-start-stop-job", &global))
      return -1;
    int appended = 0;
    for (const std::string &job : Items(global.get())) {
      if (!korr::services::Contains(pJobs, job.c_str()))
        continue;
      if (KLIBCSzListPush(ppBrandNew, job.c_str()) < 0)
        return -1;
      ++appended;
    }
    return appended;
  });
}

int KLIBServiceInitJobAction(const char *szServ, int action) {
  if (szServ == nullptr || action < 0 || action > KLIB_SERVICE_ACTION_PAUSE) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    char hook[1024];
    // A return of 1 means the buffer holds a hook path. Any other non-negative value means the
    // service has no hook, and its upstart jobs are driven directly.
    int hasHook = KLIBServicecfgActionHookGet(szServ, action, hook, sizeof(hook));
    if (hasHook < 0) {
      SERVICE_LOG(LOG_ERR, "Failed to get action hook for service [%s][0x%04X %s:%d]", szServ,
                  SERVICE_ERR_ARGS);
      return -1;
    }
    bool stopping = action == KLIB_SERVICE_ACTION_STOP || action == KLIB_SERVICE_ACTION_PAUSE;
    if (hasHook == 1) {
      // For stop-type actions, overrides are written before the hook runs. Start removes them only
      // after the hook succeeds. Restart and reload leave the overrides unchanged.
      if (stopping && InitJobOverrideSet(szServ, 1) != 0)
        return -1;
      if (InitJobHookExec(hook, action) != 0)
        return -1;
      if (action == KLIB_SERVICE_ACTION_START && InitJobOverrideSet(szServ, 0) != 0)
        return -1;
      return 0;
    }
    List jobs;
    if (!korr::services::GroupItems(szServ, KLIB_SERVICECFG_UPSTART, &jobs))
      return -1;
    // The entries are indexed by action code in the same order as ActionWord, so the last entry
    // also stops. Every run uses stopOnError 1.
    static const struct {
      int (*run)(KLIBSZLIST *, int);
      const char *failure;
    } kRuns[] = {
        {InitJobStart, "%s:%d InitJobStart failed, [0x%04X %s:%d]"},
        {InitJobStop, "%s:%d InitJobStop failed, [0x%04X %s:%d]"},
        {InitJobRestart, "%s:%d InitJobRestart failed, [0x%04X %s:%d]"},
        {InitJobReload, "%s:%d InitJobReload failed, [0x%04X %s:%d]"},
        {InitJobStop, "%s:%d InitJobStop failed, [0x%04X %s:%d]"},
    };
    if (kRuns[action].run(jobs.get(), 1) == 0)
      return 0;
    syslog(LOG_ERR, kRuns[action].failure, KLIBC_SOURCE_FILE, __LINE__, SERVICE_ERR_ARGS);
    return -1;
  });
}

int KORRSysEventEmit(const char *szEvent, KLIBSZHASH *pEnv, int wait) {
  // A negative pair count is taken to mean that pEnv is not a usable table.
  if (szEvent == nullptr || KLIBCSzHashPairNum(pEnv) < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    List keys;
    if (!keys || KLIBCSzHashEnumKey(pEnv, keys.out()) < 0)
      return -1;
    std::vector<std::string> items{"emit"};
    // Without the wait flag, "--no-wait" is added so that initctl returns without waiting for the
    // jobs the event triggers.
    if (wait == 0)
      items.emplace_back("--no-wait");
    items.emplace_back(szEvent);
    for (const std::string &key : Items(keys.get())) {
      std::string pair = key + "=" + KLIBCSzHashGetValue(pEnv, key.c_str());
      // Each "KEY=VALUE" argument is cut to at most 4091 characters. The pairs follow the hash's
      // key enumeration order.
      items.push_back(pair.substr(0, 4091));
    }
    std::vector<char *> argv;
    // argv points into the strings held by items, so items must not be modified again before
    // KLIBCExecv runs.
    for (std::string &item : items)
      argv.push_back(item.data());
    argv.push_back(nullptr);
    KLIBCExecv(KLIB_SERVICE_INITCTL, argv.data(), 1);
    return 0;
  });
}

}  // extern "C"
