// WPS start by push button or PIN. The PIN goes to the daemon as given: the
// daemon judges it.
#include "wps_handler.h"

#include "module.h"
#include "params.h"
#include "wireless_core/wifi_client.h"

void WifiWpsHandler::SetPbc() {
  std::string netif;
  // A missing or unreadable netif answers the parameter error before any wireless client is made.
  if (!ReadTextParam(*request_, "netif", &netif)) {
    response_->SetError(kWifiErrParam, Json::Value());
    return;
  }
  Json::Value out;
  // On -1 the overload has already set the failure error, so only success is answered here; out
  // stays unused.
  if (SetPbc(netif, out) == 0)
    response_->SetSuccess(Json::Value());
}

void WifiWpsHandler::SetPin() {
  std::string netif;
  std::string pin;
  // Both netif and pin are required; either missing gives the same parameter error.
  if (!ReadTextParam(*request_, "netif", &netif) || !ReadTextParam(*request_, "pin", &pin)) {
    response_->SetError(kWifiErrParam, Json::Value());
    return;
  }
  Json::Value out;
  if (SetPin(netif, pin, out) == 0)
    response_->SetSuccess(Json::Value());
}

int WifiWpsHandler::SetPbc(const std::string &netif, Json::Value & /*out*/) {
  korrwireless::dbus::WifiClient client;
  // Zero or any positive result counts as started; only a negative one answers the failure error.
  if (client.EnableWPSWithPBC(netif) >= 0)
    return 0;
  response_->SetError(kWifiErrFailed, Json::Value());
  return -1;
}

int WifiWpsHandler::SetPin(const std::string &netif, const std::string &pin,
                           Json::Value & /*out*/) {
  korrwireless::dbus::WifiClient client;
  // The PIN is passed on unchecked.
  if (client.EnableWPSWithPinCode(netif, pin) >= 0)
    return 0;
  response_->SetError(kWifiErrFailed, Json::Value());
  return -1;
}
