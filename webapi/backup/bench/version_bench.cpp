// The version list and version browsing, each beside its floor:
// - a page of 50 from the middle of 10,000 versions with time bounds,
//   against reading the 10,000 manifests once (target: at most 2 times);
// - browsing a folder of 100,000 files, against readdir and lstat of it
//   (target: at most 3 times);
// - the list of a target of 10 versions with its task, beside 10 and
//   1,000 other stored tasks: the call's cost as the stored tasks grow;
//   the same for a target whose description was made before descriptions
//   recorded their place (an older target), found older at each list;
// - the list of a target of 200 versions with its task, beside 10 and
//   1,000 other stored tasks;
// - the target list of 100 targets beside 10 and 1,000 stored tasks: new
//   targets, older ones found older at each list (the first list after an
//   upgrade), and older ones listed once before (target: at most 2 times
//   the new ones at 1,000 tasks).
// Runs inside a fresh appliance sandbox, never against the host's files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_main.h"
#include "bkptask/bkptask.h"
#include "korr/volumetab.h"
#include "module.h"
#include "platform/json_store.h"

namespace {

using KORR::Backup::Repository;
using KORR::Backup::Task;

constexpr int kVersions = 10000;
constexpr int kFiles = 100000;
constexpr int kBase = 1700000000;
constexpr const char *kTarget = "/volume1/@img_bkp_repo/pc";
constexpr const char *kFolder = "/volume1/@img_bkp_repo/pc/v0000000/share";
// A target of a few versions with a task of its own.
constexpr const char *kSmallTarget = "small";
constexpr int kSmallVersions = 10;
// A target of more versions with a task of its own.
constexpr const char *kMediumTarget = "medium";
constexpr int kMediumVersions = 200;

// A target of a few versions with a task of its own, whose description is
// written in the older form (without "made_under") before each list.
constexpr const char *kOlderTarget = "older";
// The targets of the target list.
constexpr int kListedTargets = 100;

int g_repository = -1;
// Stored tasks of other targets of the repository.
std::vector<int> g_other_tasks;

std::string VersionId(int i) {
  char name[32];
  snprintf(name, sizeof name, "v%07d", i);
  return name;
}

// A target's description in both forms: as made, and as written before
// descriptions recorded their place.
struct Description {
  std::string path;
  std::string made;
  std::string older;
};
Description g_older_target;
std::vector<Description> g_listed_targets;

// Reads the description of a made target and derives its older form.
bool Describe(const std::string &target_id, Description &description) {
  description.path = "/volume1/@img_bkp_repo/" + target_id + "/target.json";
  std::ifstream in(description.path);
  description.made.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  Json::Value record;
  if (!korr::platform::ParseJson(description.made, &record) || !record.isMember("made_under"))
    return false;
  record.removeMember("made_under");
  description.older = korr::platform::JsonText(record);
  return true;
}

bool WriteForm(const Description &description, bool older) {
  std::ofstream out(description.path, std::ios::trunc);
  out << (older ? description.older : description.made);
  return static_cast<bool>(out.flush());
}
bool WriteListedForm(bool older) {
  for (const auto &description : g_listed_targets) {
    if (!WriteForm(description, older))
      return false;
  }
  return true;
}

// A target of `versions` versions made by the manager, keyed to `key`.
bool MakeTarget(const Repository &repository, const std::string &target_id, int versions,
                const std::string &key) {
  KORR::Backup::TargetInfo info;
  info.hasLinkKey = !key.empty();
  info.linkKey = key;
  if (!KORR::Backup::TargetManager::factory(repository)->createTarget(target_id, info))
    return false;
  for (int i = 0; i < versions; ++i) {
    std::string folder = "/volume1/@img_bkp_repo/" + target_id + "/" + VersionId(i);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/version.json")
        << R"({"time":)" << kBase + 3600 * i << R"(,"status":2,"modify":)" << i << "}";
  }
  return true;
}

// An image repository on a tmpfs volume: the target "pc" with 10,000
// versions an hour apart, the first holding a folder of 100,000 files; the
// small and the older target of 10 versions, and the 100 listed targets.
bool Populate() {
  std::filesystem::create_directories("/run/korrstorage");
  std::ofstream(KORR_VOLUME_TABLE) << "/dev/md2 /volume1 normal none loc-internal cnr-internal\n";
  std::filesystem::create_directories("/volume1");
  if (mount("tmpfs", "/volume1", "tmpfs", 0, "size=1g,nr_inodes=400k") != 0)
    return false;
  Repository repository;
  repository.setName("img");
  repository.setTransferType(Repository::SZV_TRANS_IMAGE_LOCAL);
  repository.setTargetType(Repository::SZV_TARGET_IMAGE);
  repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
  KORR::Backup::TM_ERROR_CODE error = 0;
  if (!KORR::Backup::RepoCreate(repository, 0, error) ||
      !KORR::Backup::TargetManager::factory(repository)->createTarget("pc", {})) {
    return false;
  }
  g_repository = repository.getId();
  for (int i = 0; i < kVersions; ++i) {
    std::string folder = std::string(kTarget) + "/" + VersionId(i);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/version.json")
        << R"({"time":)" << kBase + 3600 * i << R"(,"status":2,"modify":)" << i << "}";
  }
  if (!MakeTarget(repository, kSmallTarget, kSmallVersions, ""))
    return false;
  Task task;
  task.setName("small");
  task.setRepositoryId(g_repository);
  if (!task.setTargetId(kSmallTarget) || !task.save())
    return false;
  if (!MakeTarget(repository, kMediumTarget, kMediumVersions, ""))
    return false;
  Task medium;
  medium.setName("medium");
  medium.setRepositoryId(g_repository);
  if (!medium.setTargetId(kMediumTarget) || !medium.save())
    return false;
  Task older;
  older.setName(kOlderTarget);
  older.setRepositoryId(g_repository);
  if (!older.setTargetId(kOlderTarget) || !older.setLinkKey("key of the older task") ||
      !older.save() || !MakeTarget(repository, kOlderTarget, kSmallVersions, older.getLinkKey()) ||
      !Describe(kOlderTarget, g_older_target)) {
    return false;
  }
  // Targets whose tasks were deleted: no stored task has their keys.
  for (int i = 0; i < kListedTargets; ++i) {
    const std::string target_id = "listed" + std::to_string(i);
    Description description;
    if (!MakeTarget(repository, target_id, 0, "key of deleted task " + std::to_string(i)) ||
        !Describe(target_id, description)) {
      return false;
    }
    g_listed_targets.push_back(description);
  }
  std::filesystem::create_directories(kFolder);
  for (int i = 0; i < kFiles; ++i) {
    int fd = open((std::string(kFolder) + "/f" + std::to_string(i)).c_str(),
                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
      return false;
    close(fd);
  }
  return true;
}

void Call(void (*handler)(KORR::APIRequest *, KORR::APIResponse *), const Json::Value &params,
          benchmark::State &state) {
  KORR::APIRequest request("KORR.Backup.Version", 2, "list", params);
  request.SetLogin("admin", 0);
  KORR::APIResponse response;
  handler(&request, &response);
  if (!response.Succeeded())
    state.SkipWithError("the request failed");
}

// The floor of the list: each version's manifest opened and read once.
void BM_ReadManifests(benchmark::State &state) {
  for (auto _ : state) {
    DIR *dir = opendir(kTarget);
    int read_count = 0;
    char buffer[256];
    while (struct dirent *entry = readdir(dir)) {
      if (entry->d_name[0] != 'v')
        continue;
      int fd = open((std::string(kTarget) + "/" + entry->d_name + "/version.json").c_str(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && read(fd, buffer, sizeof buffer) > 0)
        ++read_count;
      if (fd >= 0)
        close(fd);
    }
    closedir(dir);
    if (read_count != kVersions)
      state.SkipWithError("short read");
  }
}
BENCHMARK(BM_ReadManifests)->Unit(benchmark::kMillisecond);

// Page 50 of the versions within bounds that hold the middle 5,000.
void BM_VersionListPage(benchmark::State &state) {
  Json::Value params(Json::objectValue);
  params["repo_id"] = g_repository;
  params["target_id"] = "pc";
  params["time_from"] = kBase + 3600 * 2500;
  params["time_to"] = kBase + 3600 * 7499;
  params["offset"] = 2500;
  params["limit"] = 50;
  for (auto _ : state)
    Call(VersionList_v2, params, state);
}
BENCHMARK(BM_VersionListPage)->Unit(benchmark::kMillisecond);

// The floor of browsing: the folder listed and each entry's lstat.
void BM_ReaddirLstat(benchmark::State &state) {
  for (auto _ : state) {
    DIR *dir = opendir(kFolder);
    int count = 0;
    while (struct dirent *entry = readdir(dir)) {
      struct stat st;
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        ++count;
    }
    closedir(dir);
    if (count != kFiles + 2)
      state.SkipWithError("short listing");
  }
}
BENCHMARK(BM_ReaddirLstat)->Unit(benchmark::kMillisecond);

void BM_VersionListFolder(benchmark::State &state) {
  Json::Value params(Json::objectValue);
  params["repo_id"] = g_repository;
  params["target_id"] = "pc";
  params["version_id"] = VersionId(0);
  params["path"] = "/share";
  params["offset"] = 0;
  params["limit"] = 100;
  for (auto _ : state)
    Call(VersionListFolder_v1, params, state);
}
BENCHMARK(BM_VersionListFolder)->Unit(benchmark::kMillisecond);

// Keeps `count` stored tasks of other targets besides the small target's.
bool KeepOtherTasks(size_t count) {
  while (g_other_tasks.size() > count) {
    Task task;
    if (!task.load(g_other_tasks.back()) || !task.remove())
      return false;
    g_other_tasks.pop_back();
  }
  while (g_other_tasks.size() < count) {
    Task task;
    task.setName("other " + std::to_string(g_other_tasks.size()));
    task.setRepositoryId(g_repository);
    if (!task.setTargetId("other" + std::to_string(g_other_tasks.size())) || !task.save())
      return false;
    g_other_tasks.push_back(task.getId());
  }
  return true;
}

// The first page of a target's versions through the web API, as an
// administrator asks it; true when it counts all `versions`.
bool ListFirstPage(const char *target, int versions = kSmallVersions) {
  Json::Value params(Json::objectValue);
  params["repo_id"] = g_repository;
  params["target_id"] = target;
  params["offset"] = 0;
  params["limit"] = 50;
  KORR::APIRequest request("KORR.Backup.Version", 2, "list", params);
  request.SetLogin("admin", 0);
  KORR::APIResponse response;
  VersionList_v2(&request, &response);
  return response.Succeeded() && response.Data()["total"] == versions;
}

// One list of the small target, with state.range(0) other stored tasks.
void BM_VersionListStoredTasks(benchmark::State &state) {
  if (!KeepOtherTasks(static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("cannot store the tasks");
    return;
  }
  for (auto _ : state) {
    if (!ListFirstPage(kSmallTarget))
      state.SkipWithError("the list failed");
  }
}
BENCHMARK(BM_VersionListStoredTasks)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One list of the target of 200 versions, with state.range(0) other stored
// tasks.
void BM_VersionListMediumTarget(benchmark::State &state) {
  if (!KeepOtherTasks(static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("cannot store the tasks");
    return;
  }
  for (auto _ : state) {
    if (!ListFirstPage(kMediumTarget, kMediumVersions))
      state.SkipWithError("the list failed");
  }
}
BENCHMARK(BM_VersionListMediumTarget)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One list of the older target, its description older at each list, with
// state.range(0) other stored tasks.
void BM_VersionListOlderTarget(benchmark::State &state) {
  if (!KeepOtherTasks(static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("cannot store the tasks");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const bool written = WriteForm(g_older_target, true);
    state.ResumeTiming();
    if (!ListFirstPage(kOlderTarget) || !written)
      state.SkipWithError("the list failed");
  }
  WriteForm(g_older_target, false);
}
BENCHMARK(BM_VersionListOlderTarget)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

enum ListedForm { kNew, kOlderEachList, kOlderListedBefore };

bool ListTargets() {
  std::list<KORR::Backup::TargetInfo> targets;
  return KORR::Backup::TargetManager::factory(g_repository)->listTargets(targets) &&
         targets.size() == kListedTargets + 4;  // and "pc", "small", "medium", "older"
}

// The target list of the repository: its 100 listed targets (state.range(0)
// their form) and three others, with state.range(1) other stored tasks.
void BM_TargetList(benchmark::State &state) {
  const auto form = static_cast<ListedForm>(state.range(0));
  if (!KeepOtherTasks(static_cast<size_t>(state.range(1))) || !WriteListedForm(form != kNew) ||
      (form == kOlderListedBefore && !ListTargets())) {
    state.SkipWithError("cannot lay out the targets");
    return;
  }
  for (auto _ : state) {
    if (form == kOlderEachList) {
      state.PauseTiming();
      const bool written = WriteListedForm(true);
      state.ResumeTiming();
      if (!written)
        state.SkipWithError("cannot write the descriptions");
    }
    if (!ListTargets())
      state.SkipWithError("the list failed");
  }
  WriteListedForm(false);
}
BENCHMARK(BM_TargetList)
    ->ArgNames({"form", "tasks"})
    ->ArgsProduct({{kNew, kOlderEachList, kOlderListedBefore}, {10, 1000}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  korr::testing::BenchStart start;
  start.populate = []() -> std::string { return Populate() ? "" : "cannot make the versions"; };
  return korr::testing::RunBenchmarks(argc, argv, start);
}
