// Puts held and written in key order: the database ends holding exactly
// what the same puts made one by one (last value of a key, duplicates in
// order, meta records once), and every other call sees the earlier puts.
#include "internal/sorted_puts.h"

#include <fcntl.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korr/bdb.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

class SortedPutsTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::testing::MakeDirs("/usr/korr/etc");
  }
  static KLIBCBDB *Open(const char *path, int duplicates = 0) {
    return KLIBCBdbOpen(path, O_RDWR | O_CREAT, duplicates);
  }
  static int Set(KLIBCBDB *db, const std::string &key, const std::string &value) {
    return KLIBCBdbSet(db, key.data(), static_cast<int>(key.size()), value.data(),
                       static_cast<int>(value.size()));
  }
  // Every record of a file in the tree's order, meta records included.
  static Records Dump(const char *path) {
    Records records;
    KLIBCBDB *db = KLIBCBdbOpen(path, O_RDONLY, 0);
    EXPECT_NE(db, nullptr) << path;
    if (db == nullptr)
      return records;
    char *key = nullptr;
    char *value = nullptr;
    int key_size = 0;
    int value_size = 0;
    KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_FIRST);
    while (KLIBCBdbCursorGet(db, 0, &key, &key_size, &value, &value_size) == 0) {
      KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_NEXT);
      records.emplace_back(std::string(key, key_size), std::string(value, value_size));
    }
    KLIBCBdbFree(key);
    KLIBCBdbFree(value);
    KLIBCBdbClose(db);
    return records;
  }
};

// Keys in order, then shuffled keys of different lengths and bytes above
// 0x7F, keys stored again with new values, and meta records set twice.
Records Puts() {
  Records puts;
  for (int i = 0; i < 3000; ++i) {
    std::string key = "user" + std::to_string(i * 7919 % 3001);
    if (i % 5 == 0)
      key += '\0';
    if (i % 11 == 0)
      key += "\xC3\xA9";
    puts.emplace_back(key,
                      "value " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'v'));
  }
  for (int i = 0; i < 400; ++i)
    puts.emplace_back("user" + std::to_string(i * 13 % 3001), "again " + std::to_string(i));
  puts.emplace_back("#KORR@SYNC@TIME", "1111");
  puts.emplace_back("u", "short");
  puts.emplace_back(std::string("user1\0", 6), "nul");
  puts.emplace_back("#KORR@SYNC@TIME", "2222");
  std::shuffle(puts.begin(), puts.end() - 4, std::mt19937(5055));
  // A run in key order first (these go straight in), one of them stored
  // again later.
  Records ordered;
  for (int i = 0; i < 20; ++i)
    ordered.emplace_back("a" + std::to_string(100 + i), "first " + std::to_string(i));
  puts.insert(puts.begin(), ordered.begin(), ordered.end());
  puts.emplace(puts.begin() + 1000, "a105", "later");
  return puts;
}

TEST_F(SortedPutsTest, TheDatabaseHoldsWhatPutsOneByOneLeave) {
  for (int duplicates : {0, 1}) {
    const char *plain_path = duplicates ? "/usr/korr/etc/plain-dup.db" : "/usr/korr/etc/plain.db";
    const char *sorted_path =
        duplicates ? "/usr/korr/etc/sorted-dup.db" : "/usr/korr/etc/sorted.db";
    KLIBCBDB *plain = Open(plain_path, duplicates);
    KLIBCBDB *sorted = Open(sorted_path, duplicates);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(sorted, nullptr);
    ASSERT_TRUE(korr::bdb::BeginSortedPuts(sorted));
    for (const auto &[key, value] : Puts()) {
      ASSERT_EQ(Set(plain, key, value), 0);
      ASSERT_EQ(Set(sorted, key, value), 0);
    }
    EXPECT_TRUE(korr::bdb::EndSortedPuts(sorted));
    EXPECT_EQ(KLIBCBdbClose(plain), 0);
    EXPECT_EQ(KLIBCBdbClose(sorted), 0);
    const Records puts = Puts();
    std::set<std::string> keys;
    for (const auto &put : puts)
      keys.insert(put.first);
    const Records expected = Dump(plain_path);
    // Every put stays where duplicates are allowed, but the meta record.
    EXPECT_EQ(expected.size(), duplicates ? puts.size() - 1 : keys.size());
    EXPECT_EQ(Dump(sorted_path), expected) << "duplicates " << duplicates;
  }
}

TEST_F(SortedPutsTest, OtherCallsSeeTheEarlierPuts) {
  constexpr char kPath[] = "/usr/korr/etc/mixed.db";
  KLIBCBDB *db = Open(kPath);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(korr::bdb::BeginSortedPuts(db));
  EXPECT_FALSE(korr::bdb::BeginSortedPuts(db));
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  ASSERT_EQ(Set(db, "b", "2"), 0);
  ASSERT_EQ(Set(db, "a", "1"), 0);
  char *value = nullptr;
  int size = 0;
  ASSERT_EQ(KLIBCBdbGet(db, "b", 1, &value, &size), 0);
  EXPECT_EQ(std::string(value, size), "2");
  ASSERT_EQ(Set(db, "c", "3"), 0);
  EXPECT_EQ(KLIBCBdbDelete(db, "a", 1), 0);
  ASSERT_EQ(Set(db, "d", "4"), 0);
  char *key = nullptr;
  int key_size = 0;
  KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_LAST);
  ASSERT_EQ(KLIBCBdbCursorGet(db, 1, &key, &key_size, &value, &size), 0);
  EXPECT_EQ(std::string(key, key_size), "d");
  ASSERT_EQ(Set(db, "e", "5"), 0);
  KLIBCBdbFree(key);
  KLIBCBdbFree(value);
  // Closing writes what is still held.
  EXPECT_EQ(KLIBCBdbClose(db), 0);
  EXPECT_EQ(Dump(kPath), (Records{{"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}));
  // A handle without held puts: ending them does nothing.
  db = Open(kPath);
  EXPECT_TRUE(korr::bdb::EndSortedPuts(db));
  EXPECT_EQ(KLIBCBdbClose(db), 0);
}

}  // namespace
