// A fresh folder under /tmp for a benchmark's files, made on first use and
// removed at exit (benchmarks run on the host, outside the sandbox).
#ifndef KORR_SDK_CORE_BENCH_BENCH_DIR_H
#define KORR_SDK_CORE_BENCH_BENCH_DIR_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korr::bench {

inline char g_bench_dir[] = "/tmp/korr-bench-XXXXXX";

inline void RemoveBenchDir() {
  std::filesystem::remove_all(g_bench_dir);
}

inline std::string BenchDir() {
  static const bool made = [] {
    if (mkdtemp(g_bench_dir) == nullptr) {
      perror("mkdtemp");
      std::exit(1);
    }
    std::atexit(RemoveBenchDir);
    return true;
  }();
  (void)made;
  return g_bench_dir;
}

}  // namespace korr::bench

#endif  // KORR_SDK_CORE_BENCH_BENCH_DIR_H
