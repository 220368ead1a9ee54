// The Wi-Fi client rows: parameter checks, the connection records handed to
// the agent, and the redirect care of an IP settings change.
#include "wifiagent_handler.h"

#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>

#include "korr/conffile.h"
#include "module.h"
#include "network_share/network_handler.h"
#include "network_share/wifi_agent.h"
#include "params.h"
#include "platform/sdk_network.h"

namespace {

// The reply of a settings change that cannot cut off the browser.
Json::Value NoRedirectReply() {
  Json::Value reply(Json::objectValue);
  // false: the host keeps the browser where it is, and the empty port, key and address list go
  // with it.
  reply["redirect"] = false;
  reply["secure"] = false;
  reply["port"] = "";
  reply["auth_key"] = "";
  reply["ip_list"] = Json::Value(Json::arrayValue);
  return reply;
}

// The redirect reply's "redirect" as a boolean (a number counts as one).
bool RedirectFlag(const Json::Value &reply) {
  const Json::Value &flag = JsonMember(reply, "redirect");
  if (flag.isBool())
    return flag.asBool();
  // For example 1 gives true, 0 gives false, and the string "true" gives false.
  return flag.isNumeric() && flag.asDouble() != 0;
}

// A fixed-size text field of the interface record, up to its first NUL.
std::string Field(const char *field, size_t size) {
  // strnlen stops at size, so a field filled to the end with no NUL still gives at most size
  // characters.
  return std::string(field, strnlen(field, size));
}

// An interface name that can stand in a file name.
bool IsPlainName(const std::string &name) {
  // Rejects names that would leave /etc/dhcpc in the lease path, such as ".." or "../x".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The current time as the agent's records carry it: signed 32-bit seconds.
Json::Value AccessTime() {
  // Narrowed to 32 bits before it becomes a Json::Int.
  return Json::Value(static_cast<Json::Int>(static_cast<int32_t>(time(nullptr))));
}

}  // namespace

void WifiAgentHandler::AnswerMissing(const char *name) {
  Json::Value detail;
  // Only interface_name gets a detail; every other missing name answers 4302 with a null detail.
  if (strcmp(name, "interface_name") == 0)
    detail = "interface_name";
  response_->SetError(kWifiErrParam, detail);
}

bool WifiAgentHandler::ReadTexts(std::initializer_list<const char *> names, Json::Value *into) {
  // Stops at the first missing name; names read before it are already in *into.
  for (const char *name : names) {
    std::string text;
    if (!ReadTextParam(*request_, name, &text)) {
      AnswerMissing(name);
      return false;
    }
    (*into)[name] = text;
  }
  return true;
}

void WifiAgentHandler::Get() {
  Json::Value params(Json::objectValue);
  if (!ReadTexts({"interface_name"}, &params))
    return;
  Json::Value out;
  // A failure was answered inside Get(name, out), so nothing more is set here.
  if (Get(params["interface_name"].asString(), out) == 0)
    response_->SetSuccess(out);
}

void WifiAgentHandler::List() {
  Json::Value out;
  if (List(out) == 0)
    response_->SetSuccess(out);
}

void WifiAgentHandler::Disconnect() {
  Json::Value params(Json::objectValue);
  if (!ReadTexts({"interface_name"}, &params))
    return;
  Json::Value out;
  if (Disconnect(params["interface_name"].asString(), out) == 0)
    response_->SetSuccess(out);
}

void WifiAgentHandler::Scan() {
  Json::Value params(Json::objectValue);
  if (!ReadTexts({"interface_name"}, &params))
    return;
  Json::Value out;
  // Unlike Get, the agent's own code is answered here, as the web-API code.
  int code = Scan(params["interface_name"].asString(), out);
  if (code != 0) {
    response_->SetError(code, Json::Value());
    return;
  }
  response_->SetSuccess(out);
}

void WifiAgentHandler::Connect() {
  Json::Value record(Json::objectValue);
  // All nine texts are required; they make up the connection record passed to the agent.
  if (!ReadTexts({"interface_name", "essid", "bssid", "user", "password", "opmode", "hwmode",
                  "security", "encryption"},
                 &record)) {
    return;
  }
  std::string interface_name = record["interface_name"].asString();
  // interface_name only picks the agent and is not part of the record.
  record.removeMember("interface_name");
  record["access_time"] = AccessTime();
  Json::Value out;
  int code = Connect(interface_name, record, out);
  if (code != 0) {
    response_->SetError(code, Json::Value());
    return;
  }
  response_->SetSuccess(out);
}

void WifiAgentHandler::CreateAdhoc() {
  Json::Value record(Json::objectValue);
  if (!ReadTexts({"interface_name", "essid", "password", "security"}, &record))
    return;
  std::string interface_name = record["interface_name"].asString();
  record.removeMember("interface_name");
  // An ad-hoc network is always an open-encryption b/g/n cell of its own.
  record["bssid"] = "00:00:00:00:00:00";
  record["opmode"] = "Ad-Hoc";
  record["hwmode"] = "bgn";
  record["encryption"] = "NONE";
  // Ad-hoc creation goes through the same Connect path as joining a network.
  record["access_time"] = AccessTime();
  Json::Value out;
  int code = Connect(interface_name, record, out);
  if (code != 0) {
    response_->SetError(code, Json::Value());
    return;
  }
  response_->SetSuccess(out);
}

void WifiAgentHandler::Set() {
  struct Param {
    const char *name;
    bool boolean;
  };
  static constexpr Param kParams[] = {
      {"interface_name", false},    {"is_dhcp", true},  {"ip", false},
      {"netmask", false},           {"gateway", false}, {"dns", false},
      {"is_default_gateway", true},
  };
  Json::Value settings(Json::objectValue);
  for (const auto &param : kParams) {
    std::string text;
    bool flag = false;
    // The two booleans go through ReadBoolParam; the rest must be texts.
    bool read = param.boolean ? ReadBoolParam(*request_, param.name, &flag)
                              : ReadTextParam(*request_, param.name, &text);
    if (!read) {
      AnswerMissing(param.name);
      return;
    }
    settings[param.name] = param.boolean ? Json::Value(flag) : Json::Value(text);
  }
  Json::Value redirect;
  // Every parameter was read before this point, so a missing one never reaches the redirect check.
  if (GetRedirectData(settings, redirect) < 0) {
    // Nothing is answered and nothing applied: the browser could not be told
    // where to go.
    syslog(LOG_ERR, "%s:%d Failed to get redirect data", __FILE__, __LINE__);
    return;
  }
  // The reply is set before Set: when redirect is true, Set only registers APICallback, which runs
  // after this reply has gone.
  response_->SetSuccess(redirect);
  // When no redirect is needed, for example because the request came in by another address, the
  // settings are applied at once.
  Set(settings, RedirectFlag(redirect));
}

int WifiAgentHandler::Get(const std::string &interface_name, Json::Value &out) {
  WifiAgent agent(interface_name);
  if (agent.Get(out) >= 0)
    return 0;
  // Any negative result from the agent answers 4300 here, so the callers above only set success.
  response_->SetError(kWifiErrFailed, Json::Value());
  return -1;
}

int WifiAgentHandler::List(Json::Value &out) {
  if (WifiAgent::List(out) >= 0)
    return 0;
  response_->SetError(kWifiErrFailed, Json::Value());
  return -1;
}

int WifiAgentHandler::Disconnect(const std::string &interface_name, Json::Value &out) {
  WifiAgent agent(interface_name);
  if (agent.Disconnect(out) >= 0)
    return 0;
  response_->SetError(kWifiErrFailed, Json::Value());
  return -1;
}

int WifiAgentHandler::Connect(const std::string &interface_name, const Json::Value &record,
                              Json::Value &out) {
  WifiAgent agent(interface_name);
  // No answer is set here; callers answer with the returned code.
  return agent.Connect(record, out);
}

int WifiAgentHandler::Scan(const std::string &interface_name, Json::Value &out) {
  WifiAgent agent(interface_name);
  return agent.Scan(out);
}

int WifiAgentHandler::Set(const Json::Value &settings, bool deferred) {
  // Heap copy: APICallback frees it, whether it runs now or as the response's callback.
  auto *copy = new Json::Value(settings);
  if (deferred) {
    response_->SetCallbackFunc(APICallback, copy);
    return 0;
  }
  APICallback(copy);
  return 0;
}

int WifiAgentHandler::GetRedirectData(const Json::Value &settings, Json::Value &out) {
  // An empty or non-object input is logged and fails, and then Set answers nothing.
  if (!settings.isObject() || settings.empty()) {
    syslog(LOG_ERR, "%s:%d Input args for GetRedirectData should not be empty", __FILE__, __LINE__);
    return -1;
  }
  KORR_NET_INFO record{};
  // Cut to one byte less than the field, so the zero-filled field always ends in a NUL.
  const std::string requested =
      JsonTextOf(JsonMember(settings, "interface_name")).substr(0, sizeof record.szIfName - 1);
  memcpy(record.szIfName, requested.data(), requested.size());
  char name[sizeof record.szIfName] = {};
  // The lookup reads its name from a buffer apart from the record it fills.
  memcpy(name, record.szIfName, sizeof name);
  // The address this request came in by; without one this browser cannot be
  // reached through the interface, whatever its address.
  const char *server_addr = getenv("SERVER_ADDR");
  if (KORRNetIFGetInfo(name, KORR_NETIF_BY_NAME, &record) <= 0 || server_addr == nullptr ||
      Field(record.szIP, sizeof record.szIP) != server_addr) {
    out = NoRedirectReply();
    return 0;
  }

  std::string address;
  std::string netmask;
  // With DHCP the new address comes from the lease file, since the request carries none to use.
  if (JsonMember(settings, "is_dhcp").asBool()) {
    // The lease file is named after the interface the platform found, never
    // after the request's text.
    const std::string found = Field(record.szIfName, sizeof record.szIfName);
    if (!IsPlainName(found) || KORRIGetDHCPTestNetInfo(&record) < 0) {
      syslog(LOG_ERR, "%s:%d Failed to get dhcp info [%s]", __FILE__, __LINE__, found.c_str());
      return -1;
    }
    const std::string lease = "/etc/dhcpc/dhcpcd-" + found + ".info";
    // Both reads are bounded to 20 bytes; a result of 0 or less fails either read.
    if (KLIBCFileGetKeyValue(lease.c_str(), "IPADDR", record.szIP, 20, 0) <= 0) {
      syslog(LOG_ERR, "%s:%d Failed to get dhcp ip[%s]", __FILE__, __LINE__, found.c_str());
      return -1;
    }
    if (KLIBCFileGetKeyValue(lease.c_str(), "NETMASK", record.szNetmask, 20, 0) < 1) {
      syslog(LOG_ERR, "%s:%d Failed to get dhcp mask[%s]", __FILE__, __LINE__, found.c_str());
      return -1;
    }
    address = Field(record.szIP, sizeof record.szIP);
    netmask = Field(record.szNetmask, sizeof record.szNetmask);
  } else {
    // The same 19-character bound as the 20-byte lease reads.
    address = JsonTextOf(JsonMember(settings, "ip")).substr(0, 19);
    netmask = JsonTextOf(JsonMember(settings, "netmask")).substr(0, 19);
  }
  // The request goes to NetworkHandler before the address and mask, and the redirect reply is read
  // from it last.
  korr::network::NetworkHandler::SetAPIRequest(request_);
  korr::network::NetworkHandler::SetRedirectIP(address, netmask);
  korr::network::NetworkHandler::GetRedirectInfo(out);
  return 0;
}

void WifiAgentHandler::APICallback(void *argument) {
  // A null argument has no copy to free and is only logged.
  if (argument == nullptr) {
    syslog(LOG_ERR, "%s:%d Input args for APICallback should not be null", __FILE__, __LINE__);
    return;
  }
  // The callback owns the copy from here on.
  std::unique_ptr<Json::Value> settings(static_cast<Json::Value *>(argument));
  try {
    if (settings->empty()) {
      syslog(LOG_ERR, "%s:%d Input info for APICallback is empty", __FILE__, __LINE__);
      return;
    }
    // Applying needs interface_name to choose the agent.
    if (!settings->isObject() || !settings->isMember("interface_name")) {
      syslog(LOG_ERR, "%s:%d Input [%s] for APICallback is not a member of input", __FILE__,
             __LINE__, "interface_name");
      return;
    }
    std::unique_ptr<WifiAgent> agent(new (std::nothrow)
                                         WifiAgent(JsonTextOf((*settings)["interface_name"])));
    if (agent == nullptr) {
      syslog(LOG_ERR, "%s:%d Failed on new pAgent", __FILE__, __LINE__);
      return;
    }
    // The reply has gone: a failure here cannot be reported.
    agent->Set(*settings);
  } catch (const std::exception &e) {
    // No exception leaves the callback; it is only logged.
    syslog(LOG_ERR, "%s:%d %s", __FILE__, __LINE__, e.what());
  }
}
