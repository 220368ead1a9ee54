// The remote-mount module's handlers against the library stand-in: the error
// mapping, the order of checks, parameter types, lists and connections.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cartavel.h"
#include "korr/testing/sandbox.h"
#include "korrvfs/korrvfs.h"
#include "platform/json_store.h"

namespace {

using korr::platform::JsonText;
using korr::platform::ParseJson;
using korr::testing::PathExists;
using korr::testing::SandboxTest;
using korr::testing::WriteFile;

using Handler = void (*)(KORR::APIRequest *, KORR::APIResponse *);
// This uid matches the one DenyAlice disables and the alice line written to the passwd file.
constexpr uid_t kAlice = 1000;

// answers counts how many answers the handler gave; every test expects exactly 1.
struct Result {
  bool ok;
  int code;
  Json::Value data;  // success data or error detail
  int answers;
};

// Malformed JSON marks the test failed but still returns the (null) value, so the test goes on.
Json::Value Parse(const std::string &text) {
  Json::Value value;
  EXPECT_TRUE(ParseJson(text, &value)) << text;
  return value;
}

// Every call logs in as alice unless another uid is given, which is how the tests act as uid 1001.
Result Call(Handler handler, const std::string &params = "{}", uid_t uid = kAlice) {
  KORR::APIRequest request("KORR.Cartavel.VFS", 1, "call", Parse(params));
  request.SetLogin("alice", uid);
  KORR::APIResponse response;
  handler(&request, &response);
  return {response.Succeeded(), response.ErrorCode(), response.Data(), response.AnswerCount()};
}

// Makes the next library call of that name fail with the error and JSON.
void FailNext(const std::string &call, int error) {
  // The file names the call to fail and the JSON that VFSErrorDetail should wrap. The tests expect
  // the file to be gone once the named call has run.
  WriteFile(KORRVFS::kFailFile, R"({"call":")" + call + R"(","error":)" + std::to_string(error) +
                                    R"(,"json":{"why":"injected"}})");
}

// ASSERT_TRUE stops the test if the library refuses these settings.
void DenyAlice() {
  Json::Value settings =
      Parse(R"({"user_enabled_type":"custom","users":[{"uid":1000,"enabled":false}]})");
  KORRVFS::User::VFSUser user;
  ASSERT_TRUE(user.Set(settings));
}

// This returns "" if creation failed, and that failure is already reported by EXPECT_TRUE.
std::string CreateProfile(const std::string &params) {
  Result r = Call(VFSProfileCreate_v1, params);
  EXPECT_TRUE(r.ok) << r.code;
  return r.data["id"].asString();
}

class CartavelTest : public SandboxTest {};

// The loop stops at the null api; the end row must also have a null method and handler.
TEST_F(CartavelTest, TableHasTwelveRowsAndEndRow) {
  auto *table = static_cast<const APITableEntry *>(GetAPITable());
  int rows = 0;
  while (table[rows].api != nullptr) {
    EXPECT_EQ(table[rows].version, 1);
    EXPECT_NE(table[rows].handler, nullptr);
    ++rows;
  }
  EXPECT_EQ(rows, 12);
  EXPECT_EQ(table[12].method, nullptr);
  EXPECT_EQ(table[12].handler, nullptr);
}

TEST_F(CartavelTest, ErrorMappingTable) {
  // The pairs cover one number below 2, all of 2..24, and 25 just above; 2109 must never be
  // produced.
  const int expected[][2] = {
      {-1, 401},  {0, 401},   {1, 401},   {2, 400},   {3, 401},   {4, 401},  {5, 401},
      {6, 2103},  {7, 2104},  {8, 2102},  {9, 2102},  {10, 401},  {11, 401}, {12, 401},
      {13, 2101}, {14, 2113}, {15, 2105}, {16, 2106}, {17, 2100}, {18, 401}, {19, 402},
      {20, 2107}, {21, 2108}, {22, 2110}, {23, 2111}, {24, 2112}, {25, 401},
  };
  for (const auto &row : expected) {
    EXPECT_EQ(VFSErrorToCode(row[0]), row[1]) << row[0];
    EXPECT_NE(VFSErrorToCode(row[0]), 2109);
  }
}

// The detail is an array of the library's JSON for errors 20 and 24, and only
// where a profile or connection is saved; every other failure sends null.
TEST_F(CartavelTest, ErrorDetailOnlyForSavesWithErrors20And24) {
  // This saved profile gives Set, Get, Delete and the from-profile create a real id to act on.
  std::string profile = CreateProfile(R"({"protocol":"nfs","hostname":"srv"})");
  const std::string set = R"({"id":")" + profile + R"("})";
  struct Case {
    const char *call;
    Handler handler;
    std::string params;
    bool detailed;  // this handler sends the detail
  } cases[] = {
      {"Profile::Add", VFSProfileCreate_v1, R"({"protocol":"nfs","hostname":"x"})", true},
      {"Profile::Set", VFSProfileSet_v1, set, true},
      {"Connection::Add", VFSConnectionCreate_v1, R"({"protocol":"nfs","hostname":"x"})", true},
      {"Connection::Add", VFSConnectionCreate_v1, R"({"profile_id":")" + profile + R"("})", true},
      {"GetConfigById", VFSConnectionCreate_v1, R"({"profile_id":")" + profile + R"("})", false},
      {"GetConfigById", VFSProfileGet_v1, set, false},
      {"Profile::Delete", VFSProfileDelete_v1, set, false},
      {"ListConfig", VFSProfileList_v1, "{}", false},
      {"ListProtocol", VFSProtocolList_v1, "{}", false},
      {"VFSUser::Set", VFSUserSet_v1, R"({"settings":{}})", false},
  };
  for (const auto &c : cases) {
    // Errors 20 and 24 are the ones that carry a detail; 5 and 19 check that other failures send
    // null even from the saving handlers.
    for (int error : {20, 24, 5, 19}) {
      SCOPED_TRACE(std::string(c.call) + " " + c.params + " error " + std::to_string(error));
      FailNext(c.call, error);
      Result r = Call(c.handler, c.params);
      EXPECT_FALSE(PathExists(KORRVFS::kFailFile)) << "the call was not made";
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.code, VFSErrorToCode(error));
      EXPECT_EQ(r.answers, 1);
      // Only the Add and Set of profiles and connections use LibraryError(true). A failed profile
      // read inside the connection create still sends null.
      if (c.detailed && (error == 20 || error == 24))
        EXPECT_EQ(JsonText(r.data), R"([{"why":"injected"}])");
      else
        EXPECT_TRUE(r.data.isNull()) << JsonText(r.data);
    }
  }
}

