// Helpers private to the configuration backup's sources: the
// invalid-argument check and the SDK error suffix of log lines.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_UTIL_CONFBKP_INTERNAL_H
#define KORR_WEBAPI_BACKUP_CONFBKP_UTIL_CONFBKP_INTERNAL_H

#include "confbkp/confbkp.h"
#include "korr/error.h"

// Fails with `failure` when cond is false: logs the condition as written
// (text), records 0x0D00 at this place.
#define CONFBKP_ARG_CHECK(cond, text, failure)                                              \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      confbkp_message(0, "%s:%d Invaild Argument (%s)=[%d]\n", kSource, __LINE__, text, 0); \
      KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, kSource, __LINE__);                           \
      return failure;                                                                       \
    }                                                                                       \
  } while (0)

// Arguments for a "korrerr=[0x%04X %s:%d]" suffix.
#define CONFBKP_KORRERR KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_UTIL_CONFBKP_INTERNAL_H
