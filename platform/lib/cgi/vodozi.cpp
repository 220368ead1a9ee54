// The CGI request object: parameters, sessions, logins and the reply.
#include "cgi/vodozi.h"

#include <crypt.h>
#include <grp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "korr/user.h"
#include "otp/otp_utils.h"
#include "platform/json_store.h"

namespace {

// Session records are kept here, one per id; Login creates the folder with mode 0700 and each
// record with 0600.
constexpr char kSessionStore[] = "/run/platform/cgi/sessions";
// Tokens count as enabled exactly when a file exists at this path.
constexpr char kTokenSwitch[] = "/run/platform/cgi/token_enabled";
// A longer CONTENT_LENGTH is cut to this 1 MiB, not refused.
constexpr size_t kMaxBody = 1 << 20;

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and a percent sign with two hex digits becomes that byte, so "a%2Fb+c" gives
// "a/b c"; other percent signs are copied as they are.
std::string UrlDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Pairs split on '&' and then on the first '='; empty pairs and empty names are dropped and a pair
// with no '=' gets "", so "a=1&&b" adds a=1 and b="".
void ParseForm(std::string_view form, std::map<std::string, std::string> *params) {
  while (!form.empty()) {
    size_t end = form.find('&');
    std::string_view pair = form.substr(0, end);
    form = end == std::string_view::npos ? std::string_view() : form.substr(end + 1);
    if (pair.empty())
      continue;
    size_t eq = pair.find('=');
    std::string name = UrlDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : UrlDecode(pair.substr(eq + 1));
    // A repeated name keeps its first value (the query string before the
    // body), as the web-API host's request object does.
    if (!name.empty())
      params->emplace(std::move(name), std::move(value));
  }
}

// Empty unless the method is POST and the type is missing, empty or starts with the urlencoded
// type. Reading stops at the stated length or when read returns 0 or fails, and only the bytes
// that arrived are kept.
std::string ReadBody() {
  const char *method = getenv("REQUEST_METHOD");
  if (method == nullptr || strcmp(method, "POST") != 0)
    return "";
  const char *type = getenv("CONTENT_TYPE");
  if (type != nullptr && *type != '\0' &&
      strncmp(type, "application/x-www-form-urlencoded", 33) != 0)
    return "";
  const char *length_text = getenv("CONTENT_LENGTH");
  size_t length = length_text != nullptr ? strtoul(length_text, nullptr, 10) : 0;
  if (length > kMaxBody)
    length = kMaxBody;
  std::string body(length, '\0');
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(STDIN_FILENO, body.data() + done, length - done);
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  body.resize(done);
  return body;
}

std::string CookieValue(const char *name) {
  const char *cookies = getenv("HTTP_COOKIE");
  if (cookies == nullptr)
    return "";
  std::string_view rest(cookies);
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name)
      return std::string(item.substr(eq + 1));
  }
  return "";
}

// Lowercase hex of that many random bytes, so 16 bytes give the 32 characters ValidSessionId
// demands; a short or failed read gives "", which callers treat as failure.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size()))
    return "";
  std::string hex;
  char digits[3];
  for (unsigned char b : raw) {
    snprintf(digits, sizeof digits, "%02x", b);
    hex += digits;
  }
  return hex;
}

struct UserFree {
  void operator()(KORRUSER *user) const { KORRUserFree(user); }
};
using UserPtr = std::unique_ptr<KORRUSER, UserFree>;

UserPtr LookUp(const std::string &name) {
  KORRUSER *user = nullptr;
  if (name.empty() || KORRUserGet(name.c_str(), &user) != 0)
    return nullptr;
  return UserPtr(user);
}

