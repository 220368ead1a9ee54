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
#include <deque>
#include <string>
#include <string_view>

namespace korr::bench {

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
