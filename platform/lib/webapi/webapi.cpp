// The web-API host library (stand-in of the appliance's): request, response,
// file reply, CGI classes and the table dispatch shared by webapi-call.
#include "webapi/webapi.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "platform/json_store.h"

namespace KORR {
namespace {

// Where every APIDownload::Output writes its headers and file bytes. It starts as standard output,
// and SetOutputDescriptor changes it for all downloads at once, while WebAPI::Run still writes its
// JSON reply to descriptor 1.
int g_download_fd = 1;

bool WriteText(int fd, const std::string &text) {
  return korr::io::WriteAll(fd, text.data(), text.size(), EIO);
}

// Value of one hex digit in either case, or -1, which UrlDecode reads as "not an escape".
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' becomes a space and '%' with two hex digits becomes that byte. A '%' without
// two valid digits after it is copied as is, so "a%2Gb+c%41" gives "a%2Gb cA".
std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits "name=value&..." pairs, and emplace keeps the first value of a repeated name, so
// "a=1&a=2" leaves a as "1". A pair without '=' gets an empty value, and a pair whose decoded name
// is empty is dropped.
void ParseForm(std::string_view text, std::map<std::string, std::string> *params) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    size_t eq = pair.find('=');
    std::string name = UrlDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : UrlDecode(pair.substr(eq + 1));
    if (!name.empty())
      params->emplace(std::move(name), std::move(value));
    if (amp == std::string_view::npos)
      break;
    text.remove_prefix(amp + 1);
  }
}

// A header name or value carries no control byte: a line end would start a
// header of its own, a NUL would cut the header block short.
std::string HeaderSafe(const std::string &text) {
  // The test is on the unsigned byte, so bytes 0x80 and up pass through and only bytes below 0x20
  // and 0x7F are dropped: "a\r\nb" becomes "ab".
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F)
      out += c;
  }
  return out;
}

}  // namespace

// A params value that is not a JSON object is replaced by an empty object, so HasParam and
// GetParam always look up members of an object.
APIRequest::APIRequest(std::string api, int version, std::string method, Json::Value params)
    : api_(std::move(api)),
      version_(version),
      method_(std::move(method)),
      params_(params.isObject() ? std::move(params) : Json::Value(Json::objectValue)) {}

APIRequest::~APIRequest() = default;

bool APIRequest::HasParam(const std::string &name) const {
  return params_.isMember(name);
}

// An empty name returns the whole parameter object, which Dispatch uses to check all values at
// once. A missing name returns def, and a present one returns its value even when that value is
// null.
Json::Value APIRequest::GetParam(const std::string &name, const Json::Value &def) const {
  if (name.empty())
    return params_;
  if (!params_.isMember(name))
    return def;
  return params_[name];
}

void APIRequest::SetLogin(std::string user, uid_t uid) {
  user_ = std::move(user);
  uid_ = uid;
}

APIResponse::APIResponse() = default;
APIResponse::~APIResponse() = default;

// Only the first answer is kept, but answers_ still counts every later SetSuccess or SetError, so
// a caller can tell how often a handler answered.
void APIResponse::SetSuccess(const Json::Value &data) {
  if (answers_++ > 0)
    return;
  success_ = true;
  data_ = data;
}

void APIResponse::SetSuccess(Json::Value &&data) {
  if (answers_++ > 0)
    return;
  success_ = true;
  data_ = std::move(data);
}

void APIResponse::SetError(int code, const Json::Value &detail) {
  if (answers_++ > 0)
    return;
  success_ = false;
  code_ = code;
  data_ = detail;
}

void APIResponse::SetCallbackFunc(void (*func)(void *), void *arg) {
  callback_ = func;
  callback_arg_ = arg;
}

// A success with null data gives {"success":true}. An error with code 7 and no detail gives
// {"success":false,"error":{"code":7}}, and detail, when set, goes under "errors".
Json::Value APIResponse::Envelope() const {
  Json::Value reply(Json::objectValue);
  reply["success"] = success_;
  if (success_) {
    if (!data_.isNull())
      reply["data"] = data_;
    return reply;
  }
  Json::Value error(Json::objectValue);
  error["code"] = code_;
  if (!data_.isNull())
    error["errors"] = data_;
  reply["error"] = error;
  return reply;
}

// The callback is cleared before it runs, so it fires at most once, even if RunCallback is called
// again or from inside the callback.
void APIResponse::RunCallback() {
  auto func = callback_;
  callback_ = nullptr;
  if (func != nullptr)
    func(callback_arg_);
}

