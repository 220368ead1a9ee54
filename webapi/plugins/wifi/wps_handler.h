// The handler object of the "KORR.Core.Network.Wifi.WPS" rows: starts WPS
// pairing on an adapter by push button or by PIN and answers at once; the
// pairing itself is the wireless daemon's.
#ifndef KORR_WEBAPI_WIFI_WPS_HANDLER_H
#define KORR_WEBAPI_WIFI_WPS_HANDLER_H

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

class WifiWpsHandler {
 public:
  WifiWpsHandler(KORR::APIRequest *request, KORR::APIResponse *response)
      : request_(request), response_(response) {}
  virtual ~WifiWpsHandler() = default;

  void SetPbc();
  void SetPin();

  // 0, or -1 after answering 4300.
  int SetPbc(const std::string &netif, Json::Value &out);
  int SetPin(const std::string &netif, const std::string &pin, Json::Value &out);

 private:
  KORR::APIRequest *request_;
  KORR::APIResponse *response_;
};

#endif  // KORR_WEBAPI_WIFI_WPS_HANDLER_H
