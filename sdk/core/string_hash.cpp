// The string hash: one zero-filled block holding a header, an open-addressing
// slot table with linear probing, and a pool that keys and values are copied
// into.
//
// A store that needs pool bytes first reserves them: when fewer than a quarter
// of the slots are not live the table grows (4n - 5 slots), and when the pool
// is short it grows too; either way the live pairs are copied into a new
// block. Size arithmetic is done in 64 bits so a huge key, value or pool fails
// with the memory code instead of wrapping. The old block is freed only after
// the store, so a key or value that points into it stays readable.
#include "korr/szhash.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korr/error.h"

namespace {

constexpr int64_t kHashHeaderBytes = KLIBSZHASH_HEADER_SIZE;
constexpr int64_t kSlotBytes = sizeof(KLIBSZHASH_SLOT);

char *PoolStart(KLIBSZHASH *hash) {
  return reinterpret_cast<char *>(&hash->table[hash->slots]);
}

bool IsEmpty(const KLIBSZHASH_SLOT &slot) {
  return slot.key == nullptr && slot.value == nullptr;
}

KLIBSZHASH *Allocate(int64_t slots, int64_t pool_size) {
  if (slots > INT_MAX || pool_size > INT_MAX) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  auto *hash =
      static_cast<KLIBSZHASH *>(std::calloc(1, kHashHeaderBytes + kSlotBytes * slots + pool_size));
  if (hash == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  hash->pool_size = static_cast<int>(pool_size);
  hash->pool_free = static_cast<int>(pool_size);
  hash->slots = static_cast<int>(slots);
  hash->pairs = 0;
  hash->pool_next = PoolStart(hash);
  return hash;
}

// Sum of the key's bytes read as little-endian 32-bit words (a short last
// word has zero high bytes), modulo the slot count.
int HashKey(const char *key, int slots) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(key);
  size_t length = std::strlen(key);
  uint32_t sum = 0;
  for (size_t i = 0; i < length; i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4 && i + k < length; ++k) {
      word |= uint32_t{bytes[i + k]} << (8 * k);
    }
    sum += word;
  }
  return static_cast<int>(sum % static_cast<uint32_t>(slots));
}

int Next(const KLIBSZHASH *hash, int slot) {
  return slot + 1 == hash->slots ? 0 : slot + 1;
}

bool HoldsKey(const KLIBSZHASH_SLOT &slot, const char *key) {
  return slot.key != nullptr && std::strcmp(slot.key, key) == 0;
}

// The slot of a present key, or -1.
int FindSlot(const KLIBSZHASH *hash, const char *key) {
  const int home = HashKey(key, hash->slots);
  int slot = home;
  do {
    const KLIBSZHASH_SLOT &entry = hash->table[slot];
    if (HoldsKey(entry, key)) {
      return slot;
    }
    if (IsEmpty(entry)) {
      return -1;
    }
    slot = Next(hash, slot);
  } while (slot != home);
  return -1;
}

// The slot to store a key in: its own slot when present, else the home slot
// when empty, else the first free slot after home on the probe path.
int Probe(const KLIBSZHASH *hash, const char *key) {
  const int home = HashKey(key, hash->slots);
  const KLIBSZHASH_SLOT &first = hash->table[home];
  if (HoldsKey(first, key) || IsEmpty(first)) {
    return home;
  }
  int remembered = -1;
  for (int slot = Next(hash, home); slot != home; slot = Next(hash, slot)) {
    const KLIBSZHASH_SLOT &entry = hash->table[slot];
    if (HoldsKey(entry, key)) {
      return slot;
    }
    if (entry.key != nullptr) {
      continue;
    }
    if (remembered < 0) {
      remembered = slot;
    }
    if (IsEmpty(entry)) {
      break;
    }
  }
  if (remembered < 0 && first.key == nullptr) {
    return home;  // every other slot is live: reuse the removed home slot
  }
  return remembered;
}

char *CopyToPool(KLIBSZHASH *hash, const char *text) {
  size_t bytes = std::strlen(text) + 1;
  char *copy = hash->pool_next;
  std::memcpy(copy, text, bytes);
  hash->pool_next += bytes;
  hash->pool_free -= static_cast<int>(bytes);
  return copy;
}

void PutPair(KLIBSZHASH *hash, int slot, const char *key, const char *value) {
  char *key_copy = CopyToPool(hash, key);
  hash->table[slot].value = CopyToPool(hash, value);
  hash->table[slot].key = key_copy;
  ++hash->pairs;
}

