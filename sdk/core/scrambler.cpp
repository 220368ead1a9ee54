// The SDK's byte scrambler (see internal/scrambler.h for the method).
#include "internal/scrambler.h"

#include <crypt.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "korr/error.h"

namespace korr::scrambler {
namespace {

// The two stored constants and what traditional crypt() makes of them. The
// known value stands in only where the C library lacks that method, so
// every build reaches the same tables.
constexpr char kPhrase[] = "kv9#Lm2q";
constexpr char kSalt[] = "Qz";
constexpr char kKnownKeyText[] = "Qzm6RDJ3F/lj";
constexpr size_t kKeyLength = 12;

struct State {
  char key[kKeyLength + 1] = {};
  std::array<uint8_t, 256> permutation{};
  std::array<uint8_t, 256> inverse{};
  std::array<uint8_t, 256> pairing{};
  // The three lookups composed, one table per wrap count: a byte costs one
  // lookup instead of three dependent ones.
  std::array<std::array<uint8_t, 256>, 256> composed{};
};

void DeriveKey(char *key) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char *hashed = crypt_r(kPhrase, kSalt, data.get());
  if (hashed == nullptr || hashed[0] == '*' || std::strlen(hashed) < kKeyLength) {
    syslog(LOG_WARNING, "%s:%d crypt() cannot derive the scrambler key, using its known value",
           KLIBC_SOURCE_FILE, __LINE__);
    hashed = kKnownKeyText;
  }
  std::memcpy(key, hashed, kKeyLength);
  key[kKeyLength] = '\0';
}

// FNV-1a over the key text.
uint32_t SeedOf(const char *key) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < kKeyLength; ++i) {
    hash ^= static_cast<uint8_t>(key[i]);
    hash *= 16777619u;
  }
  return hash != 0 ? hash : 0x9E3779B9u;
}

// xorshift32: a fixed sequence from the seed.
struct Sequence {
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// A shuffle of 0..255 (Fisher-Yates over the sequence).
std::array<uint8_t, 256> Shuffled(Sequence &sequence) {
  std::array<uint8_t, 256> values{};
  for (int i = 0; i < 256; ++i) {
    values[i] = static_cast<uint8_t>(i);
  }
  for (int i = 255; i > 0; --i) {
    int j = static_cast<int>(sequence.Next() % static_cast<uint32_t>(i + 1));
    std::swap(values[i], values[j]);
  }
  return values;
}

State *Build() {
  auto *state = new State;
  DeriveKey(state->key);
  Sequence sequence{SeedOf(state->key)};
  state->permutation = Shuffled(sequence);
  for (int i = 0; i < 256; ++i) {
    state->inverse[state->permutation[i]] = static_cast<uint8_t>(i);
  }
  // Consecutive values of a second shuffle form the pairs.
  std::array<uint8_t, 256> order = Shuffled(sequence);
  for (int i = 0; i < 256; i += 2) {
    state->pairing[order[i]] = order[i + 1];
    state->pairing[order[i + 1]] = order[i];
  }
  for (int wraps = 0; wraps < 256; ++wraps) {
    for (int x = 0; x < 256; ++x) {
      uint8_t value = state->permutation[x];
      value = static_cast<uint8_t>(state->pairing[static_cast<uint8_t>(value + wraps)] - wraps);
      state->composed[wraps][x] = state->inverse[value];
    }
  }
  return state;
}

const State &Get() {
  static const State *const state = Build();
  return *state;
}

}  // namespace

void Init() {
  (void)Get();
}

void Transform(const void *in, size_t size, void *out) {
  const State &state = Get();
  const auto *from = static_cast<const uint8_t *>(in);
  auto *to = static_cast<uint8_t *>(out);
  for (size_t block = 0; block < size; block += 256) {
    const std::array<uint8_t, 256> &table = state.composed[static_cast<uint8_t>(block >> 8)];
    size_t end = std::min(size - block, size_t{256});
    for (size_t position = 0; position < end; ++position) {
      auto offset = static_cast<uint8_t>(position);
      to[block + position] = static_cast<uint8_t>(
          table[static_cast<uint8_t>(from[block + position] + offset)] - offset);
    }
  }
}

const char *KeyText() {
  return Get().key;
}

}  // namespace korr::scrambler
