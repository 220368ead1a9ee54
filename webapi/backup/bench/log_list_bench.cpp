// The backup log list over 1,000,000 log lines (the two logs together), a
// page of 50 with a keyword, beside its floor: exporting both logs and
// reading every exported line once. Target: the list at most 5 times its
// floor. Runs inside a fresh appliance sandbox, never against the host's
// files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_main.h"
#include "korr/eventlog.h"
#include "module.h"
#include "platform/log_store.h"

namespace {

constexpr int kLines = 1000000;

bool Populate() {
  std::filesystem::create_directories(KORR_LOG_STORE_DIR);
  std::ofstream backup(KORR_LOG_STORE_DIR "/backup");
  std::ofstream network(KORR_LOG_STORE_DIR "/netbackup");
  char line[256];
  for (int i = 0; i < kLines; ++i) {
    snprintf(line, sizeof(line),
             "%d\tbkp\t2026/%02d/%02d %02d:%02d:%02d\tnas\tuser%d\tBackup task [task %d] %s.\n",
             1 + i % 3, 1 + i / 100000, 1 + i % 28, i % 24, i % 60, (i / 60) % 60, i % 50, i,
             i % 3 == 2 ? "failed" : "finished");
    (i % 4 == 0 ? network : backup) << line;
  }
  return backup.flush() && network.flush();
}

// The floor: both logs exported and every line read once.
void BM_ExportAndRead(benchmark::State &state) {
  for (auto _ : state) {
    long lines = 0;
    for (int type : {KORR_LOG_TYPE_BACKUP, KORR_LOG_TYPE_NETWORK_BACKUP}) {
      char name[4096];
      if (KLIBCFileITmpName("/tmp/korrlog", name, sizeof(name)) != 0 ||
          KORRLogGet1(type, name, "enu") < 0) {
        state.SkipWithError("export failed");
        return;
      }
      FILE *file = fopen(name, "r");
      char *line = nullptr;
      size_t capacity = 0;
      while (file != nullptr && getline(&line, &capacity, file) >= 0)
        ++lines;
      free(line);
      if (file != nullptr)
        fclose(file);
      unlink(name);
    }
    if (lines != kLines)
      state.SkipWithError("short export");
  }
}
BENCHMARK(BM_ExportAndRead)->Unit(benchmark::kMillisecond);

void BM_LogListKeywordPage(benchmark::State &state) {
  Json::Value params(Json::objectValue);
  params["offset"] = 100;
  params["limit"] = 50;
  params["filter_keyword"] = "[TASK 12";
  for (auto _ : state) {
    KORR::APIRequest request("KORR.Backup.Log", 1, "list", params);
    request.SetLogin("admin", 0);
    KORR::APIResponse response;
    LogList_v1(&request, &response);
    if (!response.Succeeded() || response.Data()["log_list"].size() != 50)
      state.SkipWithError("the list failed");
  }
}
BENCHMARK(BM_LogListKeywordPage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  korr::testing::BenchStart start;
  start.populate = []() -> std::string { return Populate() ? "" : "cannot write the logs"; };
  return korr::testing::RunBenchmarks(argc, argv, start);
}