APIDownload::APIDownload() = default;
APIDownload::~APIDownload() = default;

void APIDownload::SetOutputDescriptor(int fd) {
  g_download_fd = fd;
}

void APIDownload::SetMimeType(const std::string &type) {
  mime_type_ = HeaderSafe(type);
}

void APIDownload::SetHeader(const std::string &name, const std::string &value) {
  headers_.emplace_back(HeaderSafe(name), HeaderSafe(value));
}

bool APIDownload::Output(const std::string &path) {
  // A regular file only: a FIFO or a device is refused, never waited on.
  int fd = korr::io::OpenRegularFileAt(AT_FDCWD, path.c_str());
  if (fd < 0) {
    syslog(LOG_ERR, "%s:%d failed to open [%s] (%m)", __FILE__, __LINE__, path.c_str());
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  // The header block is written before any body byte. Content-Length comes from the size fstat
  // gave at open, and the SetHeader pairs follow in the order they were added.
  std::string head = "Content-Type: " + mime_type_ + "\r\n";
  head += "Content-Length: " + std::to_string(st.st_size) + "\r\n";
  for (const auto &[name, value] : headers_)
    head += name + ": " + value + "\r\n";
  head += "\r\n";
  bool ok = WriteText(g_download_fd, head);
  char block[65536];
  // Reads 64 KiB blocks until end of file, and EINTR retries the read. A read error or a failed
  // write ends with false, and a failed header write skips the body entirely.
  while (ok) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = korr::io::WriteAll(g_download_fd, block, static_cast<size_t>(n), EIO);
  }
  close(fd);
  return ok;
}

// The query string is parsed before the POST body, and ParseForm keeps first values, so a name in
// the URL wins over the same name in the body.
WebCGI::WebCGI() {
  if (const char *query = getenv("QUERY_STRING"))
    ParseForm(query, &params_);
  const char *method = getenv("REQUEST_METHOD");
  const char *length = getenv("CONTENT_LENGTH");
  if (method != nullptr && strcmp(method, "POST") == 0 && length != nullptr) {
    long size = strtol(length, nullptr, 10);
    // Bodies of 1 byte to 16 MiB (16 << 20 = 16777216 bytes) are read. A zero, negative,
    // unparsable or larger CONTENT_LENGTH leaves the body unread, and a short read is kept as far
    // as it got.
    if (size > 0 && size <= (16L << 20)) {
      std::string body(static_cast<size_t>(size), '\0');
      size_t got = fread(body.data(), 1, body.size(), stdin);
      body.resize(got);
      ParseForm(body, &params_);
    }
  }
  // Cookies split on ';' with leading spaces trimmed. Each "id=" cookie overwrites the one before,
  // so "a=1; id=x; id=y" leaves "y".
  if (const char *cookies = getenv("HTTP_COOKIE")) {
    std::string_view text(cookies);
    while (!text.empty()) {
      while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
      size_t semi = text.find(';');
      std::string_view pair = text.substr(0, semi);
      if (pair.substr(0, 3) == "id=")
        cookie_id_ = std::string(pair.substr(3));
      if (semi == std::string_view::npos)
        break;
      text.remove_prefix(semi + 1);
    }
  }
}

std::string WebCGI::In(const std::string &name, const std::string &def) const {
  auto it = params_.find(name);
  return it == params_.end() ? def : it->second;
}

bool WebCGI::Has(const std::string &name) const {
  return params_.count(name) != 0;
}

// A "_sid" form parameter takes precedence over the id cookie.
std::string WebCGI::GetSessionID() const {
  return In("_sid", cookie_id_);
}

std::string WebCGI::GetLoginUserName() const {
  const char *user = getenv("REMOTE_USER");
  return user == nullptr ? "" : user;
}

WebAPI::WebAPI(const std::string &api_file, const std::string &name)
    : api_file_(api_file), name_(name) {}

WebAPI::~WebAPI() = default;

// Any non-empty REMOTE_USER passes.
bool WebAPI::CheckPermission() {
  return !cgi_.GetLoginUserName().empty();
}

bool WebAPI::HandleUploadFile() {
  return true;
}

void WebAPI::SetResponse(Json::Value &data) {
  response_.SetSuccess(data);
}

void WebAPI::SetError(int code) {
  response_.SetError(code);
}

void WebAPI::SetError(int code, const Json::Value &errors) {
  response_.SetError(code, errors);
}