// A new block with the live pairs of `hash`; `hash` itself is left intact.
KLIBSZHASH *Rebuild(const KLIBSZHASH *hash, int64_t slots, int64_t pool_size) {
  KLIBSZHASH *rebuilt = Allocate(slots, pool_size);
  if (rebuilt == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < hash->slots; ++i) {
    const KLIBSZHASH_SLOT &entry = hash->table[i];
    if (entry.key != nullptr) {
      PutPair(rebuilt, Probe(rebuilt, entry.key), entry.key, entry.value);
    }
  }
  return rebuilt;
}

// Makes room for `needed` pool bytes: returns `hash` itself when it has the
// room and enough non-live slots, else a rebuilt block (the caller frees the
// old one), or NULL when the block cannot be had.
KLIBSZHASH *Reserve(KLIBSZHASH *hash, int64_t needed) {
  const int64_t slots = hash->slots;
  const int64_t pairs = hash->pairs;
  const int64_t new_slots = 4 * (slots - pairs) < slots ? 4 * slots - 5 : slots;
  const bool pool_suffices = needed < hash->pool_free;
  if (pool_suffices && new_slots == slots) {
    return hash;
  }
  if (pool_suffices) {
    return Rebuild(hash, new_slots, hash->pool_size);
  }
  const int64_t least = needed + hash->pool_size;
  if (least > INT_MAX) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  const int64_t average = pairs > 0 ? hash->pool_size / pairs : needed;
  const int64_t headroom = std::min<int64_t>((new_slots - pairs) * average, INT_MAX - least);
  return Rebuild(hash, new_slots, least + headroom);
}

}  // namespace

extern "C" {

KLIBSZHASH *KLIBCSzHashAlloc(int pool_size) {
  return Allocate(KLIBSZHASH_INITIAL_SLOTS, std::max(pool_size, KLIBSZHASH_MIN_POOL));
}

void KLIBCSzHashFree(KLIBSZHASH *hash) {
  std::free(hash);
}

char *KLIBCSzHashGetValue(const KLIBSZHASH *hash, const char *key) {
  if (hash == nullptr || key == nullptr) {
    return nullptr;
  }
  int slot = FindSlot(hash, key);
  return slot < 0 ? nullptr : hash->table[slot].value;
}

int KLIBCSzHashSetValue(KLIBSZHASH **hash_ptr, const char *key, const char *value) {
  if (hash_ptr == nullptr || *hash_ptr == nullptr || key == nullptr || value == nullptr) {
    return -1;
  }
  KLIBSZHASH *hash = *hash_ptr;
  int slot = Probe(hash, key);
  const bool present = slot >= 0 && hash->table[slot].key != nullptr;
  const int64_t value_bytes = static_cast<int64_t>(std::strlen(value)) + 1;
  if (present && value_bytes <= static_cast<int64_t>(std::strlen(hash->table[slot].value)) + 1) {
    std::memmove(hash->table[slot].value, value, value_bytes);
    return slot;
  }
  const int64_t needed =
      present ? value_bytes : static_cast<int64_t>(std::strlen(key)) + 1 + value_bytes;
  KLIBSZHASH *target = Reserve(hash, needed);
  if (target == nullptr) {
    return -1;
  }
  if (target != hash) {
    slot = Probe(target, key);
  }
  if (slot < 0) {
    // Cannot happen while Reserve keeps a quarter of the slots not live.
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    if (target != hash) {
      std::free(target);
    }
    return -1;
  }
  if (present) {
    target->table[slot].value = CopyToPool(target, value);
  } else {
    PutPair(target, slot, key, value);
  }
  if (target != hash) {
    std::free(hash);  // only now: key or value may have pointed into it
    *hash_ptr = target;
  }
  return slot;
}

char *KLIBCSzHashRemoveKey(KLIBSZHASH *hash, const char *key) {
  if (hash == nullptr || key == nullptr) {
    return nullptr;
  }
  int slot = FindSlot(hash, key);
  if (slot < 0) {
    return nullptr;
  }
  hash->table[slot].key = nullptr;
  --hash->pairs;
  return hash->table[slot].value;
}

KLIBSZHASH *KLIBCSzHashRemoveAll(KLIBSZHASH *hash) {
  if (hash == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < hash->slots; ++i) {
    hash->table[i].key = nullptr;
  }
  hash->pairs = 0;
  hash->pool_free = hash->pool_size;
  hash->pool_next = PoolStart(hash);
  return hash;
}

int KLIBCSzHashPairNum(const KLIBSZHASH *hash) {
  if (hash == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return hash->pairs;
}

int KLIBCSzHashEnumKey(const KLIBSZHASH *hash, KLIBSZLIST **list) {
  if (hash == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int keys = 0;
  for (int i = 0; i < hash->slots; ++i) {
    const char *key = hash->table[i].key;
    if (key == nullptr) {
      continue;
    }
    if (list != nullptr && KLIBCSzListPush(list, key) < 0) {
      return -1;
    }
    ++keys;
  }
  return keys;
}

}  // extern "C"
