// "control": start, stop and restart services, with the follow-ups some of
// them need (default WebDAV ports, a firewall reload), and the NTP server
// and the web hosting package through their own settings.
#include <strings.h>

#include <cstring>
#include <string>

#include "korr/firewall.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "korr/timezone.h"
#include "platform/korr_conf.h"
#include "platform/sdk_service.h"
#include "service_man_handler.h"

namespace {

struct ServActionFlag {
  const char *id;
  int flags;
};

// The services known to the control action; only the two WebDAV ones ask for a firewall reload
// after a successful action.
const ServActionFlag gServActionFlags[] = {
    {"samba", 0},
    {"atalk", 0},
    {"bonjour", 0},
    {"nfsd", 0},
    {"ftpd", 0},
    {"ftpd-ssl", 0},
    {"sftp", 0},
    {"spindel", 0},
    {"ntpd-server", 0},
    {"webdav-httpd-pure", kServiceFlagFirewallReload},
    {"webdav-httpd-ssl", kServiceFlagFirewallReload},
    {"ssh-shell", 0},
    {"rsyncd", 0},
};

// The lookup ignores case; an id not in the table adds no flags.
int ActionFlags(const char *id) {
  for (const ServActionFlag &row : gServActionFlags) {
    if (strcasecmp(row.id, id) == 0)
      return row.flags;
  }
  return 0;
}

}  // namespace

// Writes the default only when the key has no value yet, so a port already configured is kept.
void ServiceManHandler::SetDefaultValue(const char *key, const char *value) {
  if (!KorrConf::Info(key, "").empty())
    return;
  if (KLIBCINFOSetKeyValue(key, value) != 0)
    SERVICEMAN_LOG("Failed to set [%s], [0x%04X %s:%d]", key, SERVICEMAN_ERR_ARGS);
}

bool ServiceManHandler::SetNTPEnabled(bool on) {
  // Reads, changes and writes back: only serverEnabled changes and the other NTP settings are
  // written back as read; both calls report success as 1.
  KORR_NTP_CONF conf{};
  if (KORRNtpGet(&conf) != 1) {
    SERVICEMAN_LOG("Failed to get NTP configuration.");
    return false;
  }
  conf.serverEnabled = on ? 1 : 0;
  if (KORRNtpSet(&conf) != 1) {
    SERVICEMAN_LOG("Failed to set NTP configuration.");
    return false;
  }
  return true;
}

// Runs one item and returns true on success, with its flags ORed into flags; on failure it appends
// the display name to failed["stop"] for a stop and to failed["start"] otherwise, restart and
// unknown actions included.
bool ServiceManHandler::DoServAction(const Json::Value &item, int &flags, Json::Value &failed) {
  const bool named = CheckJsonParam(item, "service_id", WEBAPI_SERVICE_JSON_STRING);
  const bool acted = CheckJsonParam(item, "action", WEBAPI_SERVICE_JSON_STRING);
  const bool texts = named && acted;
  const std::string id = named ? item["service_id"].asString() : "";
  const std::string action = acted ? item["action"].asString() : "";
  const bool stop = action == "stop";

  bool done = false;
  if (!texts) {
    SERVICEMAN_LOG("Bad parameter");
  } else if (strcasecmp(id.c_str(), "ntpd-server") == 0) {
    done = SetNTPEnabled(!stop);
  } else if (strcasecmp(id.c_str(), "spindel") == 0) {
    // Spindel counts any non-negative result as success, while the generic path needs exactly 0.
    done = (stop ? KORRSpindelStop() : KORRSpindelStart(request_->GetUILanguage().c_str())) >= 0;
  } else {
    if (strcasecmp(id.c_str(), "webdav-httpd-pure") == 0)
      SetDefaultValue("WebDavPort", "5005");
    else if (strcasecmp(id.c_str(), "webdav-httpd-ssl") == 0)
      SetDefaultValue("secure_WebDavPort", "5006");
    // Stays -1 for an unknown action, so that item fails and is recorded under "start".
    int result = -1;
    if (action == "start")
      result = KLIBServiceStart(id.c_str(), 1);
    else if (action == "restart")
      result = KLIBServiceRestart(id.c_str());
    else if (action == "stop")
      result = KLIBServiceStop(id.c_str(), 1);
    else
      SERVICEMAN_LOG("unknown action");
    if (result != 0 && (action == "start" || action == "restart" || action == "stop"))
      SERVICEMAN_LOG("Service [%s] %s failed, [0x%04X %s:%d]", id.c_str(), action.c_str(),
                     SERVICEMAN_ERR_ARGS);
    done = result == 0;
  }

  if (done) {
    flags |= ActionFlags(id.c_str());
    return true;
  }
  // If the display name is not found, or the item had no id, an empty string is appended.
  char name[1024] = "";
  if (!id.empty())
    GetDisplayName(id.c_str(), name, sizeof name);
  failed[stop ? "stop" : "start"].append(name);
  return false;
}

// Runs once after all items, so several WebDAV actions lead to a single firewall reload.
void ServiceManHandler::DoServiceRestart(int flags) {
  if ((flags & kServiceFlagFirewallReload) != 0 && KORRFwRuleHup() != 0)
    SERVICEMAN_LOG("Failed to reload firewall rules");
}

void ServiceManHandler::HandleControlAction() {
  // Set first so that code_ changes only when an item fails.
  code_ = kServiceSuccess;
  Json::Value failed(Json::objectValue);
  failed["start"] = Json::Value(Json::arrayValue);
  failed["stop"] = Json::Value(Json::arrayValue);
  if (!CheckReqParam("service", WEBAPI_SERVICE_JSON_ARRAY)) {
    // Missing or of another type: nothing can be done either way.
    code_ = kServiceErrParam;
    Answer(failed);
    return;
  }
  int flags = 0;
  for (const Json::Value &item : request_->GetParam("service", Json::Value())) {
    const bool named = CheckJsonParam(item, "service_id", WEBAPI_SERVICE_JSON_STRING);
    // Services refused by IsSupportAction are skipped without being reported as failures; items
    // without a string id go on to DoServAction and count as failed.
    if (named && !IsSupportAction(item["service_id"].asCString()))
      continue;
    if (!DoServAction(item, flags, failed))
      code_ = kServiceErrAction;
  }
  DoServiceRestart(flags);
  // A full success answers null; otherwise both failure lists are returned, even when one of them
  // is empty.
  Answer(code_ == kServiceSuccess ? Json::Value() : failed);
}
