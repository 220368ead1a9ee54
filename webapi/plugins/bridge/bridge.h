// The bridge web API: lists the network bridges, reports one and changes the
// settings of one or more of them through the network library's bridge
// objects.
#ifndef KORR_WEBAPI_BRIDGE_BRIDGE_H
#define KORR_WEBAPI_BRIDGE_BRIDGE_H

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

// A network operation failed.
inline constexpr int kBridgeErrFailed = 4300;
// A parameter is missing or names no bridge.
inline constexpr int kBridgeErrParam = 4302;

template <typename Interface>
class InterfaceHandler {
 public:
  InterfaceHandler(KORR::APIRequest *request, KORR::APIResponse *response)
      : request_(request), response_(response) {}
  void List();
  void Get();
  void Set();
  // Loads the named interface and describes it into out; 0 or -1 (error set).
  int Get(const std::string &name, Json::Value &out);
  // Applies one configs item; 0 or -1 (error set). An interface with work
  // left for after the reply is added to the request's after-reply list.
  int Set(const Json::Value &item, Json::Value &out);

 private:
  KORR::APIRequest *request_;
  KORR::APIResponse *response_;
  // The interfaces whose work is finished after the reply, in item order.
  struct AfterReply;
  AfterReply *after_reply_ = nullptr;
};

void Get(KORR::APIRequest *request, KORR::APIResponse *response);
void Set(KORR::APIRequest *request, KORR::APIResponse *response);
void List(KORR::APIRequest *request, KORR::APIResponse *response);

#define KORR_WEBAPI_EXPORT __attribute__((visibility("default")))
extern "C" {
KORR_WEBAPI_EXPORT extern const APITableEntry gTable[];
KORR_WEBAPI_EXPORT void *GetAPITable();
}

#endif  // KORR_WEBAPI_BRIDGE_BRIDGE_H
