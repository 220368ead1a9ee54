// Test-side helpers of the appliance sandbox: the fresh tree per test, file
// helpers, fake programs and the system-log listener.
#include "korr/testing/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/io.h"
#include "fake_protocol.h"
#include "sandbox_root.h"

namespace korr::testing {
namespace fs = std::filesystem;

namespace {

// Set only by EnterSandbox, and only when the root was entered without an error; ResetSandbox and
// InSandbox read it.
bool g_in_sandbox = false;

// Truncates or creates the file and writes all of `content`. A failed close also counts as a
// failed write, and the failure is a non-fatal test failure, so the caller carries on.
void WriteBytes(const std::string &path, std::string_view content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool written = fd >= 0 && korr::io::WriteAll(fd, content);
  if (fd >= 0 && close(fd) != 0) {
    written = false;
  }
  if (!written) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

}  // namespace

std::string SourceDir() {
  return KORR_SOURCE_DIR;
}
std::string BuildDir() {
  return KORR_BUILD_DIR;
}

// An empty error string means the root was entered. Only that outcome marks the process as inside
// the sandbox.
std::string EnterSandbox() {
  SandboxLayout layout;
  layout.binds = {SourceDir(), BuildDir()};
  layout.own_process_group = true;
  std::string error = EnterRoot(layout);
  g_in_sandbox = error.empty();
  return error;
}

namespace {

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
  char state;
};

// Every process of the sandbox's PID namespace but its init and this one,
// zombies included.
std::vector<ProcessEntry> ScanProcesses() {
  std::vector<ProcessEntry> found;
  const pid_t self = getpid();
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries of /proc are processes; names such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == 1 || pid == self) {
      continue;
    }
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    // Read with read(2): the process may end while it is read (ESRCH).
    std::string stat;
    // If the file cannot be opened or read, `stat` stays empty and the rfind below skips the
    // entry.
    int fd = open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[1024];
      ssize_t n = read(fd, buf, sizeof buf);
      stat.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      ::close(fd);
    }
    // The last ')' ends comm even if comm holds parentheses: "12 (a) b) S 1" leaves " S 1", so the
    // state is 'S' and the parent is 1.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;  // ended meanwhile
    }
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    long parent = 0;
    // If parsing fails, state stays '?' and parent stays 0, and the entry is still listed.
    rest >> state >> parent;
    found.push_back({pid, static_cast<pid_t>(parent), state});
  }
  return found;
}

// Ends what an earlier test left running. This program's own children are
// waited for; the others end as orphans of the init, which reaps them.
void EndOtherProcesses() {
  const pid_t self = getpid();
  // ScanProcesses lists zombies, so this program's own children must be waited for, or `left`
  // would never become empty. Each round kills everything it sees before waiting, and the
  // condition is retried with backoff until nothing is left or the deadline passes.
  bool ended = Eventually([self] {
    std::vector<ProcessEntry> left = ScanProcesses();
    for (const ProcessEntry &p : left) {
      kill(p.pid, SIGKILL);
    }
    for (const ProcessEntry &p : left) {
      if (p.parent == self) {
        waitpid(p.pid, nullptr, 0);
      }
    }
    return left.empty();
  });
  // Going on would let the next test run next to leftovers of this one.
  if (!ended) {
    std::fprintf(stderr, "appliance sandbox: processes of an earlier test do not end\n");
    std::abort();
  }
}

}  // namespace

std::chrono::milliseconds WaitDeadline() {
  // Read once per process. An unset, non-numeric or non-positive value gives 1.0, since atof
  // returns 0 for text it cannot parse. For example, "2.5" gives a 150000 ms deadline.
  static const double scale = [] {
    const char *text = std::getenv("KORR_TEST_TIME_SCALE");
    double value = text != nullptr ? std::atof(text) : 1.0;
    return value > 0 ? value : 1.0;
  }();
  return std::chrono::milliseconds(static_cast<long long>(60000 * scale));
}

