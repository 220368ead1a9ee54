// Hotspot list, get and set: parameter checks and answers around WifiHotspot.
#include "hotspot_handler.h"

#include "module.h"
#include "params.h"
#include "wifi.h"

// Absent or null "additional" reads as null and is passed on. Any other type that is not an array,
// such as the text "general", answers 4302 before any wireless work starts. When the working List
// fails it has already answered 4300, so this method only has to answer on success.
void WifiHotspotHandler::List() {
  Json::Value additional;
  if (!ReadOptionalArrayParam(*request_, "additional", &additional)) {
    response_->SetError(kWifiErrParam, Json::Value());
    return;
  }
  Json::Value out;
  if (List(additional, out) == 0)
    response_->SetSuccess(out);
}

// Both parameters are checked before a WifiHotspot is made. A netif that is not a text, such as {}
// or ["wlan0"], counts as missing and answers 4302.
void WifiHotspotHandler::Get() {
  std::string netif;
  Json::Value additional;
  if (!ReadTextParam(*request_, "netif", &netif) ||
      !ReadOptionalArrayParam(*request_, "additional", &additional)) {
    response_->SetError(kWifiErrParam, Json::Value());
    return;
  }
  Json::Value out;
  if (Get(netif, additional, out) == 0)
    response_->SetSuccess(out);
}

// The config must be an object, so an array answers 4302. On success the answer carries an empty
// value, and the reply shows only {"success":true}; the filled `out` is not sent.
void WifiHotspotHandler::Set() {
  std::string netif;
  Json::Value config;
  if (!ReadTextParam(*request_, "netif", &netif) ||
      !ReadObjectParam(*request_, "config", &config)) {
    response_->SetError(kWifiErrParam, Json::Value());
    return;
  }
  Json::Value out;
  if (Set(netif, config, out) == 0)
    response_->SetSuccess(Json::Value());
}

// Each working method sets the 4300 error itself and returns -1. The public caller then sets
// success only on 0, so each request gets exactly one answer.
int WifiHotspotHandler::List(const Json::Value &additional, Json::Value &out) {
  if (WifiHotspot::List(additional, out) == 0)
    return 0;
  response_->SetError(kWifiErrFailed, Json::Value());
  return -1;
}

int WifiHotspotHandler::Get(const std::string &netif, const Json::Value &additional,
                            Json::Value &out) {
  // A WifiHotspot is built for the named adapter on each call, so no adapter state is kept between
  // requests.
  WifiHotspot hotspot(netif);
  if (hotspot.Get(additional, out) == 0)
    return 0;
  response_->SetError(kWifiErrFailed, Json::Value());
  return -1;
}

int WifiHotspotHandler::Set(const std::string &netif, const Json::Value &config, Json::Value &out) {
  WifiHotspot hotspot(netif);
  if (hotspot.Set(config, out) == 0)
    return 0;
  response_->SetError(kWifiErrFailed, Json::Value());
  return -1;
}
