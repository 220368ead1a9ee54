// Linked into every program of a sanitizer build. Where the sanitizer
// runtime is linked into the program (clang's), its largest tables lie in
// the program's zero-filled data (the stack depot's two hash tables alone
// take 8.6 MB), and it touches them at random, a page at a time: some
// 1,000 to 2,000 page faults in each short program, which on a virtual
// machine cost more than the program's own work. Before any constructor
// runs, this asks for that memory as 2 MB pages: the ranges the runtime's
// start already touched are collapsed into huge pages, the others become
// huge at their first touch. The tables and what they hold stay the same;
// where the kernel has no huge pages to give, nothing changes.
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace {

// Older C library headers lack it; kernels before 6.1 refuse it (EINVAL),
// and the range's pages stay small.
#ifndef MADV_COLLAPSE
constexpr int MADV_COLLAPSE = 25;
#endif

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

void AskHugeTables() {
  const auto *headers = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
  const size_t count = getauxval(AT_PHNUM);
  uintptr_t bias = 0;  // where a position-independent program was loaded
  for (size_t i = 0; i < count; ++i) {
    if (headers[i].p_type == PT_PHDR) {
      bias = reinterpret_cast<uintptr_t>(headers) - headers[i].p_vaddr;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const ElfW(Phdr) &segment = headers[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) {
      continue;
    }
    // The whole huge pages of the part past the file's bytes: anonymous
    // memory, which the kernel can back with huge pages.
    const uintptr_t begin =
        (bias + segment.p_vaddr + segment.p_filesz + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (bias + segment.p_vaddr + segment.p_memsz) & ~(kHugePage - 1);
    if (end <= begin) {
      continue;
    }
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    // One range at a time: a range nothing touched yet cannot be collapsed
    // (EINVAL), and would end the call for the ranges after it.
    for (uintptr_t range = begin; range < end; range += kHugePage) {
      madvise(reinterpret_cast<void *>(range), kHugePage, MADV_COLLAPSE);
    }
  }
}

// The C library calls the functions of this section before the constructors
// of every loaded object, after the sanitizer runtime's own start.
using StartFunction = void (*)();
[[gnu::section(".preinit_array"), gnu::used]] const StartFunction kAskHugeTables = AskHugeTables;

}  // namespace
