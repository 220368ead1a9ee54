// "get": the services the interface may show, with their run key, display
// name and, when asked, status, control right and firewall ports.
#include <cstring>
#include <memory>
#include <string>

#include "korr/service.h"
#include "platform/sdk_service.h"
#include "service_man_handler.h"

namespace {

constexpr char kPgsql[] = "pgsql";

}  // namespace

// Service ids come back sorted bytewise, the same order used when the request gives the ids.
bool ServiceManHandler::EnumService(KLIBSZLIST *&list) {
  if (KLIBServiceEnum(&list) != 0)
    return false;
  KLIBCSzListSortItems(list, KLIBSZLIST_SORT_BYTES);
  return true;
}

// Maps the four known states to words; a failed query or any other state sets "unknown" and
// returns false.
bool ServiceManHandler::GetServStatus(const char *id, Json::Value &json) {
  unsigned status = 0;
  if (KLIBServiceStatusGet(id, &status) != 0) {
    SERVICEMAN_LOG("failed to get service [%s] status, [0x%04X %s:%d]", id, SERVICEMAN_ERR_ARGS);
    json["status"] = "unknown";
    return false;
  }
  switch (status) {
    case KLIB_SERVICE_STATUS_RUNNING:
      json["status"] = "enable";
      return true;
    case KLIB_SERVICE_STATUS_DISABLED:
      json["status"] = "disable";
      return true;
    case KLIB_SERVICE_STATUS_ERROR:
      json["status"] = "error";
      return true;
    case KLIB_SERVICE_STATUS_PAUSED:
      json["status"] = "pause";
      return true;
  }
  json["status"] = "unknown";
  return false;
}

// Fills in the id, enable flag and display name, then the extras named in "additional"; returning
// false leaves the object partly filled, and HandleGetAction keeps it as it is.
bool ServiceManHandler::FillServiceObject(const char *id, Json::Value &json) {
  json["service_id"] = id;
  int runKey = 0;
  if (KLIBServicecfgRunKeyGet(id, &runKey) != 0)
    return false;
  // A paused run key still counts as enabled; any value other than on, pause and off stops the
  // fill.
  if (runKey == KLIB_SERVICE_RUNKEY_ON || runKey == KLIB_SERVICE_RUNKEY_PAUSE)
    json["enable"] = true;
  else if (runKey == KLIB_SERVICE_RUNKEY_OFF)
    json["enable"] = false;
  else
    return false;
  char name[1024] = "";
  if (GetDisplayName(id, name, sizeof name) != 0)
    return false;
  json["display_name"] = name;
  if (!request_->HasParam("additional"))
    return true;
  const Json::Value additional = request_->GetParam("additional", Json::Value());
  Json::Value &extra = json["additional"];
  extra = Json::Value(Json::objectValue);
  // A failed status query stops the fill before allow_control and port_info are added.
  if (JArrayContainStr("status", additional) && !GetServStatus(id, extra))
    return false;
  if (JArrayContainStr("allow_control", additional))
    extra["allow_control"] = IsSupportAction(id);
  if (JArrayContainStr("port_info", additional))
    GetServPort(id, extra);
  return true;
}

// pgsql bypasses the service configuration: enable and status come from whether it is running, and
// the display name is fixed.
bool ServiceManHandler::FillPgsqlObject(const char *id, Json::Value &json) {
  const bool running = KLIBServiceIsRunning(kPgsql) != 0;
  json["service_id"] = id;
  json["enable"] = running;
  json["display_name"] = "PgSQL";
  if (JArrayContainStr("status", request_->GetParam("additional", Json::Value())))
    json["additional"]["status"] = running ? "enable" : "disable";
  return true;
}

void ServiceManHandler::HandleGetAction() {
  std::unique_ptr<KLIBSZLIST, ListFree> owner(KLIBCSzListAlloc(1024));
  if (!owner) {
    SERVICEMAN_LOG("KLIBCSzListAlloc Error, [0x%04X %s:%d]", SERVICEMAN_ERR_ARGS);
    code_ = kServiceErrFailed;
    Answer(Json::Value());
    return;
  }
  // The list is handed out raw because both fill paths take the pointer by reference; owner takes
  // back its value afterwards, so the list is freed on every later return.
  KLIBSZLIST *list = owner.release();
  bool listed;
  if (request_->HasParam("service_id")) {
    listed = ConvertJArrayToList(request_->GetParam("service_id", Json::Value()), list);
    if (listed)
      KLIBCSzListSortItems(list, KLIBSZLIST_SORT_BYTES);
    else
      SERVICEMAN_LOG("Should be array or string");
  } else {
    listed = EnumService(list);
    if (!listed)
      SERVICEMAN_LOG("Failed to enum service, [0x%04X %s:%d]", SERVICEMAN_ERR_ARGS);
  }
  owner.reset(list);
  if (!listed) {
    code_ = kServiceErrFailed;
    Answer(Json::Value());
    return;
  }

  // Walks backwards so that removing index i does not shift the items still to be visited; pgsql
  // skips the support checks.
  for (int i = list->count - 1; i >= 0; --i) {
    const char *id = KLIBCSzListGet(list, i);
    if (strcmp(id, kPgsql) == 0)
      continue;
    if (!KLIBServiceIsSupport(id) || !KLIBServiceIsUserControllable(id) ||
        !KLIBServiceSupportOneClickEnable(id))
      KLIBCSzListRemove(list, i);
  }
  // Unless control rights were asked for, refused services are dropped; when they were asked for,
  // those services stay and report allow_control false.
  if (!JArrayContainStr("allow_control", request_->GetParam("additional", Json::Value()))) {
    for (int i = list->count - 1; i >= 0; --i) {
      if (!IsSupportAction(KLIBCSzListGet(list, i)))
        KLIBCSzListRemove(list, i);
    }
  }

  Json::Value data;
  // data["service"][i] follows the filtered, sorted list; an empty list leaves data null.
  for (int i = 0; i < list->count; ++i) {
    const char *id = KLIBCSzListGet(list, i);
    Json::Value &object = data["service"][i];
    object = Json::Value(Json::objectValue);
    if (strcmp(id, kPgsql) == 0)
      FillPgsqlObject(id, object);
    else
      FillServiceObject(id, object);
  }
  code_ = kServiceSuccess;
  Answer(data);
}
