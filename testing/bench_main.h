// The main() of a benchmark program that runs inside the appliance sandbox:
// keeps the --benchmark_out file on the host, reads the flags, enters a fresh
// sandbox, lets the program lay out its files there and runs the cases.
// Needs "bench_out.h" (sdk/core/bench) on the include path.
#ifndef KORR_TESTING_BENCH_MAIN_H
#define KORR_TESTING_BENCH_MAIN_H

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_out.h"
#include "sandbox_root.h"

namespace korr::testing {

// Runs the program `argv` (argv[0] its path), its standard output on
// /dev/null, and waits for it: its exit status, or -1.
inline int RunBenchProgram(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    std::vector<char *> args;
    for (auto &arg : argv)
      args.push_back(arg.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct BenchStart {
  // Host folders reachable inside at the same path (the source and build
  // trees, for programs that run what was built).
  std::vector<std::string> binds;
  // The root's changes go to the folder KORR_BENCH_ROOT names, when set
  // (on its disk), instead of memory.
  bool root_from_env = false;
  // The cases in random order unless the command line says otherwise.
  bool interleave = false;
  // Lays out the program's files inside the sandbox: empty, or what failed.
  std::function<std::string()> populate;
};

// The start of a program that runs what was built: the source and build
// trees bound, the root from KORR_BENCH_ROOT, the cases interleaved.
inline BenchStart BuiltTreeStart(const std::string &source_dir, const std::string &build_dir) {
  BenchStart start;
  start.binds = {source_dir, build_dir};
  start.root_from_env = true;
  start.interleave = true;
  return start;
}

// The program's exit status: 2 when the output, the sandbox or the files
// could not be set up.
inline int RunBenchmarks(int argc, char **argv, const BenchStart &start) {
  if (!korr::bench::KeepBenchmarkOut(argc, argv))
    return 2;
  korr::bench::StandInHooksOffByDefault();
  if (start.interleave)
    korr::bench::InterleaveByDefault(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  SandboxLayout layout;
  layout.binds = start.binds;
  if (const char *root = getenv("KORR_BENCH_ROOT"); start.root_from_env && root != nullptr)
    layout.persistent_dir = root;
  std::string error = EnterRoot(layout);
  if (!error.empty()) {
    std::fprintf(stderr, "appliance sandbox: cannot enter: %s\n", error.c_str());
    return 2;
  }
  if (start.populate) {
    if (std::string failure = start.populate(); !failure.empty()) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      return 2;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace korr::testing

#endif  // KORR_TESTING_BENCH_MAIN_H
