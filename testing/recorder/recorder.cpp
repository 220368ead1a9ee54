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

// Reads stdin to its end. Test programs run with /dev/null as their standard
// input, so a caller that passes its own on has nothing to wait for; only a
// caller that keeps a pipe of its own open without writing is cut off, after
// a full minute, so that it fails its test instead of hanging the suite.
std::string ReadInput() {
  std::string input;
  if (isatty(STDIN_FILENO)) {
    return input;
  }
  char buf[4096];
  for (;;) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, 60000) <= 0) {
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

// Reads the "<n>\n" and "<length>\n<bytes>\n" items of the rules file.
struct Items {
  std::string text;
  size_t pos = 0;
  bool Count(long &n) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos || end == pos) {
      return false;
    }
    n = std::atol(text.substr(pos, end - pos).c_str());
    pos = end + 1;
    return true;
  }
  bool String(std::string &out) {
    long n;
    if (!Count(n) || n < 0 || pos + static_cast<size_t>(n) + 1 > text.size()) {
      return false;
    }
    out = text.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n) + 1;
    return true;
  }
};

struct Answer {
  bool found = false;
  int code = 0;
  std::string output;
};

// The first rule that matches the arguments and has uses left; counts its
// use. The caller holds the call log's lock.
Answer RuleAnswer(const std::string &state, int argc, char **argv) {
  Answer answer;
  Items rules{ReadAll(state + "/rules")};
  std::vector<long> used;
  std::istringstream counts(ReadAll(state + "/used"));
  for (long n; counts >> n;) {
    used.push_back(n);
  }
  long count = 0;
  if (!rules.Count(count)) {
    return answer;
  }
  used.resize(static_cast<size_t>(count), 0);
  for (long i = 0; i < count; ++i) {
    long args = 0;
    bool all = rules.Count(args);
    bool match = all;
    for (long a = 0; all && a < args; ++a) {
      std::string wanted;
      all = rules.String(wanted);
      bool present = false;
      const std::string env_rule = korr::testing::kFakeEnvRule;
      if (wanted.compare(0, env_rule.size(), env_rule) == 0) {
        const std::string pair = wanted.substr(env_rule.size());
        const size_t eq = pair.find('=');
        const char *value =
            eq == std::string::npos ? nullptr : std::getenv(pair.substr(0, eq).c_str());
        present = value != nullptr && pair.compare(eq + 1, std::string::npos, value) == 0;
      }
      for (int k = 1; k < argc; ++k) {
        present = present || wanted == argv[k];
      }
      match = match && present;
    }
    long code = 0, uses = 0;
    std::string output;
    if (!all || !rules.Count(code) || !rules.Count(uses) || !rules.String(output)) {
      return answer;
    }
    if (answer.found || !match || (uses > 0 && used[static_cast<size_t>(i)] >= uses)) {
      continue;
    }
    ++used[static_cast<size_t>(i)];
    answer = {true, static_cast<int>(code), output};
  }
  std::string text;
  for (long n : used) {
    text += std::to_string(n) + "\n";
  }
  int fd = open((state + "/used").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteAll(fd, text);
    close(fd);
  }
  return answer;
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

  std::istringstream indexes(ReadAll(state + "/write_path"));
  std::string target;
  bool any_argument = false;
  for (std::string index; std::getline(indexes, index);) {
    if (!index.empty() && index[0] == '+') {
      target += index.substr(1);
      continue;
    }
    int at = std::atoi(index.c_str());
    if (at >= 0 && at < argc) {
      target += argv[at];
      any_argument = true;
    }
  }
  if (any_argument && !target.empty()) {
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      WriteAll(out, ReadAll(state + "/write_content"));
      close(out);
    }
  }

  Answer answer;
  int log = open((state + "/calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log >= 0) {
    flock(log, LOCK_EX);
    WriteAll(log, record);
    answer = RuleAnswer(state, argc, argv);
    close(log);
  }
  if (answer.found) {
    WriteAll(STDOUT_FILENO, answer.output);
    return answer.code;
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
