// The web-API host interface: the request, response and file-reply objects
// that the host hands to every handler of a web-API module, the CGI web-API
// classes, and the row layout of a module's API table. The appliance's
// web-API host supplies the real library; this one keeps the same contract:
// parameters arrive JSON-decoded, a handler answers once (the first answer
// stands, later ones are counted and dropped), and a reply is the usual
// envelope {"success":true,"data":...} or {"success":false,"error":{"code":N}}.
#ifndef KORR_PLATFORM_WEBAPI_H
#define KORR_PLATFORM_WEBAPI_H

#include <json/json.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace KORR {

class APIRequest {
 public:
  APIRequest(std::string api, int version, std::string method, Json::Value params);
  virtual ~APIRequest();

  // True when the request carries the parameter.
  bool HasParam(const std::string &name) const;
  // The parameter's value, or a copy of `def` when it is absent; the empty
  // name gives the object of all parameters.
  Json::Value GetParam(const std::string &name, const Json::Value &def = Json::Value()) const;
  bool IsDemoMode() const { return demo_; }
  uid_t GetLoginUID() const { return uid_; }
  std::string GetLoginUserName() const { return user_; }
  std::string GetUILanguage() const { return language_; }

  // Host side.
  const std::string &GetAPIName() const { return api_; }
  int GetAPIVersion() const { return version_; }
  const std::string &GetAPIMethod() const { return method_; }
  void SetLogin(std::string user, uid_t uid);
  void SetUILanguage(std::string language) { language_ = std::move(language); }
  void SetDemoMode(bool demo) { demo_ = demo; }

 private:
  std::string api_;
  int version_;
  std::string method_;
  Json::Value params_;
  std::string user_;
  uid_t uid_ = static_cast<uid_t>(-1);
  std::string language_ = "enu";
  bool demo_ = false;
};

class APIResponse {
 public:
  APIResponse();
  virtual ~APIResponse();

  void SetSuccess(const Json::Value &data = Json::Value());
  // The same, taking the data over instead of copying it (large replies).
  void SetSuccess(Json::Value &&data);
  void SetError(int code, const Json::Value &detail = Json::Value());
  // false: the handler sends the reply itself (a file through APIDownload).
  void SetEnableOutput(bool enable) { output_enabled_ = enable; }
  // Called once with `arg` after the reply has gone out; it frees `arg`.
  void SetCallbackFunc(void (*func)(void *), void *arg);

  // Host side.
  bool Answered() const { return answers_ > 0; }
  int AnswerCount() const { return answers_; }
  bool Succeeded() const { return success_; }
  int ErrorCode() const { return code_; }
  const Json::Value &Data() const { return data_; }
  bool OutputEnabled() const { return output_enabled_; }
  // The reply envelope of the answer given.
  Json::Value Envelope() const;
  // Runs the callback once (the host calls it after sending the reply).
  void RunCallback();

 private:
  int answers_ = 0;
  bool success_ = false;
  int code_ = 0;
  Json::Value data_;
  bool output_enabled_ = true;
  void (*callback_)(void *) = nullptr;
  void *callback_arg_ = nullptr;
};

// A file reply, made on the handler's stack: headers, then Output(path)
// writes the headers and the whole file to the reply stream (standard
// output unless the host chose another descriptor). Only a regular file is
// sent: a link at the path's end, a FIFO or a device is refused without
// waiting on it. Header names and values lose every control byte.
class APIDownload {
 public:
  APIDownload();
  virtual ~APIDownload();
  void SetMimeType(const std::string &type);
  void SetHeader(const std::string &name, const std::string &value);
  void SetXSendFileDisabled() { xsendfile_ = false; }
  bool Output(const std::string &path);

  // Host side: where file replies go (default 1).
  static void SetOutputDescriptor(int fd);

 private:
  std::string mime_type_ = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers_;
  bool xsendfile_ = true;
};

// CGI request parameters: QUERY_STRING and an url-encoded POST body.
class WebCGI {
 public:
  WebCGI();
  // The parameter's text, or `def` when absent.
  std::string In(const std::string &name, const std::string &def = "") const;
  bool Has(const std::string &name) const;
  // The session id: the "_sid" parameter, else the "id" cookie.
  std::string GetSessionID() const;
  // The user the web server authenticated (REMOTE_USER).
  std::string GetLoginUserName() const;

