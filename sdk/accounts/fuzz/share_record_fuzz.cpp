// libFuzzer target: share record unpacking and the share name rules.
#include <cstddef>
#include <cstdint>

#include "share_record_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korr::accounts::fuzz::ExerciseShareInput(data, size);
  return 0;
}
