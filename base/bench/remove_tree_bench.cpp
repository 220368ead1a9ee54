// Removing a tree with korr::io::RemoveTreeAt, against the unbounded
// reference remover below (every folder of the descent held open) and
// `rm -rf` as a subprocess, in the same run. Trees: 100,000 files of 100
// bytes in 1,000 folders, and a chain of 1,600 folders with one small file
// each (single-letter names: the whole path fits in PATH_MAX, as in an
// unpacked archive). Targets: within 1.2 times the reference; the chain no
// slower than `rm -rf`. The remover runs at a stock soft limit of 1,024
// open files; the reference, which needs one per level, at the hard limit.
//
// The volume is an ext4 image on the build folder's disk, made as in the
// backup tools' benchmark (its tables written by mkfs, not in the
// background during the run). Each repetition builds its tree and syncs it
// untimed; the removal alone is timed (no sync after it, for any of the
// three).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "bench_main.h"

namespace {

using korr::io::UniqueFd;

constexpr int kWideFolders = 1000;
constexpr int kWidePerFolder = 100;
constexpr int kChainLevels = 1600;
constexpr const char *kWork = "/volume1/work";

enum Tree { kWide, kChain };

int Run(std::vector<std::string> argv) {
  return korr::testing::RunBenchProgram(std::move(argv));
}

// The unbounded reference: the remover as it was while every folder of the
// descent stayed open until the walk climbed out of it (no depth limit, so
// a deep chain needs as many descriptors as levels), trimmed to removal.
struct RefEntry {
  std::string name;
  unsigned char type;
};

bool RefList(int folder_fd, std::vector<RefEntry> *entries) {
  int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  errno = 0;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..")
      entries->push_back({std::move(name), entry->d_type});
    errno = 0;
  }
  int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
}

bool RefRemoveEntry(int folder_fd, const RefEntry &entry, dev_t device);

bool RefEmptyFolder(int folder_fd, dev_t device) {
  std::vector<RefEntry> entries;
  if (!RefList(folder_fd, &entries))
    return false;
  bool all = true;
  for (const auto &entry : entries)
    all = RefRemoveEntry(folder_fd, entry, device) && all;
  return all;
}

