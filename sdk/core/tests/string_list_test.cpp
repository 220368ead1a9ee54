// String list: layout figures, sorted inserts, finds, join, intersection,
// splitting, and random operation sequences checked against a std::vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/strutil.h"
#include "korr/szlist.h"

namespace {

// Each item costs one pointer in the items array plus its string bytes in the pool, as the
// free_bytes arithmetic in these tests shows.
constexpr int kPtr = sizeof(char *);
constexpr int kHeader = KLIBSZLIST_HEADER_SIZE;

// Frees the lists that KLIBCSzListAnd returns in new-list mode, through a unique_ptr.
struct ListDeleter {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};

// Owns one list. It can be moved so FromItems can return one; a moved-from object holds null,
// which its destructor then passes to KLIBCSzListFree.
class List {
 public:
  explicit List(int size = 0) : list_(KLIBCSzListAlloc(size)) {}
  KLIBSZLIST *get() const { return list_; }
  // Used by calls that may grow the block and so replace the list pointer.
  KLIBSZLIST **addr() { return &list_; }
  KLIBSZLIST *operator->() const { return list_; }
  List(List &&moved) noexcept : list_(moved.list_) { moved.list_ = nullptr; }
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  ~List() { KLIBCSzListFree(list_); }

 private:
  KLIBSZLIST *list_;
};

// Holes come back as empty strings, because they point at the shared empty byte.
std::vector<std::string> Items(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->count; ++i) {
    items.emplace_back(KLIBCSzListGet(list, i));
  }
  return items;
}

// Pushes the items in the given order, then sorts with order. A failed push is recorded as a test
// failure but does not stop the test.
List FromItems(const std::vector<std::string> &items, int order = 0) {
  List list;
  for (const auto &item : items) {
    EXPECT_GE(KLIBCSzListPush(list.addr(), item.c_str()), 0);
  }
  KLIBCSzListSortItems(list.get(), order);
  return list;
}

// The layout invariants every list keeps.
void ExpectSoundList(const KLIBSZLIST *list) {
  // The items array and the string pool grow toward each other, the array up from the header and
  // the strings down to pool_top. free_bytes must equal the gap between them, the last byte of the
  // block is the shared empty string, and every item, holes included, must point between pool_top
  // and the end.
  const char *base = reinterpret_cast<const char *>(list);
  const char *end = base + list->size;
  ASSERT_GE(list->size, KLIBSZLIST_MIN_SIZE);
  ASSERT_EQ(list->empty, end - 1);
  ASSERT_EQ(*list->empty, '\0');
  ASSERT_EQ(list->free_bytes,
            list->pool_top - reinterpret_cast<const char *>(&list->items[list->count]));
  ASSERT_GE(list->free_bytes, 0);
  for (int i = 0; i < list->count; ++i) {
    ASSERT_GE(list->items[i], list->pool_top) << i;
    ASSERT_LT(list->items[i], end) << i;
  }
}

// A request below the minimum is raised to 512, and a fresh list has everything past the header
// free. A larger request such as 4096 is kept as given.
TEST(StringList, AllocRaisesToMinimumBlock) {
  List list(100);
  ASSERT_NE(list.get(), nullptr);
  EXPECT_EQ(list->size, 512);
  EXPECT_EQ(list->free_bytes, 512 - kHeader);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->sort_order, 0);
  List big(4096);
  EXPECT_EQ(big->size, 4096);
}

TEST(StringList, InsertPastEndFillsHoles) {
  List list;
  const int free_before = list->free_bytes;
  // Inserting at 3 into an empty list fills indexes 0 to 2 with holes. That costs four pointers
  // plus two bytes for "x" and its terminator, because holes use no string bytes.
  ASSERT_EQ(KLIBCSzListInsert(list.addr(), 3, "x"), 3);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"", "", "", "x"}));
  EXPECT_EQ(free_before - list->free_bytes, 4 * kPtr + 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list->items[i], list->empty);
  }
  // The finds skip holes.
  EXPECT_EQ(KLIBCSzListFind(list.get(), ""), -1);
  ExpectSoundList(list.get());
}

TEST(StringList, FirstStringSharesTheEmptyTerminator) {
  List list;
  ASSERT_EQ(KLIBCSzListPush(list.addr(), "abc"), 0);
  // The first string is placed so that its terminator is the block's last byte, the shared empty
  // string.
  EXPECT_EQ(list->items[0] + 3, list->empty);
}

