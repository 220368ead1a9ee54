// Linked into every program of a sanitizer build that keeps the leak check
// at exit. That check reads every writable page of every loaded object, and
// most of those pages were never touched: the sanitizer runtimes' own
// tables, megabytes of zeros. Read one page at a time they cost some 3,000
// page faults per process, which on a virtual machine took longer than the
// rest of a short program's run. Just before the check, this maps them in
// one call per segment, as huge pages where the kernel allows it (the
// shared zero page serves a range that is only read). The check reads the
// same memory and finds the same leaks.
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Older C library headers lack it; kernels before 5.14 refuse it (EINVAL),
// and the check then faults the pages in as before.
#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;
#endif

// Whether the leak check runs at exit. The sanitizer reads detect_leaks
// from ASAN_OPTIONS, then from LSAN_OPTIONS; the last setting holds, and
// the check is on unless one turns it off (tests turn it off in the
// programs they trace).
bool LeakCheckRuns() {
  bool runs = true;
  for (const char *variable : {"ASAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char *options = std::getenv(variable);
    constexpr char kFlag[] = "detect_leaks=";
    for (const char *at = options; at != nullptr && (at = std::strstr(at, kFlag)) != nullptr;
         at += sizeof(kFlag) - 1) {
      if (at != options && std::strchr(":, \t\r\n", at[-1]) == nullptr) {
        continue;  // the end of another flag's name
      }
      const char *value = at + sizeof(kFlag) - 1;
      runs = !(value[0] == '0' || std::strncmp(value, "false", 5) == 0 ||
               std::strncmp(value, "no", 2) == 0);
    }
  }
  return runs;
}

// Maps the pages of each writable loaded segment of one object: the ones
// the leak check scans.
int MapWritableSegments(dl_phdr_info *info, size_t, void *) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0 || segment.p_memsz == 0) {
      continue;
    }
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    const uintptr_t begin = start & ~(page - 1);
    const uintptr_t end = (start + segment.p_memsz + page - 1) & ~(page - 1);
    void *const range = reinterpret_cast<void *>(begin);
    madvise(range, end - begin, MADV_HUGEPAGE);
    madvise(range, end - begin, MADV_POPULATE_READ);
  }
  return 0;
}

void MapBeforeLeakCheck() {
  if (LeakCheckRuns()) {
    dl_iterate_phdr(MapWritableSegments, nullptr);
  }
}

// The sanitizer runtime registers its leak check before any constructor of
// the program runs; handlers at exit run in reverse order, so this one runs
// before it, once every module the program loaded is in place.
[[maybe_unused]] const int registered = std::atexit(MapBeforeLeakCheck);

}  // namespace
