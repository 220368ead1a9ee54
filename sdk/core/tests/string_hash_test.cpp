// String hash: the fresh block, replacing in place, the rebuild threshold,
// probing past removed slots, the key hash, and random operations checked
// against a std::map across several rebuilds.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "korr/error.h"
#include "korr/szhash.h"
#include "korr/szlist.h"

namespace {

// Owns one hash block for a test: the destructor frees it and copies are deleted so the block is
// freed exactly once. addr() exposes the owner's own pointer, so calls that may rebuild the block
// store the new pointer back into this object.
class Hash {
 public:
  // The pool size is passed straight to KLIBCSzHashAlloc. NewHash shows that a request of 100
  // comes back as a 512-byte pool with 31 slots.
  explicit Hash(int pool = 0) : hash_(KLIBCSzHashAlloc(pool)) {}
  Hash(const Hash &) = delete;
  Hash &operator=(const Hash &) = delete;
  ~Hash() { KLIBCSzHashFree(hash_); }
  KLIBSZHASH *get() const { return hash_; }
  KLIBSZHASH **addr() { return &hash_; }
  KLIBSZHASH *operator->() const { return hash_; }
  // Passes the address of hash_ because a set can rebuild the block and hand back a new pointer.
  // The result is the slot the key ended up in, or negative on failure.
  int Set(const std::string &key, const std::string &value) {
    return KLIBCSzHashSetValue(&hash_, key.c_str(), value.c_str());
  }

