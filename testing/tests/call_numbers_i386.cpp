// The i386 numbers of the calls in translated_calls.def (see
// call_numbers.h): only the kernel's header of that instruction set is read.
#include <asm/unistd_32.h>

#include "call_numbers.h"

namespace korr::testing {

#define KORR_CALL(name32, name64, pairs, halves) __NR_##name32,
const long kI386CallNumbers[] = {
#include "translated_calls.def"
};
#undef KORR_CALL

}  // namespace korr::testing
