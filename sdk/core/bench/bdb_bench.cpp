// Database writes and reads against their floor: KLIBCBdbSet and KLIBCBdbGet
// over 10,000 records against the same put and get through dbopen without
// the scrambler; and a cursor walk whose time must grow linearly with the
// number of records. Runs on the host, in a fresh folder under /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "korr/bdb.h"

namespace {

// Records per set and get run; the cursor walk takes its count from the benchmark's range instead.
constexpr int kRecords = 10000;

// Every database lands in the one folder that BenchDir makes on its first call and removes at
// exit, so names only need to differ between the benchmarks of this program.
std::string BenchPath(const char *name) {
  return korr::bench::BenchDir() + "/" + name;
}

struct Record {
  std::string key;
  std::string value;
};

// The first `count` records (the same ones in every benchmark).
std::span<const Record> Records(int count) {
  // Kept across benchmarks and only ever grown, so every benchmark sees the same records; the
  // walk's 100,000 case extends the list that the 10,000-record runs built.
  static std::vector<Record> records;
  while (static_cast<int>(records.size()) < count) {
    char key[32];
    // Eight zero-padded digits keep byte order equal to creation order up to 99,999,999: record 42
    // gets the key user00000042.
    std::snprintf(key, sizeof key, "user%08zu", records.size());
    records.push_back({key, std::string("uid=") + key + ",gid=100,home=/volume1/homes/" + key +
                                ",shell=/bin/sh,comment=a user of the benchmark"});
  }
  return std::span<const Record>(records).first(static_cast<size_t>(count));
}

// Removing any file left behind makes every benchmark start from an empty database.
KLIBCBDB *FreshDb(const char *name) {
  std::string path = BenchPath(name);
  std::filesystem::remove(path);
  return KLIBCBdbOpen(path.c_str(), O_RDWR | O_CREAT, 0);
}

// The floor is a plain btree through dbopen, with default btree parameters because the info
// pointer is null.
DB *FreshRawDb(const char *name) {
  std::string path = BenchPath(name);
  std::filesystem::remove(path);
  return dbopen(path.c_str(), O_RDWR | O_CREAT, 0600, DB_BTREE, nullptr);
}

// The size counts the terminating NUL, matching the size + 1 lengths given to KLIBCBdbSet, so both
// paths store the same bytes.
DBT Dbt(const std::string &text) {
  return DBT{const_cast<char *>(text.data()), text.size() + 1};
}

void BM_BdbSet(benchmark::State &state) {
  const auto records = Records(kRecords);
  KLIBCBDB *db = FreshDb("set.db");
  // Each iteration writes all 10,000 records; from the second iteration on the keys already exist,
  // so most of the measured time is overwriting.
  for (auto _ : state) {
    for (const Record &r : records) {
      KLIBCBdbSet(db, r.key.c_str(), static_cast<int>(r.key.size() + 1), r.value.c_str(),
                  static_cast<int>(r.value.size() + 1));
    }
  }
  KLIBCBdbClose(db);
}
BENCHMARK(BM_BdbSet)->Unit(benchmark::kMillisecond);

void BM_RawPut(benchmark::State &state) {
  const auto records = Records(kRecords);
  DB *db = FreshRawDb("rawset.db");
  for (auto _ : state) {
    for (const Record &r : records) {
      DBT key = Dbt(r.key);
      DBT value = Dbt(r.value);
      db->put(db, &key, &value, 0);
    }
  }
  db->close(db);
}
BENCHMARK(BM_RawPut)->Unit(benchmark::kMillisecond);

void BM_BdbGet(benchmark::State &state) {
  const auto records = Records(kRecords);
  KLIBCBDB *db = FreshDb("get.db");
  for (const Record &r : records) {
    KLIBCBdbSet(db, r.key.c_str(), static_cast<int>(r.key.size() + 1), r.value.c_str(),
                static_cast<int>(r.value.size() + 1));
  }
  // One buffer and size are passed back into every get and freed once after the loop.
  char *buffer = nullptr;
  int size = 0;
  for (auto _ : state) {
    for (const Record &r : records) {
      KLIBCBdbGet(db, r.key.c_str(), static_cast<int>(r.key.size() + 1), &buffer, &size);
      benchmark::DoNotOptimize(buffer);
    }
  }
  KLIBCBdbFree(buffer);
  KLIBCBdbClose(db);
}
BENCHMARK(BM_BdbGet)->Unit(benchmark::kMillisecond);

// The floor copies the value out too, as any caller keeping it must.
void BM_RawGet(benchmark::State &state) {
  const auto records = Records(kRecords);
  DB *db = FreshRawDb("rawget.db");
  for (const Record &r : records) {
    DBT key = Dbt(r.key);
    DBT value = Dbt(r.value);
    db->put(db, &key, &value, 0);
  }
  // Reused across gets, so it soon stops growing; the copied bytes include the stored NUL.
  std::string copy;
  for (auto _ : state) {
    for (const Record &r : records) {
      DBT key = Dbt(r.key);
      DBT value{};
      db->get(db, &key, &value, 0);
      copy.assign(static_cast<const char *>(value.data), value.size);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  db->close(db);
}
BENCHMARK(BM_RawGet)->Unit(benchmark::kMillisecond);

void BM_BdbCursorWalk(benchmark::State &state) {
  // 1,000, 10,000 or 100,000, from RangeMultiplier(10) over Range(1000, 100000) below.
  const int count = static_cast<int>(state.range(0));
  const auto records = Records(count);
  KLIBCBDB *db = FreshDb("walk.db");
  for (int i = 0; i < count; ++i) {
    const Record &r = records[i];
    KLIBCBdbSet(db, r.key.c_str(), static_cast<int>(r.key.size() + 1), r.value.c_str(),
                static_cast<int>(r.value.size() + 1));
  }
  KLIBCBdbConfSyncTimeSet(db, 1);
  char *key = nullptr;
  char *value = nullptr;
  int key_size = 0;
  int value_size = 0;
  for (auto _ : state) {
    // Rewinding to the first record on each iteration makes every timed walk cover the whole
    // database.
    KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_FIRST);
    int seen = 0;
    while (KLIBCBdbCursorGet(db, 1, &key, &key_size, &value, &value_size) == 0) {
      ++seen;
    }
    // A walk that stops early reports an error instead of a faster time.
    if (seen != count) {
      state.SkipWithError("walk missed records");
    }
  }
  // N for the oN complexity fit requested at registration.
  state.SetComplexityN(count);
  KLIBCBdbFree(key);
  KLIBCBdbFree(value);
  KLIBCBdbClose(db);
}
BENCHMARK(BM_BdbCursorWalk)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