TEST(StringList, SortedPushesKeepOrderAndGoBeforeEquals) {
  List list;
  KLIBCSzListSortItems(list.get(), KLIBSZLIST_SORT_BYTES);
  for (const char *text : {"b", "a", "c"}) {
    ASSERT_GE(KLIBCSzListPush(list.addr(), text), 0);
  }
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a", "b", "c"}));
  const char *first_b = list->items[1];
  // A sorted push returns the new item's index. An equal string goes in front of the existing one,
  // which moves from 1 to 2.
  EXPECT_EQ(KLIBCSzListPush(list.addr(), "b"), 1);
  EXPECT_NE(list->items[1], first_b);
  EXPECT_EQ(list->items[2], first_b);
  // The index is ignored in a sorted list.
  EXPECT_EQ(KLIBCSzListInsert(list.addr(), 0, "d"), 4);
}

// Each find refuses a list sorted in the other sense. It returns -1 and sets an error code even
// when the item is present, and works on a list sorted in its own sense.
TEST(StringList, FindRefusesTheOtherSortSense) {
  List caseless = FromItems({"b", "a"}, KLIBSZLIST_SORT_CASELESS);
  KLIBCErrSet(0);
  EXPECT_EQ(KLIBCSzListFind(caseless.get(), "a"), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
  EXPECT_EQ(KLIBCSzListCaseFind(caseless.get(), "A"), 0);

  List bytes = FromItems({"b", "a"}, KLIBSZLIST_SORT_BYTES);
  KLIBCErrSet(0);
  EXPECT_EQ(KLIBCSzListCaseFind(bytes.get(), "a"), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
  EXPECT_EQ(KLIBCSzListFind(bytes.get(), "b"), 1);
}

TEST(StringList, CaseFindIgnoresLetterCaseAlsoOutsideAscii) {
  // The list is unsorted, so both finds are allowed. CaseFind folds case beyond ASCII and treats
  // the sharp s as SS, but keeps accents apart; Find matches bytes exactly.
  List list = FromItems({"zeta",
                         "\xC3\x89"
                         "cole",
                         "Stra\xC3\x9F"
                         "e"});  // École, Straße
  EXPECT_EQ(KLIBCSzListCaseFind(list.get(),
                                "\xC3\xA9"
                                "COLE"),
            1);  // éCOLE
  EXPECT_EQ(KLIBCSzListCaseFind(list.get(), "STRASSE"), 2);
  EXPECT_EQ(KLIBCSzListCaseFind(list.get(), "ecole"), -1);  // accents still count
  EXPECT_EQ(KLIBCSzListFind(list.get(), "ZETA"), -1);
  EXPECT_EQ(KLIBCSzListFind(list.get(), "zeta"), 0);
}

TEST(StringList, CaselessSortedListRefusesInvalidUtf8) {
  // Runs once on an empty list and once on a filled caseless list. Pushing bytes that are not
  // valid UTF-8 fails, sets the error code and leaves the items unchanged.
  for (bool empty : {true, false}) {
    List list = FromItems(empty ? std::vector<std::string>{} : std::vector<std::string>{"b", "a"},
                          KLIBSZLIST_SORT_CASELESS);
    const auto before = Items(list.get());
    KLIBCErrSet(0);
    EXPECT_EQ(KLIBCSzListPush(list.addr(), "a\xFF"), -1);
    EXPECT_EQ(KLIBCErrGet(), 0x8000);
    EXPECT_EQ(Items(list.get()), before);
    EXPECT_EQ(KLIBCSzListCaseFind(list.get(), "\xC3"), -1);
  }
}

TEST(StringList, SortingCaselesslyPutsInvalidUtf8Last) {
  List list = FromItems({"b\xFF", "B", "a", "\xFE", "C"});
  KLIBCSzListSortItems(list.get(), KLIBSZLIST_SORT_CASELESS);
  // The valid strings come first in caseless order, and the two invalid ones follow after them.
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a", "B", "C", "b\xFF", "\xFE"}));
}

TEST(StringList, RemovedStringBytesComeBackOnlyOnGrowth) {
  List list;
  ASSERT_GE(KLIBCSzListPush(list.addr(), "0123456789"), 0);
  const int after_push = list->free_bytes;
  // A remove gives back only the pointer, kPtr; the 11 string bytes stay in the pool. The next
  // push costs a pointer plus 2 bytes, which gives after_push minus 2.
  EXPECT_STREQ(KLIBCSzListRemove(list.get(), 0), "0123456789");
  EXPECT_EQ(list->free_bytes, after_push + kPtr);
  ASSERT_GE(KLIBCSzListPush(list.addr(), "z"), 0);
  EXPECT_EQ(list->free_bytes, after_push - 2);

  // Fill until the block doubles: only live strings are repacked.
  std::string big(300, 'q');
  ASSERT_GE(KLIBCSzListPush(list.addr(), big.c_str()), 0);
  ASSERT_GE(KLIBCSzListPush(list.addr(), big.c_str()), 0);
  // Two 301-byte strings do not fit, so the block doubles to 1024. Only live strings are copied
  // over, so free space is 1024 minus the header, 3 pointers, "z" (2 bytes) and 2 times 301, and
  // the removed 11 bytes are gone.
  EXPECT_EQ(list->size, 1024);
  EXPECT_EQ(list->free_bytes, 1024 - kHeader - 3 * kPtr - 2 - 2 * 301);
  ExpectSoundList(list.get());
}

TEST(StringList, HugeIndexFailsWithoutOverflow) {
  List list = FromItems({"a"});
  KLIBCErrSet(0);
  // This index would need about INT_MAX items, so the insert fails with its own error code and the
  // list stays as it was. A negative index gives a different code.
  EXPECT_EQ(KLIBCSzListInsert(list.addr(), INT_MAX - 1, "x"), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0200);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a"}));
  EXPECT_EQ(KLIBCSzListInsert(list.addr(), -1, "x"), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
}

TEST(StringList, RemoveFailsOnBadIndexOrEmptyList) {
  List list;
  KLIBCErrSet(0);
  // Pop, shift and get on an empty list all return null.
  EXPECT_EQ(KLIBCSzListPop(list.get()), nullptr);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
  EXPECT_EQ(KLIBCSzListShift(list.get()), nullptr);
  EXPECT_EQ(KLIBCSzListPop(nullptr), nullptr);
  EXPECT_EQ(KLIBCSzListGet(list.get(), 0), nullptr);
}

TEST(StringList, Join) {
  struct Case {
    std::vector<std::string> items;
    const char *separator;
    int needed;
    const char *text;
  } cases[] = {
      {{"a", "bb"}, ", ", 8, "a, bb"},
      {{"one"}, ",", 5, "one"},
      {{"", "x", ""}, "-", 5, "-x-"},
      {{"a", "b"}, "", 3, "ab"},
  };
  for (const auto &c : cases) {
    List list = FromItems(c.items);
    // Each buffer starts at 2 bytes, too small for every case. Join reallocates it, sets size to
    // the needed figure and returns that figure. The figure counts all item bytes, one separator
    // per item and a terminator: for "a" and "bb" joined by ", " that is 3 + 2*2 + 1 = 8.
    int size = 2;
    char *buffer = static_cast<char *>(std::malloc(size));
    EXPECT_EQ(KLIBCSzListJoin(list.get(), c.separator, &buffer, &size), c.needed);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(size, c.needed);
    std::free(buffer);
  }
  // Holes join as empty items.
  List holes;
  // Holes at 0 and 1, with "z" at 2. The needed figure is 1 + 3*1 + 1 = 5, and the 64-byte buffer
  // is large enough, so size stays 64.
  ASSERT_EQ(KLIBCSzListInsert(holes.addr(), 2, "z"), 2);
  int size = 64;
  char *buffer = static_cast<char *>(std::malloc(size));
  EXPECT_EQ(KLIBCSzListJoin(holes.get(), "|", &buffer, &size), 5);
  EXPECT_STREQ(buffer, "||z");
  EXPECT_EQ(size, 64);
  std::free(buffer);
}

TEST(StringList, JoinOfEmptyListAndBadArguments) {
  List list;
  int size = 4;
  char *buffer = static_cast<char *>(std::malloc(size));
  std::strcpy(buffer, "old");
  // An empty list returns 0 and leaves the buffer as it was.
  EXPECT_EQ(KLIBCSzListJoin(list.get(), ",", &buffer, &size), 0);
  EXPECT_STREQ(buffer, "old");
  size = -1;
  KLIBCErrSet(0);
  EXPECT_EQ(KLIBCSzListJoin(list.get(), ",", &buffer, &size), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
  char *none = nullptr;
  size = 0;
  EXPECT_EQ(KLIBCSzListJoin(list.get(), ",", &none, &size), -1);
  std::free(buffer);
}

TEST(StringList, AndInAllSortCombinations) {
  const std::vector<std::string> left = {"d", "a", "c", "b", "e"};
  const std::vector<std::string> right = {"e", "c", "x", "a"};
  const std::vector<std::string> common = {"a", "c", "e"};
  struct Case {
    int left_order;
    int right_order;
  } cases[] = {{0, 0}, {1, 1}, {16, 16}, {0, 1}, {0, 16}, {1, 0}, {16, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.left_order << "/" << c.right_order);
    List other = FromItems(right, c.right_order);
    {
      List list = FromItems(left, c.left_order);
      KLIBSZLIST *result = KLIBCSzListAnd(list.get(), other.get(), KLIBSZLIST_AND_NEW_LIST);
      ASSERT_NE(result, nullptr);
      std::unique_ptr<KLIBSZLIST, ListDeleter> owned(result);
      auto items = Items(result);
      // The result order depends on the inputs, so the items are sorted before they are compared.
      std::sort(items.begin(), items.end());
      EXPECT_EQ(items, common);
      EXPECT_EQ(list->count, 5);  // untouched
      // The result keeps the sort order only when both inputs share it.
      if (c.left_order == c.right_order) {
        EXPECT_EQ(result->sort_order, c.left_order);
      }
    }
    {
      List list = FromItems(left, c.left_order);
      EXPECT_EQ(KLIBCSzListAnd(list.get(), other.get(), KLIBSZLIST_AND_IN_PLACE), list.get());
      auto items = Items(list.get());
      std::sort(items.begin(), items.end());
      EXPECT_EQ(items, common);
      ExpectSoundList(list.get());
    }
  }
  List bytes = FromItems(left, 1);
  List caseless = FromItems(right, 16);
  KLIBCErrSet(0);
  EXPECT_EQ(KLIBCSzListAnd(bytes.get(), caseless.get(), 0), nullptr);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
}

TEST(StringList, AndInPlaceDropsHoles) {
  List list;
  ASSERT_EQ(KLIBCSzListInsert(list.addr(), 2, "a"), 2);
  List other = FromItems({"a", ""});
  // Flag 0 returns the list itself. Holes are dropped even though other holds an empty string, so
  // a hole does not count as a match for "".
  ASSERT_EQ(KLIBCSzListAnd(list.get(), other.get(), 0), list.get());
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a"}));
}

TEST(StringList, Split) {
  struct Case {
    const char *text;
    const char *delimiters;
    std::vector<std::string> sep;
    std::vector<std::string> tok;
  } cases[] = {
      {"a,,b", ",", {"a", "", "b"}, {"a", "b"}},           {"", ",", {""}, {}},
      {",a;b,", ",;", {"", "a", "b", ""}, {"a", "b"}},     {"plain", "", {"plain"}, {"plain"}},
      {" x  y ", " ", {"", "x", "", "y", ""}, {"x", "y"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    List sep;
    // Sep keeps the empty fields between adjacent delimiters and at either end, and empty text
    // gives one empty field; Tok drops empty fields. An empty delimiter set leaves the text whole.
    EXPECT_EQ(KLIBCStrSep(c.text, c.delimiters, sep.addr()), static_cast<int>(c.sep.size()));
    EXPECT_EQ(Items(sep.get()), c.sep);
    List tok;
    EXPECT_EQ(KLIBCStrTok(c.text, c.delimiters, tok.addr()), static_cast<int>(c.tok.size()));
    EXPECT_EQ(Items(tok.get()), c.tok);
  }
  KLIBCErrSet(0);
  List list;
  EXPECT_EQ(KLIBCStrSep(nullptr, ",", list.addr()), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
}

TEST(StringList, SplitPair) {
  struct Case {
    const char *text;
    int result;
    std::vector<std::string> items;
  } cases[] = {
      {"k = v=w", 0, {"k", "v=w"}},
      {" key\t=\t\"quoted value\" ", 0, {"key", "quoted value"}},
      {"k=", 0, {"k", ""}},
      {"no pair", -1, {}},
      {" = v", -1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    List list;
    KLIBCErrSet(0);
    // Splits at the first '=', trims blanks around both halves and removes the quotes around a
    // quoted value. Text with no '=' or an empty key fails with -1, stores no items and sets the
    // error code.
    EXPECT_EQ(KLIBCStrSepPair(c.text, list.addr()), c.result);
    EXPECT_EQ(Items(list.get()), c.items);
    if (c.result < 0) {
      EXPECT_EQ(KLIBCErrGet(), 0x0D00);
    }
  }
}

// Random operations on an unsorted list against a std::vector model, with
// the free-byte figure followed exactly: strings cost their bytes until the
// block grows and repacks the live ones.
TEST(StringList, RandomUnsortedOperationsMatchModel) {
  std::mt19937 random(20240611);
  List list;
  std::vector<std::string> model;
  // Counts the pool bytes taken by strings, length plus one each. Removes do not subtract, because
  // those bytes stay in the pool until the block grows.
  long string_bytes = 0;
  auto random_text = [&] {
    std::string text(random() % 40, 'a');
    for (auto &c : text) {
      c = static_cast<char>('a' + random() % 26);
    }
    return text;
  };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const int size_before = list->size;
    const unsigned op = random() % 100;
    if (op < 35) {
      std::string text = random_text();
      ASSERT_EQ(KLIBCSzListPush(list.addr(), text.c_str()), static_cast<int>(model.size()));
      model.push_back(text);
      string_bytes += text.size() + 1;
    } else if (op < 55) {
      std::string text = random_text();
      // The index can reach up to 5 past the end, so inserts create holes. The model pads with
      // empty strings to match.
      int index = static_cast<int>(random() % (model.size() + 6));
      ASSERT_EQ(KLIBCSzListInsert(list.addr(), index, text.c_str()), index);
      if (index > static_cast<int>(model.size())) {
        model.resize(index);
      }
      model.insert(model.begin() + index, text);
      string_bytes += text.size() + 1;
    } else if (op < 60) {
      std::string text = random_text();
      ASSERT_EQ(KLIBCSzListUnshift(list.addr(), text.c_str()), 0);
      model.insert(model.begin(), text);
      string_bytes += text.size() + 1;
    } else if (op < 85 && !model.empty()) {
      int index = static_cast<int>(random() % model.size());
      ASSERT_STREQ(KLIBCSzListRemove(list.get(), index), model[index].c_str());
      model.erase(model.begin() + index);
    } else if (op < 88 && !model.empty()) {
      ASSERT_STREQ(KLIBCSzListShift(list.get()), model.front().c_str());
      model.erase(model.begin());
    } else if (op < 91 && !model.empty()) {
      ASSERT_STREQ(KLIBCSzListPop(list.get()), model.back().c_str());
      model.pop_back();
    } else if (op < 99 && !model.empty()) {
      const std::string &wanted = model[random() % model.size()];
      auto first = std::find(model.begin(), model.end(), wanted);
      int found = KLIBCSzListFind(list.get(), wanted.c_str());
      // Holes read as "" but Find skips them, so for an empty wanted string either -1 or the index
      // of some empty item is accepted.
      if (wanted.empty()) {
        ASSERT_TRUE(found == -1 || model[found].empty());
      } else {
        ASSERT_EQ(found, first - model.begin());
      }
    } else if (op == 99) {
      ASSERT_EQ(KLIBCSzListRemoveAll(list.get()), list.get());
      model.clear();
      string_bytes = 0;
    }
    // A size change means the block grew and only live strings were repacked, so string_bytes is
    // recounted from the non-hole items.
    if (list->size != size_before) {
      string_bytes = 0;
      for (int i = 0; i < list->count; ++i) {
        if (list->items[i] != list->empty) {
          string_bytes += std::strlen(list->items[i]) + 1;
        }
      }
    }
    ASSERT_EQ(Items(list.get()), model);
    // The free-byte figure must match exactly: size minus the header, one pointer per item and
    // every string byte counted.
    ASSERT_EQ(list->free_bytes, list->size - kHeader - kPtr * list->count - string_bytes);
    ExpectSoundList(list.get());
  }
  // Checks that the run actually grew the block at least once.
  EXPECT_GT(list->size, 512);
}

// Random pushes, removes and finds on sorted lists of both senses.
TEST(StringList, RandomSortedOperationsKeepOrder) {
  // The words include pairs that differ only in case, the accented pair, the sharp s beside
  // STRASSE, and the empty string, so that the caseless sense has equal items to place.
  const std::vector<std::string> words = {"alpha",
                                          "Alpha",
                                          "beta",
                                          "\xC3\x89t\xC3\xA9",  // Été
                                          "\xC3\xA9t\xC3\xA9",
                                          "zulu",
                                          "Zulu",
                                          "",
                                          "m",
                                          "stra\xC3\x9F"
                                          "e",
                                          "STRASSE"};
  for (int order : {KLIBSZLIST_SORT_BYTES, KLIBSZLIST_SORT_CASELESS}) {
    SCOPED_TRACE(order);
    // Seeding with the order gives each sense its own repeatable sequence.
    std::mt19937 random(order);
    // Start unsorted with holes, then sort: holes are dropped.
    List list;
    // Holes at 0 to 2, "m" at 3 and "beta" pushed at 4. Sorting drops the holes, which leaves the
    // two items the model starts from.
    ASSERT_EQ(KLIBCSzListInsert(list.addr(), 3, "m"), 3);
    ASSERT_GE(KLIBCSzListPush(list.addr(), "beta"), 0);
    KLIBCSzListSortItems(list.get(), order);
    std::vector<std::string> model = {"beta", "m"};
    // Mirrors the list's comparison: byte order, or caseless UTF-8 order.
    auto less = [order](const std::string &a, const std::string &b) {
      return order == KLIBSZLIST_SORT_BYTES ? a < b
                                            : KLIBCUnicodeUTF8StrCaseCmp(a.c_str(), b.c_str()) < 0;
    };
    for (int step = 0; step < 600; ++step) {
      SCOPED_TRACE(step);
      const std::string &word = words[random() % words.size()];
      const unsigned op = random() % 10;
      if (op < 6) {
        int index = KLIBCSzListPush(list.addr(), word.c_str());
        ASSERT_GE(index, 0);
        auto place = std::lower_bound(model.begin(), model.end(), word, less);
        // The push must land at the lower_bound position, which matches equal items going in front
        // of existing ones.
        ASSERT_EQ(index, place - model.begin());
        model.insert(place, word);
      } else if (op < 8 && !model.empty()) {
        int index = static_cast<int>(random() % model.size());
        ASSERT_EQ(KLIBCSzListRemove(list.get(), index), std::string(model[index]));
        model.erase(model.begin() + index);
      } else {
        auto place = std::lower_bound(model.begin(), model.end(), word, less);
        // Under the caseless order, an equal but differently spelled item counts as present, so
        // the expected index may belong to the other spelling.
        bool present = place != model.end() && !less(word, *place);
        int found = order == KLIBSZLIST_SORT_BYTES ? KLIBCSzListFind(list.get(), word.c_str())
                                                   : KLIBCSzListCaseFind(list.get(), word.c_str());
        ASSERT_EQ(found, present ? place - model.begin() : -1);
      }
      auto items = Items(list.get());
      ASSERT_TRUE(std::is_sorted(items.begin(), items.end(), less));
      auto sorted_items = items;
      auto sorted_model = model;
      std::sort(sorted_items.begin(), sorted_items.end());
      std::sort(sorted_model.begin(), sorted_model.end());
      // The contents are compared after a plain byte sort of both sides, so the check needs the
      // same strings but not their placement among equal items.
      ASSERT_EQ(sorted_items, sorted_model);
      ExpectSoundList(list.get());
    }
  }
}

TEST(StringList, SortItemsZeroMakesListUnsortedAgain) {
  List list = FromItems({"b", "a"}, KLIBSZLIST_SORT_BYTES);
  KLIBCSzListSortItems(list.get(), 0);
  // Order 0 makes the list unsorted, so insert honours the index again and "z" goes to 0.
  ASSERT_EQ(KLIBCSzListInsert(list.addr(), 0, "z"), 0);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"z", "a", "b"}));
  // Re-sorting into the other sense keeps the order field truthful.
  KLIBCSzListSortItems(list.get(), KLIBSZLIST_SORT_BYTES);
  List caseless = FromItems({"b", "A", "a", "B"}, KLIBSZLIST_SORT_BYTES);
  // Re-sorting a byte-sorted list caselessly must give caseless order.
  KLIBCSzListSortItems(caseless.get(), KLIBSZLIST_SORT_CASELESS);
  auto items = Items(caseless.get());
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), [](const auto &a, const auto &b) {
    return KLIBCUnicodeUTF8StrCaseCmp(a.c_str(), b.c_str()) < 0;
  }));
  // A null list must be accepted and ignored.
  KLIBCSzListSortItems(nullptr, 1);
}

}  // namespace
