// The module's entry (the API table), the mapping of library errors to
// web-API codes, and the request helpers of the handlers.
#include <strings.h>

#include "cartavel.h"
#include "request.h"

extern "C" {

// The host scans rows until the all-null end row; each row pairs an API name, version 1 and method
// with its handler. The test counts twelve rows before that end row.
const APITableEntry gTable[] = {
    {"KORR.Cartavel.VFS.Protocol", 1, "list", VFSProtocolList_v1},
    {"KORR.Cartavel.VFS.Connection", 1, "create", VFSConnectionCreate_v1},
    {"KORR.Cartavel.VFS.Connection", 1, "delete", VFSConnectionDelete_v1},
    {"KORR.Cartavel.VFS.Connection", 1, "get", VFSConnectionGet_v1},
    {"KORR.Cartavel.VFS.Connection", 1, "list", VFSConnectionList_v1},
    {"KORR.Cartavel.VFS.Profile", 1, "create", VFSProfileCreate_v1},
    {"KORR.Cartavel.VFS.Profile", 1, "delete", VFSProfileDelete_v1},
    {"KORR.Cartavel.VFS.Profile", 1, "get", VFSProfileGet_v1},
    {"KORR.Cartavel.VFS.Profile", 1, "list", VFSProfileList_v1},
    {"KORR.Cartavel.VFS.Profile", 1, "set", VFSProfileSet_v1},
    {"KORR.Cartavel.VFS.User", 1, "get", VFSUserGet_v1},
    {"KORR.Cartavel.VFS.User", 1, "set", VFSUserSet_v1},
    {nullptr, 0, nullptr, nullptr},
};

// The table is const, but the C entry point returns void *, so the const is cast away; callers
// only read through it.
void *GetAPITable() {
  return const_cast<APITableEntry *>(gTable);
}

// Who may call what beyond the administrators (every API not named here is
// theirs alone): a user's own remote-mount
// profiles and connections, which the library keeps per uid and allows by
// her permission, and the protocol list. The user settings (every account's
// switch) are the administrators'.
const APIPermissionEntry gPermissionTable[] = {
    {"KORR.Cartavel.VFS.Protocol", nullptr, kAPIGrantUser},
    {"KORR.Cartavel.VFS.Profile", nullptr, kAPIGrantUser},
    {"KORR.Cartavel.VFS.Connection", nullptr, kAPIGrantUser},
    {nullptr, nullptr, 0},
};

const APIPermissionEntry *GetAPIPermissionTable() {
  return gPermissionTable;
}

}  // extern "C"

namespace {

// Web-API codes of library errors 2 to 24.
const int gVFSErrorCode[] = {400,  401,  401,  401,  2103, 2104, 2102, 2102, 401,  401,  401, 2101,
                             2113, 2105, 2106, 2100, 401,  402,  2107, 2108, 2110, 2111, 2112};
// Errors 2 to 24 inclusive are 23 numbers, so this keeps the index error - 2 inside the array for
// every number VFSErrorToCode lets through.
static_assert(sizeof gVFSErrorCode / sizeof gVFSErrorCode[0] == 23);

}  // namespace

// Numbers outside 2..24 never index the array. For example, 13 reads index 11 and gives 2101, 6
// gives 2103 and 2 gives 400, while 1 and 25 give 401. No entry of the table is 2109.
int VFSErrorToCode(int error) {
  if (error < 2 || error > 24)
    return cartavel::kErrUnknown;
  return gVFSErrorCode[error - 2];
}

// Only errors 20 and 24 carry a detail: whatever VFSGetJson fills in is wrapped as the single
// element of an array, for example [{"why":"injected"}] in the tests.
Json::Value VFSErrorDetail(int error) {
  if (error != 20 && error != 24)
    return Json::Value();
  Json::Value account;
  KORRVFS::VFSGetJson(account);
  Json::Value detail(Json::arrayValue);
  detail.append(account);
  return detail;
}

