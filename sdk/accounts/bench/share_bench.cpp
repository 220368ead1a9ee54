// The share database on 100, 1,000 and 10,000 shares: a walk over every
// share (KORRShareEnum), a lookup by name (KORRShareGet, lock and open
// included) and a whole dump of smb.conf. 10x shares should cost at most
// 12x time, and a dump of 10,000 shares well under a second. Runs inside a
// fresh appliance sandbox, never against the host's files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_out.h"
#include "korr/share.h"
#include "korr/szlist.h"
#include "sandbox_root.h"

namespace {

int g_shares = 0;

std::string ShareName(int i) {
  char name[32];
  snprintf(name, sizeof(name), "share%05d", i);
  return name;
}

// A share database of `count` shares with user lists and a few flags.
void MakeShares(benchmark::State &state, int count) {
  if (g_shares == count)
    return;
  unlink(KORR_SHARE_DB_PATH);
  KORRSHAREDB *db = KORRShareDBOpen();
  if (db == nullptr) {
    state.SkipWithError("cannot open the share database");
    return;
  }
  for (int i = 0; i < count; ++i) {
    std::string name = ShareName(i);
    std::string path = "/volume1/" + name;
    std::string comment = "Share number " + std::to_string(i);
    std::string read = "alice,bob,@staff" + std::to_string(i % 10);
    std::string write = "bob,carol";
    KORRSHARE share{};
    share.szName = name.data();
    share.szPath = path.data();
    share.szComment = comment.data();
    share.szReadList = read.data();
    share.szWriteList = write.data();
    share.szInvalidUsers = const_cast<char *>("");
    share.blBrowseable = 1;
    share.status = KORR_SHARE_RECYCLE | KORR_SHARE_ACL;
    share.keyLength = 32;
    if (KORRShareDBSet(db, nullptr, &share) != 0) {
      state.SkipWithError("cannot store a share");
      break;
    }
  }
  KORRShareDBClose(db);
  g_shares = count;
}

void BM_ShareEnum(benchmark::State &state) {
  MakeShares(state, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    KLIBSZLIST *list = KLIBCSzListAlloc(4096);
    int count = KORRShareEnum(&list, KORR_SHARE_TYPE_ALL);
    KLIBCSzListFree(list);
    if (count != state.range(0))
      state.SkipWithError("short enumeration");
  }
}
BENCHMARK(BM_ShareEnum)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ShareGet(benchmark::State &state) {
  MakeShares(state, static_cast<int>(state.range(0)));
  std::string name = ShareName(static_cast<int>(state.range(0)) / 2);
  for (auto _ : state) {
    KORRSHARE *share = nullptr;
    if (KORRShareGet(name.c_str(), &share) != 0)
      state.SkipWithError("lookup failed");
    KORRShareFree(share);
  }
}
BENCHMARK(BM_ShareGet)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ShareDump(benchmark::State &state) {
  MakeShares(state, static_cast<int>(state.range(0)));
  KORRSHAREDB *db = KORRShareDBOpen();
  for (auto _ : state) {
    if (KORRShareDBDump(db) != 0)
      state.SkipWithError("dump failed");
  }
  KORRShareDBClose(db);
}
BENCHMARK(BM_ShareDump)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (!korr::bench::KeepBenchmarkOut(argc, argv))
    return 2;
  korr::bench::StandInHooksOffByDefault();
  std::string error = korr::testing::EnterRoot({});
  if (!error.empty()) {
    fprintf(stderr, "appliance sandbox: cannot enter: %s\n", error.c_str());
    return 2;
  }
  std::filesystem::create_directories("/usr/korr/etc");
  std::ofstream(KORR_SMB_CONF, std::ios::trunc) << "[global]\n\tworkgroup = WORKGROUP\n";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
