// The restore status over a record of 10,000 shares and 500 applications
// in the application stage, beside its floor: the record read once
// (RestoreProgress::import). Target: the status at most 2 times its floor.
// Runs inside a fresh appliance sandbox, never against the host's files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <list>
#include <string>

#include "bench_main.h"
#include "bkptask/bkptask_progress.h"
#include "module.h"
#include "taskmgr/taskmgr.h"

namespace {

using KORR::Backup::RestoreProgress;

bool Populate() {
  KXM::Task("@system", "backup").setProperty("pid", static_cast<int>(getpid()));
  RestoreProgress progress;
  std::list<std::string> shares, apps;
  for (int i = 0; i < 10000; ++i)
    shares.push_back("/share" + std::to_string(i % 100) + "/folder" + std::to_string(i));
  Json::Value record(Json::objectValue);
  for (int i = 0; i < 500; ++i) {
    apps.push_back("App" + std::to_string(i));
    if (i < 250)
      record["results"]["App" + std::to_string(i)] = "success";
  }
  return progress.setStart(getpid()) && progress.setShareList(shares) &&
         progress.setAppList(apps) && progress.setConfList({"user"}) &&
         progress.setConfId("confbkp_restore_none") && progress.setAppRestore(record) &&
         progress.setCurrentApp("App250") && progress.setStage(10);
}

void BM_Import(benchmark::State &state) {
  for (auto _ : state) {
    RestoreProgress progress;
    if (!progress.import())
      state.SkipWithError("no record");
  }
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond);

void BM_RestoreStatus(benchmark::State &state) {
  for (auto _ : state) {
    KORR::APIRequest request("KORR.Backup.Restore", 1, "status", Json::Value(Json::objectValue));
    KORR::APIResponse response;
    RestoreStatus_v1(&request, &response);
    if (!response.Succeeded() || response.Data()["finish"] != false)
      state.SkipWithError("no running restore");
  }
}
BENCHMARK(BM_RestoreStatus)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  korr::testing::BenchStart start;
  start.populate = []() -> std::string {
    return Populate() ? "" : "cannot write the restore record";
  };
  return korr::testing::RunBenchmarks(argc, argv, start);
}
