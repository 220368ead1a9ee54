// The IPv6 tunnel handlers and the module's API table.
#include "ipv6tunnel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "base/io.h"
#include "base/path_walk.h"
#include "file_rewrite.h"
#include "korr/conffile.h"
#include "korr/service.h"
#include "korrnetwork/net_client.h"

namespace {

// The key file holds one short line; more is not the file this module wrote.
constexpr size_t kMaxSavedSize = 64 << 10;

template <size_t N>
void CopyField(char (&field)[N], const std::string &text) {
  snprintf(field, N, "%s", text.c_str());
}

// A file's whole content, to put back later; false when there is none. The
// key file lies in "/tmp": only a regular file at the name itself counts,
// never a link's target and never a FIFO that would hold the request.
bool SaveFile(const char *path, std::string *content) {
  korr::io::UniqueFd fd(korr::io::OpenRegularFileAt(AT_FDCWD, path));
  if (!fd.ok())
    return false;
  std::string text = korr::io::ReadToEnd(fd.get(), kMaxSavedSize + 1);
  if (text.size() > kMaxSavedSize)
    return false;
  *content = std::move(text);
  return true;
}

// Puts the saved content back by the SDK's copy and rename, which never
// writes through a link at the name; a file that was not there goes (a link
// put there is removed, not followed).
void RestoreFile(const char *path, bool existed, const std::string &content) {
  if (!existed) {
    unlink(path);
    return;
  }
  korr::core::FileRewrite rewrite(path);
  bool restored = rewrite.Open() && rewrite.Write(content) && rewrite.Commit();
  if (!restored)
    syslog(LOG_ERR, "%s:%d Failed to restore %s", __FILE__, __LINE__, path);
}

}  // namespace

IPv6Tunnel::IPv6Tunnel(KORR::APIRequest *request, KORR::APIResponse *response)
    : request_(request), response_(response) {
  memset(&config_, 0, sizeof config_);
  memset(&new_config_, 0, sizeof new_config_);
}

IPv6Tunnel::~IPv6Tunnel() = default;

bool IPv6Tunnel::GetGatewayInfo() {
  korrnetwork::dbus::NetClient client;
  Json::Value request(Json::objectValue);
  request["type"] = "GTYPE_V6";
  Json::Value list;
  if (client.GetGatewayListData(request, list) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to GetGatewayListData", __FILE__, __LINE__);
    return false;
  }
  default_gateway_ = false;
  if (!list.isArray())
    return true;
  for (const Json::Value &entry : list) {
    if (!entry.isObject() || !entry["class"].isString() ||
        entry["class"].asString() != "ipv6tunnel")
      continue;
    default_gateway_ = entry["priority"].isInt() && entry["priority"].asInt() == 0;
    break;
  }
  return true;
}

int IPv6Tunnel::GetData() {
  if (!GetGatewayInfo()) {
    syslog(LOG_ERR, "%s:%d Failed to get gateway info", __FILE__, __LINE__);
    response_->SetError(kTunnelErrFailed, Json::Value());
    return -1;
  }
  int state = KORRTunnelConfigGet(&config_);
  if (state != 0 && state != 1) {
    syslog(LOG_ERR, "%s:%d Failed to get ipv6 tunnel info", __FILE__, __LINE__);
    response_->SetError(kTunnelErrFailed, Json::Value());
    return -1;
  }
  enable_ = state == 1;
  reply_ = Json::Value(Json::objectValue);
  reply_["tunnel_enable"] = enable_;
  reply_["is_default_gateway"] = default_gateway_;
  reply_["tunnel_auth"] = config_.anonymous == 0;
  reply_["tunnel_username"] = std::string(config_.username, strnlen(config_.username, 256));
  reply_["tunnel_password"] = std::string(config_.password, strnlen(config_.password, 32));
  reply_["tunnel_isp"] = std::string(config_.isp, strnlen(config_.isp, 256));

  char address[60] = {};
  int found = KORRLnxV6IPGet("tun", address, 1);
  if (found == -1) {
    syslog(LOG_ERR, "%s:%d Failed to get ipv6 (tun)", __FILE__, __LINE__);
    response_->SetError(kTunnelErrFailed, Json::Value());
    return -1;
  }
  reply_["tunnel_connected"] = found != 0;
  reply_["tunnel_ip"] = found != 0 ? std::string(address, strnlen(address, sizeof address)) : "";
  return 0;
}

int IPv6Tunnel::Check() {
  new_enable_ = enable_;
  new_default_gateway_ = false;
  new_config_ = config_;
  // Every parameter is read before any is taken: one of another type
  // refuses the whole request.
  const char *flags[] = {"tunnel_enable", "is_default_gateway", "tunnel_auth"};
  const char *texts[] = {"tunnel_username", "tunnel_password", "tunnel_isp"};
  for (const char *name : flags) {
    if (request_->HasParam(name) && !request_->GetParam(name, Json::Value()).isBool())
      return -1;
  }
  for (const char *name : texts) {
    if (request_->HasParam(name) && !request_->GetParam(name, Json::Value()).isString())
      return -1;
  }
  if (request_->HasParam("tunnel_enable"))
    new_enable_ = request_->GetParam("tunnel_enable", Json::Value()).asBool();
  if (request_->HasParam("is_default_gateway"))
    new_default_gateway_ = request_->GetParam("is_default_gateway", Json::Value()).asBool();
  if (request_->HasParam("tunnel_auth"))
    new_config_.anonymous = request_->GetParam("tunnel_auth", Json::Value()).asBool() ? 0 : 1;
  if (request_->HasParam("tunnel_username"))
    CopyField(new_config_.username,
              request_->GetParam("tunnel_username", Json::Value()).asString());
  if (request_->HasParam("tunnel_password"))
    CopyField(new_config_.password,
              request_->GetParam("tunnel_password", Json::Value()).asString());
  if (request_->HasParam("tunnel_isp"))
    CopyField(new_config_.isp, request_->GetParam("tunnel_isp", Json::Value()).asString());
  return 0;
}

