// Runs a program of the test tree the way a test reads its answer: argv[0]
// is a path, its standard output is collected whole, its exit status given.
// A non-empty `input` is the program's standard input (a CGI request body).
#ifndef KORR_TESTING_RUN_OUTPUT_H
#define KORR_TESTING_RUN_OUTPUT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char **environ;

namespace korr::testing {

// Starts argv[0] (a path) as a child of this process and returns its pid,
// or -1 when it cannot be run. posix_spawn, not fork: the child borrows
// this process's memory until it executes the program, where a fork would
// copy the page tables of a sanitized test process, tens of megabytes, for
// every program a test runs. `env` pairs are set in the child only; `out`
// and `in`, when not -1, become its standard output and input.
inline pid_t Spawn(std::vector<std::string> argv,
                   const std::vector<std::pair<std::string, std::string>> &env = {}, int out = -1,
                   int in = -1) {
  std::vector<std::string> vars;
  for (char **var = environ; *var != nullptr; ++var) {
    const std::string_view text(*var);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::none_of(env.begin(), env.end(), [&](const auto &set) { return set.first == name; }))
      vars.emplace_back(text);
  }
  for (const auto &[name, value] : env)
    vars.push_back(name + "=" + value);
  // The null-terminated arrays exec takes, over the strings above.
  const auto pointers = [](std::vector<std::string> &strings) {
    std::vector<char *> array;
    for (auto &string : strings)
      array.push_back(string.data());
    array.push_back(nullptr);
    return array;
  };
  std::vector<char *> args = pointers(argv);
  std::vector<char *> envp = pointers(vars);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The program's standard output; *status gets its exit status (-1 when it
// did not exit, 127 when it could not be run). `env` pairs are set in the
// child only.
inline std::string RunOutput(std::vector<std::string> argv, int *status = nullptr,
                             const std::vector<std::pair<std::string, std::string>> &env = {},
                             std::string_view input = {}) {
  // Both pipes close on exec: the child keeps only the copies it gets as
  // its standard output and input.
  int fds[2];
  int in[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0 || (!input.empty() && pipe2(in, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  const pid_t pid = Spawn(std::move(argv), env, fds[1], in[0]);
  close(fds[1]);
  if (in[0] >= 0) {
    // Small bodies: the pipe holds them whole before the program reads.
    close(in[0]);
    if (pid > 0 && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      ADD_FAILURE() << "input not written";
    close(in[1]);
  }
  if (pid < 0) {
    close(fds[0]);
    if (status != nullptr)
      *status = 127;
    return "";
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
