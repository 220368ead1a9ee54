// The module's entry: the API table the web-API host asks for, and one free
// handler per row, which makes the row's handler object on the stack and
// calls one method of it.
#include "module.h"

#include <syslog.h>

#include <exception>

#include "hotspot_handler.h"
#include "wifiagent_handler.h"
#include "wps_handler.h"

namespace {

// No exception may reach the host: one that escapes a handler object (only
// memory running out is left) is logged and answered as a failed operation.
template <typename Handler>
void Run(KORR::APIRequest *request, KORR::APIResponse *response, void (Handler::*method)()) {
  // The handler is built inside the try block, so an exception thrown by its constructor is also
  // caught, logged and answered.
  try {
    Handler handler(request, response);
    (handler.*method)();
  } catch (const std::exception &e) {
    // The log line names the API and method of the request with the exception's text, so a failure
    // can be traced to its row.
    syslog(LOG_ERR, "%s:%d %s %s: %s", __FILE__, __LINE__, request->GetAPIName().c_str(),
           request->GetAPIMethod().c_str(), e.what());
    response->SetError(kWifiErrFailed, Json::Value());
  }
}

}  // namespace

// Each free function ties one table row to one member function. Run is instantiated once per
// handler type and builds a new handler on the stack for every request.
void WifiHotspotList(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiHotspotHandler>(request, response, &WifiHotspotHandler::List);
}

void WifiHotspotGet(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiHotspotHandler>(request, response, &WifiHotspotHandler::Get);
}

void WifiHotspotSet(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiHotspotHandler>(request, response, &WifiHotspotHandler::Set);
}

void WifiWpsSetPbc(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiWpsHandler>(request, response, &WifiWpsHandler::SetPbc);
}

void WifiWpsSetPin(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiWpsHandler>(request, response, &WifiWpsHandler::SetPin);
}

void WifiAgentGet(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiAgentHandler>(request, response, &WifiAgentHandler::Get);
}

void WifiAgentSet(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiAgentHandler>(request, response, &WifiAgentHandler::Set);
}

void WifiAgentList(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiAgentHandler>(request, response, &WifiAgentHandler::List);
}

void WifiAgentConnect(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiAgentHandler>(request, response, &WifiAgentHandler::Connect);
}

void WifiAgentDisconnect(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiAgentHandler>(request, response, &WifiAgentHandler::Disconnect);
}

void WifiAgentScan(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiAgentHandler>(request, response, &WifiAgentHandler::Scan);
}

void WifiAgentCreateAdhoc(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run<WifiAgentHandler>(request, response, &WifiAgentHandler::CreateAdhoc);
}

extern "C" {

// Each row gives the API name, version 1, the method name and the free function that serves it. A
// request is routed by these three values. The closing all-null row marks the end of the table, so
// any new row goes above it. The rows and table are extern "C", which keeps their names unmangled
// so a loader can look them up by name.
const APITableEntry gTable[] = {
    {"KORR.Core.Network.Wifi.Hotspot", 1, "list", WifiHotspotList},
    {"KORR.Core.Network.Wifi.Hotspot", 1, "get", WifiHotspotGet},
    {"KORR.Core.Network.Wifi.Hotspot", 1, "set", WifiHotspotSet},
    {"KORR.Core.Network.Wifi.WPS", 1, "start_pbc", WifiWpsSetPbc},
    {"KORR.Core.Network.Wifi.WPS", 1, "start_pin", WifiWpsSetPin},
    {"KORR.Core.Network.Wifi.Client", 1, "get", WifiAgentGet},
    {"KORR.Core.Network.Wifi.Client", 1, "set", WifiAgentSet},
    {"KORR.Core.Network.Wifi.Client", 1, "list", WifiAgentList},
    {"KORR.Core.Network.Wifi.Client", 1, "connect", WifiAgentConnect},
    {"KORR.Core.Network.Wifi.Client", 1, "disconnect", WifiAgentDisconnect},
    {"KORR.Core.Network.Wifi.Client", 1, "scan", WifiAgentScan},
    {"KORR.Core.Network.Wifi.Client", 1, "create_adhoc", WifiAgentCreateAdhoc},
    {nullptr, 0, nullptr, nullptr},
};

// gTable is defined const, yet the exported signature returns a plain void pointer. Writing
// through the returned pointer would therefore be undefined behaviour, so it may only be read.
void *GetAPITable() {
  return const_cast<APITableEntry *>(gTable);
}

}  // extern "C"
