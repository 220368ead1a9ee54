// The desktop web API: the desktop timeout configured on the appliance.
#ifndef KORR_WEBAPI_DESKTOP_DESKTOP_H
#define KORR_WEBAPI_DESKTOP_DESKTOP_H

#include "webapi/webapi.h"

namespace KORR::Core::Desktop {

// The timeout key and its file; 15 when absent or unreadable.
inline constexpr char kInfoConf[] = "/etc/korrinfo.conf";
inline constexpr char kTimeoutKey[] = "kxmtimeout";
inline constexpr int kDefaultTimeout = 15;

class TimeoutHandler {
 public:
  // Neither answer reads the request.
  TimeoutHandler(APIRequest * /*request*/, APIResponse *response) : response_(response) {}
  // Answers success with null.
  void Check();
  // Answers {"timeout": n}.
  void Get();

 private:
  APIResponse *response_;
};

void CheckTimeout_v1(APIRequest *request, APIResponse *response);
void GetTimeout_v1(APIRequest *request, APIResponse *response);

}  // namespace KORR::Core::Desktop

// The host finds only these (the API table and who may call what).
#define KORR_WEBAPI_EXPORT __attribute__((visibility("default")))
extern "C" {
KORR_WEBAPI_EXPORT extern const APITableEntry gTable[];
KORR_WEBAPI_EXPORT void *GetAPITable();
KORR_WEBAPI_EXPORT const APIPermissionEntry *GetAPIPermissionTable();
}

#endif  // KORR_WEBAPI_DESKTOP_DESKTOP_H
