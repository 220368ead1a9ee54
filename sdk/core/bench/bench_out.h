// The output file of a benchmark that runs inside the appliance sandbox.
// Google Benchmark opens the --benchmark_out file only when the runs start,
// after the program entered the sandbox, whose tree is thrown away at exit:
// the file would be lost. KeepBenchmarkOut, called before entering, opens
// the file on the host and points the flag at the open descriptor
// ("/proc/self/fd/N" reaches it from inside), so the results land where the
// caller asked without binding any host folder into the sandbox.
#ifndef KORR_SDK_CORE_BENCH_BENCH_OUT_H
#define KORR_SDK_CORE_BENCH_BENCH_OUT_H

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace korr::bench {

// Runs the cases in random order unless the command line says otherwise
// (--benchmark_enable_random_interleaving=false): a case measured beside
// its floor then shares the machine's load with it, instead of every case
// of one kind running before every case of the other while the load
// drifts. Call before benchmark::Initialize.
inline void InterleaveByDefault(int *argc, char ***argv) {
  constexpr std::string_view kFlag = "benchmark_enable_random_interleaving";
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).find(kFlag) != std::string_view::npos)
      return;
  }
  static std::string flag = "--benchmark_enable_random_interleaving=true";
  static std::vector<char *> extended;  // the new vector, alive for good
  extended.assign(*argv, *argv + *argc);
  extended.insert(extended.begin() + 1, flag.data());
  extended.push_back(nullptr);
  *argv = extended.data();
  ++*argc;
}

// The platform stand-ins' test hooks (a log line and a failure-marker check
// per call, a few system calls each) off unless the environment says
// otherwise (KORR_PLATFORM_HOOKS=on): a unit has neither, and an export of
// 10,000 accounts would spend more time on them than on its own work. Call
// before the sandbox is entered; processes started from the benchmark
// inherit the setting.
inline void StandInHooksOffByDefault() {
  setenv("KORR_PLATFORM_HOOKS", "off", 0);
}

// False (after a message) when an output file cannot be created.
inline bool KeepBenchmarkOut(int argc, char **argv) {
  static std::deque<std::string> rewritten;  // the new arguments, alive for good
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const size_t dashes = arg.find_first_not_of('-');
    if (dashes == 0 || dashes > 2)
      continue;
    constexpr std::string_view kFlag = "benchmark_out=";
    if (arg.substr(dashes, kFlag.size()) != kFlag)
      continue;
    const std::string path(arg.substr(dashes + kFlag.size()));
    if (path.empty())
      continue;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return false;
    }
    rewritten.push_back("--benchmark_out=/proc/self/fd/" + std::to_string(fd));
    argv[i] = rewritten.back().data();
  }
  return true;
}

}  // namespace korr::bench

#endif  // KORR_SDK_CORE_BENCH_BENCH_OUT_H