// True when the user's primary group is the administrators group or the name is among its members,
// compared without case; a failed user or group lookup gives false.
bool IsAdministrator(const std::string &name) {
  UserPtr user = LookUp(name);
  if (user == nullptr)
    return false;
  struct group entry;
  struct group *found = nullptr;
  std::vector<char> buffer(1 << 16);
  if (getgrnam_r("administrators", &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return false;
  if (found->gr_gid == user->gid)
    return true;
  for (char **member = found->gr_mem; *member != nullptr; ++member) {
    if (strcasecmp(*member, user->szName) == 0)
      return true;
  }
  return false;
}

// An account with a two-step secret needs a one-time code, unless this
// process has just checked a right one.
bool NeedsOtp(const std::string &account) {
  return korr::otp::AccountHasSecret(account) && !korr::otp::CodeCheckedFor(account);
}

bool ValidSessionId(const std::string &id) {
  if (id.size() != 32)
    return false;
  for (char c : id) {
    if (HexValue(c) < 0)
      return false;
  }
  return true;
}

}  // namespace

VodOzi::VodOzi(bool with_session) {
  if (with_session)
    ReadSession();
}

void VodOzi::LoadIn() {
  if (loaded_)
    return;
  loaded_ = true;
  // The query is parsed first, so a name in both keeps the query's value.
  if (const char *query = getenv("QUERY_STRING"))
    ParseForm(query, &params_);
  ParseForm(ReadBody(), &params_);
}

const char *VodOzi::In(const char *name, const char *fallback) {
  LoadIn();
  auto it = params_.find(name);
  return it == params_.end() ? fallback : it->second.c_str();
}

// A session is adopted only when the cookie id is well formed and the store holds an object for it
// with a string user; otherwise nothing changes.
void VodOzi::ReadSession() {
  std::string id = CookieValue("id");
  if (!ValidSessionId(id))
    return;
  korr::platform::JsonStore store;
  Json::Value record;
  if (!store.Open(kSessionStore, false) || !store.Read(id, &record) || !record.isObject() ||
      !record["user"].isString())
    return;
  session_id_ = id;
  session_ = record;
}

bool VodOzi::IsAuthorized(const char *, int, int) {
  if (session_id_.empty())
    ReadSession();
  // The arguments are ignored; the administrator check runs afresh on each call.
  return !session_id_.empty() && IsAdministrator(session_["user"].asString());
}

std::string VodOzi::GetLoginUserName() const {
  return session_id_.empty() ? "" : session_["user"].asString();
}

std::string VodOzi::GetUILanguage() const {
  const char *accept = getenv("HTTP_ACCEPT_LANGUAGE");
  if (accept == nullptr || *accept == '\0')
    return "enu";
  std::string_view tag(accept);
  // Only the first tag is kept: "fr-FR,fr;q=0.9" gives "fr-FR".
  tag = tag.substr(0, tag.find_first_of(",;"));
  return tag.empty() ? "enu" : std::string(tag);
}

// Returns 1, kLoginNeedsOtp when a two-step code is still due, or kLoginRefused, also for accounts
// with no stored hash.
int VodOzi::CheckPassword(const VodOziLoginParam &param) const {
  UserPtr user = LookUp(param.account);
  if (user == nullptr || user->szPasswd == nullptr || user->szPasswd[0] == '\0')
    return kLoginRefused;
  struct crypt_data work;
  memset(&work, 0, sizeof work);
  // The stored hash serves as the salt, so crypt_r repeats its scheme and salt and equal output
  // means the right password; a result starting with '*' is a failure token.
  const char *hashed = crypt_r(param.passwd.c_str(), user->szPasswd, &work);
  if (hashed == nullptr || hashed[0] == '*' || strcmp(hashed, user->szPasswd) != 0)
    return kLoginRefused;
  return NeedsOtp(param.account) ? kLoginNeedsOtp : 1;
}

int VodOzi::LoginTest(const VodOziLoginParam &param, const char *) {
  return CheckPassword(param);
}

int VodOzi::Login(const VodOziLoginParam &param) {
  int result = CheckPassword(param);
  // A login still waiting for a one-time code returns here without a session.
  if (result != 1)
    return result;
  std::string id = RandomHex(16);
  std::string token = RandomHex(16);
  korr::platform::JsonStore store;
  if (id.empty() || token.empty() || !store.Open(kSessionStore, true, 0700))
    return kLoginRefused;
  Json::Value record(Json::objectValue);
  record["user"] = param.account;
  record["token"] = token;
  record["service"] = param.service;
  record["flags"] = param.flags;
  if (!store.Write(id, record, 0600))
    return kLoginRefused;
  session_id_ = id;
  session_ = record;
  // Only a session opened in this process makes WriteHeader send Set-Cookie.
  session_opened_ = true;
  return 1;
}

bool VodOzi::IsTokenEnable() const {
  return access(kTokenSwitch, F_OK) == 0;
}

// A missing token is made only when create is true, and session_ takes it only after the record is
// written back, so a failed write returns "" with session_ unchanged.
std::string VodOzi::GetKorrToken(bool create) {
  if (session_id_.empty())
    return "";
  if (session_["token"].isString() && !session_["token"].asString().empty())
    return session_["token"].asString();
  if (!create)
    return "";
  std::string token = RandomHex(16);
  korr::platform::JsonStore store;
  Json::Value record = session_;
  record["token"] = token;
  if (token.empty() || !store.Open(kSessionStore, false) || !store.Write(session_id_, record))
    return "";
  session_ = record;
  return token;
}

void VodOzi::WriteHeader(const char *content_type) {
  printf("Content-Type: %s\r\n", content_type);
  if (session_opened_)
    printf("Set-Cookie: id=%s; path=/; HttpOnly\r\n", session_id_.c_str());
  // The blank line ends the headers, so this must run before WriteBody.
  printf("\r\n");
}

void VodOzi::WriteBody(const Json::Value &body) {
  std::string text = korr::platform::JsonText(body);
  fwrite(text.data(), 1, text.size(), stdout);
}
