// The appliance sandbox for tests.
//
// Every test program's main() enters a private mount, IPC, network and UTS
// namespace and chroots into an overlay of the host's root with a throw-away
// upper layer, so code under test uses the appliance's literal paths
// ("/etc/korrinfo.conf", "/tmp/lock/", "/dev/korrbios", "/volume1") and the
// host's files are never touched. /tmp, /run and /dev are fresh (/dev holds
// the usual nodes, loop devices and a private devpts; /dev/log leads to the
// syslog socket "/var/run/syslog"); /proc is new; the source and build trees
// stay reachable at their own paths. Entering fails loudly: a test never runs
// against the host.
//
// The sandbox has its own PID namespace: a process scan (/proc, pid files)
// sees only this test program's processes, under a small init (PID 1) that
// reaps orphans.
//
// Fixtures derive from SandboxTest: each test starts in a fresh tree, with no
// process left from an earlier test.
#ifndef KORR_TESTING_SANDBOX_H
#define KORR_TESTING_SANDBOX_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korr::testing {

// Replaces the whole tree by a fresh one (what SandboxTest::SetUp does),
// after ending every process of the sandbox but its init and this program.
void ResetSandbox();

// Waiting in tests. No test waits for a fixed time: a wait is for a definite
// event, and a wait for something that must happen gives up only after a
// generous deadline, 60 s times KORR_TEST_TIME_SCALE (a number in the
// environment, default 1; raise it on a very slow machine).
std::chrono::milliseconds WaitDeadline();

// Waits until `ready()` holds; false when the deadline passed first.
bool Eventually(const std::function<bool()> &ready);

// The processes of the sandbox other than its init and this program, by
// pid, zombies left out (they have ended).
std::vector<pid_t> OtherProcesses();

// Waits until every process of the sandbox but its init, this program and
// `keep` has ended: the definite end of work that runs on after a call
// returned (a detached plug-in run, a daemon told to stop, a grandchild).
// False when the deadline passed first.
bool WaitUntilAlone(const std::vector<pid_t> &keep = {});

// True inside the sandbox (always, once main() has run).
bool InSandbox();

// The source tree's root and the build tree's root (reachable inside).
std::string SourceDir();
std::string BuildDir();

// File helpers. WriteFile makes missing parent folders (mode 0755) and
// replaces the file; ReadFile fails the test when the file cannot be read.
void WriteFile(const std::string &path, std::string_view content, mode_t mode = 0644);
std::string ReadFile(const std::string &path);
bool PathExists(const std::string &path);
void MakeDirs(const std::string &path, mode_t mode = 0755);
void RemoveTree(const std::string &path);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string &path);

// One run of a fake program.
struct FakeCall {
  std::vector<std::string> argv;           // argv[0] included
  std::string input;                       // everything it read on stdin
  std::map<std::string, std::string> env;  // only the names asked for
};

// A fake program on a literal path: the one small recorder, which logs each
// run (arguments, stdin, chosen environment) and answers as scripted.
// The script can change between runs; calls accumulate until Reset().
class FakeProgram {
 public:
  explicit FakeProgram(std::string path);  // installs the recorder at path
  FakeProgram &ExitCode(int code);
  FakeProgram &Stdout(std::string_view text);
  FakeProgram &Stderr(std::string_view text);
  // Dies by this signal instead of exiting (0: exit normally).
  FakeProgram &KillBySignal(int signo);
  // Environment variables to record with each call.
  FakeProgram &RecordEnv(std::vector<std::string> names);
  // A call whose arguments include every text of args answers with this
  // exit code and output instead (the first matching rule wins); with
  // uses > 0 the rule answers that many calls only. Rules stay until Reset().
  FakeProgram &When(std::vector<std::string> args, int code, std::string_view text = {},
                    int uses = 0);
  // The same, met when the environment holds the variable `name` with
  // exactly this value (a program that takes a secret from its environment).
  FakeProgram &WhenEnv(const std::string &name, const std::string &value, int code,
                       std::string_view text = {}, int uses = 0);
  // Each run first writes `content` to the path made by joining the
  // arguments at these indexes (argv[0] is 0) and then `suffix`, as a tool
  // writes its output file; an empty list writes nothing.
  FakeProgram &WritesFile(std::vector<int> path_args, std::string_view content,
                          std::string_view suffix = {});
  std::vector<FakeCall> Calls() const;
  void Reset();  // forgets the recorded calls
  const std::string &path() const { return path_; }

