// The numbers the kernel gives the calls of translated_calls.def, in its
// order, from the kernel's header of each instruction set. Each list is
// made in a file of its own: the two headers define the same __NR_ names,
// and this machine's own one comes with every system header that names
// calls, so those files are built without the precompiled header.
#ifndef KORR_TESTING_TESTS_CALL_NUMBERS_H
#define KORR_TESTING_TESTS_CALL_NUMBERS_H

namespace korr::testing {

extern const long kI386CallNumbers[];
extern const long kX86_64CallNumbers[];

}  // namespace korr::testing

#endif  // KORR_TESTING_TESTS_CALL_NUMBERS_H