// Permission is checked first, then the upload hook, and Process runs only if both pass. When the
// response has output turned off, nothing is written and 0 is returned.
int WebAPI::Run() {
  if (!CheckPermission()) {
    SetError(korr::webapi::kErrPermission);
  } else if (!HandleUploadFile()) {
    SetError(korr::webapi::kErrUnknown);
  } else {
    Process();
  }
  if (!response_.OutputEnabled())
    return 0;
  // A Process that never answered still yields a well-formed error envelope.
  if (!response_.Answered())
    response_.SetError(korr::webapi::kErrUnknown);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string body = Json::writeString(writer, response_.Envelope());
  std::string reply = "Content-Type: application/json; charset=\"UTF-8\"\r\n\r\n" + body + "\n";
  // Returns 0 when the whole reply reached standard output, 1 otherwise.
  return WriteText(1, reply) ? 0 : 1;
}

namespace WebAPIUtil {
// Splits on any one of the separator characters. The loop runs while start <= size, so a trailing
// separator yields a final empty piece: "a,,b," with "," gives ["a","","b",""] with keep_empty and
// ["a","b"] without, and "" gives [""] or [].
Json::Value ParseToArray(const std::string &text, const std::string &separators, bool keep_empty) {
  Json::Value pieces(Json::arrayValue);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos)
      end = text.size();
    std::string piece = text.substr(start, end - start);
    if (keep_empty || !piece.empty())
      pieces.append(piece);
    start = end + 1;
  }
  return pieces;
}
}  // namespace WebAPIUtil

}  // namespace KORR

