// The remote-mount library stand-in: its store, ids, duplicates, deletes,
// pages, settings and the failure file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "korr/testing/sandbox.h"
#include "korrvfs/korrvfs.h"
#include "platform/json_store.h"

namespace {

using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::SandboxTest;
using korr::testing::WriteFile;
using KORRVFS::Server::Connection;
using KORRVFS::Server::Profile;

// Records of this uid live in the folder "users/1000"; kUid + 1 serves as a second user who must
// not see them.
constexpr unsigned kUid = 1000;

// Adds a cifs profile for kUid (port 445, share "/share", password "pw") and returns its id. On
// failure the expectation prints the library's error number and the returned id is empty.
std::string AddProfile(const char *host, const char *alias = nullptr, const char *account = "bob") {
  Profile profile;
  std::string id;
  EXPECT_TRUE(
      profile.Add(id, "cifs", host, 445, "/share", alias, account, "pw", "utf8", false, kUid))
      << KORRVFS::GetError();
  return id;
}

mode_t Mode(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the result
  // compares directly with 0700 or 0600.
  return st.st_mode & 07777;
}

class VfsTest : public SandboxTest {};

// The stored password is scrambled as the backup library keeps its secrets;
// a record of an earlier build with a clear one is still read, and is
// rewritten scrambled the first time.
TEST_F(VfsTest, PasswordsAreStoredScrambled) {
  std::string id = AddProfile("srv");
  const std::string path = std::string(KORRVFS::kStoreRoot) + "/users/1000/" + id;
  std::string stored = korr::testing::ReadFile(path);
  // The clear password "pw" must not appear as a quoted JSON string anywhere in the stored file.
  EXPECT_EQ(stored.find("\"pw\""), std::string::npos) << stored;
  Json::Value record;
  ASSERT_TRUE(korr::platform::ParseJson(stored, &record));
  ASSERT_TRUE(record["password"]["scrambled"].isString()) << stored;

  // Puts a plain string in place of the scrambled object, the shape a record of an earlier build
  // has.
  record["password"] = "clear one";
  WriteFile(path, korr::platform::JsonText(record));
  Json::Value page;
  // The third argument asks for passwords. This listing returns the plain one and, as checked
  // next, rewrites the file scrambled.
  ASSERT_TRUE(KORRVFS::Server::ListConfig(0, kUid, true, nullptr, "id", true, 0, 0, page));
  EXPECT_EQ(page["profiles"][0]["password"], "clear one");
  stored = korr::testing::ReadFile(path);
  EXPECT_EQ(stored.find("clear one"), std::string::npos) << stored;
  ASSERT_TRUE(KORRVFS::Server::GetConfigById(0, id.c_str(), kUid, true, record));
  EXPECT_EQ(record["password"], "clear one");
}

TEST_F(VfsTest, RecordsAreRootOnlyAndSeenOnlyByTheirUid) {
  std::string id = AddProfile("srv");
  // rfind with position 0 is a prefix test: the id must start with "profile_".
  EXPECT_EQ(id.rfind("profile_", 0), 0u);
  // Expected modes: store root 0700, uid folder 0700, record file 0600.
  EXPECT_EQ(Mode(KORRVFS::kStoreRoot), 0700u);
  EXPECT_EQ(Mode(std::string(KORRVFS::kStoreRoot) + "/users/1000"), 0700u);
  EXPECT_EQ(Mode(std::string(KORRVFS::kStoreRoot) + "/users/1000/" + id), 0600u);

  Json::Value record;
  ASSERT_TRUE(KORRVFS::Server::GetConfigById(0, id.c_str(), kUid, false, record));
  EXPECT_FALSE(record.isMember("password"));
  ASSERT_TRUE(KORRVFS::Server::GetConfigById(0, id.c_str(), kUid, true, record));
  EXPECT_EQ(record["password"].asString(), "pw");
  // A record under another uid is reported as missing (kErrNoSuchConfig), not as a permission
  // failure.
  EXPECT_FALSE(KORRVFS::Server::GetConfigById(0, id.c_str(), kUid + 1, true, record));
  EXPECT_EQ(KORRVFS::GetError(), KORRVFS::kErrNoSuchConfig);
  // A profile id is not a connection id.
  EXPECT_FALSE(KORRVFS::Server::GetConfigById(1, id.c_str(), kUid, false, record));
}

// Ids are checked against the store's own pattern: no caller's text reaches
// a path.
TEST_F(VfsTest, ForeignIdsNeverBecomePaths) {
  // Bait files: one in the uid folder whose name is a valid id plus a suffix, one outside the
  // store with a valid-looking name. No lookup may reach either.
  WriteFile("/usr/korr/etc/vfs/users/1000/profile_0123456789abcdef.bak", "{}");
  WriteFile("/tmp/profile_0123456789abcdef", R"({"id":"x"})");
  Json::Value record;
  // Each case must fail with kErrBadParam: a path climbing out of the store, upper-case hex, an id
  // with a suffix, an empty hex part, an empty id, and the settings record name.
  for (const char *id : {"../../../../tmp/profile_0123456789abcdef", "profile_0123456789ABCDEF",
                         "profile_0123456789abcdef.bak", "profile_", "", "user_settings"}) {
    EXPECT_FALSE(KORRVFS::Server::GetConfigById(0, id, kUid, true, record)) << id;
    EXPECT_EQ(KORRVFS::GetError(), KORRVFS::kErrBadParam) << id;
    Profile profile;
    std::string text = id;
    // Set must refuse the same ids; only its result is checked here.
    EXPECT_FALSE(
        profile.Set(text, "nfs", "h", 0, nullptr, nullptr, nullptr, nullptr, nullptr, false, kUid));
  }
  // The file outside the store is still there after every attempt.
  EXPECT_TRUE(PathExists("/tmp/profile_0123456789abcdef"));
}

TEST_F(VfsTest, DuplicateServerAndKinds) {
  AddProfile("srv");
  Profile profile;
  std::string id;
  // Host "SRV" collides with "srv" for the same account and uid, so the test expects the duplicate
  // check to ignore host case.
  EXPECT_FALSE(
      profile.Add(id, "cifs", "SRV", 445, "/share", "other", "bob", "x", nullptr, true, kUid));
  EXPECT_EQ(KORRVFS::GetError(), KORRVFS::kErrDuplicated);
  // A refused Add leaves the out id empty.
  EXPECT_TRUE(id.empty());
  // Another account, another user or a connection is another server record.
  EXPECT_TRUE(
      profile.Add(id, "cifs", "srv", 445, "/share", nullptr, "eve", nullptr, nullptr, false, kUid));
  EXPECT_TRUE(profile.Add(id, "cifs", "srv", 445, "/share", nullptr, "bob", nullptr, nullptr, false,
                          kUid + 1));
  Connection connection;
  EXPECT_TRUE(connection.Add(id, "cifs", "srv", 445, "/share", nullptr, "bob", nullptr, nullptr,
                             false, kUid));
  // The same server data as a Connection gets an id with the "connection_" prefix.
  EXPECT_EQ(id.rfind("connection_", 0), 0u);
  // A connection object adds a profile through Profile::Add.
  EXPECT_FALSE(connection.Profile::Add(id, "cifs", "srv", 445, "/share", nullptr, "bob", nullptr,
                                       nullptr, false, kUid));
  EXPECT_EQ(KORRVFS::GetError(), KORRVFS::kErrDuplicated);

  // An unknown protocol name and an empty one are both bad parameters.
  for (const char *protocol : {"gopher", ""}) {
    EXPECT_FALSE(profile.Add(id, protocol, "h", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                             false, kUid));
    EXPECT_EQ(KORRVFS::GetError(), KORRVFS::kErrBadParam);
  }
  // A null host and a port above 65535 are refused; only the result is checked.
  EXPECT_FALSE(
      profile.Add(id, "nfs", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, false, kUid));
  EXPECT_FALSE(
      profile.Add(id, "nfs", "h", 65536, nullptr, nullptr, nullptr, nullptr, nullptr, false, kUid));
}

TEST_F(VfsTest, SetKeepsFieldsNotGiven) {
  std::string id = AddProfile("srv");
  std::string other = AddProfile("srv2");
  Profile profile;
  std::string text = id;
  // Null arguments and port 0 keep the stored values, so only the host changes. text comes back
  // holding the same id.
  ASSERT_TRUE(profile.Set(text, nullptr, "srv3", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                          false, kUid));
  EXPECT_EQ(text, id);
  Json::Value record;
  ASSERT_TRUE(KORRVFS::Server::GetConfigById(0, id.c_str(), kUid, true, record));
  EXPECT_EQ(record["hostname"].asString(), "srv3");
  EXPECT_EQ(record["port"].asUInt(), 445u);
  EXPECT_EQ(record["password"].asString(), "pw");
  // Changed into the server of another record: refused, the record unchanged.
  EXPECT_FALSE(profile.Set(text, nullptr, "srv2", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                           false, kUid));
  // The refused Set leaves the host at "srv3", as the next read confirms.
  EXPECT_EQ(KORRVFS::GetError(), KORRVFS::kErrDuplicated);
  ASSERT_TRUE(KORRVFS::Server::GetConfigById(0, id.c_str(), kUid, true, record));
  EXPECT_EQ(record["hostname"].asString(), "srv3");
}

TEST_F(VfsTest, DeleteMatchesIdOrAlias) {
  // Aliases look like URLs. The third profile reuses the second's alias under the account "eve".
  std::string by_id = AddProfile("a", "nfs://a/x");
  AddProfile("b", "cifs://b/share");
  AddProfile("c", "cifs://b/share", "eve");
  Profile profile;
  EXPECT_FALSE(profile.Delete("cifs://none", kUid));
  EXPECT_EQ(KORRVFS::GetError(), KORRVFS::kErrNoSuchConfig);
  // The right id under another uid is not found.
  EXPECT_FALSE(profile.Delete(by_id.c_str(), kUid + 1));
  EXPECT_TRUE(profile.Delete(by_id.c_str(), kUid));
  EXPECT_TRUE(profile.Delete("cifs://b/share", kUid));
  EXPECT_EQ(ListDir("/usr/korr/etc/vfs/users/1000").size(), 0u);
  // A connection delete does not touch profiles.
  std::string id = AddProfile("d", "nfs://d/x");
  Connection connection;
  // A Connection delete matches neither the profile id nor its alias, so the one profile file
  // stays.
  EXPECT_FALSE(connection.Delete(id.c_str(), kUid));
  EXPECT_FALSE(connection.Delete("nfs://d/x", kUid));
  EXPECT_EQ(ListDir("/usr/korr/etc/vfs/users/1000").size(), 1u);
}

// Bytes that are not UTF-8 (a host or alias decoded from "%90", "%BF") are
// stored as given: the duplicate check and the delete by alias match them.
TEST_F(VfsTest, TextsThatAreNotUtf8KeepTheirBytes) {
  // Raw bytes kept as written. The alias literal is split so that the letter "c" is not read as
  // part of the preceding hex escape.
  const std::string host = "h\x90";
  const std::string alias =
      "a,\x9e\xc4"
      "c\xbfp";
  std::string id = AddProfile(host.c_str(), alias.c_str());
  Json::Value record;
  ASSERT_TRUE(KORRVFS::Server::GetConfigById(0, id.c_str(), kUid, false, record));
  EXPECT_EQ(record["hostname"].asString(), host);
  EXPECT_EQ(record["alias"].asString(), alias);
  Profile profile;
  std::string again;
  // Same host bytes, account and uid make a duplicate even though no alias is given.
  EXPECT_FALSE(profile.Add(again, "cifs", host.c_str(), 445, "/share", nullptr, "bob", nullptr,
                           nullptr, false, kUid));
  EXPECT_EQ(KORRVFS::GetError(), KORRVFS::kErrDuplicated);
  EXPECT_TRUE(profile.Delete(alias.c_str(), kUid)) << KORRVFS::GetError();
  EXPECT_EQ(ListDir("/usr/korr/etc/vfs/users/1000").size(), 0u);
}

TEST_F(VfsTest, ListPagesFiltersAndSorts) {
  // Three cifs profiles added out of host order, then one nfs profile with host "z".
  AddProfile("c");
  AddProfile("a");
  AddProfile("b");
  Profile profile;
  std::string id;
  ASSERT_TRUE(
      profile.Add(id, "nfs", "z", 0, nullptr, nullptr, nullptr, nullptr, nullptr, false, kUid));
  Json::Value page;
  // The arguments used here are kind 0 (profiles), uid, no passwords, protocol "cifs", sort by
  // hostname, true, offset 1, limit 1. The filter keeps a, b and c; total counts all three, and
  // offset 1 in ascending order gives "b".
  ASSERT_TRUE(KORRVFS::Server::ListConfig(0, kUid, false, "cifs", "hostname", true, 1, 1, page));
  EXPECT_EQ(page["total"].asUInt(), 3u);
  EXPECT_EQ(page["offset"].asUInt(), 1u);
  ASSERT_EQ(page["profiles"].size(), 1u);
  EXPECT_EQ(page["profiles"][0]["hostname"].asString(), "b");
  EXPECT_FALSE(page["profiles"][0].isMember("password"));
  // With false the order is reversed, so "z" comes first; limit 0 returns all four.
  ASSERT_TRUE(KORRVFS::Server::ListConfig(0, kUid, false, nullptr, "hostname", false, 0, 0, page));
  EXPECT_EQ(page["profiles"].size(), 4u);
  EXPECT_EQ(page["profiles"][0]["hostname"].asString(), "z");
  // Kind 1 lists connections. None exist, yet "connections" is still an array and the total is 0.
  ASSERT_TRUE(KORRVFS::Server::ListConfig(1, kUid, false, nullptr, "id", true, 0, 0, page));
  EXPECT_EQ(page["total"].asUInt(), 0u);
  EXPECT_TRUE(page["connections"].isArray());
  // "password" is not a sort key, and neither is an empty or unknown name.
  for (const char *key : {"password", "", "nothing"}) {
    EXPECT_FALSE(KORRVFS::Server::ListConfig(0, kUid, false, nullptr, key, true, 0, 0, page));
    EXPECT_EQ(KORRVFS::GetError(), KORRVFS::kErrBadParam);
  }
  // A null sort key is refused too.
  EXPECT_FALSE(KORRVFS::Server::ListConfig(0, kUid, false, nullptr, nullptr, true, 0, 0, page));
}

TEST_F(VfsTest, PermissionFollowsTheSettings) {
  using KORRVFS::User::CheckPermissionByUID;
  // With no settings record, kind 1 is allowed for this uid and kind 0 is refused.
  EXPECT_TRUE(CheckPermissionByUID(kUid, 1));
  EXPECT_FALSE(CheckPermissionByUID(kUid, 0));
  KORRVFS::User::VFSUser user;
  Json::Value settings;
  // Custom mode: uid 1000 is enabled, uid 7 is disabled, and uid 8 is absent and therefore denied.
  ASSERT_TRUE(korr::platform::ParseJson(
      R"({"user_enabled_type":"custom","users":[{"uid":1000,"enabled":true},{"uid":7,"enabled":false}]})",
      &settings));
  ASSERT_TRUE(user.Set(settings));
  EXPECT_TRUE(CheckPermissionByUID(kUid, 1));
  EXPECT_FALSE(CheckPermissionByUID(7, 1));
  EXPECT_FALSE(CheckPermissionByUID(8, 1));
  std::string type;
  ASSERT_TRUE(user.GetUserEnabledType(type));
  EXPECT_EQ(type, "custom");
  // Only the type is given; the flags stored earlier remain, but "none" denies every uid.
  settings = Json::Value(Json::objectValue);
  settings["user_enabled_type"] = "none";
  ASSERT_TRUE(user.Set(settings));
  EXPECT_FALSE(CheckPermissionByUID(kUid, 1));
  // Each case must be refused: an array instead of an object, an entry without "enabled", a name
  // with no local user, and an unknown type.
  for (const char *bad :
       {R"([])", R"({"users":[{"uid":1}]})", R"({"users":[{"name":"nobody-here","enabled":true}]})",
        R"({"user_enabled_type":"some"})"}) {
    ASSERT_TRUE(korr::platform::ParseJson(bad, &settings));
    EXPECT_FALSE(user.Set(settings)) << bad;
    EXPECT_EQ(KORRVFS::GetError(), KORRVFS::kErrBadParam) << bad;
  }
}

TEST_F(VfsTest, FailureFileFailsTheNamedCallOnce) {
  WriteFile(KORRVFS::kFailFile, R"({"call":"Profile::Add","error":24,"json":{"reason":"x"}})");
  Json::Value list;
  // ListProtocol's Begin finds a different call name and leaves the file in place.
  EXPECT_TRUE(KORRVFS::Protocol::ListProtocol(list));  // another call: untouched
  Profile profile;
  std::string id;
  EXPECT_FALSE(
      profile.Add(id, "nfs", "h", 0, nullptr, nullptr, nullptr, nullptr, nullptr, false, kUid));
  // The error number comes from the file, and the detail from its "json" member.
  EXPECT_EQ(KORRVFS::GetError(), 24);
  Json::Value json;
  KORRVFS::VFSGetJson(json);
  EXPECT_EQ(json["reason"].asString(), "x");
  // The file is deleted once it fires, so the repeated Add runs normally and its Begin resets the
  // error to 0.
  EXPECT_FALSE(PathExists(KORRVFS::kFailFile));
  EXPECT_TRUE(
      profile.Add(id, "nfs", "h", 0, nullptr, nullptr, nullptr, nullptr, nullptr, false, kUid));
  EXPECT_EQ(KORRVFS::GetError(), 0);
}

TEST_F(VfsTest, DecodeURI) {
  // The cases check that a valid escape is decoded, that decoding happens once ("%2540" gives
  // "%40"), and that either hex case works. They also check that incomplete or non-hex escapes and
  // "%00" stay as text, and that empty input stays empty.
  const char *cases[][2] = {
      {"a%40b", "a@b"},   {"%2540", "%40"},   {"%7e%7E", "~~"}, {"100%", "100%"},
      {"%zz%4", "%zz%4"}, {"a%00b", "a%00b"}, {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(KORRVFS::Utils::DecodeURI(c[0]), c[1]) << c[0];
  // A null pointer gives an empty string.
  EXPECT_EQ(KORRVFS::Utils::DecodeURI(nullptr), "");
}

}  // namespace
