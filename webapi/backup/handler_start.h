// The start every handler shares: the required parameters (4400 when one is
// missing, and the first missing one logged), then, for a handler that changes state, starts or
// cancels a job or reaches other servers, the demo-mode test (116).
#ifndef KORR_WEBAPI_BACKUP_HANDLER_START_H
#define KORR_WEBAPI_BACKUP_HANDLER_START_H

#include <syslog.h>

#include "util.h"
#include "webapi/webapi.h"

// False when it has answered the request. `required` ends with nullptr; a
// nullptr list requires nothing.
inline bool HandlerStart(const KORR::APIRequest *request, KORR::APIResponse *response,
                         const char *const *required, bool refuse_demo) {
  if (!ParamValidate(request, required)) {
    // The answer names no parameter: the log says which one was missing.
    for (const char *const *name = required; *name != nullptr; ++name) {
      if (!request->HasParam(*name)) {
        syslog(LOG_ERR, "%s:%d required parameter [%s] is missing", __FILE__, __LINE__, *name);
        break;
      }
    }
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return false;
  }
  if (refuse_demo && request->IsDemoMode()) {
    response->SetError(WEBAPI_BACKUP_ERR_DEMO_MODE);
    return false;
  }
  return true;
}

#endif  // KORR_WEBAPI_BACKUP_HANDLER_START_H
