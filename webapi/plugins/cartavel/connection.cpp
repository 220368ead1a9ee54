// Connections: remote servers mounted for the login, made from a saved
// profile or from server fields of the request.
#include "cartavel.h"
#include "request.h"

using cartavel::Answer;
using cartavel::kConnection;
using cartavel::kProfile;
using cartavel::LibraryError;
using cartavel::Ptr;
using cartavel::Reply;

namespace {

// A member of a record the library gave; a member of another type than the
// record's contract is a library fault (401), not a bad request.
struct BadRecord {};

std::string RecordText(const Json::Value &record, const char *name) {
  const Json::Value &value = record[name];
  if (!value.isNull() && !value.isString())
    throw BadRecord{};
  return value.asString();
}

uint32_t RecordPort(const Json::Value &record) {
  const Json::Value &value = record["port"];
  if (!value.isNull() && !value.isUInt())
    throw BadRecord{};
  return value.asUInt();
}

// The connection is made with the profile's fields; the request's own server
// fields are not read.
Reply CreateFromProfile(const KORR::APIRequest *request) {
  uid_t uid = request->GetLoginUID();
  std::string profile_id = cartavel::RequiredText(request, "profile_id");
  Json::Value record;
  if (!KORRVFS::Server::GetConfigById(kProfile, profile_id.c_str(), uid, true, record))
    return LibraryError(false);
  bool force = cartavel::OptionalBool(request, "force");
  std::string codepage = RecordText(record, "codepage");
  std::string password = RecordText(record, "password");
  std::string account = RecordText(record, "account");
  std::string alias = RecordText(record, "alias");
  std::optional<std::string> uri_path;
  if (record.isMember("uri_path"))
    uri_path = RecordText(record, "uri_path");
  uint32_t port = RecordPort(record);
  std::string hostname = RecordText(record, "hostname");
  std::string protocol = RecordText(record, "protocol");

  KORRVFS::Server::Connection connection;
  std::string id;
  if (!connection.Add(id, protocol.c_str(), hostname.c_str(), port, Ptr(uri_path), alias.c_str(),
                      account.c_str(), password.c_str(), codepage.c_str(), force, uid))
    return LibraryError(true);
  // The profile record, but never the server password: it goes no further
  // than the library.
  record["id"] = id;
  record.removeMember("password");
  return Reply::Success(record);
}

Reply CreateFromFields(const KORR::APIRequest *request) {
  bool force = cartavel::OptionalBool(request, "force");
  cartavel::ServerFields f = cartavel::ReadServerFields(request);
  if (!f.alias)
    f.alias = f.hostname;
  KORRVFS::Server::Connection connection;
  std::string id;
  if (!connection.Add(id, Ptr(f.protocol), Ptr(f.hostname), f.port, Ptr(f.uri_path), Ptr(f.alias),
                      Ptr(f.account), Ptr(f.password), Ptr(f.codepage), force,
                      request->GetLoginUID()))
    return LibraryError(true);
  Json::Value reply(Json::objectValue);
  reply["id"] = id;
  return Reply::Success(reply);
}

}  // namespace

void VFSConnectionCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response, [request] {
    // From a saved profile, or from the request's server fields.
    bool from_profile = request->HasParam("profile_id");
    std::optional<Reply> refused = from_profile
                                       ? cartavel::Refusal(request, {})
                                       : cartavel::Refusal(request, {"protocol", "hostname"});
    if (refused)
      return *refused;
    return from_profile ? CreateFromProfile(request) : CreateFromFields(request);
  });
}

void VFSConnectionDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response,
         [request] { return cartavel::DeleteRecord<KORRVFS::Server::Connection>(request); });
}

void VFSConnectionGet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response, [request] { return cartavel::GetRecord(request, kConnection); });
}

void VFSConnectionList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response, [request] { return cartavel::ListRecords(request, kConnection); });
}