namespace korr::webapi {

// Copies source into a fresh private file under kUploadFolder and returns its path in stored. On
// failure, why gets the reason and stored is untouched.
bool StoreUpload(const std::string &source, std::string *stored, std::string *why) {
  // The parent is made first so the upload folder can be created under it. Its result is not
  // checked because the next mkdir reports any failure.
  mkdir("/run/webapi", 0755);
  if (mkdir(kUploadFolder, 0700) != 0 && errno != EEXIST) {
    *why = std::string("cannot make ") + kUploadFolder + ": " + strerror(errno);
    return false;
  }
  struct stat folder {};
  // lstat does not follow links, so an existing symlink, or a folder owned by another user, is
  // refused even though mkdir reported EEXIST.
  if (lstat(kUploadFolder, &folder) != 0 || !S_ISDIR(folder.st_mode) ||
      folder.st_uid != geteuid()) {
    *why = std::string(kUploadFolder) + " is not a folder of this user";
    return false;
  }
  korr::io::UniqueFd in = korr::io::MakeFd(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (*in < 0 || fstat(*in, &status) != 0 || !S_ISREG(status.st_mode)) {
    *why = source + " is not a readable file";
    return false;
  }
  // mkostemp replaces XXXXXX with a unique suffix and creates the file exclusively, so an existing
  // name is never reused.
  std::string path = std::string(kUploadFolder) + "/upload_XXXXXX";
  korr::io::UniqueFd out = korr::io::MakeFd(mkostemp(path.data(), O_CLOEXEC));
  if (*out < 0) {
    *why = std::string("cannot make a file in ") + kUploadFolder;
    return false;
  }
  fchmod(*out, 0600);
  char block[65536];
  for (;;) {
    ssize_t n = korr::io::ReadSome(*in, block, sizeof(block));
    if (n == 0)
      break;
    // A partial copy is removed so no truncated upload is left behind. Both descriptors close
    // through UniqueFd on every return.
    if (n < 0 || !korr::io::WriteAll(*out, block, static_cast<size_t>(n))) {
      unlink(path.c_str());
      *why = "cannot copy " + source;
      return false;
    }
  }
  *stored = path;
  return true;
}

// Root by uid is an administrator. Otherwise the user must be a member of the "administrators"
// group by name (compared case-insensitively) or have that group as primary group. An empty user
// or a missing group is never an administrator.
bool IsAdministrator(const std::string &user, uid_t uid) {
  if (uid == 0)
    return true;
  if (user.empty())
    return false;
  std::vector<char> buffer(1 << 16);
  struct group entry;
  struct group *admins = nullptr;
  if (getgrnam_r("administrators", &entry, buffer.data(), buffer.size(), &admins) != 0 ||
      admins == nullptr)
    return false;
  for (char **member = admins->gr_mem; *member != nullptr; ++member) {
    if (strcasecmp(*member, user.c_str()) == 0)
      return true;
  }
  std::vector<char> user_buffer(1 << 16);
  struct passwd account;
  struct passwd *found = nullptr;
  // admins still points into buffer, which lives until return, so its gid is valid here.
  return getpwnam_r(user.c_str(), &account, user_buffer.data(), user_buffer.size(), &found) == 0 &&
         found != nullptr && found->pw_gid == admins->gr_gid;
}

// Administrators may call anything. For others, the first row matching the API, with either a null
// method or the same method, decides, so row order matters. A null table or no matching row
// refuses.
bool MayCall(const APIPermissionEntry *permissions, const KORR::APIRequest &request) {
  if (IsAdministrator(request.GetLoginUserName(), request.GetLoginUID()))
    return true;
  if (request.GetLoginUserName().empty())
    return false;
  for (const APIPermissionEntry *row = permissions; row != nullptr && row->api != nullptr; ++row) {
    if (request.GetAPIName() == row->api &&
        (row->method == nullptr || request.GetAPIMethod() == row->method))
      return row->grant == kAPIGrantUser;
  }
  return false;
}

// On a miss, the code names how far the match got: no row for the API gives kErrNoSuchAPI, the API
// without that version gives kErrNoSuchVersion, and otherwise kErrNoSuchMethod. A row with a null
// method never matches, and code is only written on a miss.
const APITableEntry *FindRow(const APITableEntry *table, const std::string &api, int version,
                             const std::string &method, int *code) {
  bool api_seen = false;
  bool version_seen = false;
  for (const APITableEntry *row = table; row != nullptr && row->api != nullptr; ++row) {
    if (api != row->api)
      continue;
    api_seen = true;
    if (row->version != version)
      continue;
    version_seen = true;
    if (row->method != nullptr && method == row->method)
      return row;
  }
  *code = !api_seen ? kErrNoSuchAPI : !version_seen ? kErrNoSuchVersion : kErrNoSuchMethod;
  return nullptr;
}

// params is only replaced on success. why explains a parse, shape, depth or UTF-8 failure.
bool ParseParams(const std::string &text, Json::Value *params, std::string *why) {
  Json::Value parsed;
  if (!korr::platform::ParseJson(text, &parsed) || !parsed.isObject()) {
    *why = "the parameters must be one JSON object, nested at most " +
           std::to_string(korr::platform::kJsonDepthLimit) + " deep";
    return false;
  }
  if (!korr::platform::HasValidUtf8(parsed)) {
    *why = "the parameters must be valid UTF-8";
    return false;
  }
  *params = std::move(parsed);
  return true;
}

void Dispatch(const APITableEntry *table, KORR::APIRequest &request, KORR::APIResponse &response) {
  // Stays kErrUnknown when a row is found but has no handler, since FindRow writes code only on a
  // miss.
  int code = kErrUnknown;
  const APITableEntry *row =
      FindRow(table, request.GetAPIName(), request.GetAPIVersion(), request.GetAPIMethod(), &code);
  if (row == nullptr || row->handler == nullptr) {
    response.SetError(code);
    return;
  }
  // Text that is not valid UTF-8 would be changed on its way to a record.
  if (!korr::platform::HasValidUtf8(request.GetParam(""))) {
    response.SetError(kErrBadRequest);
    return;
  }
  // A handler may fork a worker that returns here after its work, with its
  // own copy of the response: only the host's own process replies.
  const pid_t host = getpid();
  try {
    // An exception becomes kErrUnknown only if the handler had not answered yet, since the first
    // answer stands.
    row->handler(&request, &response);
  } catch (const std::exception &e) {
    syslog(LOG_ERR, "%s:%d %s %s: the handler failed: %s", __FILE__, __LINE__,
           request.GetAPIName().c_str(), request.GetAPIMethod().c_str(), e.what());
    response.SetError(kErrUnknown);
  } catch (...) {
    syslog(LOG_ERR, "%s:%d %s %s: the handler failed", __FILE__, __LINE__,
           request.GetAPIName().c_str(), request.GetAPIMethod().c_str());
    response.SetError(kErrUnknown);
  }
  // _exit skips destructors and atexit handlers, so the worker never prints the reply.
  if (getpid() != host)
    _exit(0);
  // With output off, the handler chose to send nothing, so no error is forced.
  if (!response.Answered() && response.OutputEnabled()) {
    syslog(LOG_ERR, "%s:%d %s %s: the handler gave no answer", __FILE__, __LINE__,
           request.GetAPIName().c_str(), request.GetAPIMethod().c_str());
    response.SetError(kErrUnknown);
  }
}

}  // namespace korr::webapi
