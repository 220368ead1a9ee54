// The string list: one block holding a header, item pointers growing upward
// and strings packed downward from the block's end.
//
// Every growing operation goes through Insert, which computes the bytes it
// needs (in 64-bit arithmetic, so huge indexes or texts fail cleanly instead
// of wrapping), grows the block by doubling and repacking when they do not
// fit, then stores the string below the pool top. Sorted lists place items by
// a lower-bound binary search; a caseless comparison that fails (text that is
// not UTF-8) fails the operation rather than guessing a position.
#include "korr/szlist.h"

#include <syslog.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "korr/error.h"
#include "korr/strutil.h"

namespace {

constexpr int64_t kPointerBytes = sizeof(char *);
constexpr int64_t kListHeaderBytes = KLIBSZLIST_HEADER_SIZE;

enum class Sense { kNone, kBytes, kCaseless };

Sense SortSense(int order) {
  if (order & KLIBSZLIST_SORT_BYTES) {
    return Sense::kBytes;
  }
  if (order & KLIBSZLIST_SORT_CASELESS) {
    return Sense::kCaseless;
  }
  return Sense::kNone;
}

char *BlockEnd(KLIBSZLIST *list) {
  return reinterpret_cast<char *>(list) + list->size;
}

bool IsHole(const KLIBSZLIST *list, const char *item) {
  return item == list->empty;
}

KLIBSZLIST *NewBlock(int64_t size) {
  if (size > INT_MAX) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  auto *list = static_cast<KLIBSZLIST *>(std::malloc(size));
  if (list == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  list->size = static_cast<int>(size);
  list->count = 0;
  list->free_bytes = static_cast<int>(size - kListHeaderBytes);
  list->sort_order = KLIBSZLIST_SORT_NONE;
  list->pool_top = BlockEnd(list);
  list->empty = BlockEnd(list) - 1;
  *list->empty = '\0';
  return list;
}

bool IsValidUtf8(const char *text) {
  int32_t length = static_cast<int32_t>(std::min<size_t>(std::strlen(text), INT32_MAX));
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(text, i, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

// Comparison in a list's sense. kCompareFailed when the caseless comparison
// could not be made (its code is recorded).
constexpr int kCompareFailed = INT_MIN;

int Compare(Sense sense, const char *a, const char *b) {
  if (sense != Sense::kCaseless) {
    return std::strcmp(a, b);
  }
  int result = KLIBCUnicodeUTF8StrCaseCmp(a, b);
  return result == -2 ? kCompareFailed : result;
}

struct SearchResult {
  int position = 0;  // first item not less than the text
  bool found = false;
  bool failed = false;
};

// Lower-bound binary search of a sorted list: an equal item's index is the
// first of the equal ones, so a new item goes in front of them.
SearchResult BinarySearch(const KLIBSZLIST *list, Sense sense, const char *text) {
  SearchResult result;
  int low = 0;
  int high = list->count;
  while (low < high) {
    int middle = low + (high - low) / 2;
    int order = Compare(sense, list->items[middle], text);
    if (order == kCompareFailed) {
      result.failed = true;
      return result;
    }
    if (order < 0) {
      low = middle + 1;
      continue;
    }
    result.found = result.found || order == 0;
    high = middle;
  }
  result.position = low;
  return result;
}

int64_t StringBytes(const KLIBSZLIST *list) {
  int64_t bytes = 0;
  for (int i = 0; i < list->count; ++i) {
    if (!IsHole(list, list->items[i])) {
      bytes += static_cast<int64_t>(std::strlen(list->items[i])) + 1;
    }
  }
  return bytes;
}

// Grows the block by doubling until `needed` free bytes remain after
// repacking the strings; holes cost only their pointer in the new block.
bool Expand(KLIBSZLIST **list_ptr, int64_t needed) {
  KLIBSZLIST *old = *list_ptr;
  int64_t used = kListHeaderBytes + kPointerBytes * old->count + StringBytes(old);
  int64_t size = old->size;
  do {
    size *= 2;
    if (size > INT_MAX) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return false;
    }
  } while (size - used < needed);
  KLIBSZLIST *grown = NewBlock(size);
  if (grown == nullptr) {
    return false;
  }
  grown->sort_order = old->sort_order;
  for (int i = 0; i < old->count; ++i) {
    const char *item = old->items[i];
    if (IsHole(old, item)) {
      grown->items[i] = grown->empty;
      continue;
    }
    size_t bytes = std::strlen(item) + 1;
    grown->pool_top -= bytes;
    std::memcpy(grown->pool_top, item, bytes);
    grown->items[i] = grown->pool_top;
  }
  grown->count = old->count;
  grown->free_bytes = static_cast<int>(grown->pool_top - reinterpret_cast<char *>(grown) -
                                       kListHeaderBytes - kPointerBytes * grown->count);
  std::free(old);
  *list_ptr = grown;
  return true;
}

// Drops the holes, giving back their pointer bytes.
void Compact(KLIBSZLIST *list) {
  int kept = 0;
  for (int i = 0; i < list->count; ++i) {
    if (!IsHole(list, list->items[i])) {
      list->items[kept++] = list->items[i];
    }
  }
  list->free_bytes += static_cast<int>(kPointerBytes * (list->count - kept));
  list->count = kept;
}

const char *RemoveAt(KLIBSZLIST *list, int index) {
  char *item = list->items[index];
  std::memmove(&list->items[index], &list->items[index + 1],
               sizeof(char *) * (list->count - index - 1));
  --list->count;
  list->free_bytes += static_cast<int>(kPointerBytes);
  return item;
}

// A total order for sorting caselessly: text that cannot be compared (not
// UTF-8) sorts after all the rest, byte-wise among itself.
bool CaselessLess(const char *a, const char *b) {
  int order = Compare(Sense::kCaseless, a, b);
  if (order != kCompareFailed) {
    return order < 0;
  }
  bool a_valid = IsValidUtf8(a);
  bool b_valid = IsValidUtf8(b);
  if (a_valid != b_valid) {
    return a_valid;
  }
  return std::strcmp(a, b) < 0;
}

void SortBy(KLIBSZLIST *list, Sense sense) {
  char **first = list->items;
  char **last = list->items + list->count;
  if (sense == Sense::kBytes) {
    std::stable_sort(first, last,
                     [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    return;
  }
  std::stable_sort(first, last, CaselessLess);
}

// Index of the first non-hole item equal to text in `sense`, -1 when none;
// sorted lists are binary-searched. -2 when a comparison failed.
int Search(const KLIBSZLIST *list, Sense sense, const char *text) {
  if (SortSense(list->sort_order) == sense) {
    SearchResult result = BinarySearch(list, sense, text);
    if (result.failed) {
      return -2;
    }
    return result.found ? result.position : -1;
  }
  for (int i = 0; i < list->count; ++i) {
    if (IsHole(list, list->items[i])) {
      continue;
    }
    if (Compare(sense, list->items[i], text) == 0) {
      return i;
    }
  }
  return -1;
}

}  // namespace

extern "C" {

KLIBSZLIST *KLIBCSzListAlloc(int size) {
  return NewBlock(std::max(size, KLIBSZLIST_MIN_SIZE));
}

void KLIBCSzListFree(KLIBSZLIST *list) {
  std::free(list);
}

char *KLIBCSzListGet(const KLIBSZLIST *list, int index) {
  if (list == nullptr || index < 0 || index >= list->count) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return list->items[index];
}

int KLIBCSzListInsert(KLIBSZLIST **list_ptr, int index, const char *text) {
  if (list_ptr == nullptr || *list_ptr == nullptr || text == nullptr || index < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KLIBSZLIST *list = *list_ptr;
  Sense sense = SortSense(list->sort_order);
  if (sense == Sense::kCaseless && !IsValidUtf8(text)) {
    KLIBC_ERR(KLIBC_ERR_LOWER_LAYER);  // could never be compared with later items
    return -1;
  }
  if (sense != Sense::kNone) {
    SearchResult place = BinarySearch(list, sense, text);
    if (place.failed) {
      return -1;
    }
    index = place.position;
  }
  int64_t text_bytes = static_cast<int64_t>(std::strlen(text)) + 1;
  int64_t needed = index < list->count
                       ? kPointerBytes + text_bytes
                       : kPointerBytes * (int64_t{index} - list->count + 1) + text_bytes;
  if (list->free_bytes < needed) {
    if (!Expand(list_ptr, needed)) {
      return -1;
    }
    list = *list_ptr;
  }
  list->pool_top -= text_bytes;
  std::memcpy(list->pool_top, text, text_bytes);
  if (index < list->count) {
    std::memmove(&list->items[index + 1], &list->items[index],
                 sizeof(char *) * (list->count - index));
    ++list->count;
  } else {
    for (int i = list->count; i < index; ++i) {
      list->items[i] = list->empty;
    }
    list->count = index + 1;
  }
  list->items[index] = list->pool_top;
  list->free_bytes -= static_cast<int>(needed);
  return index;
}

int KLIBCSzListPush(KLIBSZLIST **list_ptr, const char *text) {
  if (list_ptr == nullptr || *list_ptr == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return KLIBCSzListInsert(list_ptr, (*list_ptr)->count, text);
}

int KLIBCSzListUnshift(KLIBSZLIST **list_ptr, const char *text) {
  return KLIBCSzListInsert(list_ptr, 0, text);
}

char *KLIBCSzListRemove(KLIBSZLIST *list, int index) {
  if (list == nullptr || index < 0 || index >= list->count) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return const_cast<char *>(RemoveAt(list, index));
}

char *KLIBCSzListShift(KLIBSZLIST *list) {
  return KLIBCSzListRemove(list, 0);
}

char *KLIBCSzListPop(KLIBSZLIST *list) {
  if (list == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return KLIBCSzListRemove(list, list->count - 1);
}

KLIBSZLIST *KLIBCSzListRemoveAll(KLIBSZLIST *list) {
  if (list == nullptr) {
    return nullptr;
  }
  list->count = 0;
  list->free_bytes = static_cast<int>(list->size - kListHeaderBytes);
  list->pool_top = BlockEnd(list);
  return list;
}

// Sorts when the list is not yet in the asked order (an unsorted list, or
// one sorted in the other sense, so that the order field never lies), then
// records flags as the order; 0 makes the list unsorted again.
void KLIBCSzListSortItems(KLIBSZLIST *list, int flags) {
  if (list == nullptr) {
    return;
  }
  Sense wanted = SortSense(flags);
  if (wanted != Sense::kNone && wanted != SortSense(list->sort_order)) {
    Compact(list);
    SortBy(list, wanted);
  }
  list->sort_order = flags;
}

int KLIBCSzListFind(const KLIBSZLIST *list, const char *text) {
  if (list == nullptr || text == nullptr || SortSense(list->sort_order) == Sense::kCaseless) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return Search(list, Sense::kBytes, text);
}

int KLIBCSzListCaseFind(const KLIBSZLIST *list, const char *text) {
  if (list == nullptr || text == nullptr || SortSense(list->sort_order) == Sense::kBytes) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return std::max(Search(list, Sense::kCaseless, text), -1);
}

int KLIBCSzListJoin(const KLIBSZLIST *list, const char *separator, char **buffer, int *size) {
  if (list == nullptr || separator == nullptr || buffer == nullptr || *buffer == nullptr ||
      size == nullptr || *size < 0) {
    syslog(LOG_ERR, "%s:%d Parameter error", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (list->count == 0) {
    return 0;
  }
  const size_t separator_length = std::strlen(separator);
  int64_t required = 1;
  for (int i = 0; i < list->count; ++i) {
    required += static_cast<int64_t>(std::strlen(list->items[i]) + separator_length);
  }
  if (required > INT_MAX) {
    syslog(LOG_ERR, "%s:%d Out of memory!!", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  if (*size < required) {
    char *grown = static_cast<char *>(std::realloc(*buffer, required));
    if (grown == nullptr) {
      syslog(LOG_ERR, "%s:%d Out of memory!!", KLIBC_SOURCE_FILE, __LINE__);
      std::free(*buffer);
      *buffer = nullptr;
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    *buffer = grown;
    *size = static_cast<int>(required);
  }
  char *out = *buffer;
  std::memset(out, 0, *size);
  for (int i = 0; i < list->count; ++i) {
    size_t length = std::strlen(list->items[i]);
    std::memcpy(out, list->items[i], length);
    std::memcpy(out + length, separator, separator_length);
    out += length + separator_length;
  }
  *(out - separator_length) = '\0';
  return static_cast<int>(required);
}

}  // extern "C"

namespace {

// The walk of KLIBCSzListAnd. In place it removes from `list`; as a copy it
// pushes onto `*result`. False on a failed comparison or push.
class Intersection {
 public:
  Intersection(KLIBSZLIST *list, KLIBSZLIST *other, KLIBSZLIST **result)
      : list_(list), other_(other), result_(result) {}

  bool BothSorted(Sense sense) {
    int i = 0;
    int j = 0;
    while (i < list_->count && j < other_->count) {
      int order = Compare(sense, list_->items[i], other_->items[j]);
      if (order == kCompareFailed) {
        return false;
      }
      if (order > 0) {
        ++j;
      } else if (order < 0) {
        i = Drop(i);
      } else {
        if (!Keep(i)) {
          return false;
        }
        ++i;
        ++j;
      }
    }
    if (InPlace()) {
      list_->free_bytes += static_cast<int>(kPointerBytes * (list_->count - i));
      list_->count = i;
    }
    return true;
  }

  bool OtherSorted(Sense sense) {
    for (int i = 0; i < list_->count;) {
      if (IsHole(list_, list_->items[i])) {
        ++i;
        continue;
      }
      int found = Search(other_, sense, list_->items[i]);
      if (found == -2) {
        return false;
      }
      if (found < 0) {
        i = Drop(i);
        continue;
      }
      if (!Keep(i)) {
        return false;
      }
      ++i;
    }
    return true;
  }

  bool OtherUnsorted() {
    for (int i = 0; i < list_->count;) {
      const char *item = list_->items[i];
      if (IsHole(list_, item)) {
        ++i;
        continue;
      }
      bool any = false;
      for (int j = 0; j < other_->count; ++j) {
        const char *candidate = other_->items[j];
        if (IsHole(other_, candidate) || std::strcmp(item, candidate) != 0) {
          continue;
        }
        any = true;
        if (!InPlace() && KLIBCSzListPush(result_, candidate) < 0) {
          return false;
        }
      }
      i = any ? i + 1 : Drop(i);
    }
    return true;
  }

 private:
  bool InPlace() const { return result_ == nullptr; }

  // Drops item i (in place) or skips it; returns the next index to look at.
  int Drop(int i) {
    if (!InPlace()) {
      return i + 1;
    }
    RemoveAt(list_, i);
    return i;
  }

  bool Keep(int i) { return InPlace() || KLIBCSzListPush(result_, list_->items[i]) >= 0; }

  KLIBSZLIST *list_;
  KLIBSZLIST *other_;
  KLIBSZLIST **result_;
};

}  // namespace

extern "C" {

KLIBSZLIST *KLIBCSzListAnd(KLIBSZLIST *list, KLIBSZLIST *other, int mode) {
  if (list == nullptr || other == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  Sense list_sense = SortSense(list->sort_order);
  Sense other_sense = SortSense(other->sort_order);
  if (list_sense != Sense::kNone && other_sense != Sense::kNone && list_sense != other_sense) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  KLIBSZLIST *copy = nullptr;
  if (mode & KLIBSZLIST_AND_NEW_LIST) {
    copy = KLIBCSzListAlloc(list->size - list->free_bytes);
    if (copy == nullptr) {
      return nullptr;
    }
  } else {
    Compact(list);
  }
  Intersection walk(list, other, copy != nullptr ? &copy : nullptr);
  bool done = false;
  if (other_sense == Sense::kNone) {
    done = walk.OtherUnsorted();
  } else if (list_sense == other_sense) {
    done = walk.BothSorted(list_sense);
  } else {
    done = walk.OtherSorted(other_sense);
  }
  if (!done) {
    KLIBCSzListFree(copy);
    return nullptr;
  }
  if (copy == nullptr) {
    return list;
  }
  if (list_sense == other_sense) {
    copy->sort_order = list->sort_order;
  }
  return copy;
}

}  // extern "C"

namespace {

// Pushes the pieces of text cut at any delimiter character; empty pieces
// are kept or skipped. The count pushed, or -1.
int Split(const char *text, const char *delimiters, KLIBSZLIST **list, bool keep_empty) {
  if (text == nullptr || delimiters == nullptr || list == nullptr || *list == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  try {
    std::string_view rest(text);
    std::string piece;
    int pushed = 0;
    while (true) {
      size_t cut = rest.find_first_of(delimiters);
      piece.assign(rest.substr(0, cut));
      if (keep_empty || !piece.empty()) {
        if (KLIBCSzListPush(list, piece.c_str()) < 0) {
          return -1;
        }
        ++pushed;
      }
      if (cut == std::string_view::npos) {
        return pushed;
      }
      rest.remove_prefix(cut + 1);
    }
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}

}  // namespace

extern "C" {

int KLIBCStrSep(const char *text, const char *delimiters, KLIBSZLIST **list) {
  return Split(text, delimiters, list, true);
}

int KLIBCStrTok(const char *text, const char *delimiters, KLIBSZLIST **list) {
  return Split(text, delimiters, list, false);
}

int KLIBCStrSepPair(const char *text, KLIBSZLIST **list) {
  if (text == nullptr || list == nullptr || *list == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  try {
    std::string copy(text);
    size_t equals = copy.find('=');
    if (equals == std::string::npos) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    copy[equals] = '\0';
    char *key = copy.data();
    char *value = copy.data() + equals + 1;
    if (KLIBCStrTrimSpace(key, nullptr) <= 0) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    KLIBCStrTrimSpace(value, nullptr);
    if (KLIBCSzListPush(list, key) < 0 || KLIBCSzListPush(list, value) < 0) {
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}

}  // extern "C"