// (handler, parameters, permitted) -> code: 400 for a missing parameter comes
// before the permission check, a bad "content" after it.
TEST_F(CartavelTest, OrderOfChecks) {
  struct Case {
    Handler handler;
    const char *params;
    bool permitted;
    int code;  // 0: success
  } cases[] = {
      {VFSProfileCreate_v1, R"({"protocol":"nfs"})", false, 400},
      {VFSProfileCreate_v1, R"({"protocol":"nfs"})", true, 400},
      {VFSProfileCreate_v1, R"({"protocol":"nfs","hostname":"h"})", false, 407},
      {VFSProfileDelete_v1, "{}", false, 400},
      {VFSProfileDelete_v1, R"({"id":"x"})", false, 407},
      {VFSProfileGet_v1, "{}", false, 400},
      {VFSProfileGet_v1, R"({"id":"x"})", false, 407},
      {VFSProfileSet_v1, "{}", false, 400},
      {VFSProfileSet_v1, R"({"id":"x"})", false, 407},
      {VFSConnectionCreate_v1, R"({"hostname":"h"})", false, 400},
      {VFSConnectionCreate_v1, R"({"hostname":"h"})", true, 400},
      {VFSConnectionCreate_v1, R"({"profile_id":"x"})", false, 407},
      {VFSConnectionCreate_v1, R"({"protocol":"nfs","hostname":"h"})", false, 407},
      {VFSConnectionDelete_v1, "{}", false, 400},
      {VFSConnectionDelete_v1, R"({"id":"x"})", false, 407},
      {VFSConnectionGet_v1, "{}", false, 400},
      {VFSConnectionGet_v1, R"({"id":"x"})", false, 407},
      {VFSUserGet_v1, "{}", false, 400},
      {VFSUserGet_v1, R"({"content":"other"})", false, 407},
      {VFSUserGet_v1, R"({"content":"other"})", true, 400},
      {VFSUserGet_v1, R"({"content":5})", true, 400},
      {VFSUserGet_v1, R"({"content":"user_enabled_type"})", false, 407},
      {VFSUserGet_v1, R"({"content":"user_enabled_type"})", true, 0},
      {VFSUserGet_v1, R"({"content":"user_settings"})", true, 0},
      {VFSUserSet_v1, "{}", false, 400},
      {VFSUserSet_v1, R"({"settings":{}})", false, 407},
      {VFSProtocolList_v1, "{}", false, 0},
      {VFSProfileList_v1, "{}", false, 0},
      {VFSConnectionList_v1, "{}", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.params) + (c.permitted ? " permitted" : " refused"));
    // The sandbox is reset for each case, so a denial from one case does not carry into the next.
    korr::testing::ResetSandbox();
    if (!c.permitted)
      DenyAlice();
    Result r = Call(c.handler, c.params);
    EXPECT_EQ(r.answers, 1);
    // A success is compared as 0, and every refusal must carry null data.
    EXPECT_EQ(r.ok ? 0 : r.code, c.code);
    if (!r.ok) {
      EXPECT_TRUE(r.data.isNull());
    }
  }
}

