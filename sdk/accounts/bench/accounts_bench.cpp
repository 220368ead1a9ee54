// The user and group databases against their floors, on 10,000 users and
// 2,000 groups (and 1,000 / 100,000 users to see that a rebuild grows
// linearly), with the users in key order and shuffled (as real passwd files
// are): a rebuild against the same inserts done directly through dbopen
// (and against reading the files once with getline), lookups by name and
// uid against glibc's files backend on the same /etc/passwd, and a walk over
// every user against getpwent. Runs inside a fresh appliance sandbox, never
// against the host's files.
#include <benchmark/benchmark.h>
#include <db_185.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_out.h"
#include "korr/bdb.h"
#include "korr/group.h"
#include "korr/user.h"
#include "sandbox_root.h"

namespace {

int g_users = 0;
bool g_shuffled = false;

std::string UserName(int i) {
  char name[32];
  snprintf(name, sizeof(name), "user%06d", i);
  return name;
}

// Account files of `users` users and `groups` groups of eight members; the
// users in key order or shuffled (the same order in every file).
void WriteAccounts(int users, int groups, bool shuffled = false) {
  if (g_users == users && g_shuffled == shuffled)
    return;
  std::vector<int> order(static_cast<size_t>(users));
  std::iota(order.begin(), order.end(), 0);
  if (shuffled)
    std::shuffle(order.begin(), order.end(), std::mt19937(5055));
  std::ofstream passwd("/etc/passwd", std::ios::trunc);
  std::ofstream shadow("/etc/shadow", std::ios::trunc);
  std::ofstream misc("/etc/korruser.conf", std::ios::trunc);
  passwd << "root:x:0:0:root:/root:/bin/sh\n";
  shadow << "root:$6$salt$roothash:19000:0:99999:7:::\n";
  misc << "#$_@UID__INDEX@_$" << 1025 + users % 10000 << "$\n";
  for (int i : order) {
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
  g_shuffled = shuffled;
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

// Arguments of the rebuilds and their floors: users, shuffled (0/1).
void RebuildArgs(benchmark::internal::Benchmark *bench) {
  bench->ArgNames({"users", "shuffled"});
  for (int users : {1000, 10000, 100000}) {
    for (int shuffled : {0, 1})
      bench->Args({users, shuffled});
  }
  bench->Unit(benchmark::kMillisecond);
}

void BM_UserDbRebuild(benchmark::State &state) {
  WriteAccounts(static_cast<int>(state.range(0)), 2000, state.range(1) != 0);
  for (auto _ : state) {
    if (KORRUserDbRebuild() != 0)
      state.SkipWithError("rebuild failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UserDbRebuild)->Apply(RebuildArgs);

// ---- the floor of a rebuild: the same inserts through dbopen ------------

// The records of one database: keys and values side by side in one block.
struct Records {
  struct Entry {
    size_t offset;
    size_t key_size;
    size_t value_size;
  };
  std::string bytes;
  std::vector<Entry> entries;
  // Adds key and value, each followed by a NUL when `nul` says so.
  void Add(std::string_view key, bool key_nul, std::string_view value, bool value_nul) {
    entries.push_back({bytes.size(), key.size() + key_nul, value.size() + value_nul});
    bytes.append(key);
    if (key_nul)
      bytes += '\0';
    bytes.append(value);
    if (value_nul)
      bytes += '\0';
  }
};

// The upper-cased first field of a line.
std::string_view UpperName(std::string_view line, std::string *buffer) {
  buffer->assign(line.substr(0, line.find(':')));
  for (char &c : *buffer)
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return *buffer;
}

// Calls line(text) for each line of a file that is neither empty nor a
// comment, without its newline.
template <typename Line>
void ForEachFileLine(const char *path, Line &&line) {
  FILE *file = fopen(path, "r");
  char *buffer = nullptr;
  size_t size = 0;
  for (ssize_t length; (length = getline(&buffer, &size, file)) > 0;) {
    std::string_view text(buffer, static_cast<size_t>(length));
    if (text.back() == '\n')
      text.remove_suffix(1);
    if (!text.empty() && text.front() != '#')
      line(text);
  }
  free(buffer);
  fclose(file);
}

// The field of a colon-separated line.
std::string_view Field(std::string_view line, int index) {
  for (; index > 0; --index)
    line.remove_prefix(line.find(':') + 1);
  return line.substr(0, line.find(':'));
}

// Puts records into a new B-tree file in key order (the order the tree
// takes them cheapest) and closes it.
void PutSorted(const std::string &path, Records *records) {
  const char *base = records->bytes.data();
  std::stable_sort(records->entries.begin(), records->entries.end(),
                   [base](const Records::Entry &a, const Records::Entry &b) {
                     const int order =
                         memcmp(base + a.offset, base + b.offset, std::min(a.key_size, b.key_size));
                     return order != 0 ? order < 0 : a.key_size < b.key_size;
                   });
  DB *db = dbopen(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, DB_BTREE, nullptr);
  for (const Records::Entry &entry : records->entries) {
    DBT k{const_cast<char *>(base + entry.offset), entry.key_size};
    DBT v{const_cast<char *>(base + entry.offset + entry.key_size), entry.value_size};
    db->put(db, &k, &v, 0);
  }
  db->close(db);
}

// The records a user rebuild stores (name, uid, misc and shadow databases
// with their sync times), read from the same files and put in key order
// into four new B-trees: what the rebuild cannot do with less. (Values are
// not scrambled here.)
void SameInsertsFloor(const std::string (&paths)[4]) {
  const std::string_view sync_key = "#KORR@SYNC@TIME";
  const std::string_view sync_time = "\x01\x01\x01\x01";
  std::string upper;
  std::string cleared;
  Records name, misc, uid, shadow;
  ForEachFileLine("/etc/passwd", [&](std::string_view line) {
    char id[32];
    snprintf(id, sizeof(id), "%016lu", strtoul(Field(line, 2).data(), nullptr, 10));
    UpperName(line, &upper);
    uid.Add(std::string_view(id, 16), true, upper, true);
    name.Add(upper, true, line, true);
  });
  ForEachFileLine("/etc/korruser.conf", [&](std::string_view line) {
    misc.Add(UpperName(line, &upper), true, line, true);
  });
  ForEachFileLine("/etc/shadow", [&](std::string_view line) {
    cleared.assign(Field(line, 0)).append("::").append(Field(line, 2)).append(":");
    cleared.append(Field(line, 3)).append(":99999:7:::");
    shadow.Add(UpperName(line, &upper), true, cleared, true);
  });
  uid.Add("#CURRENT_UID", true, sync_time, false);
  Records *sets[] = {&name, &misc, &uid, &shadow};
  for (int i = 0; i < 4; ++i) {
    sets[i]->Add(sync_key, false, sync_time, false);
    PutSorted(paths[i], sets[i]);
  }
  for (const std::string &path : paths)
    unlink(path.c_str());
}

void BM_UserDbSameInsertsFloor(benchmark::State &state) {
  WriteAccounts(static_cast<int>(state.range(0)), 2000, state.range(1) != 0);
  const std::string folder = "/tmp/.floor.5055";
  mkdir(folder.c_str(), 0700);
  const std::string paths[] = {folder + "/name", folder + "/misc", folder + "/uid",
                               folder + "/shadow"};
  for (auto _ : state)
    SameInsertsFloor(paths);
  rmdir(folder.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UserDbSameInsertsFloor)->Apply(RebuildArgs);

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

// 2,000 groups over 10,000 users (key order or shuffled); it stands against
// the user rebuild of the same users, since it builds a private user
// database of its own first.
void BM_GroupDbRebuild(benchmark::State &state) {
  WriteAccounts(10000, 2000, state.range(0) != 0);
  for (auto _ : state) {
    if (KORRGroupDbRebuild() != 0)
      state.SkipWithError("rebuild failed");
  }
}
BENCHMARK(BM_GroupDbRebuild)->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
  if (!korr::bench::KeepBenchmarkOut(argc, argv))
    return 2;
  korr::bench::StandInHooksOffByDefault();
  korr::bench::InterleaveByDefault(&argc, &argv);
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
