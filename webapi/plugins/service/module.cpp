// The handler object, its helpers shared by every action, and the module's
// API table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "korr/error.h"
#include "platform/sdk_service.h"
#include "platform/string_bundle.h"
#include "service_man_handler.h"
namespace {
// The one service that may not be controlled through this API.
const char *const gszNotSupActServList[] = {"iscsitrg"};
// Firewall services without traffic control.
const char *const gszTcExcludeServList[] = {
    "KORR.KBV.Fetchmoor.Application_http",
    "KORR.KBV.Fetchmoor.Application_https",
    "vpn_server_pptp",
    "vpn_server_openvpn",
};
// Each row maps a protocol word to its bit value; ProtocolToStr scans the rows until it reaches
// the row whose bits is -1.
struct ProtoWord {
  const char *text;
  int bits;
};
// Rows are scanned in order, so the first row with matching bits wins; "all" is 3, tcp (1) plus
// udp (2), and the last row only ends the scan.
const ProtoWord _wordProto[] = {
    {"tcp", 1}, {"udp", 2}, {"icmp", 4}, {"all", 3}, {"", -1},
};
// The number before a port text's first "-" (a single port or a range's
// first port).
long PortStart(const char *text) {
  // strtol stops at the first character that is not a digit, so "8000-8010" gives 8000 and "443"
  // gives 443; text with no leading digits gives 0.
  return strtol(text, nullptr, 10);
}
// Orders port texts by their start port only; used with stable_sort, so "80" and "80-90" keep
// their list order.
bool PortRangeLess(const std::string &left, const std::string &right) {
  return PortStart(left.c_str()) < PortStart(right.c_str());
}
}  // namespace
ServiceManHandler::ServiceManHandler(KORR::APIRequest *request, KORR::APIResponse *response)
    : ServerFormHandler(), request_(request), response_(response) {}
