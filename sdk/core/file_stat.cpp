// Extended file status: argument checks, the archive-bit rule and the
// creation-time fallback around the kernel's extended status calls (the
// appliance build) or their platform stand-in (any other build).
#include "korr/filestat.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/argument_check.h"
#include "korr/error.h"
#include "korr/strutil.h"
#include "platform/korrstat.h"

namespace {

using korr::platform::StatCall;

#define CHECK_ARGUMENT(condition, code) KLIBC_CHECK_ARGUMENT_AS(#condition, condition, code, -1)

// The kernel call into a zeroed record: 0, or -1 with errno.
int Call(StatCall call, const char *path, int fd, int flags, KORRSTAT *record) {
  // Zeroing matters beyond hygiene: a time the call does not fill stays at 0 seconds, which
  // IsMissing reads as missing, so the creation-time fallback can take over.
  std::memset(record, 0, sizeof *record);
#ifdef KORR_APPLIANCE
  // The StatCall value doubles as the system call number; only the descriptor form passes fd in
  // place of the path.
  if (call == StatCall::kDescriptor) {
    return static_cast<int>(syscall(static_cast<long>(call), fd, flags, record));
  }
  return static_cast<int>(syscall(static_cast<long>(call), path, flags, record));
#else
  // Other builds route through the platform version, handing it the UTF-8 caseless comparison for
  // name lookups.
  return korr::platform::ExtendedStat(call, path, fd, flags, record, &KLIBCUnicodeUTF8StrCaseCmp);
#endif
}

// Both 0 and -1 seconds count as "no time".
bool IsMissing(const KORRTIMESPEC &time) {
  return time.tv_sec == 0 || time.tv_sec == -1;
}

bool Earlier(const KORRTIMESPEC &a, const KORRTIMESPEC &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The earliest of the three times; when that one is missing, the earlier of
// the second and third. Ties keep the earlier field.
KORRTIMESPEC EarliestTime(const KORRSTAT &record) {
  // Example: first {0,0}, second {100,0}, third {50,0}: neither later time is earlier than 0, so
  // the first pass keeps the missing first time; the fallback then picks 50.
  KORRTIMESPEC earliest = record.firstTime;
  if (Earlier(record.secondTime, earliest)) {
    earliest = record.secondTime;
  }
  if (Earlier(record.thirdTime, earliest)) {
    earliest = record.thirdTime;
  }
  if (!IsMissing(earliest)) {
    return earliest;
  }
  return Earlier(record.thirdTime, record.secondTime) ? record.thirdTime : record.secondTime;
}

int StatWith(StatCall call, const char *path, int fd, int flags, KORRSTAT *record) {
  if (Call(call, path, fd, flags, record) != 0) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // Without the valid bit, the archive bits are cleared, so a caller never acts on bits the kernel
  // did not vouch for.
  if ((flags & KORRST_ARCHIVE) && !(record->archiveBits & KORRST_ARCHIVE_VALID)) {
    record->archiveBits &= ~static_cast<uint32_t>(KORRST_ARCHIVE_MASK);
  }
  // Nothing more to do when no creation time was asked for or the call filled it.
  if (!(flags & KORRST_CREATE_TIME) || !IsMissing(record->createTime)) {
    return 0;
  }
  // With KORRST_STAT in the same call, the record already holds the three times, so no second call
  // is needed.
  if (flags & KORRST_STAT) {
    record->createTime = EarliestTime(*record);
    return 0;
  }
  KORRSTAT times;
  // The second call goes into a separate record, so the caller's fields from the first call stay,
  // and the caseless flag carries over.
  if (Call(call, path, fd, KORRST_STAT | (flags & KORRST_IS_CASELESS), &times) != 0) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  record->createTime = EarliestTime(times);
  return 0;
}

// The path forms: checks, then the call with the caseless flag as asked.
int StatPath(StatCall call, const char *szFilePath, int flags, KORRSTAT *pSt, bool caseless) {
  CHECK_ARGUMENT(((void *)0) != szFilePath, KLIBC_ERR_BAD_PARAMETERS);
  CHECK_ARGUMENT(((void *)0) != pSt, KLIBC_ERR_BAD_PARAMETERS);
  // Only the Caseless entry points may set the flag; the plain ones reject a caller-set flag as a
  // bad parameter.
  if (caseless) {
    flags |= KORRST_IS_CASELESS;
  } else {
    CHECK_ARGUMENT(!(flags & KORRST_IS_CASELESS), KLIBC_ERR_BAD_PARAMETERS);
  }
  return StatWith(call, szFilePath, -1, flags, pSt);
}

}  // namespace

extern "C" {

int KLIBCFileStat(const char *path, int flags, KORRSTAT *record) {
  return StatPath(StatCall::kPath, path, flags, record, false);
}

int KLIBCFileStatCaseless(const char *path, int flags, KORRSTAT *record) {
  return StatPath(StatCall::kPath, path, flags, record, true);
}

int KLIBCFileLStat(const char *path, int flags, KORRSTAT *record) {
  return StatPath(StatCall::kLinkPath, path, flags, record, false);
}

int KLIBCFileLStatCaseless(const char *path, int flags, KORRSTAT *record) {
  return StatPath(StatCall::kLinkPath, path, flags, record, true);
}

int KLIBCFileFStat(int fd, int flags, KORRSTAT *pSt) {
  CHECK_ARGUMENT(0 <= fd, KLIBC_ERR_BAD_PARAMETERS);
  CHECK_ARGUMENT(((void *)0) != pSt, KLIBC_ERR_BAD_PARAMETERS);
  // A descriptor has no name to compare, so caseless is reported as unsupported rather than as a
  // bad argument.
  CHECK_ARGUMENT(!(flags & KORRST_IS_CASELESS), KLIBC_ERR_NOT_SUPPORTED);
  return StatWith(StatCall::kDescriptor, nullptr, fd, flags, pSt);
}

int KLIBCFileCreateTimeGet(const char *szFilePath, KORRTIMESPEC *pTimeSpec, int caseless,
                           KORRSTAT *record) {
  CHECK_ARGUMENT(((void *)0) != szFilePath, KLIBC_ERR_BAD_PARAMETERS);
  CHECK_ARGUMENT(NULL != pTimeSpec, KLIBC_ERR_BAD_PARAMETERS);
  // Without a caller record, KORRST_STAT is added so the scratch record holds the times for the
  // fallback. Only caseless == 1 sets the flag, and the archive rule of StatWith does not apply
  // here.
  int flags = KORRST_CREATE_TIME;
  if (record == nullptr) {
    flags |= KORRST_STAT;
  }
  if (caseless == 1) {
    flags |= KORRST_IS_CASELESS;
  }
  KORRSTAT scratch;
  if (Call(StatCall::kPath, szFilePath, -1, flags, &scratch) != 0) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  *pTimeSpec = IsMissing(scratch.createTime) ? EarliestTime(record != nullptr ? *record : scratch)
                                             : scratch.createTime;
  return 0;
}

}  // extern "C"
