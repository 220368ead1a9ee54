// The handler object of the "KORR.Core.Network.Wifi.Client" rows: a wireless
// adapter used as a client, through the network library's WifiAgent.
//
// A change of IP settings may cut off the browser that asked for it (the
// request came in by the address being changed). Then the reply tells the
// browser where to go next, and the settings are applied only after the
// host has sent that reply: a heap copy of them goes to the response's
// callback, APICallback, which applies and frees it.
#ifndef KORR_WEBAPI_WIFI_WIFIAGENT_HANDLER_H
#define KORR_WEBAPI_WIFI_WIFIAGENT_HANDLER_H

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

class WifiAgentHandler {
 public:
  WifiAgentHandler(KORR::APIRequest *request, KORR::APIResponse *response)
      : request_(request), response_(response) {}
  virtual ~WifiAgentHandler() = default;

  void Get();
  void Set();
  void List();
  void Connect();
  void Disconnect();
  void Scan();
  void CreateAdhoc();

  // 0, or -1 after answering 4300.
  int Get(const std::string &interface_name, Json::Value &out);
  int List(Json::Value &out);
  int Disconnect(const std::string &interface_name, Json::Value &out);
  // The agent's code: 0 or the web-API code to answer.
  int Connect(const std::string &interface_name, const Json::Value &record, Json::Value &out);
  int Scan(const std::string &interface_name, Json::Value &out);
  // Applies a copy of the settings: after the reply when deferred, else at
  // once. Always 0.
  int Set(const Json::Value &settings, bool deferred);
  // The redirect reply for a change of the settings. 0 or -1 (logged).
  int GetRedirectData(const Json::Value &settings, Json::Value &out);

  // Applies and frees a heap copy of IP settings (a Json::Value).
  static void APICallback(void *argument);

 private:
  // The first required parameter that is missing (or not a text) answers
  // 4302; false then.
  bool ReadTexts(std::initializer_list<const char *> names, Json::Value *into);
  void AnswerMissing(const char *name);

  KORR::APIRequest *request_;
  KORR::APIResponse *response_;
};

#endif  // KORR_WEBAPI_WIFI_WIFIAGENT_HANDLER_H
