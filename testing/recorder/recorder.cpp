// The fake-program recorder. A copy of it stands on a literal path (for
// example "/sbin/initctl"); each run appends its arguments, standard input
// and chosen environment to the call log of its state folder, then answers
// as the test scripted: output, exit code, or death by a signal.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_protocol.h"

namespace {

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads stdin to its end, but gives up after two idle seconds so that a
// caller that leaves its own stdin open does not hang the run.
std::string ReadInput() {
  std::string input;
  if (isatty(STDIN_FILENO)) {
    return input;
  }
  char buf[4096];
  for (;;) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, 2000) <= 0) {
      break;
    }
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    input.append(buf, static_cast<size_t>(n));
  }
  return input;
}

void PutString(std::string &out, const std::string &s) {
  out += std::to_string(s.size()) + "\n" + s + "\n";
}

void WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char **argv) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    return 127;
  }
  self[len] = '\0';
  const std::string state = korr::testing::FakeStateDir(self);

  std::string record = "call\n" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) {
    PutString(record, argv[i]);
  }
  PutString(record, ReadInput());
  std::vector<std::pair<std::string, std::string>> env;
  std::istringstream names(ReadAll(state + "/env"));
  for (std::string name; std::getline(names, name);) {
    if (const char *value = std::getenv(name.c_str())) {
      env.emplace_back(name, value);
    }
  }
  record += std::to_string(env.size()) + "\n";
  for (const auto &[name, value] : env) {
    PutString(record, name);
    PutString(record, value);
  }

  int log = open((state + "/calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log >= 0) {
    flock(log, LOCK_EX);
    WriteAll(log, record);
    close(log);
  }

  WriteAll(STDOUT_FILENO, ReadAll(state + "/stdout"));
  WriteAll(STDERR_FILENO, ReadAll(state + "/stderr"));
  int signo = std::atoi(ReadAll(state + "/signal").c_str());
  if (signo > 0) {
    std::signal(signo, SIG_DFL);
    raise(signo);
  }
  return std::atoi(ReadAll(state + "/exit").c_str());
}
