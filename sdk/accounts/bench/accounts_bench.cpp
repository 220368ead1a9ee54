// The user and group databases against their floors, on 10,000 users and
// 2,000 groups (and 1,000 / 100,000 users to see that a rebuild grows
// linearly): a rebuild against reading the same files once with getline,
// lookups by name and uid against glibc's files backend on the same
// /etc/passwd, and a walk over every user against getpwent. Runs inside a
// fresh appliance sandbox, never against the host's files.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "korr/bdb.h"
#include "korr/group.h"
#include "korr/user.h"
#include "sandbox_root.h"

namespace {

int g_users = 0;

std::string UserName(int i) {
  char name[32];
  snprintf(name, sizeof(name), "user%06d", i);
  return name;
}

// Account files of `users` users and `groups` groups of eight members.
void WriteAccounts(int users, int groups) {
  if (g_users == users)
    return;
  std::ofstream passwd("/etc/passwd", std::ios::trunc);
  std::ofstream shadow("/etc/shadow", std::ios::trunc);
  std::ofstream misc("/etc/korruser.conf", std::ios::trunc);
  passwd << "root:x:0:0:root:/root:/bin/sh\n";
  shadow << "root:$6$salt$roothash:19000:0:99999:7:::\n";
  misc << "#$_@UID__INDEX@_$" << 1025 + users % 10000 << "$\n";
  for (int i = 0; i < users; ++i) {
    const std::string name = UserName(i);
    passwd << name << ":x:" << 1026 + i << ":100:User " << i << ":/var/services/homes/" << name
           << ":/bin/sh\n";
    shadow << name << ":$6$saltsalt$abcdefghijklmnopqrstuvwxyz0123456789:19000:0:99999:7:::\n";
    misc << name << ":0:extra\n";
  }
  std::ofstream group("/etc/group", std::ios::trunc);
  std::ofstream desc("/etc/group_desc", std::ios::trunc);
  group << "users:x:100:\n";
  for (int g = 0; g < groups; ++g) {
    group << "group" << g << ":x:" << 65600 + g << ":";
    for (int m = 0; m < 8; ++m)
      group << (m ? "," : "") << UserName((g * 8 + m) % users);
    group << "\n";
    desc << "group" << g << ":x:Group " << g << "\n";
  }
  g_users = users;
}

std::string FloorRead(const char *path) {
  FILE *file = fopen(path, "r");
  char *line = nullptr;
  size_t size = 0;
  size_t total = 0;
  for (ssize_t length; (length = getline(&line, &size, file)) > 0;)
    total += static_cast<size_t>(length);
  free(line);
  fclose(file);
  return std::to_string(total);
}

void BM_UserDbRebuild(benchmark::State &state) {
  WriteAccounts(static_cast<int>(state.range(0)), 2000);
  for (auto _ : state) {
    if (KORRUserDbRebuild() != 0)
      state.SkipWithError("rebuild failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UserDbRebuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The floor: the three source files read once, line by line.
void BM_UserFilesGetline(benchmark::State &state) {
  WriteAccounts(static_cast<int>(state.range(0)), 2000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(FloorRead("/etc/passwd"));
    benchmark::DoNotOptimize(FloorRead("/etc/shadow"));
    benchmark::DoNotOptimize(FloorRead("/etc/korruser.conf"));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UserFilesGetline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_GroupDbRebuild(benchmark::State &state) {
  WriteAccounts(10000, 2000);
  for (auto _ : state) {
    if (KORRGroupDbRebuild() != 0)
      state.SkipWithError("rebuild failed");
  }
}
BENCHMARK(BM_GroupDbRebuild)->Unit(benchmark::kMillisecond);

void BM_GroupFilesGetline(benchmark::State &state) {
  WriteAccounts(10000, 2000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(FloorRead("/etc/group"));
    benchmark::DoNotOptimize(FloorRead("/etc/group_desc"));
  }
}
BENCHMARK(BM_GroupFilesGetline)->Unit(benchmark::kMillisecond);

// Names and uids spread over the whole file.
int Pick(int64_t round) {
  return static_cast<int>((round * 7919) % 10000);
}

void BM_UserGetByName(benchmark::State &state) {
  WriteAccounts(10000, 2000);
  KORRUSER *user = nullptr;
  KORRUserGet("root", &user);  // builds the database once
  int64_t round = 0;
  for (auto _ : state) {
    if (KORRUserGet(UserName(Pick(round++)).c_str(), &user) != 0)
      state.SkipWithError("lookup failed");
  }
  KORRUserFree(user);
}
BENCHMARK(BM_UserGetByName)->Unit(benchmark::kMicrosecond);

// A caller that dropped its effective uid gets no hash: the database alone.
void BM_UserGetByNameNoHash(benchmark::State &state) {
  WriteAccounts(10000, 2000);
  KORRUSER *user = nullptr;
  KORRUserGet("root", &user);
  int64_t round = 0;
  if (seteuid(1000) != 0)
    state.SkipWithError("seteuid failed");
  for (auto _ : state) {
    if (KORRUserGet(UserName(Pick(round++)).c_str(), &user) != 0)
      state.SkipWithError("lookup failed");
  }
  if (seteuid(0) != 0)
    state.SkipWithError("seteuid back failed");
  KORRUserFree(user);
}
BENCHMARK(BM_UserGetByNameNoHash)->Unit(benchmark::kMicrosecond);

void BM_GetpwnamFiles(benchmark::State &state) {
  WriteAccounts(10000, 2000);
  int64_t round = 0;
  for (auto _ : state) {
    if (getpwnam(UserName(Pick(round++)).c_str()) == nullptr)
      state.SkipWithError("getpwnam failed");
  }
}
BENCHMARK(BM_GetpwnamFiles)->Unit(benchmark::kMicrosecond);

// What a root caller's lookup with the hash stands against.
void BM_GetpwnamGetspnamFiles(benchmark::State &state) {
  WriteAccounts(10000, 2000);
  int64_t round = 0;
  for (auto _ : state) {
    const std::string name = UserName(Pick(round++));
    if (getpwnam(name.c_str()) == nullptr || getspnam(name.c_str()) == nullptr)
      state.SkipWithError("getpwnam/getspnam failed");
  }
}
BENCHMARK(BM_GetpwnamGetspnamFiles)->Unit(benchmark::kMicrosecond);

void BM_UserGetByUid(benchmark::State &state) {
  WriteAccounts(10000, 2000);
  KORRUSER *user = nullptr;
  KORRUserGet("root", &user);
  int64_t round = 0;
  for (auto _ : state) {
    if (KORRUserGetByUID(static_cast<uid_t>(1026 + Pick(round++)), &user) != 0)
      state.SkipWithError("lookup failed");
  }
  KORRUserFree(user);
}
BENCHMARK(BM_UserGetByUid)->Unit(benchmark::kMicrosecond);

void BM_GetpwuidFiles(benchmark::State &state) {
  WriteAccounts(10000, 2000);
  int64_t round = 0;
  for (auto _ : state) {
    if (getpwuid(static_cast<uid_t>(1026 + Pick(round++))) == nullptr)
      state.SkipWithError("getpwuid failed");
  }
}
BENCHMARK(BM_GetpwuidFiles)->Unit(benchmark::kMicrosecond);

// Every user of the name database, in key order.
void BM_UserDbWalk(benchmark::State &state) {
  WriteAccounts(10000, 2000);
  char *key = nullptr;
  char *value = nullptr;
  int key_size = 0;
  int value_size = 0;
  for (auto _ : state) {
    KORR_USER_DB *db = KORRUserDbOpen();
    if (db == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    int count = 0;
    KLIBCBdbCursorSetType(db->pNameDb, KLIBC_BDB_CURSOR_FIRST);
    while (KLIBCBdbCursorGet(db->pNameDb, 1, &key, &key_size, &value, &value_size) == 0) {
      KLIBCBdbCursorSetType(db->pNameDb, KLIBC_BDB_CURSOR_NEXT);
      ++count;
    }
    KORRUserDbClose(db);
    if (count != 10001)
      state.SkipWithError("walk missed users");
  }
  KLIBCBdbFree(key);
  KLIBCBdbFree(value);
}
BENCHMARK(BM_UserDbWalk)->Unit(benchmark::kMillisecond);

void BM_GetpwentFiles(benchmark::State &state) {
  WriteAccounts(10000, 2000);
  for (auto _ : state) {
    int count = 0;
    setpwent();
    while (getpwent() != nullptr)
      ++count;
    endpwent();
    if (count != 10001)
      state.SkipWithError("getpwent missed users");
  }
}
BENCHMARK(BM_GetpwentFiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  std::string error = korr::testing::EnterRoot({});
  if (!error.empty()) {
    fprintf(stderr, "appliance sandbox: cannot enter: %s\n", error.c_str());
    return 2;
  }
  std::ofstream("/etc/nsswitch.conf", std::ios::trunc)
      << "passwd: files\nshadow: files\ngroup: files\n";
  std::ofstream("/etc/korrinfo.conf", std::ios::trunc) << "hostname=\"kxm\"\n";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
