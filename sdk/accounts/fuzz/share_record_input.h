// One input of the share record fuzzer, shared by the libFuzzer target and
// the suite's deterministic run: unpack arbitrary bytes as a packed share
// value, and check every record that comes out (strings inside the block,
// an exact packed length, a stable round trip) and the name rules.
#ifndef KORR_SDK_ACCOUNTS_FUZZ_SHARE_RECORD_INPUT_H
#define KORR_SDK_ACCOUNTS_FUZZ_SHARE_RECORD_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../share_internal.h"
#include "korr/share.h"

namespace korr::accounts::fuzz {

inline void Require(bool condition) {
  if (!condition)
    abort();
}

inline void ExerciseShareInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  // The name rules on the input as a text.
  std::string name(bytes, strnlen(bytes, size));
  int valid = KORRShareNameIsValid(name.c_str());
  Require(valid == 0 || valid == 1);
  Require(KORRShareNameCheck(name.c_str()) <= valid);
  KORRShareNameKindGet(name.c_str());

  // The unpack sees exactly `size` bytes of its own block.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  memcpy(copy.get(), data, size);
  KORRSHARE *record = nullptr;
  if (UnpackShareValue(copy.get(), size, &record) != 0) {
    Require(record == nullptr);
    return;
  }
  SharePtr owner(record);
  const char *strings[] = {record->szName,         record->szComment,   record->szPath,
                           record->szInvalidUsers, record->szWriteList, record->szReadList};
  for (const char *text : strings)
    Require(text != nullptr);
  char *packed = KORRShareDBPack(record);
  Require(packed != nullptr);
  Require(packed[record->cbPacked - 1] == '\0');
  KORRSHARE *again = nullptr;
  Require(UnpackShareValue(packed, record->cbPacked, &again) == 0);
  SharePtr again_owner(again);
  Require(again->cbPacked == record->cbPacked);
  char *repacked = KORRShareDBPack(again);
  Require(repacked != nullptr && memcmp(packed, repacked, record->cbPacked) == 0);
  free(repacked);
  const char *read_back[] = {again->szName,         again->szComment,   again->szPath,
                             again->szInvalidUsers, again->szWriteList, again->szReadList};
  for (int i = 0; i < 6; ++i)
    Require(strcmp(read_back[i], strings[i]) == 0);
  Require(again->status == record->status && again->blBrowseable == record->blBrowseable &&
          again->ftpFlags == record->ftpFlags && again->keyLength == record->keyLength &&
          again->nFixed == record->nFixed);
  free(packed);
}

}  // namespace korr::accounts::fuzz

#endif  // KORR_SDK_ACCOUNTS_FUZZ_SHARE_RECORD_INPUT_H