 private:
  void WriteScript() const;
  std::string path_;
  std::string state_dir_;
  int exit_code_ = 0;
  int signal_ = 0;
  std::string stdout_;
  std::string stderr_;
  std::vector<std::string> env_names_;
  std::string rules_;  // the "rules" file of the state folder
  int rule_count_ = 0;
  std::string write_args_;  // the "write_path" file: indexes, one a line
  std::string write_content_;
};

// Collects the records sent to the system-log socket "/var/run/syslog"
// (glibc's syslog() reaches it through /dev/log). Reading is synchronous:
// Records() drains whatever has been sent so far, so no waiting is needed.
class SyslogListener {
 public:
  SyslogListener();  // binds the socket (fails the test when it cannot)
  ~SyslogListener();
  SyslogListener(const SyslogListener &) = delete;
  SyslogListener &operator=(const SyslogListener &) = delete;
  // Every record received so far, oldest first, without trailing NUL/newline.
  std::vector<std::string> Records();
  // True when some record contains `text`.
  bool Contains(std::string_view text);

 private:
  void Drain();
  int listen_fd_ = -1;
  std::vector<int> conns_;
  std::vector<std::string> pending_;
  std::vector<std::string> records_;
};

// Child processes, for code that caches answers per process. RunInChild
// runs body in a forked child and gives its result as the child's exit
// status (-1 when the child did not exit). ExpectInChild runs test checks in
// a child and fails the test when any of them failed there.
int RunInChild(const std::function<int()> &body);
void ExpectInChild(const std::function<void()> &body);
// Takes the identity of the local user `uid` (group `uid`, no
// supplementary groups) for good; for a child process. False on failure.
bool BecomeUser(uid_t uid);

// A second process that runs `take` (taking a lock or another resource) and
// then, holding what it took, waits until destroyed, which kills it.
class HoldingProcess {
 public:
  explicit HoldingProcess(const std::function<bool()> &take);
  // The same with the pid `pid`, which must be free in the sandbox's PID
  // namespace: it takes the number of a process that has ended, as a later
  // process does once the kernel's numbers wrap. holding() is false when
  // the number could not be had.
  HoldingProcess(pid_t pid, const std::function<bool()> &take);
  ~HoldingProcess();
  HoldingProcess(const HoldingProcess &) = delete;
  HoldingProcess &operator=(const HoldingProcess &) = delete;
  // True when `take` succeeded in the other process.
  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }

 private:
  void Start(pid_t pid, const std::function<bool()> &take);

  pid_t pid_ = -1;
  bool holding_ = false;
};

// The hang-ups the daemon stand-in (platform/programs/daemon_sleeper) with this pid
// has recorded in `hup_file`, all those sent before the call among them: it
// sends the daemon SIGUSR1 and waits for its "SYNC" line, which the daemon
// writes after the lines of every earlier signal. -1 when it never answered.
int DaemonHangups(pid_t daemon, const std::string &hup_file);

// Stand-in programs of platform/ are built into BuildDir() + "/standins/".
std::string StandInProgram(const std::string &name);
// Copies a program onto a literal path (e.g. "/bin/get_key_value"), mode 0755.
void PlaceProgram(const std::string &literal_path, const std::string &program);

// The fixture every sandbox test derives from: a fresh tree per test.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSandbox(); }
};

}  // namespace korr::testing

#endif  // KORR_TESTING_SANDBOX_H
