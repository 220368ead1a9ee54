// Linked into every program of a sanitizer build. The sanitizer runtime
// keeps its largest tables in zero-filled data (the stack depot's two hash
// tables alone take 8.6 MB): the program's where it is linked into it
// (clang's), the runtime library's otherwise (GCC's). It touches them at
// random, a page at a time: some 1,000 to 2,000 page faults in each short
// program, which on a virtual machine cost more than the program's own
// work. Before any constructor runs, this asks for the zero-filled data of
// every loaded object as 2 MB pages: the ranges the runtime's start already
// touched are collapsed into huge pages, the others become huge at their
// first touch. The tables and what they hold stay the same; where the
// kernel has no huge pages to give, nothing changes.
#include <link.h>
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

// Asks huge pages for the zero-filled data of one loaded object.
int AskHugeTables(dl_phdr_info *object, size_t, void *) {
  for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) {
      continue;
    }
    // The whole huge pages of the part past the file's bytes: anonymous
    // memory, which the kernel can back with huge pages.
    const uintptr_t start = object->dlpi_addr + segment.p_vaddr;
    const uintptr_t begin = (start + segment.p_filesz + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (start + segment.p_memsz) & ~(kHugePage - 1);
    if (end <= begin) {
      continue;
    }
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    // One range at a time: a range nothing touched yet cannot be collapsed
    // (EINVAL), and on the kernel tried here a call that met one left the
    // ranges after it uncollapsed.
    for (uintptr_t range = begin; range < end; range += kHugePage) {
      madvise(reinterpret_cast<void *>(range), kHugePage, MADV_COLLAPSE);
    }
  }
  return 0;
}

void AskHugeTablesOfEveryObject() {
  dl_iterate_phdr(AskHugeTables, nullptr);
}

// The C library calls the functions of this section before the constructors
// of every loaded object, after the sanitizer runtime's own start.
using StartFunction = void (*)();
[[gnu::section(".preinit_array"), gnu::used]] const StartFunction kAskHugeTables =
    AskHugeTablesOfEveryObject;

}  // namespace
