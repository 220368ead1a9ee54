// commcored run as a daemon in the sandbox: one instance at a time, its
// servers, the signals that stop it and those that do not; and the pid file
// it relies on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "iscsiep/iscsiep.h"
#include "korr/error.h"
#include "korr/testing/regex_match.h"
#include "korr/testing/sandbox.h"
#include "platform_daemon.h"

namespace {

using korr::testing::HoldingProcess;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RegexMatch;
using korr::testing::RunInChild;
using korr::testing::SandboxTest;
using korr::testing::WriteFile;

constexpr const char *kPidFile = "/var/run/commcored.pid";

// A started commcored with its standard output on a pipe.
class Daemon {
 public:
  Daemon() {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      execl(COMMCORED, COMMCORED, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  pid_t pid() const { return pid_; }
  // Reads until the output holds text (or the daemon closed its output).
  bool ReadUntil(const std::string &text) {
    char buffer[512];
    while (output_.find(text) == std::string::npos) {
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0)
        return false;
      output_.append(buffer, n);
    }
    return true;
  }
  // Reads the rest of the output and gives the exit status.
  int Wait() {
    ReadUntil(std::string(1, '\0'));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string &output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// Each line of the output carries the thread, file, line and function.
void ExpectPrefixed(const std::string &output) {
  const std::string prefix = R"(^\[[0-9]+\]\(commcored\.cpp:[0-9]+ [A-Za-z_]+\) - .*)";
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line))
    EXPECT_TRUE(RegexMatch(line, prefix)) << line;
}

// Waits until both servers' paths have appeared under /var/run.
class ServersReady {
 public:
  ServersReady() {
    MakeDirs("/var/run");
    fd_ = inotify_init1(IN_CLOEXEC);
    EXPECT_GE(inotify_add_watch(fd_, "/var/run", IN_MOVED_TO | IN_CREATE), 0);
  }
  ~ServersReady() { close(fd_); }
  void Wait() {
    std::set<std::string> seen;
    auto ready = [&] {
      return (seen.count("korriscsiep.fifo") || PathExists(ENGCOMM_PIPE_PATH)) &&
             (seen.count("korriscsiep.sock") || PathExists(ENGCOMM_SOCK_PATH));
    };
    alignas(inotify_event) char buffer[4096];
    while (!ready()) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      for (char *p = buffer; p < buffer + n;) {
        auto *event = reinterpret_cast<inotify_event *>(p);
        if (event->len > 0)
          seen.insert(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  int fd_ = -1;
};

// A connection to the socket server (-1 when there is none); a reply not
// there by the test's deadline ends the wait for it.
int Connect() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, ENGCOMM_SOCK_PATH);
  auto deadline = std::chrono::duration_cast<std::chrono::seconds>(korr::testing::WaitDeadline());
  timeval limit{static_cast<time_t>(deadline.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One exchange with the socket server.
std::string Exchange(const std::string &message) {
  int fd = Connect();
  std::string answer;
  if (fd >= 0 &&
      write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size())) {
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

using CommcoredTest = SandboxTest;

TEST_F(CommcoredTest, OneInstanceServesUntilTerminated) {
  ServersReady servers;
  Daemon first;
  ASSERT_TRUE(first.ReadUntil("Start Socket Server\n"));
  servers.Wait();
  EXPECT_EQ(ReadFile(kPidFile), std::to_string(first.pid()) + "\n");
  EXPECT_EQ(Exchange("ping"), "ping");

  Daemon second;
  EXPECT_EQ(second.Wait(), 255);
  EXPECT_NE(second.output().find(") - commcored is already running\n"), std::string::npos)
      << second.output();
  ExpectPrefixed(second.output());
  EXPECT_EQ(ReadFile(kPidFile), std::to_string(first.pid()) + "\n");

  // SIGHUP is passed over: the servers still answer.
  ASSERT_EQ(kill(first.pid(), SIGHUP), 0);
  EXPECT_EQ(Exchange("still here"), "still here");
  EXPECT_TRUE(PathExists(kPidFile));

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_FALSE(PathExists(kPidFile));
  EXPECT_FALSE(PathExists(ENGCOMM_PIPE_PATH));
  EXPECT_FALSE(PathExists(ENGCOMM_SOCK_PATH));
  const std::string &out = first.output();
  auto start = out.find(") - Start Pipe Server\n");
  auto remove = out.find(") - remove /var/run/commcored.pid\n");
  auto leaving = out.find(") - Main Thread leaving .......\n");
  EXPECT_NE(start, std::string::npos) << out;
  EXPECT_NE(remove, std::string::npos) << out;
  EXPECT_NE(leaving, std::string::npos) << out;
  EXPECT_LT(remove, leaving);
  ExpectPrefixed(out);
}

// Only root reaches the servers, whatever the umask; a client that sends
// nothing holds up no other, and one that leaves before its answer (or a
// SIGPIPE) does not end the daemon.
TEST_F(CommcoredTest, ClientsCannotStopOrBlockIt) {
  ServersReady servers;
  mode_t saved = umask(0);
  Daemon daemon;
  umask(saved);
  ASSERT_TRUE(daemon.ReadUntil("Start Socket Server\n"));
  servers.Wait();
  for (const char *path : {ENGCOMM_SOCK_PATH, ENGCOMM_PIPE_PATH}) {
    struct stat st {};
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }

  int idle = Connect();
  ASSERT_GE(idle, 0);
  EXPECT_EQ(Exchange("while another waits"), "while another waits");

  for (int i = 0; i < 3; ++i) {
    int leaving = Connect();
    ASSERT_GE(leaving, 0);
    std::string block(4096, 'x');
    EXPECT_EQ(write(leaving, block.data(), block.size()), 4096);
    close(leaving);
  }
  ASSERT_EQ(kill(daemon.pid(), SIGPIPE), 0);
  EXPECT_EQ(Exchange("still here"), "still here");
  close(idle);

  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0);
}

TEST_F(CommcoredTest, InterruptStopsItToo) {
  ServersReady servers;
  Daemon daemon;
  ASSERT_TRUE(daemon.ReadUntil("Start Socket Server\n"));
  servers.Wait();
  ASSERT_EQ(kill(daemon.pid(), SIGINT), 0);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_FALSE(PathExists(kPidFile));
  // The pid file is free again for the next start.
  Daemon next;
  ASSERT_TRUE(next.ReadUntil("Start Socket Server\n"));
  ASSERT_EQ(kill(next.pid(), SIGTERM), 0);
  EXPECT_EQ(next.Wait(), 0);
}

TEST_F(CommcoredTest, UnwritablePidFileIsNotAnotherInstance) {
  MakeDirs(kPidFile);  // a folder where the file belongs
  Daemon daemon;
  EXPECT_EQ(daemon.Wait(), 255);
  EXPECT_NE(daemon.output().find(") - Fail to run commcored\n"), std::string::npos)
      << daemon.output();
}

using PidFileTest = SandboxTest;

TEST_F(PidFileTest, HeldFileIsRefusedAndStaleFileTakenOver) {
  MakeDirs("/var/run");
  const char *path = "/var/run/t.pid";
  {
    HoldingProcess holder([&] { return CreatePidFile(path) == 0; });
    ASSERT_TRUE(holder.holding());
    std::string held = ReadFile(path);
    EXPECT_EQ(
        RunInChild([&] { return CreatePidFile(path) != 0 && KLIBCErrGet() == 0xD000 ? 0 : 1; }), 0);
    EXPECT_EQ(ReadFile(path), held);
  }
  // The holder was killed: its file is stale now, as is one never locked.
  for (bool rewrite : {false, true}) {
    if (rewrite)
      WriteFile(path, "99999\n");
    EXPECT_EQ(RunInChild([&] {
                return CreatePidFile(path) == 0 && ReadFile(path) == std::to_string(getpid()) + "\n"
                           ? 0
                           : 1;
              }),
              0);
  }
}

}  // namespace
