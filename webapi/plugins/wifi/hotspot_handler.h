// The handler object of the "KORR.Core.Network.Wifi.Hotspot" rows: list, get
// and set of the appliance's access-point adapters. The public methods read
// the request and answer; the working methods answer 4300 themselves when
// the wireless operation fails and return -1.
#ifndef KORR_WEBAPI_WIFI_HOTSPOT_HANDLER_H
#define KORR_WEBAPI_WIFI_HOTSPOT_HANDLER_H

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

class WifiHotspotHandler {
 public:
  WifiHotspotHandler(KORR::APIRequest *request, KORR::APIResponse *response)
      : request_(request), response_(response) {}
  virtual ~WifiHotspotHandler() = default;

  void List();
  void Get();
  void Set();

  int List(const Json::Value &additional, Json::Value &out);
  int Get(const std::string &netif, const Json::Value &additional, Json::Value &out);
  int Set(const std::string &netif, const Json::Value &config, Json::Value &out);

 private:
  KORR::APIRequest *request_;
  KORR::APIResponse *response_;
};

#endif  // KORR_WEBAPI_WIFI_HOTSPOT_HANDLER_H
