// Users and groups through the configuration backup's store: 100 to 20,000
// users with a fifth as many groups of five members. Each size is measured
// beside its floor, the same number of plain SQLite inserts in one
// transaction and the same number of point reads:
//   BM_AccountExport     both export routines into a fresh store
//   BM_AccountQuery      the query of every stored user and group
//   BM_AccountImport     the whole import (account files, caches) onto a unit
//                        holding only admin and guest; the pauses the unit
//                        makes between batches of users are not slept but
//                        reported beside it (pauses_s, seconds per run)
//   BM_FloorInsert       the floor of the export
//   BM_FloorPointRead    the floor of the queries
// Targets: export and query within 3 times their floor, ten times the
// accounts at most 12 times the time. Runs inside a fresh appliance
// sandbox, never against the host's files.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_out.h"
#include "confbkp/confbkp.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/user/confbkp_user.h"
#include "korr/group.h"
#include "korr/user.h"
#include "platform/clock.h"
#include "sandbox_root.h"

namespace {

constexpr char kStoreDir[] = "/tmp/bench_store";
constexpr char kStore[] = "/tmp/bench_store/_Korr_ConfBkp.db";
constexpr char kSchema[] =
    "CREATE TABLE confbkp_user_tb (name TEXT, uid INTEGER, gid INTEGER, description TEXT, mail "
    "TEXT, passwd TEXT, LMPW TEXT, NTPW TEXT, disallowChPasswd INTEGER, expire INTEGER, authType "
    "INTEGER);"
    "CREATE TABLE confbkp_group_tb (name TEXT, gid INTEGER, description TEXT);"
    "CREATE TABLE confbkp_group_member_list_tb (group_name TEXT, member_name TEXT);";
constexpr int kMembersPerGroup = 5;

std::string UserName(int i) {
  return "user" + std::to_string(i);
}
std::string GroupName(int i) {
  return "group" + std::to_string(i);
}

void Write(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// The account files as a unit has them: written a while ago. The SDK's
// lookup caches compare whole seconds; files written in the second of the
// lookup would make every lookup rebuild its cache.
void AgeAccountFiles() {
  for (const char *path : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/group_desc",
                           "/etc/korruser.conf", "/usr/korr/etc/private/smbpasswd"}) {
    struct timeval past[2];
    gettimeofday(&past[0], nullptr);
    past[0].tv_sec -= 60;
    past[1] = past[0];
    utimes(path, past);
  }
}

// The platform stand-ins reuse their parsed copy of an account file
// without reading it only while the file's times tell every change
// (account_files.h): where the kernel gives no finer times than its clock
// tick, once the change time (which utimes cannot set back) is past that
// tick, or two seconds old when it holds whole seconds; before that every
// lookup reads the whole file again, as no unit does outside the moments
// after an account edit.
void RebuildCaches() {
  AgeAccountFiles();
  KORRUserDbRebuild();
  KORRUserSecretDbRebuild();
  KORRGroupDbRebuild();
  sleep(2);
}

// The unit as shipped: admin and guest, the users and administrators groups.
void BaseUnit() {
  Write("/etc/passwd",
        "root:x:0:0:root:/root:/bin/sh\n"
        "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
        "guest:x:1025:100::/nonexistent:/sbin/nologin\n");
  Write("/etc/shadow",
        "root:!:19000:0:99999:7:::\nadmin:!:19000:0:99999:7:::\n"
        "guest:!:19000:0:99999:7:::\n");
  Write("/etc/group", "root:x:0:\nusers:x:100:admin\nadministrators:x:101:admin\n");
  Write("/etc/group_desc", "");
  Write("/etc/korruser.conf", "");
  Write("/usr/korr/etc/private/smbpasswd", "");
  RebuildCaches();
}

// The unit with `users` users and `groups` groups of five members each.
void FullUnit(int users, int groups) {
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  std::string shadow = "root:!:19000:0:99999:7:::\n";
  std::string smb;
  std::string korruser;
  for (int i = 0; i < users; ++i) {
    std::string name = UserName(i);
    std::string uid = std::to_string(1026 + i);
    passwd +=
        name + ":x:" + uid + ":100:Full " + name + ":/var/services/homes/" + name + ":/bin/sh\n";
    shadow += name + ":$6$salt$hash" + std::to_string(i) + ":19000:0:99999:7:::\n";
    smb += name + ":" + uid + ":LMHASH" + std::to_string(i) + ":NTHASH" + std::to_string(i) +
           ":[U          ]:LCT-1:\n";
    korruser += name + ":0:" + name + "@example.com\n";
  }
  std::string group = "root:x:0:\nusers:x:100:\nadministrators:x:101:\n";
  std::string desc;
  for (int g = 0; g < groups; ++g) {
    group += GroupName(g) + ":x:" + std::to_string(1024 + g) + ":";
    for (int m = 0; m < kMembersPerGroup; ++m) {
      if (m > 0) {
        group += ",";
      }
      group += UserName((g * kMembersPerGroup + m) % users);
    }
    group += "\n";
    desc += GroupName(g) + ":x:Group " + std::to_string(g) + "\n";
  }
  Write("/etc/passwd", passwd);
  Write("/etc/shadow", shadow);
  Write("/etc/korruser.conf", korruser);
  Write("/usr/korr/etc/private/smbpasswd", smb);
  Write("/etc/group", group);
  Write("/etc/group_desc", desc);
  RebuildCaches();
}

// Users and groups (a fifth as many) of the export and query cases.
void ExportSizes(benchmark::internal::Benchmark *bench) {
  bench->ArgNames({"users", "groups"});
  for (int users : {100, 1000, 10000, 20000})
    bench->Args({users, users / 5});
  bench->Unit(benchmark::kMillisecond);
}

// The import's sizes: 20,000 users would take half an hour.
void ImportSizes(benchmark::internal::Benchmark *bench) {
  bench->ArgNames({"users", "groups"});
  for (int users : {100, 1000, 10000})
    bench->Args({users, users / 5});
  bench->Unit(benchmark::kMillisecond);
}

bool FreshStore() {
  std::filesystem::remove_all(kStoreDir);
  std::filesystem::create_directories(kStoreDir);
  sqlite3 *db = nullptr;
  bool ok = sqlite3_open(kStore, &db) == SQLITE_OK &&
            sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The store of the size the last export wrote.
int g_exported = 0;

bool Export(int users, int groups) {
  FullUnit(users, groups);
  if (!FreshStore()) {
    return false;
  }
  _tag_korr_confbkp *handle = KORRConfbkpOpen(kStoreDir, kStore);
  bool ok = handle != nullptr && handle->openRet == 0 && KORRConfbkpUserExport(handle) == 0 &&
            KORRConfbkpGroupExport(handle) == 0;
  ok = KORRConfbkpClose(handle) == 0 && ok;
  free(handle);
  g_exported = ok ? users : 0;
  return ok;
}

void BM_AccountExport(benchmark::State &state) {
  int users = static_cast<int>(state.range(0));
  int groups = static_cast<int>(state.range(1));
  FullUnit(users, groups);
  for (auto _ : state) {
    state.PauseTiming();
    bool fresh = FreshStore();
    state.ResumeTiming();
    _tag_korr_confbkp *handle = KORRConfbkpOpen(kStoreDir, kStore);
    bool ok = fresh && handle != nullptr && KORRConfbkpUserExport(handle) == 0 &&
              KORRConfbkpGroupExport(handle) == 0;
    ok = KORRConfbkpClose(handle) == 0 && ok;
    free(handle);
    if (!ok) {
      state.SkipWithError("export failed");
      break;
    }
  }
  g_exported = users;
}
BENCHMARK(BM_AccountExport)->Apply(ExportSizes)->Iterations(3);

void BM_AccountQuery(benchmark::State &state) {
  int users = static_cast<int>(state.range(0));
  int groups = static_cast<int>(state.range(1));
  if (g_exported != users && !Export(users, groups)) {
    state.SkipWithError("export failed");
    return;
  }
  for (auto _ : state) {
    _tag_korr_confbkp *handle = ConfBkpAllocV3(kStoreDir, nullptr, 1);
    bool ok = handle != nullptr;
    for (int i = 0; ok && i < users; ++i) {
      ConfbkpUserInfo info{};
      ok = KORRConfbkpUserQuery(handle, UserName(i).c_str(), &info) == 0;
      KORRConfbkpUserDestory(&info);
    }
    for (int g = 0; ok && g < groups; ++g) {
      ConfbkpGroupInfo info{};
      ok = KORRConfbkpGroupQuery(handle, GroupName(g).c_str(), &info) == 0;
      KORRConfbkpGroupDestory(&info);
    }
    KORRConfbkpClose(handle);
    free(handle);
    if (!ok) {
      state.SkipWithError("query failed");
      break;
    }
  }
}
BENCHMARK(BM_AccountQuery)->Apply(ExportSizes)->Iterations(3);

void BM_AccountImport(benchmark::State &state) {
  int users = static_cast<int>(state.range(0));
  int groups = static_cast<int>(state.range(1));
  if (g_exported != users && !Export(users, groups)) {
    state.SkipWithError("export failed");
    return;
  }
  // The stores are copied so that every run starts from the exported one.
  std::filesystem::copy_file(kStore, std::string(kStore) + ".orig",
                             std::filesystem::copy_options::overwrite_existing);
  // The unit's pauses between batches of users are counted, not slept:
  // they are reported apart from the measured time.
  std::chrono::milliseconds paused{0};
  korr::platform::SetSleepHook([&paused](std::chrono::milliseconds wait) { paused += wait; });
  for (auto _ : state) {
    state.PauseTiming();
    BaseUnit();
    std::filesystem::copy_file(std::string(kStore) + ".orig", kStore,
                               std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    _tag_korr_confbkp *handle = ConfBkpAllocV3(kStoreDir, nullptr, 1);
    bool ok = handle != nullptr;
    if (ok) {
      handle->szOpUserName = strdup("admin");
      handle->opUid = 1024;
      ok = KORRConfbkpUserImport(handle) == 0 && KORRConfbkpGroupImport(handle) == 0;
    }
    KORRConfbkpClose(handle);
    free(handle);
    if (!ok) {
      state.SkipWithError("import failed");
      break;
    }
  }
  korr::platform::SetSleepHook({});
  state.counters["accounts"] = users + groups;
  state.counters["pauses_s"] = benchmark::Counter(static_cast<double>(paused.count()) / 1000.0,
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AccountImport)->Apply(ImportSizes)->Iterations(1);

// The floor: one row per user, per group and per member, inserted by
// formatted statements in one transaction.
void BM_FloorInsert(benchmark::State &state) {
  int users = static_cast<int>(state.range(0));
  int groups = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    bool ok = FreshStore();
    state.ResumeTiming();
    sqlite3 *db = nullptr;
    ok = ok && sqlite3_open(kStore, &db) == SQLITE_OK &&
         sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < users; ++i) {
      char *sql = sqlite3_mprintf(
          "insert into confbkp_user_tb values('%q','%u','100','%q','%q','%q','%q','%q','0',"
          "'4294967295','1')",
          UserName(i).c_str(), 1026 + i, "Full", "mail", "$6$salt$hash", "LMHASH", "NTHASH");
      ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_free(sql);
    }
    for (int g = 0; ok && g < groups; ++g) {
      char *sql = sqlite3_mprintf("insert into confbkp_group_tb values('%q','%u','%q')",
                                  GroupName(g).c_str(), 1024 + g, "Group");
      ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_free(sql);
      for (int m = 0; ok && m < kMembersPerGroup; ++m) {
        sql = sqlite3_mprintf("insert into confbkp_group_member_list_tb values('%q','%q')",
                              GroupName(g).c_str(), UserName(m).c_str());
        ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_free(sql);
      }
    }
    ok = ok && sqlite3_exec(db, "END TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!ok) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  g_exported = 0;
}
BENCHMARK(BM_FloorInsert)->Apply(ExportSizes)->Iterations(3);

// The floor of the queries: one indexed point read per user and two per
// group (the group row and its members).
void BM_FloorPointRead(benchmark::State &state) {
  int users = static_cast<int>(state.range(0));
  int groups = static_cast<int>(state.range(1));
  if (g_exported != users && !Export(users, groups)) {
    state.SkipWithError("export failed");
    return;
  }
  sqlite3 *db = nullptr;
  bool ok = sqlite3_open(kStore, &db) == SQLITE_OK &&
            sqlite3_exec(db,
                         "create index if not exists user_name_index on confbkp_user_tb(name);"
                         "create index if not exists group_name_index on confbkp_group_tb(name);"
                         "create index if not exists group_member_index on "
                         "confbkp_group_member_list_tb(group_name);",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  auto read = [&](const char *format, const std::string &name) {
    char *sql = sqlite3_mprintf(format, name.c_str());
    char **table = nullptr;
    int rows = 0;
    int columns = 0;
    bool found = sqlite3_get_table(db, sql, &table, &rows, &columns, nullptr) == SQLITE_OK;
    sqlite3_free_table(table);
    sqlite3_free(sql);
    return found;
  };
  for (auto _ : state) {
    for (int i = 0; ok && i < users; ++i) {
      ok = read("SELECT * FROM confbkp_user_tb where name = '%q';", UserName(i));
    }
    for (int g = 0; ok && g < groups; ++g) {
      ok =
          read("SELECT * FROM confbkp_group_tb where name = '%q';", GroupName(g)) &&
          read("SELECT * FROM confbkp_group_member_list_tb where group_name = '%q';", GroupName(g));
    }
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
  }
  sqlite3_close(db);
}
BENCHMARK(BM_FloorPointRead)->Apply(ExportSizes)->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
  if (!korr::bench::KeepBenchmarkOut(argc, argv)) {
    return 2;
  }
  korr::bench::StandInHooksOffByDefault();
  korr::bench::InterleaveByDefault(&argc, &argv);
  std::string error = korr::testing::EnterRoot({});
  if (!error.empty()) {
    fprintf(stderr, "appliance sandbox: cannot enter: %s\n", error.c_str());
    return 2;
  }
  std::filesystem::create_directories("/usr/korr/etc/private");
  std::filesystem::create_directories("/etc.defaults");
  Write("/etc.defaults/korrinfo.conf", "maxaccounts=\"100000\"\nmaxgroups=\"100000\"\n");
  Write("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
  // The pause between batches of account writes is the unit's; it is not
  // the work measured here.
  korr::platform::SetTimeScale(0.0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
