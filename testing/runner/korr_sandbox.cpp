// korr-sandbox: runs a command inside the appliance sandbox with a
// persistent upper layer, so that the files the system writes stay on the
// development machine to look at afterwards.
//
//   korr-sandbox --persist DIR [--bind PATH]... [--seed DIR] [-- COMMAND ARGS...]
//
// DIR receives the overlay's "upper" and "work" folders; a seed folder's
// files are copied into the root where they are still missing. The unit's
// system log is kept: the records sent to the system-log socket are
// appended to /var/log/messages, which stays in the upper layer. Without a
// command it starts an interactive shell. The command runs in the sandbox's
// own PID namespace under its init; when it ends, so does everything it left
// running there.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox_root.h"

namespace fs = std::filesystem;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: korr-sandbox --persist DIR [--bind PATH]... [--seed DIR] [-- COMMAND "
               "ARGS...]\n");
  return 2;
}

// Copies the seed tree into the root, keeping what the root already has.
void Seed(const fs::path &seed) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(seed, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::path target = "/" / fs::relative(it->path(), seed);
    if (it->is_directory()) {
      fs::create_directories(target, ec);
    } else if (!fs::exists(target)) {
      fs::copy_file(it->path(), target, ec);
    }
  }
}

constexpr const char *kSyslogSocket = "/var/run/syslog";
constexpr const char *kSystemLog = "/var/log/messages";

// Starts the keeper of the system log: a process of the sandbox (it ends
// with the sandbox) that receives the records of /dev/log and appends each,
// without its priority prefix, as a line of kSystemLog.
void KeepSystemLog() {
  fs::create_directories("/var/run");
  fs::create_directories("/var/log");
  unlink(kSyslogSocket);
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSyslogSocket, sizeof addr.sun_path - 1);
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "korr-sandbox: no system log: %s\n", std::strerror(errno));
    if (sock >= 0) {
      close(sock);
    }
    return;
  }
  chmod(kSyslogSocket, 0666);
  pid_t pid = fork();
  if (pid != 0) {
    close(sock);
    return;
  }
  // Out of the terminal's process group: an interrupt meant for the
  // command does not end the log.
  setpgid(0, 0);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  int log = open(kSystemLog, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (log < 0) {
    _exit(1);
  }
  char record[8192];
  for (;;) {
    ssize_t n = recv(sock, record, sizeof record - 1, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      _exit(1);
    }
    std::string line(record, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) {
      line.pop_back();
    }
    if (line.size() > 2 && line[0] == '<') {
      size_t end = line.find('>');
      if (end != std::string::npos && end < 5) {
        line.erase(0, end + 1);
      }
    }
    line += '\n';
    ssize_t written = write(log, line.data(), line.size());
    (void)written;
  }
}

}  // namespace

int main(int argc, char **argv) {
  korr::testing::SandboxLayout layout;
  std::string seed;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) {
      return Usage();
    }
    if (arg == "--persist") {
      layout.persistent_dir = fs::absolute(argv[++i]).string();
    } else if (arg == "--bind") {
      layout.binds.push_back(fs::absolute(argv[++i]).string());
    } else if (arg == "--seed") {
      seed = fs::absolute(argv[++i]).string();
    } else {
      return Usage();
    }
  }
  if (layout.persistent_dir.empty()) {
    return Usage();
  }
  std::error_code ec;
  fs::create_directories(layout.persistent_dir, ec);
  if (!seed.empty()) {
    layout.binds.push_back(seed);
  }
  std::string error = korr::testing::EnterRoot(layout);
  if (!error.empty()) {
    std::fprintf(stderr, "korr-sandbox: cannot enter the appliance sandbox: %s\n", error.c_str());
    return 1;
  }
  if (!seed.empty()) {
    Seed(seed);
  }
  KeepSystemLog();
  std::vector<char *> command(argv + i, argv + argc);
  static char shell[] = "/bin/bash";
  if (command.empty()) {
    command.push_back(shell);
  }
  command.push_back(nullptr);
  execvp(command[0], command.data());
  std::fprintf(stderr, "korr-sandbox: cannot run %s: %s\n", command[0], std::strerror(errno));
  return 127;
}