TEST_F(CartavelTest, ListsWithoutPermissionAnswerEmptyPage) {
  // The profile exists before the denial, yet the refused list still shows total 0 and no rows.
  CreateProfile(R"({"protocol":"nfs","hostname":"srv"})");
  DenyAlice();
  Result profiles = Call(VFSProfileList_v1, R"({"offset":7,"limit":2})");
  ASSERT_TRUE(profiles.ok);
  EXPECT_EQ(JsonText(profiles.data), R"({"offset":7,"profiles":[],"total":0})");
  // This offset does not fit in 32 bits, which only the refused branch accepts.
  Result connections = Call(VFSConnectionList_v1, R"({"offset":5000000000})");
  ASSERT_TRUE(connections.ok);
  EXPECT_EQ(JsonText(connections.data), R"({"connections":[],"offset":5000000000,"total":0})");
  Result absent = Call(VFSConnectionList_v1);
  EXPECT_EQ(absent.data["offset"].asUInt64(), 0u);
}

TEST_F(CartavelTest, SortDirection) {
  // The default sort key is protocol, so ascending puts cifs/a before sftp/b.
  CreateProfile(R"({"protocol":"sftp","hostname":"b"})");
  CreateProfile(R"({"protocol":"cifs","hostname":"a"})");
  struct Case {
    const char *direction;  // nullptr: absent
    bool ascending;
  } cases[] = {{nullptr, true}, {"asc", true}, {"ASC", true}, {"Asc", true},
               {"desc", false}, {"up", false}, {"", false}};
  for (const auto &c : cases) {
    Json::Value params(Json::objectValue);
    if (c.direction != nullptr)
      params["sort_direction"] = c.direction;
    Result r = Call(VFSProfileList_v1, JsonText(params));
    ASSERT_TRUE(r.ok) << JsonText(params);
    ASSERT_EQ(r.data["profiles"].size(), 2u);
    EXPECT_EQ(r.data["profiles"][0]["protocol"].asString(), c.ascending ? "cifs" : "sftp")
        << JsonText(params);
  }
  // Sorting by hostname descending puts "b" first.
  Result by_host = Call(VFSProfileList_v1, R"({"sort_by":"hostname","sort_direction":"desc"})");
  EXPECT_EQ(by_host.data["profiles"][0]["hostname"].asString(), "b");
  // The protocol filter keeps only the cifs profile.
  Result filtered = Call(VFSProfileList_v1, R"({"protocol":"cifs","limit":5,"offset":0})");
  ASSERT_EQ(filtered.data["profiles"].size(), 1u);
  EXPECT_EQ(filtered.data["profiles"][0]["hostname"].asString(), "a");
}

