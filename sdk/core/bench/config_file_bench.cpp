// Configuration-file reads and writes against their floors: a key lookup
// against a plain getline loop over the same file, and a key write against
// writing the same bytes to a temporary, syncing it, renaming it over the
// file and syncing the folder. Runs on the host, in a fresh folder under
// /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_dir.h"
#include "korr/conffile.h"

namespace {

using korr::bench::BenchDir;

// A key="value" file of `lines` lines; the key looked up is on the last one.
std::string MakeConfig(int lines) {
  std::string path = BenchDir() + "/conf" + std::to_string(lines);
  std::ofstream out(path, std::ios::trunc);
  for (int i = 0; i < lines; ++i) {
    out << "setting_" << i << "=\"value number " << i << "\"\n";
  }
  return path;
}

std::string LastKey(int lines) {
  return "setting_" + std::to_string(lines - 1);
}

std::string ReadAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_GetKeyValue(benchmark::State &state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string path = MakeConfig(lines);
  const std::string key = LastKey(lines);
  char value[128];
  for (auto _ : state) {
    int result = KLIBCFileGetKeyValue(path.c_str(), key.c_str(), value, sizeof value, 0);
    if (result <= 0)
      state.SkipWithError("key not found");
    benchmark::DoNotOptimize(value);
  }
}

void BM_GetlineFloor(benchmark::State &state) {
  const std::string path = MakeConfig(static_cast<int>(state.range(0)));
  char *line = nullptr;
  size_t capacity = 0;
  for (auto _ : state) {
    FILE *file = fopen(path.c_str(), "r");
    size_t count = 0;
    while (getline(&line, &capacity, file) >= 0)
      ++count;
    fclose(file);
    benchmark::DoNotOptimize(count);
  }
  free(line);
}

void BM_SetKeyValue(benchmark::State &state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string path = MakeConfig(lines);
  const std::string key = LastKey(lines);
  int round = 0;
  for (auto _ : state) {
    const char *value = (++round % 2) != 0 ? "new value" : "old value";
    if (KLIBCFileSetKeyValue(path.c_str(), key.c_str(), value, "%s=\"%s\"\n") != 1) {
      state.SkipWithError("write failed");
    }
  }
}

void BM_WriteSyncRenameFloor(benchmark::State &state) {
  const std::string path = MakeConfig(static_cast<int>(state.range(0)));
  const std::string bytes = ReadAll(path);
  for (auto _ : state) {
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    bool ok =
        fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ok && fsync(fd) == 0;
    if (fd >= 0)
      close(fd);
    if (!ok || rename(temp.c_str(), path.c_str()) != 0)
      state.SkipWithError("floor failed");
    int folder = open(BenchDir().c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0 || fsync(folder) != 0)
      state.SkipWithError("folder sync failed");
    if (folder >= 0)
      close(folder);
  }
}

BENCHMARK(BM_GetKeyValue)->Arg(100)->Arg(10000);
BENCHMARK(BM_GetlineFloor)->Arg(100)->Arg(10000);
BENCHMARK(BM_SetKeyValue)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(BM_WriteSyncRenameFloor)->Arg(100)->Arg(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
