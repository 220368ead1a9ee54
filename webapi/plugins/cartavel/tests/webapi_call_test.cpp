// The module end to end through webapi-call, as the host loads it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "platform/json_store.h"

namespace {

using korr::testing::SandboxTest;

// Exit status of webapi-call as RunOutput reports it, and its standard output parsed as JSON.
struct CallResult {
  int status;
  Json::Value reply;
};

// A call of alice's (no administrator), or of root's.
CallResult WebApiCall(const std::string &api, const std::string &method, const std::string &params,
                      bool root = false) {
  // The status stays -1 and the reply stays null unless RunOutput and ParseJson fill them.
  CallResult result{-1, Json::Value()};
  // webapi-call's arguments: the module, the API name, version 1, the method, and the parameters
  // as JSON text.
  std::vector<std::string> argv{KORR_WEBAPI_CALL, KORR_CARTAVEL_MODULE, api, "1", method, params};
  // Without root the call runs as uid 1000 named alice; with root no identity is passed.
  if (!root)
    argv.insert(argv.end(), {"--uid", "1000", "--user", "alice"});
  std::string out = korr::testing::RunOutput(argv, &result.status);
  // EXPECT rather than ASSERT: output that is not JSON fails the test and is printed, but the
  // result is still returned.
  EXPECT_TRUE(korr::platform::ParseJson(out, &result.reply)) << out;
  return result;
}

class CartavelWebApiCallTest : public SandboxTest {};

TEST_F(CartavelWebApiCallTest, ProfileLifeAndConnection) {
  const std::string profile_api = "KORR.Cartavel.VFS.Profile";
  CallResult protocols = WebApiCall("KORR.Cartavel.VFS.Protocol", "list", "{}");
  EXPECT_TRUE(protocols.reply["data"]["protocols"].isArray());

  CallResult created =
      WebApiCall(profile_api, "create",
                 R"({"protocol":"cifs","hostname":"srv","uri_path":"/share","password":"s3cret"})");
  // The later steps need the id, so a failed create stops the test here.
  ASSERT_EQ(created.status, 0);
  std::string id = created.reply["data"]["id"].asString();

  CallResult list = WebApiCall(profile_api, "list", "{}");
  // A total of 1 holds only if no profile existed before the create.
  EXPECT_EQ(list.reply["data"]["total"].asInt(), 1);
  EXPECT_EQ(list.reply["data"]["profiles"][0]["id"].asString(), id);
  // The id is spliced into the JSON text as it is, so it must hold no quote or backslash.
  CallResult got = WebApiCall(profile_api, "get", R"({"id":")" + id + R"("})");
  EXPECT_EQ(got.reply["data"]["uri_path"].asString(), "/share");

  CallResult connection =
      WebApiCall("KORR.Cartavel.VFS.Connection", "create", R"({"profile_id":")" + id + R"("})");
  ASSERT_EQ(connection.status, 0);
  EXPECT_EQ(connection.reply["data"]["hostname"].asString(), "srv");
  // The connection reply repeats the profile's hostname but must not carry the password given at
  // create.
  EXPECT_FALSE(connection.reply["data"].isMember("password"));

  EXPECT_EQ(WebApiCall(profile_api, "delete", R"({"id":")" + id + R"("})").status, 0);
  EXPECT_EQ(WebApiCall(profile_api, "list", "{}").reply["data"]["total"].asInt(), 0);
}

// Every account's remote-mount switch is the administrators' alone: a user
// can neither list the accounts nor switch them.
TEST_F(CartavelWebApiCallTest, UserSettingsAreTheAdministrators) {
  const std::string set = R"({"user_enabled_type":"none","users":[{"uid":0,"enabled":false}]})";
  // Both methods run as alice and must be refused alike: exit status 1 and exactly error 105, with
  // no data.
  for (const auto &[method, params] : {std::pair<const char *, std::string>{"set", set},
                                       {"get", R"({"content":"user_settings"})"}}) {
    SCOPED_TRACE(method);
    CallResult refused = WebApiCall("KORR.Cartavel.VFS.User", method, params);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(korr::platform::JsonText(refused.reply), R"({"error":{"code":105},"success":false})");
  }
  // Root's get still reads "all", so the refused set with "none" changed nothing.
  EXPECT_EQ(WebApiCall("KORR.Cartavel.VFS.User", "get", R"({"content":"user_enabled_type"})", true)
                .reply["data"]["user_enabled_type"],
            "all");
}

TEST_F(CartavelWebApiCallTest, WrongTypesAnswer400) {
  // A negative port, a port given as text and a hostname given as an object are each answered 400
  // with exit status 1.
  for (const char *params :
       {R"({"protocol":"nfs","hostname":"h","port":-1})",
        R"({"protocol":"nfs","hostname":"h","port":"x"})", R"({"protocol":"nfs","hostname":{}})"}) {
    CallResult r = WebApiCall("KORR.Cartavel.VFS.Profile", "create", params);
    EXPECT_EQ(r.status, 1) << params;
    EXPECT_EQ(korr::platform::JsonText(r.reply), R"({"error":{"code":400},"success":false})")
        << params;
  }
}

}  // namespace