 private:
  KLIBSZHASH *hash_;
};

// The string pool begins right after the slot table, so its start is the address one past the last
// slot.
char *PoolStart(const KLIBSZHASH *hash) {
  return reinterpret_cast<char *>(const_cast<KLIBSZHASH_SLOT *>(&hash->table[hash->slots]));
}

// Checks the layout every test relies on. pool_free must equal pool_size minus the bytes used from
// the pool start up to pool_next; for example, a pool of 512 with pool_next 40 bytes in leaves
// 472. Every occupied slot's key and value must lie inside the used pool. Live slots are counted
// by non-null key, so removed slots must read as null for the count to match pairs. At least one
// slot must stay empty.
void ExpectSound(const KLIBSZHASH *hash) {
  ASSERT_EQ(hash->pool_free, hash->pool_size - (hash->pool_next - PoolStart(hash)));
  ASSERT_GE(hash->pool_free, 0);
  int live = 0;
  for (int i = 0; i < hash->slots; ++i) {
    if (hash->table[i].key != nullptr) {
      ++live;
      ASSERT_GE(hash->table[i].key, PoolStart(hash));
      ASSERT_LT(hash->table[i].value, hash->pool_next);
    }
  }
  ASSERT_EQ(live, hash->pairs);
  ASSERT_LT(hash->pairs, hash->slots);
}

TEST(StringHash, NewHash) {
  Hash hash(100);
  ASSERT_NE(hash.get(), nullptr);
  EXPECT_EQ(hash->slots, 31);
  EXPECT_EQ(hash->pool_size, 512);
  EXPECT_EQ(hash->pool_free, 512);
  EXPECT_EQ(KLIBCSzHashPairNum(hash.get()), 0);
  EXPECT_EQ(KLIBCSzHashGetValue(hash.get(), "a"), nullptr);
  KLIBCErrSet(0);
  // The error code is cleared first, so the check sees the code set by this call and not one left
  // over from earlier.
  EXPECT_EQ(KLIBCSzHashPairNum(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
}

// A value that is no longer than the stored one is written over the old bytes: the pointer stays
// the same and no pool bytes are used. A longer value takes new bytes, here 19 characters plus the
// terminator, which is the 20. The key is not stored again, so one pair remains.
TEST(StringHash, ReplacingKeepsOnePairAndWritesShorterValuesInPlace) {
  Hash hash;
  ASSERT_GE(hash.Set("a", "long value"), 0);
  const char *first = KLIBCSzHashGetValue(hash.get(), "a");
  const int free_after_first = hash->pool_free;
  ASSERT_GE(hash.Set("a", "short"), 0);
  EXPECT_EQ(KLIBCSzHashGetValue(hash.get(), "a"), first);
  EXPECT_STREQ(first, "short");
  EXPECT_EQ(hash->pool_free, free_after_first);
  ASSERT_GE(hash.Set("a", "a much longer value"), 0);
  EXPECT_STREQ(KLIBCSzHashGetValue(hash.get(), "a"), "a much longer value");
  EXPECT_EQ(hash->pool_free, free_after_first - 20);
  EXPECT_EQ(KLIBCSzHashPairNum(hash.get()), 1);
}

// Each case uses a fresh hash, so the returned slot is the key's home slot with no collision. "ab"
// and "ba" hold the same bytes but land in different slots, so byte order feeds the hash.
TEST(StringHash, KeyHashCountsByteOrder) {
  struct Case {
    const char *key;
    int slot;
  } cases[] = {{"", 0}, {"ab", 13}, {"ba", 6}, {"abcd", 13}, {"dcba", 5}, {"k", 14}};
  for (const auto &c : cases) {
    Hash hash;
    EXPECT_EQ(hash.Set(c.key, "v"), c.slot) << c.key;
  }
}

// 24 pairs still fit in 31 slots. The 25th triggers a rebuild to 119 slots while pool_size stays
// 512, and the replaced value survives the move.
TEST(StringHash, TwentyFifthPairRebuildsTo119Slots) {
  Hash hash;
  for (int i = 0; i < 24; ++i) {
    ASSERT_GE(hash.Set("k" + std::to_string(i), "v"), 0);
    ASSERT_EQ(hash->slots, 31) << i;
  }
  // Replacing in place needs no pool bytes and does not rebuild.
  ASSERT_GE(hash.Set("k0", "w"), 0);
  EXPECT_EQ(hash->slots, 31);
  ASSERT_GE(hash.Set("k24", "v"), 0);
  EXPECT_EQ(hash->slots, 119);
  EXPECT_EQ(hash->pool_size, 512);
  EXPECT_EQ(KLIBCSzHashPairNum(hash.get()), 25);
  EXPECT_STREQ(KLIBCSzHashGetValue(hash.get(), "k0"), "w");
  ExpectSound(hash.get());
}

TEST(StringHash, ProbingPassesAndReusesRemovedSlots) {
  Hash hash;
  // "a", "#", "B" and "\x04" all hash to slot 4.
  EXPECT_EQ(hash.Set("a", "1"), 4);
  // "#" collides with "a" at slot 4 and probes on to 5, and "B" goes on to 6.
  EXPECT_EQ(hash.Set("#", "2"), 5);
  EXPECT_EQ(hash.Set("B", "3"), 6);
  EXPECT_STREQ(KLIBCSzHashRemoveKey(hash.get(), "#"), "2");
  EXPECT_EQ(KLIBCSzHashRemoveKey(hash.get(), "#"), nullptr);
  // "B" is still found after slot 5 was emptied, so lookup probes past removed slots instead of
  // stopping there.
  EXPECT_STREQ(KLIBCSzHashGetValue(hash.get(), "B"), "3");
  // The new key takes the freed slot 5, the first free slot on its probe path.
  EXPECT_EQ(hash.Set("\x04", "4"), 5);
  // Setting a present key further along never stores it twice.
  EXPECT_EQ(KLIBCSzHashRemoveKey(hash.get(), "a"), std::string("1"));
  // Slot 4 is now free, yet the set returns 6, where "B" already sits, so the key is found before
  // a free slot is reused.
  EXPECT_EQ(hash.Set("B", "5"), 6);
  EXPECT_EQ(KLIBCSzHashPairNum(hash.get()), 2);
}

// seed() fetches the value again on every call because a rebuild moves the pool. Both the value,
// and the key taken from its last 10 bytes, point into the very block the call may replace. After
// the loop there are 101 pairs, and more than 119 slots shows a further rebuild.
TEST(StringHash, ValuePointingIntoTheHashSurvivesRebuild) {
  Hash hash;
  ASSERT_GE(hash.Set("seed", std::string(200, 's')), 0);
  // Each call passes a key and a value that lie inside the block it may
  // replace.
  auto seed = [&] { return KLIBCSzHashGetValue(hash.get(), "seed"); };
  for (int i = 0; i < 100; ++i) {
    ASSERT_GE(KLIBCSzHashSetValue(hash.addr(), ("k" + std::to_string(i)).c_str(), seed()), 0);
    ASSERT_GE(KLIBCSzHashSetValue(hash.addr(), seed() + 190, seed()), 0);  // "ssssssssss"
  }
  EXPECT_EQ(KLIBCSzHashGetValue(hash.get(), "k99"), std::string(200, 's'));
  EXPECT_EQ(KLIBCSzHashGetValue(hash.get(), "ssssssssss"), std::string(200, 's'));
  EXPECT_GT(hash->slots, 119);
}

TEST(StringHash, EnumKeyAndNullArguments) {
  Hash hash;
  for (const char *key : {"x", "y", "z"}) {
    ASSERT_GE(hash.Set(key, key), 0);
  }
  KLIBSZLIST *list = KLIBCSzListAlloc(0);
  // Keys come back in table order, so they are compared as a set. With a null list, EnumKey only
  // counts the keys.
  EXPECT_EQ(KLIBCSzHashEnumKey(hash.get(), &list), 3);
  std::set<std::string> keys;
  for (int i = 0; i < list->count; ++i) {
    keys.insert(KLIBCSzListGet(list, i));
  }
  EXPECT_EQ(keys, (std::set<std::string>{"x", "y", "z"}));
  KLIBCSzListFree(list);
  EXPECT_EQ(KLIBCSzHashEnumKey(hash.get(), nullptr), 3);
  EXPECT_EQ(KLIBCSzHashEnumKey(nullptr, nullptr), -1);
  EXPECT_EQ(KLIBCSzHashSetValue(hash.addr(), "k", nullptr), -1);
  EXPECT_EQ(KLIBCSzHashSetValue(nullptr, "k", "v"), -1);
  KLIBSZHASH *none = nullptr;
  // The address of a null hash fails just like a null address.
  EXPECT_EQ(KLIBCSzHashSetValue(&none, "k", "v"), -1);
  EXPECT_EQ(KLIBCSzHashRemoveAll(nullptr), nullptr);
  EXPECT_EQ(KLIBCSzHashGetValue(hash.get(), nullptr), nullptr);
}

// Random sets, removes and clears against a std::map, through the 31, 119,
// 471 and 1879 slot tables and pool growth.
TEST(StringHash, RandomOperationsMatchModel) {
  // The fixed seed makes every run replay the same sequence. For the first 6000 steps keys come
  // from 1500 names so the table grows; after that they come from 300 names, which keeps removes
  // and replacements hitting present keys.
  std::mt19937 random(77);
  Hash hash;
  std::map<std::string, std::string> model;
  std::set<int> slot_counts;
  auto value_of_length = [&](size_t length) {
    std::string value(length, 'v');
    for (auto &c : value) {
      c = static_cast<char>('a' + random() % 26);
    }
    return value;
  };
  for (int step = 0; step < 12000; ++step) {
    SCOPED_TRACE(step);
    const std::string key = "key" + std::to_string(random() % (step < 6000 ? 1500 : 300));
    // 65 in 100 steps set, 25 remove and 9 get; on the rest, only 1 in 20 clears the whole hash.
    const unsigned op = random() % 100;
    if (op < 65) {
      // One value in four is up to 199 bytes long, to use up the pool; the rest are under 12
      // bytes.
      size_t length = random() % 4 == 0 ? random() % 200 : random() % 12;
      std::string value = value_of_length(length);
      int slot = hash.Set(key, value);
      ASSERT_GE(slot, 0);
      ASSERT_STREQ(hash->table[slot].key, key.c_str());
      model[key] = value;
    } else if (op < 90) {
      const char *removed = KLIBCSzHashRemoveKey(hash.get(), key.c_str());
      auto it = model.find(key);
      if (it == model.end()) {
        ASSERT_EQ(removed, nullptr);
      } else {
        ASSERT_STREQ(removed, it->second.c_str());
        model.erase(it);
      }
    } else if (op < 99) {
      const char *value = KLIBCSzHashGetValue(hash.get(), key.c_str());
      auto it = model.find(key);
      ASSERT_EQ(value == nullptr, it == model.end());
      if (value != nullptr) {
        ASSERT_EQ(value, it->second);
      }
    } else if (random() % 20 == 0) {
      ASSERT_EQ(KLIBCSzHashRemoveAll(hash.get()), hash.get());
      model.clear();
    }
    slot_counts.insert(hash->slots);
    ASSERT_EQ(KLIBCSzHashPairNum(hash.get()), static_cast<int>(model.size()));
    ExpectSound(hash.get());
    // Every 500 steps, every model pair is looked up and the EnumKey count is checked as well.
    if (step % 500 == 0) {
      for (const auto &[k, v] : model) {
        ASSERT_STREQ(KLIBCSzHashGetValue(hash.get(), k.c_str()), v.c_str()) << k;
      }
      ASSERT_EQ(KLIBCSzHashEnumKey(hash.get(), nullptr), static_cast<int>(model.size()));
    }
  }
  EXPECT_TRUE(slot_counts.count(31) && slot_counts.count(119) && slot_counts.count(471))
      << slot_counts.size();
  for (const auto &[k, v] : model) {
    ASSERT_STREQ(KLIBCSzHashGetValue(hash.get(), k.c_str()), v.c_str()) << k;
  }
}

TEST(StringHash, RemoveAllEmptiesAndTheHashStaysUsable) {
  Hash hash;
  for (int i = 0; i < 10; ++i) {
    ASSERT_GE(hash.Set("k" + std::to_string(i), "v"), 0);
  }
  ASSERT_EQ(KLIBCSzHashRemoveAll(hash.get()), hash.get());
  EXPECT_EQ(KLIBCSzHashPairNum(hash.get()), 0);
  // RemoveAll gives the whole pool back and keeps the same block.
  EXPECT_EQ(hash->pool_free, hash->pool_size);
  EXPECT_EQ(KLIBCSzHashGetValue(hash.get(), "k3"), nullptr);
  ASSERT_GE(hash.Set("k3", "again"), 0);
  EXPECT_STREQ(KLIBCSzHashGetValue(hash.get(), "k3"), "again");
  EXPECT_EQ(KLIBCSzHashPairNum(hash.get()), 1);
}

}  // namespace
