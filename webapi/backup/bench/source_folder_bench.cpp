// The backup source folder tree of a folder with 100,000 sub-folders,
// beside its floor: reading the folder and examining each entry (readdir
// and lstat). Target: the listing at most 3 times its floor. Runs inside a
// fresh appliance sandbox on a tmpfs volume, never against the host's files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "bench_main.h"
#include "korr/share.h"
#include "module.h"

namespace {

constexpr int kEntries = 100000;
constexpr const char *kFolder = "/volume1/bench";

bool Populate() {
  mkdir("/volume1", 0755);
  if (mount("tmpfs", "/volume1", "tmpfs", 0, "size=256m,nr_inodes=400k") != 0 ||
      mkdir(kFolder, 0755) != 0) {
    perror("volume");
    return false;
  }
  for (int i = 0; i < kEntries; ++i) {
    char name[64];
    snprintf(name, sizeof name, "%s/folder %06d", kFolder, i);
    if (mkdir(name, 0755) != 0) {
      perror(name);
      return false;
    }
  }
  KORRSHARE share{};
  std::string empty;
  std::string name = "bench";
  std::string path = kFolder;
  share.szName = name.data();
  share.szPath = path.data();
  share.szComment = empty.data();
  share.szInvalidUsers = empty.data();
  share.szWriteList = empty.data();
  share.szReadList = empty.data();
  share.nFixed = 2;
  share.keyLength = 32;
  // The share database's folder of a fresh sandbox.
  for (const char *folder : {"/usr", "/usr/korr", "/usr/korr/etc"})
    mkdir(folder, 0755);
  KORRSHAREDB *db = KORRShareDBOpen();
  if (db == nullptr) {
    fprintf(stderr, "share database: cannot open\n");
    return false;
  }
  bool stored = KORRShareDBSet(db, nullptr, &share) == 0;
  KORRShareDBClose(db);
  return stored;
}

// The floor: every entry read and examined once.
void BM_ReaddirLstat(benchmark::State &state) {
  for (auto _ : state) {
    DIR *dir = opendir(kFolder);
    long folders = 0;
    while (struct dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
      struct stat st;
      std::string path = std::string(kFolder) + "/" + entry->d_name;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        ++folders;
    }
    if (dir != nullptr)
      closedir(dir);
    if (folders != kEntries + 2)
      state.SkipWithError("short listing");
  }
}
// Several rounds each: one round of the listing takes long enough that the
// default would measure a single, first call (a fresh heap growing).
BENCHMARK(BM_ReaddirLstat)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_SourceFolderList(benchmark::State &state) {
  Json::Value params(Json::objectValue);
  params["node"] = "/bench";
  for (auto _ : state) {
    KORR::APIRequest request("KORR.Backup.Source.Folder", 1, "list", params);
    request.SetLogin("root", 0);
    KORR::APIResponse response;
    SourceFolderList_v1(&request, &response);
    if (!response.Succeeded() || response.Data().size() != kEntries)
      state.SkipWithError("the list failed");
  }
}
BENCHMARK(BM_SourceFolderList)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

int main(int argc, char **argv) {
  korr::testing::BenchStart start;
  start.populate = []() -> std::string { return Populate() ? "" : "cannot make the folder"; };
  return korr::testing::RunBenchmarks(argc, argv, start);
}
