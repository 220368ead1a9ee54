// The IPv6 tunnel web API: reads and changes the tunnel's settings (on/off,
// default IPv6 gateway, provider and credentials) kept by the platform's
// tunnel functions, and runs the service "korrtunnel" with them.
#ifndef KORR_WEBAPI_IPV6TUNNEL_IPV6TUNNEL_H
#define KORR_WEBAPI_IPV6TUNNEL_IPV6TUNNEL_H

#include <json/json.h>

#include "platform/sdk_tunnel.h"
#include "webapi/webapi.h"

// Reading or writing the settings, or stopping the service, failed.
inline constexpr int kTunnelErrFailed = 4300;
// The service did not start with the new settings.
inline constexpr int kTunnelErrStart = 4314;

inline constexpr char kTunnelInfoFile[] = "/tmp/ipv6tunnel_info";
inline constexpr char kTunnelService[] = "korrtunnel";

class IPv6Tunnel {
 public:
  IPv6Tunnel(KORR::APIRequest *request, KORR::APIResponse *response);
  ~IPv6Tunnel();
  IPv6Tunnel(const IPv6Tunnel &) = delete;
  IPv6Tunnel &operator=(const IPv6Tunnel &) = delete;

  // Reads the current state into the object and the reply; 0, or -1 with
  // 4300 answered.
  int GetData();
  // Sets the current default-gateway flag; true on success.
  bool GetGatewayInfo();
  // Merges the request into the new values; 0, or -1 when a parameter has
  // another type than its own (nothing answered).
  int Check();
  bool IsChange() const;
  // Applies the new values; 0, or -1 with the error answered.
  int SetData();
  void Get();
  void Set();

 private:
  KORR::APIRequest *request_;
  KORR::APIResponse *response_;
  bool enable_ = false;
  bool new_enable_ = false;
  bool default_gateway_ = false;
  bool new_default_gateway_ = false;
  KORR_TUNNEL_CONFIG config_;
  KORR_TUNNEL_CONFIG new_config_;
  Json::Value reply_;
};

void Get(KORR::APIRequest *request, KORR::APIResponse *response);
void Set(KORR::APIRequest *request, KORR::APIResponse *response);

#define KORR_WEBAPI_EXPORT __attribute__((visibility("default")))
extern "C" {
KORR_WEBAPI_EXPORT extern const APITableEntry gTable[];
KORR_WEBAPI_EXPORT void *GetAPITable();
}

#endif  // KORR_WEBAPI_IPV6TUNNEL_IPV6TUNNEL_H
