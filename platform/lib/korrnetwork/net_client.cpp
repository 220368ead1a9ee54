// The network client over its state file.
#include "korrnetwork/net_client.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/json_store.h"

namespace korrnetwork::dbus {

NetClient::NetClient() = default;

NetClient::~NetClient() = default;

// A missing state file gives an empty list and 0; an unreadable file, or one that is not a JSON
// object, gives -1. An int at fail.GetGatewayListData is returned as it is. Otherwise type "lan"
// over {"lan":[...]} returns that array, and any other case leaves the list empty.
int NetClient::GetGatewayListData(const Json::Value &request, Json::Value &list) {
  list = Json::Value(Json::arrayValue);
  struct stat st;
  if (stat(kGatewayStateFile, &st) != 0)
    return 0;
  std::ifstream in(kGatewayStateFile);
  std::stringstream text;
  text << in.rdbuf();
  Json::Value state;
  if (!in || !korr::platform::ParseJson(text.str(), &state) || !state.isObject())
    return -1;
  const Json::Value &fail = state["fail"]["GetGatewayListData"];
  if (fail.isInt())
    return fail.asInt();
  const std::string type =
      request.isObject() && request["type"].isString() ? request["type"].asString() : std::string();
  const Json::Value &gateways = state[type];
  if (gateways.isArray())
    list = gateways;
  return 0;
}

}  // namespace korrnetwork::dbus
