// The desktop timeout handlers and the module's API table.
#include "desktop.h"

#include <climits>
#include <cstdlib>

#include "korr/conffile.h"

namespace KORR::Core::Desktop {

namespace {

// The value as strtol reads it (blanks skipped, digits up to the first other
// character, 0 without digits), held to the int range so that both the
// 32-bit and the 64-bit builds answer the same for a huge value.
int ParseTimeout(const char *text) {
  long long value = strtoll(text, nullptr, 10);
  if (value > INT_MAX)
    return INT_MAX;
  if (value < INT_MIN)
    return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

void TimeoutHandler::Check() {
  response_->SetSuccess(Json::Value());
}

void TimeoutHandler::Get() {
  Json::Value reply(Json::objectValue);
  reply["timeout"] = kDefaultTimeout;
  char buffer[256] = {};
  if (KLIBCFileGetKeyValue(kInfoConf, kTimeoutKey, buffer, sizeof buffer, 0) > 0)
    reply["timeout"] = ParseTimeout(buffer);
  response_->SetSuccess(reply);
}

void CheckTimeout_v1(APIRequest *request, APIResponse *response) {
  TimeoutHandler handler(request, response);
  handler.Check();
}

void GetTimeout_v1(APIRequest *request, APIResponse *response) {
  TimeoutHandler handler(request, response);
  handler.Get();
}

}  // namespace KORR::Core::Desktop

extern "C" {

const APITableEntry gTable[] = {
    {"KORR.Core.Desktop.Timeout", 1, "check", KORR::Core::Desktop::CheckTimeout_v1},
    {"KORR.Core.Desktop.Timeout", 1, "get", KORR::Core::Desktop::GetTimeout_v1},
    {nullptr, 0, nullptr, nullptr},
};

void *GetAPITable() {
  return const_cast<APITableEntry *>(gTable);
}

// Who may call what beyond the administrators (every API not named here is
// theirs alone): every user's desktop asks
// for the timeout of her session.
const APIPermissionEntry gPermissionTable[] = {
    {"KORR.Core.Desktop.Timeout", nullptr, kAPIGrantUser},
    {nullptr, nullptr, 0},
};

const APIPermissionEntry *GetAPIPermissionTable() {
  return gPermissionTable;
}

}  // extern "C"
