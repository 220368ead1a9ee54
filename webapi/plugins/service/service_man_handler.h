// The service manager web API: lists the system's services with their state
// and firewall ports, starts, stops and restarts them, lists the firewall
// services, and reads and sets the interface that the service firewall rules
// apply to ("service_fw_target_interface" of "/etc/korrinfo.conf"). Each
// request builds one handler on the stack, runs one action and answers once.
#ifndef KORR_WEBAPI_SERVICE_SERVICE_MAN_HANDLER_H
#define KORR_WEBAPI_SERVICE_SERVICE_MAN_HANDLER_H

#include <json/json.h>
#include <syslog.h>

#include "cgi/server_form_handler.h"
#include "korr/error.h"
#include "korr/firewall.h"
#include "korr/szlist.h"
#include "webapi/webapi.h"

// Result codes of the service manager.
inline constexpr int kServiceErrFailed = 2500;  // also the starting value
inline constexpr int kServiceSuccess = 2501;
inline constexpr int kServiceErrParam = 2502;
inline constexpr int kServiceErrFirewall = 2503;
inline constexpr int kServiceErrAction = 2505;

inline constexpr char kServiceConfKey[] = "service_fw_target_interface";
inline constexpr char kServiceInfoFile[] = "/etc/korrinfo.conf";

// Frees a string list of the SDK, for the list's owner (a std::unique_ptr).
struct ListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};

// Follow-up flag of a service action: reload the firewall rules.
inline constexpr int kServiceFlagFirewallReload = 2;

// Messages carry the source name "serviceman" and the line.
#define SERVICEMAN_LOG(format, ...) \
  syslog(LOG_ERR, "%s:%d " format, "serviceman", __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define SERVICEMAN_ERR_ARGS KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

typedef enum _tag_WEBAPI_SERVICE_JSON_TYPE {
  WEBAPI_SERVICE_JSON_STRING = 0,
  WEBAPI_SERVICE_JSON_BOOL = 1,
  WEBAPI_SERVICE_JSON_ARRAY = 2,
} WEBAPI_SERVICE_JSON_TYPE;

class ServiceManHandler : public ServerFormHandler {
 public:
  ServiceManHandler(KORR::APIRequest *request, KORR::APIResponse *response);
  ~ServiceManHandler() override;

  void HandleLoadAction() override;
  void HandleApplyAction() override;

  void HandleGetAction();
  void HandleControlAction();
  void HandleLoadPortAction();
  void HandleConfGetAction();
  void HandleConfSetAction();

  bool DoServAction(const Json::Value &item, int &flags, Json::Value &failed);
  void DoServiceRestart(int flags);
  bool EnumService(KLIBSZLIST *&list);
  bool ConvertJArrayToList(const Json::Value &json, KLIBSZLIST *&list);
  void ConvertListToJArray(const KLIBSZLIST *list, Json::Value &json);
  bool JArrayContainStr(const char *text, const Json::Value &json);
  bool CheckJsonParam(const Json::Value &json, const char *key, WEBAPI_SERVICE_JSON_TYPE type);
  bool CheckReqParam(const char *name, WEBAPI_SERVICE_JSON_TYPE type);
  bool IsSupportAction(const char *id);
  bool IsSupportTc(const char *name);
  bool IsQuerytype(const KORR_FW_SERVICE *node, bool portForward, bool trafficControl);
  const char *ProtocolToStr(int bits);
  int Geti18nName(const char *section, const char *key, char *buffer, int size);
  int GetDisplayName(const char *id, char *buffer, int size);
  bool GetServStatus(const char *id, Json::Value &json);
  bool FillServiceObject(const char *id, Json::Value &json);
  bool FillPgsqlObject(const char *id, Json::Value &json);
  bool GetServPort(const char *id, Json::Value &json);
  void FillPortInfoObject(const KORR_FW_SERVICE *node, Json::Value &json);
  void SetDefaultValue(const char *key, const char *value);
  bool SetNTPEnabled(bool on);

  int code() const { return code_; }

 private:
  // Answers with the result code: success with `data` for 2501, else the
  // code with `data` as detail.
  void Answer(const Json::Value &data);

  KORR::APIRequest *request_;
  KORR::APIResponse *response_;
  int code_ = kServiceErrFailed;
};

void doServiceGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void doServiceControl_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void doPortInfoLoad_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void doServiceConfGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void doServiceConfSet_v1(KORR::APIRequest *request, KORR::APIResponse *response);

#define KORR_WEBAPI_EXPORT __attribute__((visibility("default")))
extern "C" {
KORR_WEBAPI_EXPORT extern const APITableEntry gTable[];
KORR_WEBAPI_EXPORT void *GetAPITable();
}

#endif  // KORR_WEBAPI_SERVICE_SERVICE_MAN_HANDLER_H
