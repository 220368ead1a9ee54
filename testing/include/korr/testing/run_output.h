// Runs a program of the test tree the way a test reads its answer: argv[0]
// is a path, its standard output is collected whole, its exit status given.
// A non-empty `input` is the program's standard input (a CGI request body).
#ifndef KORR_TESTING_RUN_OUTPUT_H
#define KORR_TESTING_RUN_OUTPUT_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korr::testing {

// The program's standard output; *status gets its exit status (-1 when it
// did not exit). `env` pairs are set in the child only.
inline std::string RunOutput(std::vector<std::string> argv, int *status = nullptr,
                             const std::vector<std::pair<std::string, std::string>> &env = {},
                             std::string_view input = {}) {
  int fds[2];
  int in[2] = {-1, -1};
  if (pipe(fds) != 0 || (!input.empty() && pipe(in) != 0)) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (in[0] >= 0) {
      dup2(in[0], STDIN_FILENO);
      close(in[0]);
      close(in[1]);
    }
    for (const auto &[name, value] : env)
      setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> args;
    for (auto &arg : argv)
      args.push_back(arg.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  if (in[0] >= 0) {
    // Small bodies: the pipe holds them whole before the program reads.
    close(in[0]);
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      ADD_FAILURE() << "input not written";
    close(in[1]);
  }
  std::string out;
  char block[4096];
  ssize_t n;
  while ((n = read(fds[0], block, sizeof block)) > 0)
    out.append(block, static_cast<size_t>(n));
  close(fds[0]);
  int raw = 0;
  waitpid(pid, &raw, 0);
  if (status != nullptr)
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

}  // namespace korr::testing

#endif  // KORR_TESTING_RUN_OUTPUT_H
