// The Wi-Fi module's exports: the API table and the handler of every row,
// and the module's error codes.
#ifndef KORR_WEBAPI_WIFI_MODULE_H
#define KORR_WEBAPI_WIFI_MODULE_H

#include "webapi/webapi.h"

#define KORR_WEBAPI_EXPORT __attribute__((visibility("default")))

// A wireless or network operation failed.
inline constexpr int kWifiErrFailed = 4300;
// A required request parameter is missing (or of another type).
inline constexpr int kWifiErrParam = 4302;

extern "C" {
KORR_WEBAPI_EXPORT extern const APITableEntry gTable[];
KORR_WEBAPI_EXPORT void *GetAPITable();
}

KORR_WEBAPI_EXPORT void WifiHotspotList(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiHotspotGet(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiHotspotSet(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiWpsSetPbc(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiWpsSetPin(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiAgentGet(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiAgentSet(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiAgentList(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiAgentConnect(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiAgentDisconnect(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiAgentScan(KORR::APIRequest *request, KORR::APIResponse *response);
KORR_WEBAPI_EXPORT void WifiAgentCreateAdhoc(KORR::APIRequest *request,
                                             KORR::APIResponse *response);

#endif  // KORR_WEBAPI_WIFI_MODULE_H
