// The start every handler shares: the required parameters (4400 when one is
// missing; ParamValidate logs the first missing one), then, for a handler
// that changes state, starts or cancels a job or reaches other servers, the
// demo-mode test (116); and the error answer that logs its reason.
//
// An error reply carries only its code: each one writes one line to the
// system log that says why, and never a secret (names of parameters, ids,
// never their values when they may be passwords or keys).
#ifndef KORR_WEBAPI_BACKUP_HANDLER_START_H
#define KORR_WEBAPI_BACKUP_HANDLER_START_H

#include <syslog.h>

#include <source_location>
#include <string>

#include "util.h"
#include "webapi/webapi.h"

// Answers `code` and logs `reason` with the place that answered.
inline void ReplyError(KORR::APIResponse *response, int code, const std::string &reason,
                       std::source_location where = std::source_location::current()) {
  syslog(LOG_ERR, "%s:%u %s", where.file_name(), static_cast<unsigned>(where.line()),
         reason.c_str());
  response->SetError(code);
}

// 4400 for a parameter of the wrong type or out of its range.
inline void ReplyBadParam(KORR::APIResponse *response, const std::string &name,
                          std::source_location where = std::source_location::current()) {
  ReplyError(response, WEBAPI_BACKUP_ERR_BAD_PARAM, "parameter [" + name + "] is not valid", where);
}

// False when it has answered the request. `required` ends with nullptr; a
// nullptr list requires nothing.
inline bool HandlerStart(const KORR::APIRequest *request, KORR::APIResponse *response,
                         const char *const *required, bool refuse_demo) {
  if (!ParamValidate(request, required)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return false;
  }
  if (refuse_demo && request->IsDemoMode()) {
    ReplyError(response, WEBAPI_BACKUP_ERR_DEMO_MODE, "refused in demo mode");
    return false;
  }
  return true;
}

#endif  // KORR_WEBAPI_BACKUP_HANDLER_START_H