// Types that the JSON library refuses to convert, and values out of range,
// answer 400 once; the host never sees an exception.
TEST_F(CartavelTest, WrongTypedParametersAnswer400) {
  // This id lets the Set and from-profile cases get past their existence checks to the typed
  // fields.
  std::string profile = CreateProfile(R"({"protocol":"nfs","hostname":"srv"})");
  struct Case {
    Handler handler;
    std::string params;
  } cases[] = {
      {VFSProfileCreate_v1, R"({"protocol":"nfs","hostname":"h","port":-1})"},
      {VFSProfileCreate_v1, R"({"protocol":"nfs","hostname":"h","port":"x"})"},
      {VFSProfileCreate_v1, R"({"protocol":"nfs","hostname":"h","port":4294967296})"},
      {VFSProfileCreate_v1, R"({"protocol":"nfs","hostname":{}})"},
      {VFSProfileCreate_v1, R"({"protocol":["nfs"],"hostname":"h"})"},
      {VFSProfileCreate_v1, R"({"protocol":"nfs","hostname":"h","password":7})"},
      {VFSProfileSet_v1, R"({"id":")" + profile + R"(","port":-1})"},
      {VFSProfileSet_v1, R"({"id":{}})"},
      {VFSProfileGet_v1, R"({"id":5})"},
      {VFSProfileGet_v1, R"({"id":null})"},
      {VFSProfileDelete_v1, R"({"id":[]})"},
      {VFSProfileList_v1, R"({"limit":-1})"},
      {VFSProfileList_v1, R"({"offset":"x"})"},
      {VFSProfileList_v1, R"({"sort_direction":1})"},
      {VFSProfileList_v1, R"({"sort_by":{}})"},
      {VFSConnectionList_v1, R"({"protocol":true})"},
      {VFSConnectionCreate_v1, R"({"protocol":"nfs","hostname":"h","force":"yes"})"},
      {VFSConnectionCreate_v1, R"({"protocol":"nfs","hostname":{}})"},
      {VFSConnectionCreate_v1, R"({"profile_id":7})"},
      {VFSConnectionCreate_v1, R"({"profile_id":")" + profile + R"(","force":{}})"},
      {VFSUserGet_v1, R"({"content":"user_settings","limit":"x"})"},
      {VFSUserGet_v1, R"({"content":"user_settings","offset":2147483648})"},
      {VFSUserGet_v1, R"({"content":"user_settings","type":[]})"},
  };
  for (const auto &c : cases) {
    Result r = Call(c.handler, c.params);
    EXPECT_FALSE(r.ok) << c.params;
    EXPECT_EQ(r.code, 400) << c.params;
    EXPECT_EQ(r.answers, 1) << c.params;
  }
  DenyAlice();
  // Even a refused list reads offset, so -3 still throws and answers 400 rather than an empty
  // page.
  EXPECT_EQ(Call(VFSProfileList_v1, R"({"offset":-3})").code, 400);
}

TEST_F(CartavelTest, ProfileCreateGetSetDelete) {
  std::string id = CreateProfile(
      R"({"protocol":"cifs","hostname":"srv","port":445,"uri_path":"/share","account":"bob",)"
      R"("password":"s3cret","codepage":"utf8","alias":"office"})");
  Result got = Call(VFSProfileGet_v1, R"({"id":")" + id + R"("})");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.data["hostname"].asString(), "srv");
  EXPECT_EQ(got.data["port"].asUInt(), 445u);
  // The get handlers read with the false flag, and the password is absent from their records.
  EXPECT_FALSE(got.data.isMember("password"));

  Result set = Call(VFSProfileSet_v1, R"({"id":")" + id + R"(","hostname":"srv2"})");
  ASSERT_TRUE(set.ok);
  EXPECT_EQ(set.data["id"].asString(), id);
  got = Call(VFSProfileGet_v1, R"({"id":")" + id + R"("})");
  EXPECT_EQ(got.data["hostname"].asString(), "srv2");
  EXPECT_EQ(got.data["account"].asString(), "bob");

  // Another user sees nothing of it.
  EXPECT_EQ(Call(VFSProfileGet_v1, R"({"id":")" + id + R"("})", 1001).code, 2103);
  // Profiles are kept per uid: uid 1001 gets 2103 for alice's id and an empty list.
  Result other = Call(VFSProfileList_v1, "{}", 1001);
  EXPECT_EQ(other.data["total"].asInt(), 0);

  // The tests expect a profile differing only in the hostname's case from the saved one to be
  // refused with 2101 (error 13).
  EXPECT_EQ(Call(VFSProfileCreate_v1, R"({"protocol":"cifs","hostname":"SRV2","port":445,)"
                                      R"("uri_path":"/share","account":"bob"})")
                .code,
            2101);
  EXPECT_TRUE(Call(VFSProfileDelete_v1, R"({"id":")" + id + R"("})").ok);
  EXPECT_EQ(Call(VFSProfileGet_v1, R"({"id":")" + id + R"("})").code, 2103);
  // The id is passed to the library as a string, and the tests expect this one to answer 400.
  EXPECT_EQ(Call(VFSProfileGet_v1, R"({"id":"../../../../etc/passwd"})").code, 400);
}

