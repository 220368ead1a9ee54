// The x86-64 numbers of the calls in translated_calls.def (see
// call_numbers.h): only the kernel's header of that instruction set is read.
#include <asm/unistd_64.h>

#include "call_numbers.h"

namespace korr::testing {

#define KORR_CALL(name32, name64, pairs, halves) __NR_##name64,
const long kX86_64CallNumbers[] = {
#include "translated_calls.def"
};
#undef KORR_CALL

}  // namespace korr::testing
