// Request reading and answering shared by the module's handlers.
//
// A handler's body returns a Reply; Answer() runs the body and gives the one
// answer. The parameter readers throw BadParameter for a value of the wrong
// type or out of range, which Answer() turns into 400; any other exception
// becomes 401, so nothing escapes to the host.
#ifndef KORR_WEBAPI_CARTAVEL_REQUEST_H
#define KORR_WEBAPI_CARTAVEL_REQUEST_H

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "korrvfs/korrvfs.h"
#include "webapi/webapi.h"

namespace cartavel {

inline constexpr int kErrBadRequest = 400;
inline constexpr int kErrUnknown = 401;
inline constexpr int kErrNoPermission = 407;

struct BadParameter {};

struct Reply {
  bool ok = false;
  int code = kErrUnknown;
  Json::Value data;  // the success data, or the error detail

  static Reply Success(Json::Value data = Json::Value()) { return {true, 0, std::move(data)}; }
  static Reply Error(int code, Json::Value detail = Json::Value()) {
    return {false, code, std::move(detail)};
  }
};

void Answer(KORR::APIResponse *response, const std::function<Reply()> &body);

// The reply to a failed library call: the mapped code of its error, with the
// error detail when `with_detail`.
Reply LibraryError(bool with_detail);

// True when the login may use remote mounts.
bool Permitted(const KORR::APIRequest *request);

// The handlers' preamble: 400 when one of the `required` parameters is
// missing, else 407 when the login may not use remote mounts; nothing when the
// handler may go on.
std::optional<Reply> Refusal(const KORR::APIRequest *request,
                             std::initializer_list<const char *> required);

// Optional parameters: absent or JSON null gives the default.
std::optional<std::string> OptionalText(const KORR::APIRequest *request, const char *name);
uint32_t OptionalUInt32(const KORR::APIRequest *request, const char *name);
uint64_t OptionalUInt64(const KORR::APIRequest *request, const char *name);
int32_t OptionalInt32(const KORR::APIRequest *request, const char *name, int32_t def);
bool OptionalBool(const KORR::APIRequest *request, const char *name);
// A required text (present, checked with HasParam before): must be a string.
std::string RequiredText(const KORR::APIRequest *request, const char *name);

inline const char *Ptr(const std::optional<std::string> &text) {
  return text ? text->c_str() : nullptr;
}

// The eight server fields of a profile or connection, read from the request
// in the order codepage, password, account, alias, uri_path, port, hostname,
// protocol.
struct ServerFields {
  std::optional<std::string> codepage, password, account, alias, uri_path;
  uint32_t port = 0;
  std::optional<std::string> hostname, protocol;
};
ServerFields ReadServerFields(const KORR::APIRequest *request);

// The library's record kinds (modes) of saved profiles and connections.
inline constexpr int kProfile = KORRVFS::Server::VFS_CONFIG_PROFILE;
inline constexpr int kConnection = KORRVFS::Server::VFS_CONFIG_CONNECTION;

// The shared get, delete and list handlers of profiles (kProfile) and
// connections (kConnection).
Reply GetRecord(const KORR::APIRequest *request, int mode);
Reply ListRecords(const KORR::APIRequest *request, int mode);
// `Store` is the library's class of the records (Profile or Connection).
template <typename Store>
Reply DeleteRecord(const KORR::APIRequest *request) {
  if (std::optional<Reply> refused = Refusal(request, {"id"}))
    return *refused;
  std::string id = RequiredText(request, "id");
  Store store;
  if (!store.Delete(id.c_str(), request->GetLoginUID()))
    return LibraryError(false);
  return Reply::Success();
}

}  // namespace cartavel

#endif  // KORR_WEBAPI_CARTAVEL_REQUEST_H