namespace cartavel {

// Reply starts as an error with code 401, and exactly one of SetSuccess or SetError runs on every
// path. BadParameter from a parameter reader becomes 400, and any other exception becomes 401, so
// the body never needs its own try.
void Answer(KORR::APIResponse *response, const std::function<Reply()> &body) {
  Reply reply;
  try {
    reply = body();
  } catch (const BadParameter &) {
    reply = Reply::Error(kErrBadRequest);
  } catch (...) {
    reply = Reply::Error(kErrUnknown);
  }
  if (reply.ok)
    response->SetSuccess(reply.data);
  else
    response->SetError(reply.code, reply.data);
}

// The error number is read first, and the same number picks both the code and the detail, so the
// two always agree.
Reply LibraryError(bool with_detail) {
  int error = KORRVFS::GetError();
  return Reply::Error(VFSErrorToCode(error), with_detail ? VFSErrorDetail(error) : Json::Value());
}

// The answer depends on the library's per-user switch for the login uid; the tests turn it off for
// uid 1000 with user_enabled_type "custom".
bool Permitted(const KORR::APIRequest *request) {
  return KORRVFS::User::CheckPermissionByUID(request->GetLoginUID(),
                                             KORRVFS::User::VFS_USER_CONFIG_ENABLE);
}

// Only presence is checked here, in the order given, and before permission. So a refused login
// that also lacks a parameter gets 400, not 407. The types are checked later by the readers.
std::optional<Reply> Refusal(const KORR::APIRequest *request,
                             std::initializer_list<const char *> required) {
  for (const char *name : required) {
    if (!request->HasParam(name))
      return Reply::Error(kErrBadRequest);
  }
  if (!Permitted(request))
    return Reply::Error(kErrNoPermission);
  return std::nullopt;
}

// The default passed to GetParam is null, so an absent parameter and a JSON null both give
// nullopt. Any other non-string, such as 7 or [], throws.
std::optional<std::string> OptionalText(const KORR::APIRequest *request, const char *name) {
  Json::Value value = request->GetParam(name, Json::Value());
  if (value.isNull())
    return std::nullopt;
  if (!value.isString())
    throw BadParameter{};
  return value.asString();
}

// isUInt rejects negatives and anything above 4294967295, so -1 and 4294967296 both answer 400. An
// absent value gives 0.
uint32_t OptionalUInt32(const KORR::APIRequest *request, const char *name) {
  Json::Value value = request->GetParam(name, Json::Value());
  if (value.isNull())
    return 0;
  if (!value.isUInt())
    throw BadParameter{};
  return value.asUInt();
}

uint64_t OptionalUInt64(const KORR::APIRequest *request, const char *name) {
  Json::Value value = request->GetParam(name, Json::Value());
  if (value.isNull())
    return 0;
  if (!value.isUInt64())
    throw BadParameter{};
  return value.asUInt64();
}

// isInt rejects values outside the signed 32-bit range, so an offset of 2147483648 answers 400.
int32_t OptionalInt32(const KORR::APIRequest *request, const char *name, int32_t def) {
  Json::Value value = request->GetParam(name, Json::Value());
  if (value.isNull())
    return def;
  if (!value.isInt())
    throw BadParameter{};
  return value.asInt();
}

// Absent or null gives false; "yes" or {} throws rather than being converted.
bool OptionalBool(const KORR::APIRequest *request, const char *name) {
  Json::Value value = request->GetParam(name, Json::Value());
  if (value.isNull())
    return false;
  if (!value.isBool())
    throw BadParameter{};
  return value.asBool();
}

// There is no default here: a null or missing value throws like a wrong type.
std::string RequiredText(const KORR::APIRequest *request, const char *name) {
  Json::Value value = request->GetParam(name, Json::Value());
  if (!value.isString())
    throw BadParameter{};
  return value.asString();
}

// The fields are read one by one, and the first wrongly typed field throws before any library
// call. Absent fields stay nullopt, and Ptr turns them into null pointers.
ServerFields ReadServerFields(const KORR::APIRequest *request) {
  ServerFields fields;
  fields.codepage = OptionalText(request, "codepage");
  fields.password = OptionalText(request, "password");
  fields.account = OptionalText(request, "account");
  fields.alias = OptionalText(request, "alias");
  fields.uri_path = OptionalText(request, "uri_path");
  fields.port = OptionalUInt32(request, "port");
  fields.hostname = OptionalText(request, "hostname");
  fields.protocol = OptionalText(request, "protocol");
  return fields;
}

// Unlike CreateFromProfile, this passes false to GetConfigById; the tests show the returned record
// then has no password.
Reply GetRecord(const KORR::APIRequest *request, int mode) {
  if (std::optional<Reply> refused = Refusal(request, {"id"}))
    return *refused;
  std::string id = RequiredText(request, "id");
  Json::Value record;
  if (!KORRVFS::Server::GetConfigById(mode, id.c_str(), request->GetLoginUID(), false, record))
    return LibraryError(false);
  return Reply::Success(record);
}

Reply ListRecords(const KORR::APIRequest *request, int mode) {
  // Any mode other than kProfile is listed under "connections".
  const char *member = mode == kProfile ? "profiles" : "connections";
  // A refused login gets a successful empty page, not 407. Only the offset is read and echoed, as
  // 64 bits, so 5000000000 comes back unchanged, and -3 still throws.
  if (!Permitted(request)) {
    Json::Value empty(Json::objectValue);
    empty["total"] = 0;
    empty["offset"] = static_cast<Json::UInt64>(OptionalUInt64(request, "offset"));
    empty[member] = Json::Value(Json::arrayValue);
    return Reply::Success(empty);
  }
  uint32_t limit = OptionalUInt32(request, "limit");
  uint32_t offset = OptionalUInt32(request, "offset");
  std::optional<std::string> direction = OptionalText(request, "sort_direction");
  // The list ascends when the direction is absent or is "asc" in any case; "desc", "up" and "" all
  // descend.
  bool ascending = !direction || strcasecmp(direction->c_str(), "asc") == 0;
  std::string sort_by = OptionalText(request, "sort_by").value_or("protocol");
  std::optional<std::string> protocol = OptionalText(request, "protocol");
  Json::Value page;
  if (!KORRVFS::Server::ListConfig(mode, request->GetLoginUID(), false, Ptr(protocol),
                                   sort_by.c_str(), ascending, offset, limit, page))
    return LibraryError(false);
  return Reply::Success(page);
}

}  // namespace cartavel
