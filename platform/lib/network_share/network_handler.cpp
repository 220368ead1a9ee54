// The redirect support: the request and the coming address are kept per
// process, as the handler sets them just before it asks for the reply.
#include "network_share/network_handler.h"

#include <cstdlib>

#include "wireless_core/world.h"

namespace korr::network {

namespace {

using korr::platform::wireless::RecordCall;

// Holds one process-wide record that every handler shares. SetAPIRequest and SetRedirectIP fill
// it, and GetRedirectInfo reads it, so both setters must have run before a reply can be built.
struct RedirectState {
  KORR::APIRequest *request = nullptr;
  bool has_ip = false;
  std::string ip;
  std::string netmask;
  int error_code = 0;
  Json::Value error_data;
};

// A function-local static, built on the first call and kept for the life of the process.
RedirectState &State() {
  static RedirectState state;
  return state;
}

std::string Env(const char *name) {
  const char *value = getenv(name);
  return value != nullptr ? value : "";
}

// The reply that means "stay here". GetRedirectInfo starts from it and overwrites only the fields
// a redirect needs.
Json::Value NoRedirect() {
  Json::Value reply(Json::objectValue);
  reply["redirect"] = false;
  reply["secure"] = false;
  reply["port"] = "";
  reply["auth_key"] = "";
  reply["ip_list"] = Json::Value(Json::arrayValue);
  return reply;
}

Json::Value Args(std::initializer_list<Json::Value> values) {
  Json::Value args(Json::arrayValue);
  for (const auto &value : values)
    args.append(value);
  return args;
}

}  // namespace

void NetworkHandler::SetAPIRequest(KORR::APIRequest *request) {
  State().request = request;
  Json::Value args =
      request != nullptr ? Args({request->GetAPIName(), request->GetAPIMethod()}) : Args({});
  int ignored = 0;
  RecordCall("NetworkHandler::SetAPIRequest", "", args, &ignored);
}

void NetworkHandler::SetRedirectIP(const std::string &ip, const std::string &netmask) {
  State().has_ip = true;
  State().ip = ip;
  State().netmask = netmask;
  int ignored = 0;
  RecordCall("NetworkHandler::SetRedirectIP", "", Args({ip, netmask}), &ignored);
}

int NetworkHandler::GetRedirectInfo(Json::Value &out) {
  int injected = 0;
  // When RecordCall reports true, the code it left in injected is returned as is, and the stored
  // state is not consulted.
  if (RecordCall("NetworkHandler::GetRedirectInfo", "", Args({}), &injected))
    return injected;
  const RedirectState &state = State();
  // Until a non-null request and an address have both been set, the answer is -1 and out is left
  // unchanged.
  if (state.request == nullptr || !state.has_ip)
    return -1;
  Json::Value reply = NoRedirect();
  const char *server_addr = getenv("SERVER_ADDR");
  if (server_addr == nullptr || state.ip != server_addr) {
    reply["redirect"] = true;
    // Only HTTPS set exactly to "on" counts as secure; unset gives "" and so false.
    reply["secure"] = Env("HTTPS") == "on";
    reply["port"] = Env("SERVER_PORT");
    reply["ip_list"].append(state.ip);
  }
  out = reply;
  return 0;
}

int NetworkHandler::GetErrorCode() {
  return State().error_code;
}

Json::Value NetworkHandler::GetErrorData() {
  return State().error_data;
}

// Only stores the pair; the two getters return whatever was set last, or 0 and a null value before
// any call.
void NetworkHandler::SetError(int code, const Json::Value &data) {
  State().error_code = code;
  State().error_data = data;
}

}  // namespace korr::network
