// The CGI request object of the CGI library libkorrcgi (the appliance
// supplies the real one).
//
// Parameters come from the query string and, for a POST of form data, from
// the body on standard input (at most CONTENT_LENGTH bytes); a body
// parameter replaces a query one of the same name. They are read once, by
// LoadIn() or by the first In().
//
// Sessions: the web interface's session cookie "id" names a session record
// in the root-only store "/run/platform/cgi/sessions" ({"user", "token",
// "flags"}). IsAuthorized() is true for a session whose user is an
// administrator (the group "administrators", primary or listed). Login()
// opens a session: a new record, announced by WriteHeader() as the cookie.
//
// Passwords are checked with crypt(3) against the hash of the SDK's user
// record. An account with a two-step secret (the one-time-password
// library's store) needs a one-time code: its right password answers -5,
// unless this process has just checked a right code of that secret. Token
// protection is on while "/run/platform/cgi/token_enabled" exists.
#ifndef KORR_CGI_VODOZI_H
#define KORR_CGI_VODOZI_H

#include <json/json.h>

#include <map>
#include <string>

// What Login() and LoginTest() check.
struct VodOziLoginParam {
  std::string account;
  std::string passwd;
  std::string service;  // "webui"
  int flags = 0;        // kept with the session Login() opens
  int reserved = 0;
};

class VodOzi {
 public:
  // Login results besides 1 (accepted): a refusal, and a right password of
  // an account that needs a one-time code.
  static constexpr int kLoginRefused = -1;
  static constexpr int kLoginNeedsOtp = -5;

  // with_session: look up the request's session now (IsAuthorized and the
  // user's name need it); the parameters are read either way.
  explicit VodOzi(bool with_session);

  // Reads the parameters (once).
  void LoadIn();
  // The parameter's value, or `fallback` (which may be NULL) when absent.
  const char *In(const char *name, const char *fallback);

  // True for a logged-in administrator. `app` (NULL: the system itself)
  // and the two position values are accepted as the real library takes
  // them; this stand-in knows only administrators.
  bool IsAuthorized(const char *app, int level, int position);
  // The session's user ("" without a session).
  std::string GetLoginUserName() const;
  // The interface's language: the first tag of HTTP_ACCEPT_LANGUAGE, else
  // "enu".
  std::string GetUILanguage() const;

  // 1 accepted, -5 needs a one-time code, -1 refused. Login() opens a
  // session on 1; LoginTest() only checks (`text` is not used).
  int Login(const VodOziLoginParam &param);
  int LoginTest(const VodOziLoginParam &param, const char *text);

  bool IsTokenEnable() const;
  // The session's token; with create, a session without one gets one.
  std::string GetKorrToken(bool create);

  // "Content-Type: <type>", the session cookie when Login() opened one, and
  // the blank line.
  void WriteHeader(const char *content_type);
  // The value as compact JSON.
  void WriteBody(const Json::Value &body);

 private:
  void ReadSession();
  int CheckPassword(const VodOziLoginParam &param) const;

  bool loaded_ = false;
  std::map<std::string, std::string> params_;
  std::string session_id_;
  Json::Value session_;
  bool session_opened_ = false;
};

#endif  // KORR_CGI_VODOZI_H
