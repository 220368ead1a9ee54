// The protocol list, the saved server profiles and the users' settings.
#include "cartavel.h"
#include "request.h"

using cartavel::Answer;
using cartavel::kErrBadRequest;
using cartavel::kProfile;
using cartavel::LibraryError;
using cartavel::Ptr;
using cartavel::Reply;

namespace {

// Add or Set of a profile with the request's fields; {"id": id} on success.
template <typename Call>
Reply SaveProfile(const KORR::APIRequest *request, std::string id, Call call) {
  // The fields are read before the library object exists, so a wrongly typed field answers 400
  // without any library call.
  cartavel::ServerFields f = cartavel::ReadServerFields(request);
  KORRVFS::Server::Profile profile;
  // The call takes id by reference. Add starts from "" and fills in the new id, Set keeps the
  // given id, and either way the reply echoes it.
  if (!call(profile, id, f))
    return LibraryError(true);
  Json::Value reply(Json::objectValue);
  reply["id"] = id;
  return Reply::Success(reply);
}

// The defaults are domain "", substr "", type "all", limit -1 and offset 0. A limit or offset
// outside 32 bits, or a non-string text, throws and answers 400.
Reply UserSettings(const KORR::APIRequest *request) {
  std::string domain = cartavel::OptionalText(request, "domain").value_or("");
  std::string substr = cartavel::OptionalText(request, "substr").value_or("");
  std::string type = cartavel::OptionalText(request, "type").value_or("all");
  int32_t limit = cartavel::OptionalInt32(request, "limit", -1);
  int32_t offset = cartavel::OptionalInt32(request, "offset", 0);
  KORRVFS::User::VFSUser user;
  Json::Value out(Json::objectValue);
  if (!user.List(offset, limit, type, substr, domain, false, false, out))
    return LibraryError(false);
  return Reply::Success(out);
}

}  // namespace

// There is no Refusal here: the protocol list answers even a login whose switch is off.
void VFSProtocolList_v1(KORR::APIRequest *, KORR::APIResponse *response) {
  Answer(response, [] {
    Json::Value reply(Json::objectValue);
    // Indexing reply["protocols"] creates the member, and the library fills it in place.
    if (!KORRVFS::Protocol::ListProtocol(reply["protocols"]))
      return LibraryError(false);
    return Reply::Success(reply);
  });
}

void VFSProfileCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response, [request] {
    // Profiles need protocol and hostname, and their force argument is always false.
    if (std::optional<Reply> refused = cartavel::Refusal(request, {"protocol", "hostname"}))
      return *refused;
    uid_t uid = request->GetLoginUID();
    return SaveProfile(request, "", [uid](auto &profile, std::string &id, const auto &f) {
      return profile.Add(id, Ptr(f.protocol), Ptr(f.hostname), f.port, Ptr(f.uri_path),
                         Ptr(f.alias), Ptr(f.account), Ptr(f.password), Ptr(f.codepage), false,
                         uid);
    });
  });
}

void VFSProfileDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response, [request] { return cartavel::DeleteRecord<KORRVFS::Server::Profile>(request); });
}

void VFSProfileGet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response, [request] { return cartavel::GetRecord(request, kProfile); });
}

void VFSProfileList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response, [request] { return cartavel::ListRecords(request, kProfile); });
}

void VFSProfileSet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response, [request] {
    if (std::optional<Reply> refused = cartavel::Refusal(request, {"id"}))
      return *refused;
    uid_t uid = request->GetLoginUID();
    std::string id = cartavel::RequiredText(request, "id");
    // Fields left out of the request go to Set as null pointers. The tests show the untouched
    // ones, such as account, keep their saved values.
    return SaveProfile(request, id, [uid](auto &profile, std::string &id, const auto &f) {
      return profile.Set(id, Ptr(f.protocol), Ptr(f.hostname), f.port, Ptr(f.uri_path),
                         Ptr(f.alias), Ptr(f.account), Ptr(f.password), Ptr(f.codepage), false,
                         uid);
    });
  });
}

void VFSUserGet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response, [request] {
    if (std::optional<Reply> refused = cartavel::Refusal(request, {"content"}))
      return *refused;
    // The comparisons below are against strings, so a non-string content such as 5 matches neither
    // and falls through to 400, after the permission check.
    Json::Value content = request->GetParam("content", Json::Value());
    if (content == "user_enabled_type") {
      KORRVFS::User::VFSUser user;
      std::string type;
      if (!user.GetUserEnabledType(type))
        return LibraryError(false);
      Json::Value reply(Json::objectValue);
      reply["user_enabled_type"] = type;
      return Reply::Success(reply);
    }
    if (content == "user_settings")
      return UserSettings(request);
    return Reply::Error(kErrBadRequest);
  });
}

void VFSUserSet_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  Answer(response, [request] {
    if (std::optional<Reply> refused = cartavel::Refusal(request, {"settings"}))
      return *refused;
    Json::Value settings = request->GetParam("settings", Json::Value());
    KORRVFS::User::VFSUser user;
    // The settings go to the library as given. A value the library rejects answers its mapped
    // code, for example 400 for user_enabled_type "some" in the tests.
    if (!user.Set(settings))
      return LibraryError(false);
    return Reply::Success();
  });
}
