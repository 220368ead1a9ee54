// "KORR.Backup.Task" "list" with every "additional" word over 1,000 tasks,
// each with a source folder and an enabled schedule, against the floor of
// the same listing's library reads: Task::list and one Repository::load a
// task, and beside the list without any "additional" word. Targets: the
// list at most 4 times the floor, 3 times the plain list. Runs inside the
// appliance sandbox, since the library and the scheduler write the
// appliance's literal paths.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <string>

#include "bench_main.h"
#include "bkptask/bkptask.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "module.h"

namespace {

using KORR::Backup::Repository;
using KORR::Backup::Task;

constexpr int kTasks = 1000;
constexpr int kRepositories = 4;

void Populate() {
  static bool done = false;
  if (done)
    return;
  done = true;
  std::system("mkdir -p /usr/korr/etc");
  std::ofstream("/etc/crontab", std::ios::trunc) << "SHELL=/bin/sh\n";
  for (int r = 0; r < kRepositories; ++r) {
    Repository repository;
    repository.setName("repo" + std::to_string(r));
    repository.setTransferType(Repository::SZV_TRANS_RSYNC);
    repository.setTargetType(Repository::SZV_TARGET_SHARE);
    repository.setOption(Repository::SZK_REMOTE_ADDR, "nas" + std::to_string(r));
    repository.save();
  }
  for (int i = 0; i < kTasks; ++i) {
    Task task;
    task.setName("task " + std::to_string(i));
    task.setRepositoryId(1 + i % kRepositories);
    task.setTargetId("target_" + std::to_string(i));
    task.setBackupFolderDec({"/docs/folder" + std::to_string(i)});
    task.setOption(Task::SZK_TRANS_COMPRESS, true);
    KORR_SCHED_TASK *record = KORRSchedTaskAlloc();
    KORRSchedCTaskSetRunHour(record, i % 24);
    KORRSchedCTaskSetRunMin(record, i % 60);
    task.setSchedule(1, record);
    KORRSchedTaskFree(record);
    task.save();
  }
}

void BM_TaskListEveryPart(benchmark::State &state) {
  Populate();
  Json::Value params;
  Json::Value &additional = params["additional"];
  for (const char *word : {"restore_task", "detail", "schedule", "next_bkp_time",
                           "more_next_bkp_time", "progress", "last_bkp_time", "last_bkp_result"})
    additional.append(word);
  for (auto _ : state) {
    KORR::APIRequest request("KORR.Backup.Task", 1, "list", params);
    request.SetLogin("root", 0);
    KORR::APIResponse response;
    TaskList_v1(&request, &response);
    if (!response.Succeeded() || response.Data()["task_list"].size() != kTasks)
      state.SkipWithError("list failed");
  }
}

// The list without any "additional" word.
void BM_TaskListPlain(benchmark::State &state) {
  Populate();
  for (auto _ : state) {
    KORR::APIRequest request("KORR.Backup.Task", 1, "list", Json::Value(Json::objectValue));
    request.SetLogin("root", 0);
    KORR::APIResponse response;
    TaskList_v1(&request, &response);
    if (!response.Succeeded() || response.Data()["task_list"].size() != kTasks)
      state.SkipWithError("list failed");
  }
}

// The floor: the library reads the list cannot do without.
void BM_Floor_ListAndLoadRepositories(benchmark::State &state) {
  Populate();
  for (auto _ : state) {
    std::list<Task> tasks;
    if (!Task::list(tasks) || tasks.size() != kTasks)
      state.SkipWithError("list failed");
    for (const auto &task : tasks) {
      Repository repository;
      benchmark::DoNotOptimize(repository.load(task.getRepositoryId()));
    }
  }
}

BENCHMARK(BM_Floor_ListAndLoadRepositories)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskListPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TaskListEveryPart)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  return korr::testing::RunBenchmarks(
      argc, argv, korr::testing::BuiltTreeStart(KORR_SOURCE_DIR, KORR_BUILD_DIR));
}
