// "Conf": the interface that the service firewall rules apply to, "all" or
// the id of one network interface.
#include <cstdio>
#include <string>

#include "korr/conffile.h"
#include "korrnetwork/interfaces.h"
#include "service_man_handler.h"

namespace {

// Each line is written as key="value".
constexpr char kLineFormat[] = "%s=\"%s\"\n";
constexpr char kAll[] = "all";

}  // namespace

void ServiceManHandler::HandleConfGetAction() {
  char value[1024] = "";
  // A negative result means the read failed, 0 means the key is absent, and a value above 0 means
  // value was filled.
  int found = KLIBCFileGetKeyValue(kServiceInfoFile, kServiceConfKey, value, sizeof value, 0);
  if (found < 0) {
    SERVICEMAN_LOG("KLIBCFileGetKeyValue Failed, szKey=[%s][0x%04X %s:%d]", kServiceConfKey,
                   SERVICEMAN_ERR_ARGS);
    code_ = kServiceErrFailed;
    Answer(Json::Value());
    return;
  }
  // An absent key is first written as "all" so that later reads find it, and is then reported as
  // "all".
  if (found == 0) {
    if (KLIBCFileSetKeyValue(kServiceInfoFile, kServiceConfKey, kAll, kLineFormat) < 0) {
      SERVICEMAN_LOG("KLIBCFileSetKeyValue Failed, szKey=[%s][0x%04X %s:%d]", kServiceConfKey,
                     SERVICEMAN_ERR_ARGS);
      code_ = kServiceErrFailed;
      Answer(Json::Value());
      return;
    }
    snprintf(value, sizeof value, "%s", kAll);
  }
  Json::Value data(Json::objectValue);
  data[kServiceConfKey] = value;
  code_ = kServiceSuccess;
  Answer(data);
}

// Only a string value is taken, and it must be "all" or the id of an enumerated interface.
void ServiceManHandler::HandleConfSetAction() {
  if (!CheckReqParam(kServiceConfKey, WEBAPI_SERVICE_JSON_STRING)) {
    code_ = kServiceErrParam;
    Answer(Json::Value());
    return;
  }
  const std::string value = request_->GetParam(kServiceConfKey, Json::Value()).asString();
  Json::Value interfaces;
  // The enumeration must succeed even for "all", which needs no lookup.
  if (SDK::Network::EnumInterfacesStatus(interfaces) != 0) {
    SERVICEMAN_LOG("enum interface failed");
    code_ = kServiceErrFailed;
    Answer(Json::Value());
    return;
  }
  if (value != kAll) {
    bool known = false;
    // Matches the "id" member exactly; entries that are not objects or that lack a string id are
    // skipped.
    for (const Json::Value &interface : interfaces) {
      known =
          interface.isObject() && interface["id"].isString() && interface["id"].asString() == value;
      if (known)
        break;
    }
    if (!known) {
      SERVICEMAN_LOG("interface not found");
      code_ = kServiceErrParam;
      Answer(Json::Value());
      return;
    }
  }
  // The value is written only after it has passed the check, so a refused value leaves the file
  // unchanged.
  if (KLIBCFileSetKeyValue(kServiceInfoFile, kServiceConfKey, value.c_str(), kLineFormat) < 0) {
    SERVICEMAN_LOG("KLIBCFileSetKeyValue Failed, szKey=[%s][0x%04X %s:%d]", kServiceConfKey,
                   SERVICEMAN_ERR_ARGS);
    code_ = kServiceErrFailed;
    Answer(Json::Value());
    return;
  }
  code_ = kServiceSuccess;
  Answer(Json::Value());
}