bool IPv6Tunnel::IsChange() const {
  return enable_ != new_enable_ || default_gateway_ != new_default_gateway_ ||
         (config_.anonymous != 0) != (new_config_.anonymous != 0) ||
         strcmp(config_.username, new_config_.username) != 0 ||
         strcmp(config_.password, new_config_.password) != 0 ||
         strcmp(config_.isp, new_config_.isp) != 0;
}

int IPv6Tunnel::SetData() {
  if (!new_enable_) {
    if (KLIBServiceStop(kTunnelService, 0) < 0) {
      syslog(LOG_ERR, "%s:%d Failed to stop tunnel service", __FILE__, __LINE__);
      response_->SetError(kTunnelErrFailed, Json::Value());
      return -1;
    }
    return 0;
  }
  if (KORRTunnelConfigSet(&new_config_) == -1) {
    syslog(LOG_ERR, "%s:%d Failed to write tunnel config", __FILE__, __LINE__);
    response_->SetError(kTunnelErrFailed, Json::Value());
    return -1;
  }
  std::string saved_info;
  const bool had_info = SaveFile(kTunnelInfoFile, &saved_info);
  if (KLIBCFileSetKeyValue(kTunnelInfoFile, "is_default_gateway",
                           new_default_gateway_ ? "yes" : "no", nullptr) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to set tunnel key: %s", __FILE__, __LINE__, kTunnelInfoFile);
    // The settings go back as they were: the service keeps running on them.
    if (KORRTunnelConfigSet(&config_) == -1)
      syslog(LOG_ERR, "%s:%d Failed to write back tunnel config", __FILE__, __LINE__);
    response_->SetError(kTunnelErrFailed, Json::Value());
    return -1;
  }
  KLIBServiceStop(kTunnelService, 0);
  if (KLIBServiceStart(kTunnelService, 0) >= 0)
    return 0;

  // Everything back as before the request: settings, key file, and the
  // tunnel running again when it ran.
  syslog(LOG_ERR, "%s:%d Failed to start tunnel service", __FILE__, __LINE__);
  if (KORRTunnelConfigSet(&config_) == -1)
    syslog(LOG_ERR, "%s:%d Failed to write back tunnel config", __FILE__, __LINE__);
  RestoreFile(kTunnelInfoFile, had_info, saved_info);
  if (enable_) {
    if (KLIBServiceStart(kTunnelService, 0) < 0)
      syslog(LOG_ERR, "%s:%d Failed to restart tunnel service", __FILE__, __LINE__);
  } else {
    KLIBServiceStop(kTunnelService, 0);
  }
  response_->SetError(kTunnelErrStart, Json::Value());
  return -1;
}

void IPv6Tunnel::Get() {
  if (GetData() < 0)
    return;  // answered already
  response_->SetSuccess(reply_);
}

void IPv6Tunnel::Set() {
  if (GetData() < 0)
    return;  // answered already
  if (Check() < 0) {
    syslog(LOG_ERR, "%s:%d Bad parameter type", __FILE__, __LINE__);
    response_->SetError(kTunnelErrFailed, Json::Value());
    return;
  }
  if (IsChange() && SetData() < 0)
    return;  // answered already
  response_->SetSuccess(Json::Value());
}

namespace {

// No exception may reach the host: one that escapes (only memory running
// out is left) is logged and answered as a failed operation.
void Run(KORR::APIRequest *request, KORR::APIResponse *response, void (IPv6Tunnel::*method)()) {
  try {
    IPv6Tunnel tunnel(request, response);
    (tunnel.*method)();
  } catch (const std::exception &e) {
    syslog(LOG_ERR, "%s:%d %s: %s", __FILE__, __LINE__, request->GetAPIMethod().c_str(), e.what());
    if (!response->Answered())
      response->SetError(kTunnelErrFailed, Json::Value());
  }
}

}  // namespace

void Get(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run(request, response, &IPv6Tunnel::Get);
}

void Set(KORR::APIRequest *request, KORR::APIResponse *response) {
  Run(request, response, &IPv6Tunnel::Set);
}

extern "C" {

const APITableEntry gTable[] = {
    {"KORR.Core.Network.IPv6Tunnel", 1, "get", Get},
    {"KORR.Core.Network.IPv6Tunnel", 1, "set", Set},
    {nullptr, 0, nullptr, nullptr},
};

void *GetAPITable() {
  return const_cast<APITableEntry *>(gTable);
}

}  // extern "C"