 private:
  std::map<std::string, std::string> params_;
  std::string cookie_id_;
};

// A web API served by a CGI program: Run() reads the request, checks the
// permission, calls Process() and writes the reply (headers and envelope)
// to standard output.
class WebAPI {
 public:
  WebAPI(const std::string &api_file, const std::string &name);
  virtual ~WebAPI();
  virtual void Process() = 0;
  virtual bool CheckPermission();
  virtual bool HandleUploadFile();
  virtual void SetResponse(Json::Value &data);

  int Run();
  void SetError(int code);
  void SetError(int code, const Json::Value &errors);

 protected:
  const WebCGI &cgi() const { return cgi_; }
  const std::string &api_file() const { return api_file_; }
  const std::string &name() const { return name_; }

 private:
  std::string api_file_;
  std::string name_;
  WebCGI cgi_;
  APIResponse response_;
};

namespace WebAPIUtil {
// Splits text at any of the separator characters; empty pieces are kept
// only when keep_empty is true.
Json::Value ParseToArray(const std::string &text, const std::string &separators, bool keep_empty);
}  // namespace WebAPIUtil

}  // namespace KORR

// One row of a module's API table; the table ends with an all-zero row.
struct APITableEntry {
  const char *api;
  int32_t version;
  const char *method;
  void (*handler)(KORR::APIRequest *, KORR::APIResponse *);
};

// Who may call an API, as the web server's API definitions say: a module
// may export `GetAPIPermissionTable`, returning rows that end with an
// all-zero row. An API (one method, or every method when `method` is NULL)
// that no row names is for administrators only (root, and the members of
// the group "administrators"); a row with kAPIGrantUser lets every
// logged-in user call it, for APIs that work on the caller's own things or
// leave the decision to a check of their own.
inline constexpr int32_t kAPIGrantAdministrators = 0;
inline constexpr int32_t kAPIGrantUser = 1;
struct APIPermissionEntry {
  const char *api;
  const char *method;
  int32_t grant;
};

namespace korr::webapi {

// Codes the host answers itself.
inline constexpr int kErrUnknown = 100;
inline constexpr int kErrBadRequest = 101;
inline constexpr int kErrNoSuchAPI = 102;
inline constexpr int kErrNoSuchMethod = 103;
inline constexpr int kErrNoSuchVersion = 104;
// The login has no right to this API.
inline constexpr int kErrPermission = 105;

// True when the request's login may call its API under the module's
// permission table (NULL: administrators only for every API).
bool MayCall(const APIPermissionEntry *permissions, const KORR::APIRequest &request);
// True for uid 0 and for the account named `user` when it is a member of
// "administrators" (its primary group, or listed).
bool IsAdministrator(const std::string &user, uid_t uid);

// The folder (root's, 0700) where the host keeps uploaded files, each under
// a name of its own with mode 0600; a handler gets the path as a parameter.
inline constexpr char kUploadFolder[] = "/run/webapi/upload";

// Copies the file at `source` into the upload folder (made when missing):
// true with *stored its new path, else false with why.
bool StoreUpload(const std::string &source, std::string *stored, std::string *why);

// Finds the row for (api, version, method) in a module's table. When no row
// matches, *code tells why: no row of that API, none of that version, or none
// of that method.
const APITableEntry *FindRow(const APITableEntry *table, const std::string &api, int version,
                             const std::string &method, int *code);

// Request parameters as the host takes them: one JSON object, nested at
// most 64 deep, nothing after it, every text valid UTF-8. False (with why)
// for anything else; never throws.
bool ParseParams(const std::string &text, Json::Value *params, std::string *why);

// Runs one request against a table: finds the row (or answers the host's
// code), answers 101 for parameters that are not valid UTF-8, calls the
// handler, answers 100 for a handler that did not answer or threw. A process
// the handler forked that returns here ends at once (_exit), without a reply.
void Dispatch(const APITableEntry *table, KORR::APIRequest &request, KORR::APIResponse &response);

}  // namespace korr::webapi

#endif  // KORR_PLATFORM_WEBAPI_H
