// Named locks against their floor: taking and releasing lock_korrinfo
// (KLIBCFileLock with the lock-folder check, then KLIBCFileUnlock) against
// opening one lock file, flock, unlock and close. Runs inside a fresh
// appliance sandbox, never against the host's "/tmp/lock/".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_out.h"
#include "korr/filelock.h"
#include "sandbox_root.h"

namespace {

void BM_LockUnlock(benchmark::State &state) {
  for (auto _ : state) {
    if (KLIBCFileLock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, 0) != 0 ||
        KLIBCFileUnlock(KLIBC_LOCK_KORRINFO) != 0)
      state.SkipWithError("lock failed");
  }
}
BENCHMARK(BM_LockUnlock)->Unit(benchmark::kMicrosecond);

// The same lock nested under a hold of it: only the count changes.
void BM_LockUnlockNested(benchmark::State &state) {
  KLIBCFileLock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, 0);
  for (auto _ : state) {
    if (KLIBCFileLock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, 0) != 0 ||
        KLIBCFileUnlock(KLIBC_LOCK_KORRINFO) != 0)
      state.SkipWithError("lock failed");
  }
  KLIBCFileUnlock(KLIBC_LOCK_KORRINFO);
}
BENCHMARK(BM_LockUnlockNested)->Unit(benchmark::kMicrosecond);

void BM_FlockFloor(benchmark::State &state) {
  KLIBCFileLockCheckDir();
  for (auto _ : state) {
    int fd = open("/tmp/lock/lock_korrinfo", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || flock(fd, LOCK_UN) != 0)
      state.SkipWithError("flock failed");
    close(fd);
  }
}
BENCHMARK(BM_FlockFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  if (!korr::bench::KeepBenchmarkOut(argc, argv))
    return 2;
  korr::bench::InterleaveByDefault(&argc, &argv);
  std::string error = korr::testing::EnterRoot({});
  if (!error.empty()) {
    fprintf(stderr, "appliance sandbox: cannot enter: %s\n", error.c_str());
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
