// The bridge handlers and the module's API table.
#include "bridge.h"

#include <syslog.h>

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "korr/network.h"
#include "network_share/bridge_interface.h"
#include "network_share/network_handler.h"

namespace {

using korr::network::BridgeInterface;
using korr::network::EthernetInterface;
using korr::network::NetworkHandler;

// Length of the record array List passes to the library; List also stops at this many entries if
// the returned count is larger.
constexpr int kMaxInterfaces = 32;

// The request's one after-reply function: it finishes the work of every
// interface that has some, in item order (each call frees its interface),
// then frees the list.
void FinishAfterReply(void *arg) {
  // arg is the vector Set allocated with new; the unique_ptr deletes it on return, after each
  // pointer in it has gone to APICallback.
  std::unique_ptr<std::vector<EthernetInterface *>> interfaces(
      static_cast<std::vector<EthernetInterface *> *>(arg));
  for (EthernetInterface *interface : *interfaces)
    EthernetInterface::APICallback(interface);
}

// A text parameter; false when absent or of another type.
bool ReadText(const KORR::APIRequest &request, const char *name, std::string *out) {
  if (!request.HasParam(name))
    return false;
  Json::Value value = request.GetParam(name);
  // A numeric ifname such as 7 fails the same way as an absent one, so both get the same "ifname"
  // error.
  if (!value.isString())
    return false;
  *out = value.asString();
  return true;
}

}  // namespace

template <typename Interface>
struct InterfaceHandler<Interface>::AfterReply {
  std::vector<EthernetInterface *> interfaces;
};

template <typename Interface>
int InterfaceHandler<Interface>::Get(const std::string &name, Json::Value &out) {
  Interface interface(name);
  // The error is answered here, so callers return without answering again.
  if (interface.LoadData() < 0) {
    syslog(LOG_ERR, "%s:%d Failed to load %s", __FILE__, __LINE__, name.c_str());
    response_->SetError(kBridgeErrFailed, Json::Value());
    return -1;
  }
  out = interface.GetJson();
  return 0;
}

template <typename Interface>
void InterfaceHandler<Interface>::List() {
  KLIB_NET_INTERFACE records[kMaxInterfaces] = {};
  // Having no interface at all also ends here, as error 4300 rather than an empty list.
  int count = KLIBNetGetInterfaceInfo(records, kMaxInterfaces, KLIB_NET_TYPE_NO_SLAVE);
  if (count <= 0) {
    syslog(LOG_ERR, "%s:%d Failed to list interfaces", __FILE__, __LINE__);
    response_->SetError(kBridgeErrFailed, Json::Value());
    return;
  }
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < count && i < kMaxInterfaces; ++i) {
    const std::string name(records[i].szIfName, strnlen(records[i].szIfName, 16));
    // Drops names the type refuses; for bridges that removes members and loose veths.
    if (!Interface::HasIfname(name))
      continue;
    Json::Value item;
    // One failed load ends the list with Get's error, so no partial list is sent.
    if (Get(name, item) < 0)
      return;  // answered already
    list.append(item);
  }
  response_->SetSuccess(list);
}

template <typename Interface>
void InterfaceHandler<Interface>::Get() {
  std::string name;
  if (!ReadText(*request_, "ifname", &name)) {
    response_->SetError(kBridgeErrParam, "ifname");
    return;
  }
  // A name that is present but refused is echoed back in an object, while a missing one gets the
  // bare text "ifname".
  if (!Interface::HasIfname(name)) {
    Json::Value data(Json::objectValue);
    data["ifname"] = name;
    response_->SetError(kBridgeErrParam, data);
    return;
  }
  Json::Value reply;
  if (Get(name, reply) < 0)
    return;  // answered already
  response_->SetSuccess(reply);
}

