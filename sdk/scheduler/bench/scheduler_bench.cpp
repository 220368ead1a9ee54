// Scheduled tasks of the general back-end with 100 and 1,000 tasks: create,
// edit and enumerate (that also with 10,000: a listing's time grows with
// the tasks and stays steady from run to run), against the floor of an
// edit: one copy-and-rename commit of the stored task file's bytes and one
// of the crontab's. Runs inside the appliance sandbox, since the scheduler
// writes the appliance's literal paths. The root's changes live in memory, so syncing costs
// nothing; with KORR_BENCH_ROOT set to a new folder they go to that folder
// instead (on its disk, as "/etc" and "/usr" are on the appliance, while
// "/tmp" stays in memory).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_main.h"
#include "file_rewrite.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"

namespace {

constexpr char kWorking[] = "/tmp/scheduled_tasks";
constexpr char kStored[] = "/usr/korr/etc/scheduled_tasks";
constexpr char kCrontab[] = "/etc/crontab";

void WriteText(const char *path, const std::string &text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::string ReadText(const char *path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

KORR_SCHED_TASK *NewTask(int hour) {
  KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
  KORRSchedCTaskSetRunHour(task, hour % 24);
  KORRSchedCTaskSetRunMin(task, hour % 60);
  KORRSchedCTaskSetApp(task, "KORR.Backup.Task");
  KORRSchedCTaskSetCommand(task,
                           "/usr/korr/bin/backup-task --run --id 12345 --log /var/log/backup");
  return task;
}

// A fresh task file of `count` tasks and a crontab with lines of others.
void Populate(int count) {
  unlink(kWorking);
  unlink(kStored);
  system("mkdir -p /usr/korr/etc");
  WriteText(kCrontab, "SHELL=/bin/sh\n17 * * * * root cd / && run-parts /etc/cron.hourly\n");
  for (int i = 0; i < count; ++i) {
    KORR_SCHED_TASK *task = NewTask(i);
    KORRSchedTaskSave(task);
    KORRSchedTaskFree(task);
  }
}

// A task file of `count` tasks for the listing, made of copies of one
// saved task under new ids (saving 10,000 tasks one by one would take the
// better part of an hour).
void PopulateCopies(int count) {
  Populate(1);
  const std::string text = ReadText(kWorking);
  const size_t body = text.find("]\n");
  if (text.empty() || text[0] != '[' || body == std::string::npos)
    return;
  std::string copies;
  for (int id = 1; id <= count; ++id)
    copies += "[" + std::to_string(id) + text.substr(body);
  WriteText(kWorking, copies);
  WriteText(kStored, copies);
}

KORR_SCHED_BACKEND General() {
  KORR_SCHED_BACKEND backend{};
  korrschedule_init("korrschedule", &backend);
  return backend;
}

void BM_Create(benchmark::State &state) {
  Populate(static_cast<int>(state.range(0)));
  KORR_SCHED_BACKEND backend = General();
  for (auto _ : state) {
    KORR_SCHED_TASK *task = NewTask(5);
    if (KORRSchedTaskSave(task) != 0)
      state.SkipWithError("create failed");
    state.PauseTiming();
    backend.remove(task->id);
    KORRSchedTaskFree(task);
    state.ResumeTiming();
  }
}

// The measured steps as functions of their own, so that an instruction
// count (callgrind --toggle-collect) can take exactly them.
__attribute__((noinline)) bool EditOnce(KORR_SCHED_TASK *task, int hour) {
  KORRSchedCTaskSetRunHour(task, hour % 24);
  return KORRSchedTaskSave(task) == 0;
}

__attribute__((noinline)) int ListOnce(KORR_SCHED_BACKEND &backend) {
  KORR_SCHED_TASK *list = nullptr;
  int count = backend.list(&list, nullptr);
  KORRSchedTaskListFree(&list);
  return count;
}

__attribute__((noinline)) bool TwoCommits() {
  for (const char *path : {kStored, kCrontab}) {
    korr::core::FileRewrite rewrite(path);
    if (!rewrite.Begin(korr::core::OpenForReading(path)) ||
        !rewrite.CopyLines([&](std::string_view line) { return rewrite.Write(line); }) ||
        !rewrite.Commit())
      return false;
  }
  return true;
}

void BM_Edit(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  Populate(count);
  KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
  KORRSchedTaskLoad(count / 2, task);
  int hour = 0;
  for (auto _ : state) {
    if (!EditOnce(task, hour++))
      state.SkipWithError("edit failed");
  }
  KORRSchedTaskFree(task);
}

void BM_Enumerate(benchmark::State &state) {
  PopulateCopies(static_cast<int>(state.range(0)));
  KORR_SCHED_BACKEND backend = General();
  for (auto _ : state) {
    if (ListOnce(backend) != state.range(0))
      state.SkipWithError("list failed");
  }
}

// The floor of an edit: the task file and the crontab each copied into a
// temporary beside it, synced and renamed over it.
void BM_TwoCommits(benchmark::State &state) {
  Populate(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!TwoCommits())
      state.SkipWithError("commit failed");
  }
  state.counters["task_file_bytes"] = static_cast<double>(ReadText(kStored).size());
}

BENCHMARK(BM_Create)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Edit)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Enumerate)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoCommits)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  return korr::testing::RunBenchmarks(
      argc, argv, korr::testing::BuiltTreeStart(KORR_SOURCE_DIR, KORR_BUILD_DIR));
}