ServiceManHandler::~ServiceManHandler() = default;
void ServiceManHandler::HandleLoadAction() {}
void ServiceManHandler::HandleApplyAction() {}
// code_ must be set before this call: kServiceSuccess sends data as the success payload, and any
// other code sends it as error data.
void ServiceManHandler::Answer(const Json::Value &data) {
  if (code_ == kServiceSuccess)
    response_->SetSuccess(data);
  else
    response_->SetError(code_, data);
}
// Accepts one string or an array of strings and appends them to list; items already pushed stay in
// list when false is returned.
bool ServiceManHandler::ConvertJArrayToList(const Json::Value &json, KLIBSZLIST *&list) {
  if (json.isString())
    return KLIBCSzListPush(&list, json.asCString()) >= 0;
  if (!json.isArray())
    return false;
  for (const Json::Value &item : json) {
    // Only texts name services: anything else refuses the whole list.
    if (!item.isString() || KLIBCSzListPush(&list, item.asCString()) < 0)
      return false;
  }
  return true;
}
void ServiceManHandler::ConvertListToJArray(const KLIBSZLIST *list, Json::Value &json) {
  std::vector<std::string> ports;
  // A null list gives an empty array.
  for (int i = 0; list != nullptr && i < list->count; ++i)
    ports.emplace_back(KLIBCSzListGet(list, i));
  // Sorting turns "8080", "21", "1000-2000" into "21", "1000-2000", "8080".
  std::stable_sort(ports.begin(), ports.end(), PortRangeLess);
  json = Json::Value(Json::arrayValue);
  for (const std::string &port : ports)
    json.append(port);
}
// Returns false for a null text or a non-array json, so callers can pass an absent request
// parameter as a null Value.
bool ServiceManHandler::JArrayContainStr(const char *text, const Json::Value &json) {
  if (text == nullptr || !json.isArray())
    return false;
  for (const Json::Value &item : json) {
    if (item.isString() && item.asString() == text)
      return true;
  }
  return false;
}
// Requires json to be an object holding key with the given type; a type outside the three cases
// falls through to false.
bool ServiceManHandler::CheckJsonParam(const Json::Value &json, const char *key,
                                       WEBAPI_SERVICE_JSON_TYPE type) {
  if (!json.isObject() || !json.isMember(key))
    return false;
  const Json::Value &value = json[key];
  switch (type) {
    case WEBAPI_SERVICE_JSON_STRING:
      return value.isString();
    case WEBAPI_SERVICE_JSON_BOOL:
      return value.isBool();
    case WEBAPI_SERVICE_JSON_ARRAY:
      return value.isArray();
  }
  return false;
}
bool ServiceManHandler::CheckReqParam(const char *name, WEBAPI_SERVICE_JSON_TYPE type) {
  // Only a missing parameter sets code_ here; a wrong type returns false with code_ untouched, so
  // callers set their own code.
  if (!request_->HasParam(name)) {
    code_ = kServiceErrParam;
    return false;
  }
  // Wraps the parameter in a one-key object so that CheckJsonParam can do the type check.
  Json::Value params(Json::objectValue);
  params[name] = request_->GetParam(name, Json::Value());
  return CheckJsonParam(params, name, type);
}
// Refuses only the ids in gszNotSupActServList; a null id passes.
bool ServiceManHandler::IsSupportAction(const char *id) {
  for (const char *refused : gszNotSupActServList) {
    if (id != nullptr && strcmp(id, refused) == 0)
      return false;
  }
  return true;
}
// Uses the same pattern over gszTcExcludeServList, so a null name counts as supporting traffic
// control.
bool ServiceManHandler::IsSupportTc(const char *name) {
  for (const char *excluded : gszTcExcludeServList) {
    if (name != nullptr && strcmp(name, excluded) == 0)
      return false;
  }
  return true;
}
// Either requested kind is enough: port forwarding is judged by the node's flag and traffic
// control by the exclude list; with both false nothing matches. node must not be null.
bool ServiceManHandler::IsQuerytype(const KORR_FW_SERVICE *node, bool portForward,
                                    bool trafficControl) {
  if (portForward && node->blPortForward != 0)
    return true;
  return trafficControl && IsSupportTc(node->szName);
}
const char *ServiceManHandler::ProtocolToStr(int bits) {
  for (const ProtoWord *row = _wordProto; row->bits != -1; ++row) {
    if (row->bits == bits)
      return row->text;
  }
  // Bits with no row, such as 0 or 5, also answer "all".
  return "all";
}
// Looks key up in the string bundle named by section; an empty text counts as not found, so
// callers fall back to their own text. Output is cut to size-1 characters.
int ServiceManHandler::Geti18nName(const char *section, const char *key, char *buffer, int size) {
  if (section == nullptr || key == nullptr || buffer == nullptr || size <= 0)
    return -1;
  StringBundle bundle(section, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string text = bundle.Text(key, "");
  if (text.empty())
    return -1;
  snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
  return 0;
}
int ServiceManHandler::GetDisplayName(const char *id, char *buffer, int size) {
  if (id == nullptr || buffer == nullptr || size <= 0) {
    SERVICEMAN_LOG("Bad Parameter");
    return -1;
  }
  char text[1024] = "";
  if (KLIBServicecfgDisplayNameGet(id, text, sizeof text) != 0)
    return -1;
  // The configured display name is either plain text or "section:key"; for "A:B" key B is looked
  // up in section A, while text with no colon, or with nothing after it, is returned whole.
  char *colon = strchr(text, ':');
  if (colon == nullptr || colon[1] == '\0') {
    snprintf(buffer, static_cast<size_t>(size), "%s", text);
    return 0;
  }
  *colon = '\0';
  // The colon has been overwritten with a terminator, so text now holds only the section part,
  // which is also the fallback when the bundle lookup fails.
  if (Geti18nName(text, colon + 1, buffer, size) != 0)
    snprintf(buffer, static_cast<size_t>(size), "%s", text);
  return 0;
}
namespace {
// Runs one action on a handler built for the request. No exception reaches
// the host: one that escapes (memory running out) is logged and answered as
// a failure.
void Run(KORR::APIRequest *request, KORR::APIResponse *response,
         void (ServiceManHandler::*action)()) {
  // A fresh handler is built for each call, so code_ and other state never carry over between
  // requests.
  try {
    ServiceManHandler handler(request, response);
    (handler.*action)();
  } catch (const std::exception &e) {
    SERVICEMAN_LOG("%s: %s", request->GetAPIMethod().c_str(), e.what());
    // The action may have answered already before it threw; the error is sent only when nothing
    // was answered.
    if (!response->Answered())
      response->SetError(kServiceErrFailed, Json::Value());
  }
}
}  // namespace
void doServiceGet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run(request, response, &ServiceManHandler::HandleGetAction);
}
void doServiceControl_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run(request, response, &ServiceManHandler::HandleControlAction);
}
void doPortInfoLoad_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run(request, response, &ServiceManHandler::HandleLoadPortAction);
}
void doServiceConfGet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run(request, response, &ServiceManHandler::HandleConfGetAction);
}
void doServiceConfSet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run(request, response, &ServiceManHandler::HandleConfSetAction);
}
extern "C" {
// The host-facing table of API name, version, method and handler, ended by an all-null row.
const APITableEntry gTable[] = {
    {"KORR.Core.Service", 1, "get", doServiceGet_v1},
    {"KORR.Core.Service", 1, "control", doServiceControl_v1},
    {"KORR.Core.Service.PortInfo", 1, "load", doPortInfoLoad_v1},
    {"KORR.Core.Service.Conf", 1, "get", doServiceConfGet_v1},
    {"KORR.Core.Service.Conf", 1, "set", doServiceConfSet_v1},
    {nullptr, 0, nullptr, nullptr},
};
// Hands the host a non-const pointer to the constant table.
void *GetAPITable() {
  return const_cast<APITableEntry *>(gTable);
}
}  // extern "C"