template <typename Interface>
int InterfaceHandler<Interface>::Set(const Json::Value &item, Json::Value &out) {
  auto *interface = new Interface(item["ifname"].asString());
  NetworkHandler::SetAPIRequest(request_);
  int result = 0;
  if (interface->SetData(item) < 0) {
    int code = NetworkHandler::GetErrorCode();
    syslog(LOG_ERR, "%s:%d Failed to set %s (%d)", __FILE__, __LINE__, interface->ifname().c_str(),
           code);
    // The library's code and data pass through; code 0 means it gave none, so 4300 is used
    // instead.
    if (code != 0)
      response_->SetError(code, NetworkHandler::GetErrorData());
    else
      response_->SetError(kBridgeErrFailed, Json::Value());
    result = -1;
  } else {
    out = interface->GetResult();
  }
  // This is checked after a failed SetData too. A kept interface is then owned by the after-reply
  // list, which can only be reached while Set() has after_reply_ set.
  if (interface->NeedCallback())
    after_reply_->interfaces.push_back(interface);
  else
    delete interface;
  return result;
}

template <typename Interface>
void InterfaceHandler<Interface>::Set() {
  Json::Value configs =
      request_->HasParam("configs") ? request_->GetParam("configs") : Json::Value();
  if (!configs.isArray()) {
    response_->SetError(kBridgeErrParam, "configs");
    return;
  }
  // after_reply_ points at this frame's list only while items run, and it is cleared before
  // return.
  AfterReply after_reply;
  after_reply_ = &after_reply;
  Json::Value reply;
  bool ok = true;
  for (const Json::Value &item : configs) {
    // Each item is checked just before it is applied, so earlier items stay applied when a later
    // one is refused. An empty array runs no item and succeeds with a null reply.
    if (!item.isObject() || !item["ifname"].isString() ||
        !Interface::HasIfname(item["ifname"].asString())) {
      response_->SetError(kBridgeErrParam, "ifname");
      ok = false;
      break;
    }
    // Each item overwrites reply, so the success data is the last item's result.
    if (Set(item, reply) < 0) {
      ok = false;
      break;
    }
  }
  after_reply_ = nullptr;
  // The list is copied to the heap so it outlives this frame. It is registered even after a
  // failure, so the work left by items already applied still runs.
  if (!after_reply.interfaces.empty()) {
    response_->SetCallbackFunc(FinishAfterReply,
                               new std::vector<EthernetInterface *>(after_reply.interfaces));
  }
  if (ok)
    response_->SetSuccess(reply);
}

// The members are defined in this file, so the bridge type must be instantiated here for the
// wrappers below.
template class InterfaceHandler<BridgeInterface>;

namespace {

// No exception may reach the host: one that escapes (only memory running
// out is left) is logged and answered as a failed operation.
void Run(KORR::APIRequest *request, KORR::APIResponse *response,
         void (InterfaceHandler<BridgeInterface>::*method)()) {
  try {
    InterfaceHandler<BridgeInterface> handler(request, response);
    (handler.*method)();
  } catch (const std::exception &e) {
    syslog(LOG_ERR, "%s:%d %s: %s", __FILE__, __LINE__, request->GetAPIMethod().c_str(), e.what());
    if (!response->Answered())
      response->SetError(kBridgeErrFailed, Json::Value());
  }
}

}  // namespace

void Get(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run(request, response, &InterfaceHandler<BridgeInterface>::Get);
}

void Set(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run(request, response, &InterfaceHandler<BridgeInterface>::Set);
}

void List(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run(request, response, &InterfaceHandler<BridgeInterface>::List);
}

extern "C" {

// Each row maps an API name, version and method to a wrapper; the all-null row ends the table.
const APITableEntry gTable[] = {
    {"KORR.Core.Network.Bridge", 1, "get", Get},
    {"KORR.Core.Network.Bridge", 1, "set", Set},
    {"KORR.Core.Network.Bridge", 1, "list", List},
    {nullptr, 0, nullptr, nullptr},
};

void *GetAPITable() {
  // The table is const, but the entry point returns a plain void pointer.
  return const_cast<APITableEntry *>(gTable);
}

}  // extern "C"
