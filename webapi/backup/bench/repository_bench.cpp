// The repository list over 1,000 stored repositories, and the local share
// list of 200 shares matched against them, each beside its floor: loading
// the 1,000 repository records once. Target: each list at most 3 times its
// floor (the share list matches every share against one snapshot of the
// stored repositories, not a fresh load per share). Runs inside a fresh
// appliance sandbox, never against the host's files.
#include <benchmark/benchmark.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include "bench_main.h"
#include "bkptask/bkptask.h"
#include "korr/share.h"
#include "korr/volumetab.h"
#include "module.h"

namespace {

using KORR::Backup::Repository;

constexpr int kRepositories = 1000;
constexpr int kShares = 200;

std::string ShareName(int i) {
  char name[32];
  snprintf(name, sizeof(name), "share%03d", i);
  return name;
}

// 200 shares on /volume1, and 1,000 local repositories: every fifth one on
// a share of the list, the others on shares that are not offered.
bool Populate() {
  std::filesystem::create_directories("/run/korrstorage");
  std::ofstream(KORR_VOLUME_TABLE) << "/dev/md2 /volume1 normal none loc-internal cnr-internal\n";
  // A mounted volume, so that every share lies on one.
  std::filesystem::create_directories("/volume1");
  if (mount("tmpfs", "/volume1", "tmpfs", 0, "size=16m") != 0)
    return false;
  std::filesystem::create_directories("/usr/korr/etc");
  KORRSHAREDB *db = KORRShareDBOpen();
  if (db == nullptr)
    return false;
  for (int i = 0; i < kShares; ++i) {
    std::string name = ShareName(i);
    std::string path = "/volume1/" + name;
    std::string empty;
    KORRSHARE share{};
    share.szName = name.data();
    share.szPath = path.data();
    share.szComment = share.szInvalidUsers = share.szWriteList = share.szReadList = empty.data();
    share.blBrowseable = 1;
    if (KORRShareDBSet(db, nullptr, &share) != 0)
      return false;
    std::filesystem::create_directories(path);
  }
  KORRShareDBClose(db);
  for (int i = 0; i < kRepositories; ++i) {
    Repository repository;
    repository.setName("repository " + std::to_string(i));
    repository.setTransferType(Repository::SZV_TRANS_LOCAL);
    repository.setTargetType(Repository::SZV_TARGET_SHARE);
    repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    repository.setOption(Repository::SZK_REMOTE_SHARE,
                         i % 5 == 0 ? ShareName(i / 5) : "elsewhere" + std::to_string(i));
    if (!repository.save())
      return false;
  }
  return true;
}

void Call(void (*handler)(KORR::APIRequest *, KORR::APIResponse *), const Json::Value &params,
          benchmark::State &state) {
  KORR::APIRequest request("KORR.Backup", 1, "list", params);
  request.SetLogin("admin", 0);
  KORR::APIResponse response;
  handler(&request, &response);
  if (!response.Succeeded())
    state.SkipWithError("the list failed");
}

// The floor: the stored records listed and loaded once.
void BM_LoadRepositories(benchmark::State &state) {
  for (auto _ : state) {
    std::list<int> ids;
    Repository::listId(ids);
    int loaded = 0;
    for (int id : ids) {
      Repository repository;
      loaded += repository.load(id) ? 1 : 0;
    }
    if (loaded != kRepositories)
      state.SkipWithError("short load");
  }
}
BENCHMARK(BM_LoadRepositories)->Unit(benchmark::kMillisecond);

void BM_RepoList(benchmark::State &state) {
  for (auto _ : state)
    Call(RepoList_v1, Json::Value(Json::objectValue), state);
}
BENCHMARK(BM_RepoList)->Unit(benchmark::kMillisecond);

void BM_LocalShareList(benchmark::State &state) {
  for (auto _ : state)
    Call(LocalShareList_v1, Json::Value(Json::objectValue), state);
}
BENCHMARK(BM_LocalShareList)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  korr::testing::BenchStart start;
  start.populate = []() -> std::string {
    return Populate() ? "" : "cannot store the shares and repositories";
  };
  return korr::testing::RunBenchmarks(argc, argv, start);
}
