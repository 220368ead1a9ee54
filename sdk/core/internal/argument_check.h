/*
 * Argument checks at the SDK's C boundary. A failed check is logged in the
 * SDK's usual words, "<file>:<line> Invaild Argument (<condition>)=[0]",
 * with the condition as the source writes it (so parameters carry the names
 * the log texts use), records the code and returns the failure value.
 */
#ifndef KORR_SDK_CORE_INTERNAL_ARGUMENT_CHECK_H
#define KORR_SDK_CORE_INTERNAL_ARGUMENT_CHECK_H

#include <syslog.h>

#include "korr/error.h"

namespace korr::io {

inline void LogBadArgument(const char *file, int line, const char *condition) {
  syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", file, line, condition, 0);
}

}  // namespace korr::io

#define KLIBC_CHECK_ARGUMENT(condition, code, failure) \
  KLIBC_CHECK_ARGUMENT_AS(#condition, condition, code, failure)

// For wrapping macros: they pass the text (#condition) themselves, since a
// condition handed on is expanded (NULL would be logged as what it means).
#define KLIBC_CHECK_ARGUMENT_AS(text, condition, code, failure)    \
  do {                                                             \
    if (!(condition)) {                                            \
      korr::io::LogBadArgument(KLIBC_SOURCE_FILE, __LINE__, text); \
      KLIBCErrSetEx((code), KLIBC_SOURCE_FILE, __LINE__);          \
      return failure;                                              \
    }                                                              \
  } while (0)

#endif  // KORR_SDK_CORE_INTERNAL_ARGUMENT_CHECK_H
