// The current local date and time as a KORR_DATE_TIME record.
#include <korr/datetime.h>
#include <korr/error.h>

#include <ctime>

// Fills the record from the wall clock converted to local time by the reentrant localtime_r,
// turning tm's years-since-1900 and zero-based month into calendar numbers. It returns 0, or -1
// with an error recorded on a null record or a failed clock call.
extern "C" int KORRDateGet(KORR_DATE_TIME *pDate) {
  if (pDate == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    KLIBC_ERR(KLIBC_ERR_SYSCALL_FAILED);
    return -1;
  }
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) {
    KLIBC_ERR(KLIBC_ERR_SYSCALL_FAILED);
    return -1;
  }
  pDate->year = local.tm_year + 1900;
  pDate->month = local.tm_mon + 1;
  pDate->day = local.tm_mday;
  pDate->hour = local.tm_hour;
  pDate->minute = local.tm_min;
  pDate->second = local.tm_sec;
  return 0;
}