TEST_F(CartavelTest, ConnectionFromProfile) {
  std::string profile = CreateProfile(
      R"({"protocol":"cifs","hostname":"srv","port":445,"account":"bob","password":"s3cret",)"
      R"("codepage":"utf8","alias":"office"})");
  // The request's server fields are ignored with "profile_id".
  Result r = Call(VFSConnectionCreate_v1, R"({"profile_id":")" + profile +
                                              R"(","hostname":"other","port":21,"force":true})");
  ASSERT_TRUE(r.ok) << r.code;
  std::string id = r.data["id"].asString();
  EXPECT_NE(id, profile);
  EXPECT_FALSE(r.data.isMember("password")) << JsonText(r.data);
  // The reply is the profile record plus the new id, so force is the profile's false and no
  // password appears.
  Json::Value expected = Parse(R"({"account":"bob","alias":"office","codepage":"utf8",)"
                               R"("force":false,"hostname":"srv","port":445,"protocol":"cifs",)"
                               R"("uid":1000})");
  expected["id"] = id;
  EXPECT_EQ(JsonText(r.data), JsonText(expected));

  Json::Value stored;
  ASSERT_TRUE(KORRVFS::Server::GetConfigById(1, id.c_str(), kAlice, true, stored));
  EXPECT_EQ(stored["hostname"].asString(), "srv");
  EXPECT_EQ(stored["port"].asUInt(), 445u);
  EXPECT_EQ(stored["password"].asString(), "s3cret");
  // The stored connection took force from the request, unlike the reply above, and it kept the
  // password, read with the true flag.
  EXPECT_TRUE(stored["force"].asBool());
  // No "uri_path" in the profile: the library got a null pointer.
  EXPECT_FALSE(stored.isMember("uri_path")) << JsonText(stored);

  Result got = Call(VFSConnectionGet_v1, R"({"id":")" + id + R"("})");
  EXPECT_EQ(got.data["alias"].asString(), "office");
  EXPECT_FALSE(got.data.isMember("password"));
  Result list = Call(VFSConnectionList_v1);
  EXPECT_EQ(list.data["total"].asInt(), 1);
  EXPECT_EQ(list.data["connections"][0]["id"].asString(), id);
  EXPECT_TRUE(Call(VFSConnectionDelete_v1, R"({"id":")" + id + R"("})").ok);
  EXPECT_EQ(Call(VFSConnectionList_v1).data["total"].asInt(), 0);
}

TEST_F(CartavelTest, ConnectionFromFields) {
  Result r = Call(VFSConnectionCreate_v1,
                  R"({"protocol":"nfs","hostname":"nas","uri_path":"/export","port":2049})");
  ASSERT_TRUE(r.ok) << r.code;
  // A fields-made connection answers only its id, unlike one made from a profile.
  EXPECT_EQ(r.data.getMemberNames(), std::vector<std::string>{"id"});
  Json::Value stored;
  ASSERT_TRUE(KORRVFS::Server::GetConfigById(1, r.data["id"].asCString(), kAlice, true, stored));
  EXPECT_EQ(stored["alias"].asString(), "nas");  // the host name stands in for the alias
  EXPECT_EQ(stored["uri_path"].asString(), "/export");
  EXPECT_FALSE(stored["force"].asBool());
  EXPECT_FALSE(stored.isMember("account"));

  Result aliased =
      Call(VFSConnectionCreate_v1, R"({"protocol":"nfs","hostname":"nas2","alias":"a"})");
  ASSERT_TRUE(aliased.ok);
  // With the false flag the record still holds alias, and here the given alias wins over the
  // hostname.
  ASSERT_TRUE(
      KORRVFS::Server::GetConfigById(1, aliased.data["id"].asCString(), kAlice, false, stored));
  EXPECT_EQ(stored["alias"].asString(), "a");
}

TEST_F(CartavelTest, UserSettings) {
  Result type = Call(VFSUserGet_v1, R"({"content":"user_enabled_type"})");
  // A fresh sandbox reports user_enabled_type "all".
  EXPECT_EQ(JsonText(type.data), R"({"user_enabled_type":"all"})");
  // The passwd file written in the sandbox gives the library three accounts to list.
  WriteFile("/etc/passwd",
            "root:x:0:0::/root:/bin/sh\nalice:x:1000:100::/home/alice:/bin/sh\n"
            "bob:x:1001:100::/home/bob:/bin/sh\n");
  EXPECT_TRUE(Call(VFSUserSet_v1, R"({"settings":{"user_enabled_type":"custom",)"
                                  R"("users":[{"name":"alice","enabled":true}]}})")
                  .ok);
  // The tests expect substr "B" to find bob, who stays disabled because only alice was enabled.
  Result page = Call(VFSUserGet_v1, R"({"content":"user_settings","substr":"B"})");
  ASSERT_TRUE(page.ok);
  EXPECT_EQ(JsonText(page.data),
            R"({"offset":0,"total":1,"users":[{"enabled":false,"name":"bob","uid":1001}]})");
  // A refused bob gets an empty list as a success, but 407 for a get.
  EXPECT_EQ(Call(VFSProfileList_v1, "{}", 1001).data["profiles"].size(), 0u);
  EXPECT_EQ(Call(VFSProfileGet_v1, R"({"id":"x"})", 1001).code, 407);
  EXPECT_EQ(Call(VFSUserSet_v1, R"({"settings":{"user_enabled_type":"some"}})").code, 400);
}

}  // namespace
