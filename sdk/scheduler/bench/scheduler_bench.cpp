// Scheduled tasks of the general back-end with 100 and 1,000 tasks: create,
// edit and enumerate (that also with 10,000: a listing's time grows with
// the tasks and stays steady from run to run), against the floor of an
// edit: one copy-and-rename commit of the stored task file's bytes and one
// of the crontab's. The listing is also measured in a fresh process per
// iteration, as a web-API call lists once in its own process: the program
// runs itself as a lister that times its first listing and the warm ones
// after it and reports them with its peak memory. Runs inside the appliance sandbox, since the
// scheduler writes the appliance's literal paths. The root's changes live in memory, so syncing
// costs nothing; with KORR_BENCH_ROOT set to a new folder they go to that folder instead (on its
// disk, as "/etc" and "/usr" are on the appliance, while
// "/tmp" stays in memory).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// ---- a listing in a fresh process ------------------------------------------

constexpr char kListerFlag[] = "--scheduler-lister";
constexpr int kWarmListings = 5;

// Peak resident memory of this process so far, in KiB.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double ListMicroseconds(KORR_SCHED_BACKEND &backend, int *count) {
  auto start = std::chrono::steady_clock::now();
  *count = ListOnce(backend);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// Page faults of this process so far.
long Faults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// The floor of a first listing's memory: the time to write one byte to each
// of `pages` fresh pages of a new mapping, a page out of every `stride`, as
// a listed record's first write to each page it fills.
double FreshPagesMicroseconds(size_t pages, size_t stride) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = pages * stride * page;
  void *mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED)
    return -1;
  madvise(mapping, bytes, MADV_NOHUGEPAGE);
  auto *base = static_cast<volatile char *>(mapping);
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < pages; ++i)
    base[i * stride * page] = 1;
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  munmap(mapping, bytes);
  return us;
}

// The lister: one first listing, then kWarmListings more; prints the task
// count, the first listing's time, the median warm time (microseconds), the
// peak memory before and after the first listing and at the end (KiB), the
// page faults of the first listing, and the time to fault in as many fresh
// pages one by one.
int RunLister() {
  KORR_SCHED_BACKEND backend = General();
  const long peak_before = PeakKiB();
  const long faults_before = Faults();
  int count = 0;
  const double first = ListMicroseconds(backend, &count);
  const long faults_first = Faults() - faults_before;
  const long peak_first = PeakKiB();
  std::vector<double> warm;
  for (int i = 0; i < kWarmListings; ++i) {
    int again = 0;
    warm.push_back(ListMicroseconds(backend, &again));
    if (again != count)
      return 1;
  }
  std::sort(warm.begin(), warm.end());
  const long peak = PeakKiB();  // before the floor's own pages
  const double fresh_pages = FreshPagesMicroseconds(static_cast<size_t>(faults_first), 3);
  std::printf("%d %.1f %.1f %ld %ld %ld %ld %.1f\n", count, first, warm[warm.size() / 2],
              peak_before, peak_first, peak, faults_first, fresh_pages);
  return 0;
}

struct ListerReport {
  int count = -1;
  double first_us = 0, warm_us = 0;
  long peak_before_kib = 0, peak_first_kib = 0, peak_kib = 0;
  long first_faults = 0;
  double fresh_pages_us = 0;  // as many fresh pages faulted in
  double process_us = 0;      // fork to exit
};

// Runs this program as a lister in a new process and reads its report.
bool RunListerProcess(ListerReport *report) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0)
    return false;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    char flag[sizeof(kListerFlag)];
    memcpy(flag, kListerFlag, sizeof(flag));
    char *argv[] = {flag, flag, nullptr};
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;)
    out.append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  report->process_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return std::sscanf(out.c_str(), "%d %lf %lf %ld %ld %ld %ld %lf", &report->count,
                     &report->first_us, &report->warm_us, &report->peak_before_kib,
                     &report->peak_first_kib, &report->peak_kib, &report->first_faults,
                     &report->fresh_pages_us) == 8;
}

// One fresh process per iteration; the time is its first listing's. The
// counters give the warm listings' median, their ratio, the whole process's
// time, the first listing's memory and page faults, the time the lister
// took to fault in as many fresh pages (the floor of what a fresh process
// pays for them), and the peak memory (all averaged over the iterations but
// the peak, which is the largest).
void BM_FreshProcessList(benchmark::State &state) {
  PopulateCopies(static_cast<int>(state.range(0)));
  double first = 0, warm = 0, process = 0, added = 0, faults = 0, fresh_pages = 0;
  long peak = 0;
  for (auto _ : state) {
    ListerReport report;
    if (!RunListerProcess(&report) || report.count != state.range(0)) {
      state.SkipWithError("lister failed");
      break;
    }
    state.SetIterationTime(report.first_us / 1e6);
    first += report.first_us;
    warm += report.warm_us;
    process += report.process_us;
    added += static_cast<double>(report.peak_first_kib - report.peak_before_kib);
    faults += static_cast<double>(report.first_faults);
    fresh_pages += report.fresh_pages_us;
    peak = std::max(peak, report.peak_kib);
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["warm_us"] = warm / n;
  state.counters["first_over_warm"] = warm > 0 ? first / warm : 0;
  state.counters["process_us"] = process / n;
  state.counters["first_listing_KiB"] = added / n;
  state.counters["first_listing_faults"] = faults / n;
  state.counters["fresh_pages_us"] = fresh_pages / n;
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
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
BENCHMARK(BM_FreshProcessList)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoCommits)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], kListerFlag) == 0)
    return RunLister();  // already inside the sandbox of the process that ran it
  return korr::testing::RunBenchmarks(
      argc, argv, korr::testing::BuiltTreeStart(KORR_SOURCE_DIR, KORR_BUILD_DIR));
}