bool RefRemoveEntry(int folder_fd, const RefEntry &entry, dev_t device) {
  const char *name = entry.name.c_str();
  if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
    if (unlinkat(folder_fd, name, 0) == 0 || errno == ENOENT)
      return true;
    if (errno != EISDIR && errno != EPERM)
      return false;
  }
  UniqueFd child(openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (*child < 0) {
    if (errno == ENOENT)
      return true;
    if (errno != ENOTDIR && errno != ELOOP)
      return false;
    return unlinkat(folder_fd, name, 0) == 0 || errno == ENOENT;
  }
  struct stat st;
  if (fstat(*child, &st) != 0)
    return false;
  if (st.st_dev != device) {
    errno = EXDEV;
    return false;
  }
  if (!RefEmptyFolder(*child, device))
    return false;
  child.reset();
  return unlinkat(folder_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool RefRemoveTreeAt(int folder_fd, const std::string &name) {
  struct stat st;
  if (fstat(folder_fd, &st) != 0)
    return false;
  return RefRemoveEntry(folder_fd, RefEntry{name, DT_UNKNOWN}, st.st_dev);
}

bool WriteSmallFile(int folder_fd, const char *name) {
  static const std::string kBytes(100, 'x');
  UniqueFd fd(openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  return *fd >= 0 && korr::io::WriteAll(*fd, kBytes);
}

bool BuildWide(int work_fd, const char *top) {
  if (mkdirat(work_fd, top, 0755) != 0)
    return false;
  UniqueFd top_fd(openat(work_fd, top, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (*top_fd < 0)
    return false;
  for (int f = 0; f < kWideFolders; ++f) {
    const std::string folder = "d" + std::to_string(f);
    if (mkdirat(*top_fd, folder.c_str(), 0755) != 0)
      return false;
    UniqueFd folder_fd(openat(*top_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (*folder_fd < 0)
      return false;
    for (int i = 0; i < kWidePerFolder; ++i) {
      if (!WriteSmallFile(*folder_fd, ("f" + std::to_string(i)).c_str()))
        return false;
    }
  }
  return true;
}

bool BuildChain(int work_fd, const char *top) {
  if (mkdirat(work_fd, top, 0755) != 0)
    return false;
  UniqueFd level(openat(work_fd, top, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; *level >= 0 && depth < kChainLevels; ++depth) {
    if (mkdirat(*level, "c", 0755) != 0)
      return false;
    level = UniqueFd(openat(*level, "c", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (*level < 0 || !WriteSmallFile(*level, "f"))
      return false;
  }
  return *level >= 0;
}

const char *TopOf(Tree tree) {
  return tree == kWide ? "wide" : "chain";
}

bool Exists(int work_fd, const char *top) {
  return faccessat(work_fd, top, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

// The tree laid out anew and on the disk, before each removal.
bool Prepare(int work_fd, Tree tree) {
  const char *top = TopOf(tree);
  if (Exists(work_fd, top))
    Run({"/bin/rm", "-rf", std::string(kWork) + "/" + top});
  bool built = tree == kWide ? BuildWide(work_fd, top) : BuildChain(work_fd, top);
  return built && syncfs(work_fd) == 0;
}

enum class Remover { kNew, kOld, kRmRf };

// The soft limit of open files of a stock login session or service, under
// which the remover runs (it keeps a quarter of it open, so a 1,600-level
// chain is walked with folders closed and reopened).
constexpr rlim_t kStockOpenFiles = 1024;

void SetSoftOpenFiles(rlim_t soft) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void RemoveBench(benchmark::State &state, Tree tree, Remover remover) {
  UniqueFd work(open(kWork, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const char *top = TopOf(tree);
  struct rlimit hard;
  getrlimit(RLIMIT_NOFILE, &hard);
  for (auto _ : state) {
    state.PauseTiming();
    if (*work < 0 || !Prepare(*work, tree)) {
      state.SkipWithError("cannot build the tree");
      break;
    }
    SetSoftOpenFiles(remover == Remover::kNew ? kStockOpenFiles : hard.rlim_max);
    state.ResumeTiming();
    bool removed = false;
    switch (remover) {
      case Remover::kNew:
        removed = korr::io::RemoveTreeAt(*work, top, nullptr, korr::io::kMaxPathDepth);
        break;
      case Remover::kOld:
        removed = RefRemoveTreeAt(*work, top);
        break;
      case Remover::kRmRf:
        removed = Run({"/bin/rm", "-rf", std::string(kWork) + "/" + top}) == 0;
        break;
    }
    state.PauseTiming();
    if (!removed || Exists(*work, top)) {
      state.SkipWithError("the tree stayed");
      break;
    }
    state.ResumeTiming();
  }
}

void BM_Remove_New(benchmark::State &state, Tree tree) {
  RemoveBench(state, tree, Remover::kNew);
}
void BM_Remove_Old(benchmark::State &state, Tree tree) {
  RemoveBench(state, tree, Remover::kOld);
}
void BM_Remove_RmRf(benchmark::State &state, Tree tree) {
  RemoveBench(state, tree, Remover::kRmRf);
}

// Each repetition one removal; the median over the repetitions is the figure.
constexpr int kWideRepetitions = 9;
constexpr int kChainRepetitions = 31;

#define KORR_REMOVE_BENCH(fn)          \
  BENCHMARK_CAPTURE(fn, wide, kWide)   \
      ->Iterations(1)                  \
      ->Repetitions(kWideRepetitions)  \
      ->DisplayAggregatesOnly()        \
      ->UseRealTime()                  \
      ->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(fn, chain, kChain) \
      ->Iterations(1)                  \
      ->Repetitions(kChainRepetitions) \
      ->DisplayAggregatesOnly()        \
      ->UseRealTime()                  \
      ->Unit(benchmark::kMillisecond)

KORR_REMOVE_BENCH(BM_Remove_New);
KORR_REMOVE_BENCH(BM_Remove_Old);
KORR_REMOVE_BENCH(BM_Remove_RmRf);

std::string Populate() {
  // The reference holds a descriptor for each level of the chain.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < kChainLevels + 64)
    return "the reference remover needs more open files than the hard limit allows";
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const std::string image = std::string(KORR_BUILD_DIR) + "/remove_tree_bench.img";
  unlink(image.c_str());
  if (Run({"/usr/bin/truncate", "-s", "8G", image}) != 0 ||
      Run({"/sbin/mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image}) !=
          0 ||
      Run({"/bin/mkdir", "-p", "/volume1"}) != 0 ||
      Run({"/bin/mount", "-o", "loop", image, "/volume1"}) != 0)
    return "cannot mount the volume image " + image;
  // The image's blocks are on the disk through the mount; its name can go.
  unlink(image.c_str());
  if (mkdir(kWork, 0755) != 0)
    return "cannot make " + std::string(kWork);
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  korr::testing::BenchStart start = korr::testing::BuiltTreeStart(KORR_SOURCE_DIR, KORR_BUILD_DIR);
  start.populate = Populate;
  return korr::testing::RunBenchmarks(argc, argv, start);
}
