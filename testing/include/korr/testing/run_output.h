// Runs a program of the test tree the way a test reads its answer: argv[0]
// is a path, its standard output is collected whole, its exit status given.
#ifndef KORR_TESTING_RUN_OUTPUT_H
#define KORR_TESTING_RUN_OUTPUT_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace korr::testing {

// The program's standard output; *status gets its exit status (-1 when it
// did not exit). `env` pairs are set in the child only.
inline std::string RunOutput(std::vector<std::string> argv, int *status = nullptr,
                             const std::vector<std::pair<std::string, std::string>> &env = {}) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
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
