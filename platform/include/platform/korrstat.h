// The extended file status calls of the appliance's kernel (419 by path, 420
// by descriptor, 421 by path without following a final link). The
// appliance's kernel supplies the real ones; this stand-in fills the same
// KORRSTAT record on any Linux kernel:
//   KORRST_STAT         the ordinary fields and times from statx(2)
//   KORRST_CREATE_TIME  statx's birth time (missing where the file system
//                       keeps none)
//   KORRST_ARCHIVE      the extended attribute "user.korr.archive" (the bits
//                       as hexadecimal text, "0x3E0"); absent: 0
//   KORRST_IS_CASELESS  each path component that does not exist as written
//                       is matched against its folder's names with the
//                       caller's caseless compare (the first match in byte
//                       order wins)
// Results are those of a system call: 0, or -1 with errno set.
#ifndef KORR_PLATFORM_KORRSTAT_H
#define KORR_PLATFORM_KORRSTAT_H

#include <cstdint>
#include <string>

#include "korr/filestat.h"

namespace korr::platform {

enum class StatCall { kPath = 419, kDescriptor = 420, kLinkPath = 421 };

// 0 when the two names are equal regardless of letter case.
using CaselessCompare = int (*)(const char *, const char *);

int ExtendedStat(StatCall call, const char *path, int fd, int flags, KORRSTAT *record,
                 CaselessCompare compare);

// The archive bits' attribute, shared with whatever sets the bits.
inline constexpr char kArchiveBitsAttribute[] = "user.korr.archive";
// 0 and the bits (0 when the attribute is absent), or -1 with errno.
int ReadArchiveBits(const char *path, int fd, bool follow, uint32_t *bits);
int WriteArchiveBits(const char *path, uint32_t bits);

// Tests: make the stand-in behave like a file system without birth times,
// or fail every call whose flags are exactly fail_flags with EIO; and count
// the calls made.
struct StatFaults {
  bool hide_create_time = false;
  int fail_flags = -1;
};
void SetStatFaults(const StatFaults &faults);
int StatCallCount();

}  // namespace korr::platform

#endif  // KORR_PLATFORM_KORRSTAT_H