// The condition is always checked once more before the deadline is tested, so false means it was
// still unmet after the deadline.
bool Eventually(const std::function<bool()> &ready) {
  const auto deadline = std::chrono::steady_clock::now() + WaitDeadline();
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (ready()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    // Pauses grow 0.5, 1, 2, 4, 8, 16 ms and are then held at 20 ms.
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

std::vector<pid_t> OtherProcesses() {
  std::vector<pid_t> pids;
  for (const ProcessEntry &p : ScanProcesses()) {
    // Zombies ('Z') and dead entries ('X') have ended already, so they do not count as running.
    if (p.state != 'Z' && p.state != 'X') {
      pids.push_back(p.pid);
    }
  }
  return pids;
}

// True once every running process other than init and this one is in `keep`. With an empty `keep`,
// no other process may run.
bool WaitUntilAlone(const std::vector<pid_t> &keep) {
  return Eventually([&keep] {
    for (pid_t pid : OtherProcesses()) {
      if (std::find(keep.begin(), keep.end(), pid) == keep.end()) {
        return false;
      }
    }
    return true;
  });
}

void ResetSandbox() {
  if (!g_in_sandbox) {
    // FAIL() returns from this function, so nothing is ended or rebuilt outside the sandbox.
    FAIL() << "not inside the appliance sandbox";
  }
  EndOtherProcesses();
  std::string error = RebuildRoot();
  if (!error.empty()) {
    // Half a root is worse than none: stop before a test touches anything.
    std::fprintf(stderr, "appliance sandbox: %s\n", error.c_str());
    std::abort();
  }
}

bool InSandbox() {
  return g_in_sandbox;
}

// create_directories uses default permissions, so `mode` is set afterwards and only on the last
// component; intermediate directories keep the default. A failing chmod is ignored.
void MakeDirs(const std::string &path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
    return;
  }
  chmod(path.c_str(), mode);
}

void WriteFile(const std::string &path, std::string_view content, mode_t mode) {
  auto parent = fs::path(path).parent_path();
  // Missing parents are made with 0755; the file mode is set after writing, so open's 0666 and the
  // umask do not decide it.
  if (!parent.empty() && !fs::exists(parent)) {
    MakeDirs(parent.string(), 0755);
  }
  WriteBytes(path, content);
  chmod(path.c_str(), mode);
}

// An unreadable file gives "" plus a test failure, and so does an empty file without the failure.
// The whole file is read with no size limit.
std::string ReadFile(const std::string &path) {
  const korr::io::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  return korr::io::ReadToEnd(fd.get(), std::numeric_limits<size_t>::max());
}

bool PathExists(const std::string &path) {
  struct stat st;
  // lstat is used, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string &path) {
  std::error_code ec;
  // Errors are ignored, so removing a missing path does nothing.
  fs::remove_all(path, ec);
}

std::vector<std::string> ListDir(const std::string &path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(path, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted, so the order does not depend on the directory; an unreadable directory gives an empty
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

int DaemonHangups(pid_t daemon, const std::string &hup_file) {
  // Counts the lines that begin with `tag`; rfind(tag, 0) == 0 is a prefix test.
  auto count = [&hup_file](std::string_view tag) {
    int lines = 0;
    std::ifstream in(hup_file);
    for (std::string line; std::getline(in, line);) {
      lines += line.rfind(tag, 0) == 0;
    }
    return lines;
  };
  const int syncs = count("SYNC");
  // With 2 SYNC lines before the signal, this waits for a third, and only then counts HUP lines.
  // If the signal cannot be sent or no new SYNC line appears before the deadline, the result is
  // -1.
  if (kill(daemon, SIGUSR1) != 0 || !Eventually([&] { return count("SYNC") > syncs; })) {
    return -1;
  }
  return count("HUP");
}

std::string StandInProgram(const std::string &name) {
  return BuildDir() + "/standins/" + name;
}

void PlaceProgram(const std::string &literal_path, const std::string &program) {
  auto parent = fs::path(literal_path).parent_path();
  MakeDirs(parent.string(), 0755);
  std::error_code ec;
  // copy_file with default options fails when the target exists, so any earlier file is removed
  // first.
  fs::remove(literal_path, ec);
  if (!fs::copy_file(program, literal_path, ec)) {
    ADD_FAILURE() << "cannot place " << program << " at " << literal_path << ": " << ec.message();
    return;
  }
  chmod(literal_path.c_str(), 0755);
}

// ---- FakeProgram -----------------------------------------------------------

FakeProgram::FakeProgram(std::string path) : path_(std::move(path)) {
  PlaceProgram(path_, StandInProgram("korr-recorder"));
  // The recorder knows itself by its resolved path ("/sbin" may lead to "/usr/sbin").
  std::error_code ec;
  // canonical needs the copied program to exist, which is why this follows PlaceProgram.
  state_dir_ = FakeStateDir(fs::canonical(path_, ec).string());
  MakeDirs(state_dir_, 0755);
  WriteScript();
}

// Each setter rewrites every state file at once, so a program started after the call sees the
// change; setters return *this for chaining.
FakeProgram &FakeProgram::ExitCode(int code) {
  exit_code_ = code;
  WriteScript();
  return *this;
}

FakeProgram &FakeProgram::Stdout(std::string_view text) {
  stdout_ = text;
  WriteScript();
  return *this;
}

FakeProgram &FakeProgram::Stderr(std::string_view text) {
  stderr_ = text;
  WriteScript();
  return *this;
}

FakeProgram &FakeProgram::KillBySignal(int signo) {
  signal_ = signo;
  WriteScript();
  return *this;
}

FakeProgram &FakeProgram::RecordEnv(std::vector<std::string> names) {
  env_names_ = std::move(names);
  WriteScript();
  return *this;
}

// Appends one rule: the argument count, each argument as a length line followed by its bytes, then
// the code, the uses and the text. When({"-v"}, 2, "hi", 1) appends "1\n2\n-v\n2\n1\n2\nhi\n".
// Length prefixes let arguments hold newlines.
FakeProgram &FakeProgram::When(std::vector<std::string> args, int code, std::string_view text,
                               int uses) {
  auto put = [this](std::string_view item) {
    rules_ += std::to_string(item.size()) + "\n" + std::string(item) + "\n";
  };
  rules_ += std::to_string(args.size()) + "\n";
  for (const auto &arg : args) {
    put(arg);
  }
  rules_ += std::to_string(code) + "\n" + std::to_string(uses) + "\n";
  put(text);
  ++rule_count_;
  WriteScript();
  return *this;
}

FakeProgram &FakeProgram::WhenEnv(const std::string &name, const std::string &value, int code,
                                  std::string_view text, int uses) {
  return When({kFakeEnvRule + name + "=" + value}, code, text, uses);
}

// Replaces any earlier setting. Indexes go one per line, and a non-empty suffix becomes a line
// starting with "+".
FakeProgram &FakeProgram::WritesFile(std::vector<int> path_args, std::string_view content,
                                     std::string_view suffix) {
  write_args_.clear();
  for (int index : path_args) {
    write_args_ += std::to_string(index) + "\n";
  }
  if (!suffix.empty()) {
    write_args_ += "+" + std::string(suffix) + "\n";
  }
  write_content_ = content;
  WriteScript();
  return *this;
}

void FakeProgram::WriteScript() const {
  WriteBytes(state_dir_ + "/write_path", write_args_);
  WriteBytes(state_dir_ + "/write_content", write_content_);
  // The rule count is written before the rules, so the rules file always starts with it.
  WriteBytes(state_dir_ + "/rules", std::to_string(rule_count_) + "\n" + rules_);
  WriteBytes(state_dir_ + "/exit", std::to_string(exit_code_));
  WriteBytes(state_dir_ + "/signal", std::to_string(signal_));
  WriteBytes(state_dir_ + "/stdout", stdout_);
  WriteBytes(state_dir_ + "/stderr", stderr_);
  std::string names;
  for (const auto &name : env_names_) {
    names += name + "\n";
  }
  WriteBytes(state_dir_ + "/env", names);
}

// Clears the recorded calls, the "used" file and all rules; exit code, signal, output, environment
// names and file writing stay as they were.
void FakeProgram::Reset() {
  std::error_code ec;
  fs::remove(state_dir_ + "/calls", ec);
  fs::remove(state_dir_ + "/used", ec);
  rules_.clear();
  rule_count_ = 0;
  WriteScript();
}

namespace {

// Reads the "<length>\n<bytes>\n" and "<n>\n" items of a call log.
class CallLogReader {
 public:
  explicit CallLogReader(std::string text) : text_(std::move(text)) {}
  bool AtEnd() const { return pos_ >= text_.size(); }
  bool Line(std::string &out) {
    size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) {
      return false;
    }
    out = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  // An empty line or a missing line ends reading with false; the digits are parsed with stoul.
  bool Count(size_t &n) {
    std::string line;
    if (!Line(line) || line.empty()) {
      return false;
    }
    n = std::stoul(line);
    return true;
  }
  // "3\nabc\n" gives "abc" and moves past the byte after it; false when the bytes or that byte run
  // past the end.
  bool String(std::string &out) {
    size_t n;
    if (!Count(n) || pos_ + n + 1 > text_.size()) {
      return false;
    }
    out = text_.substr(pos_, n);
    pos_ += n + 1;
    return true;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

// Each call entry is "call", the argument count and arguments, the input, then the environment
// count and name/value pairs. A malformed entry stops reading, and the calls read up to that point
// are returned.
std::vector<FakeCall> FakeProgram::Calls() const {
  std::vector<FakeCall> calls;
  if (!PathExists(state_dir_ + "/calls")) {
    return calls;
  }
  CallLogReader log(ReadFile(state_dir_ + "/calls"));
  while (!log.AtEnd()) {
    FakeCall call;
    std::string tag;
    size_t argc = 0, envc = 0;
    bool ok = log.Line(tag) && tag == "call" && log.Count(argc);
    for (size_t i = 0; ok && i < argc; ++i) {
      call.argv.emplace_back();
      ok = log.String(call.argv.back());
    }
    ok = ok && log.String(call.input) && log.Count(envc);
    for (size_t i = 0; ok && i < envc; ++i) {
      std::string name, value;
      ok = log.String(name) && log.String(value);
      call.env[name] = value;
    }
    if (!ok) {
      ADD_FAILURE() << "malformed call log of fake " << path_;
      break;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// ---- SyslogListener --------------------------------------------------------

namespace {
constexpr const char *kSyslogSocket = "/var/run/syslog";
}

SyslogListener::SyslogListener() {
  MakeDirs("/var/run", 0755);
  // A socket file left at the path would make bind fail, so it is removed first.
  unlink(kSyslogSocket);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSyslogSocket, sizeof addr.sun_path - 1);
  // A failure is reported but the object is still built; listen_fd_ may then be -1.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    ADD_FAILURE() << "cannot listen on " << kSyslogSocket << ": " << std::strerror(errno);
  }
}

SyslogListener::~SyslogListener() {
  for (int fd : conns_) {
    close(fd);
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
  }
  unlink(kSyslogSocket);
}

// Accepts every pending connection and reads whatever each has sent. The
// senders' writes are complete once their calls return, so this sees them.
void SyslogListener::Drain() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The socket is non-blocking, so the loop ends when no connection is waiting, and also on any
    // other error.
    if (fd < 0) {
      break;
    }
    conns_.push_back(fd);
    // pending_ is indexed like conns_: entry i holds the unfinished bytes of connection i.
    pending_.emplace_back();
  }
  for (size_t i = 0; i < conns_.size(); ++i) {
    char buf[4096];
    ssize_t n;
    while ((n = read(conns_[i], buf, sizeof buf)) > 0) {
      pending_[i].append(buf, static_cast<size_t>(n));
    }
    // Records end with NUL (glibc's stream form) or a line end.
    size_t start = 0;
    // "a\0\0b\nc" gives the records "a" and "b" with no empty one between; "c" waits in pending_
    // for a later Drain.
    for (size_t j = 0; j < pending_[i].size(); ++j) {
      char c = pending_[i][j];
      if (c == '\0' || c == '\n') {
        if (j > start) {
          records_.push_back(pending_[i].substr(start, j - start));
        }
        start = j + 1;
      }
    }
    pending_[i].erase(0, start);
  }
}

// Records pile up over the listener's life, so each call returns every record seen so far.
std::vector<std::string> SyslogListener::Records() {
  Drain();
  return records_;
}

bool SyslogListener::Contains(std::string_view text) {
  Drain();
  return std::any_of(records_.begin(), records_.end(),
                     [&](const std::string &r) { return r.find(text) != std::string::npos; });
}

bool BecomeUser(uid_t uid) {
  // Supplementary groups and the gid are dropped while the process can still change them; after
  // setresuid to a non-root uid it could not.
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

int RunInChild(const std::function<int()> &body) {
  // Flushing before fork keeps the child's copy of buffered output from being written a second
  // time; the child leaves through _exit, so it flushes nothing of the parent's.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ExpectInChild(const std::function<void()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    fflush(nullptr);
    // The child's exit status tells whether its copy of the test recorded any failure, including
    // one from before the fork; the parent turns a nonzero status into one failure.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "checks in the child failed";
}

namespace {

// fork(), or with `pid` > 0 a fork whose child gets exactly that pid (clone3
// with set_tid: root of the sandbox may choose a free number).
pid_t ForkAs(pid_t pid) {
  if (pid <= 0) {
    return fork();
  }
  pid_t wanted = pid;
  // clone3 with one set_tid entry asks for `pid` in the innermost PID namespace; like fork, it
  // returns 0 in the child and -1 on failure.
  struct clone_args args {};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
  args.set_tid_size = 1;
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

}  // namespace

HoldingProcess::HoldingProcess(const std::function<bool()> &take) {
  Start(0, take);
}

HoldingProcess::HoldingProcess(pid_t pid, const std::function<bool()> &take) {
  Start(pid, take);
  // Holding also requires that the child got exactly the requested pid.
  holding_ = holding_ && pid_ == pid;
}

void HoldingProcess::Start(pid_t pid, const std::function<bool()> &take) {
  int ready[2];
  if (pipe(ready) != 0) {
    return;
  }
  pid_ = ForkAs(pid);
  if (pid_ < 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  // The child reports whether `take` succeeded, then stays paused so that whatever it took is kept
  // until the destructor kills it.
  if (pid_ == 0) {
    close(ready[0]);
    char ok = take() ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  // The write end is closed here so that, if the child ends without writing, read returns 0 and
  // holding_ becomes false.
  close(ready[1]);
  char ok = '0';
  holding_ = read(ready[0], &ok, 1) == 1 && ok == '1';
  close(ready[0]);
}

HoldingProcess::~HoldingProcess() {
  // When fork failed, pid_ is negative and there is no child to end.
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace korr::testing
