// The pages of privileged and other accounts, over the account enumerations
// of the platform; the privilege entries of add and delete requests; the
// process privilege the handlers take.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "handler_call.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "platform/call_log.h"
#include "platform/process_privilege.h"
#include "repository/privileged_user_list.h"

namespace {

using backup_testing::Parse;
using KORR::Backup::PrivilegeEntry;
using KORR::Backup::UserInfo;
using korr::testing::WriteFile;

// Uid of u01; u01..u25 take 1100..1124.
constexpr uid_t kFirstUser = 1100;
// Gid of g3; g3..g8 take 1202..1207.
constexpr gid_t kFirstGroup = 1202;

class PrivilegedUserListTest : public korr::testing::SandboxTest {
 protected:
  // 25 local users u01..u25 (uids 1100..1124), 8 local groups: users,
  // administrators and g3..g8 (gids 1202..1207); system accounts besides.
  void SetUp() override {
    SandboxTest::SetUp();
    // root and daemon have ids below 1024, and the getent test below shows that such accounts are
    // never on a page.
    std::string passwd = "root:x:0:0::/root:/bin/sh\ndaemon:x:1:1::/:/bin/sh\n";
    for (int i = 1; i <= 25; ++i) {
      char line[128];
      // For i = 1 this writes "u01:x:1100:100:User 1:…"; the gecos text "User 1" becomes the row's
      // descr.
      snprintf(line, sizeof line, "u%02d:x:%d:100:User %d:/:/bin/sh\n", i, kFirstUser + i - 1, i);
      passwd += line;
    }
    WriteFile("/etc/passwd", passwd);
    std::string group = "root:x:0:\nusers:x:100:\nadministrators:x:101:\n";
    for (int i = 3; i <= 8; ++i)
      group += "g" + std::to_string(i) + ":x:" + std::to_string(kFirstGroup + i - 3) + ":\n";
    WriteFile("/etc/group", group);
    // Only g3 gets a description, which appears as "third group" in its row.
    WriteFile("/etc/group_desc", "g3:x:third group\n");
  }

  // Parses the list parameters from a request, the way the list handler does.
  static USER_LIST_PARAM Param(const std::string &params) {
    KORR::APIRequest request("KORR.Backup.Target.PrivilegedUser", 1, "list", Parse(params));
    USER_LIST_PARAM param;
    Jason2ListParam(&request, param);
    return param;
  }

  // The names of the page's rows, blank-separated.
  static std::string Names(const Json::Value &reply) {
    std::string names;
    for (const auto &row : reply["user"])
      names += (names.empty() ? "" : " ") + row["name"].asString();
    return names;
  }
};

TEST_F(PrivilegedUserListTest, OtherAccountsPageRunsOverUsersThenGroups) {
  struct Case {
    const char *params;
    const char *first;
    const char *last;
    unsigned rows;
    int64_t total;
  };
  // Users come before groups, and groups carry an "@" prefix. The total counts only the
  // enumerations the page reached: offset 0, limit 10 stays inside the users and gives 25, while
  // offset 20, limit 10 runs u21..u25 and then @users, @administrators, @g3, @g4, @g5, giving 33.
  // Offset 24 with a huge limit gives u25 plus the 8 groups, 9 rows. "U2" matches u20..u25 but not
  // u02.
  const Case cases[] = {
      {R"({"type":"all","offset":0,"limit":10})", "u01", "u10", 10, 25},
      {R"({"type":"all","offset":20,"limit":10})", "u21", "@g5", 10, 33},
      {R"({"type":"all","offset":30,"limit":10})", "@g6", "@g8", 3, 33},
      {R"({"type":"all"})", "u01", "@g8", 33, 33},
      {R"({"type":"all","offset":25,"limit":2})", "@users", "@administrators", 2, 33},
      {R"({"type":"local_group","offset":2,"limit":3})", "@g3", "@g5", 3, 8},
      {R"({"type":"local_user","substr":"U2"})", "u20", "u25", 6, 6},
      // Bounds beyond 32 bits are clamped, never wrapped.
      {R"({"type":"all","offset":4294967296,"limit":10})", "", "", 0, 33},
      {R"({"type":"all","offset":24,"limit":4294967298})", "u25", "@g8", 9, 33},
      {R"({"type":"local_user","offset":-1})", "", "", 0, 0},
      {R"({"type":"ldap_user"})", "", "", 0, 0},
  };
  for (const auto &c : cases) {
    Json::Value reply(Json::objectValue);
    // An empty privileged list disables no account.
    ASSERT_TRUE(GetNonPrivilegedUserList({}, Param(c.params), reply)) << c.params;
    ASSERT_EQ(reply["user"].size(), c.rows) << c.params << " " << Names(reply);
    EXPECT_EQ(reply["total"].asInt64(), c.total) << c.params;
    if (c.rows > 0) {
      EXPECT_EQ(reply["user"][0]["name"].asString(), c.first) << c.params;
      EXPECT_EQ(reply["user"][c.rows - 1]["name"].asString(), c.last) << c.params;
    }
  }
  Json::Value reply(Json::objectValue);
  ASSERT_TRUE(GetNonPrivilegedUserList({}, Param(R"({"type":"all","offset":0,"limit":1})"), reply));
  EXPECT_EQ(reply["user"][0], Parse(R"({"group":"user","descr":"User 1","uid":"1100",)"
                                    R"("name":"u01","enable":true})"));

  // A failing enumeration: no page at all.
  WriteFile(korr::platform::FailMarkerPath("KLIBGroupInfoEnumBySubstr"), "");
  reply = Json::Value(Json::objectValue);
  EXPECT_FALSE(GetNonPrivilegedUserList({}, Param(R"({"type":"all","offset":30})"), reply));
  EXPECT_FALSE(reply.isMember("user"));
  EXPECT_FALSE(reply.isMember("total"));
}

TEST_F(PrivilegedUserListTest, PrivilegedAccountsAreNotEnabledOnlyInTheirOwnKind) {
  // User 1101 and group 1202 are privileged; so is a "group" 1100, which is
  // no group: the user 1100 stays enabled.
  const std::list<UserInfo> users{{false, kFirstUser + 1, "u02", true},
                                  {true, kFirstGroup, "g3", true},
                                  {true, kFirstUser, "", true}};
  Json::Value reply(Json::objectValue);
  ASSERT_TRUE(GetNonPrivilegedUserList(users, Param(R"({"type":"all"})"), reply));
  std::map<std::string, bool> enabled;
  for (const auto &row : reply["user"])
    enabled[row["name"].asString()] = row["enable"].asBool();
  EXPECT_TRUE(enabled["u01"]);
  EXPECT_FALSE(enabled["u02"]);
  EXPECT_FALSE(enabled["@g3"]);
  EXPECT_TRUE(enabled["@g4"]);
}

TEST_F(PrivilegedUserListTest, PrivilegedPageCountsEveryEntryOfItsKind) {
  // Three user entries and two group entries; group 4321 exists in no group file.
  const std::list<UserInfo> users{
      {false, kFirstUser, "u01", true},      {true, 4321, "gone", true},
      {true, kFirstGroup, "g3", false},      {false, kFirstUser + 1, "u02", true},
      {false, kFirstUser + 2, "u03", false},
  };
  struct Case {
    const char *params;
    const char *names;
    int64_t total;
  };
  // For "all", the four names known to the system are listed, but the total is 5 because the
  // unknown group still counts. local_group lists only @g3 with a total of 2. A user kind that has
  // no rows still gives a total of 3.
  const Case cases[] = {
      {R"({"type":"all"})", "u01 @g3 u02 u03", 5},
      {R"({"type":"local_group"})", "@g3", 2},
      {R"({"type":"local_user","offset":1,"limit":1})", "u02", 3},
      {R"({"type":"domain_user"})", "", 3},
      // An unknown type: no rows; the users still count.
      {R"({"type":"nobody"})", "", 3},
  };
  for (const auto &c : cases) {
    Json::Value reply(Json::objectValue);
    ASSERT_TRUE(GetPrivilegedUserList(users, Param(c.params), reply));
    EXPECT_EQ(Names(reply), c.names) << c.params;
    EXPECT_EQ(reply["total"].asInt64(), c.total) << c.params;
  }
  Json::Value reply(Json::objectValue);
  ASSERT_TRUE(GetPrivilegedUserList(users, Param(R"({"type":"local_group"})"), reply));
  // g3's descr comes from /etc/group_desc, and removable is false, matching the last field of its
  // entry.
  EXPECT_EQ(reply["user"][0], Parse(R"({"group":"group","descr":"third group","uid":"1202",)"
                                    R"("name":"@g3","removable":false})"));
}

TEST_F(PrivilegedUserListTest, ListParametersOfTheWrongTypeGiveNoKind) {
  EXPECT_EQ(Param(R"({"type":"domain_group"})").authMask, 2);
  EXPECT_TRUE(Param(R"({"type":"domain_group"})").isGroup);
  // A wrongly typed offset, limit, type or substr, or no type at all, gives authMask 0, which the
  // list handler answers as a bad parameter.
  for (const char *params : {R"({"type":"all","offset":"1"})", R"({"type":"all","limit":1.5})",
                             R"({"type":["all"]})", R"({"type":"all","substr":7})", R"({})"}) {
    EXPECT_EQ(Param(params).authMask, 0) << params;
  }
}

TEST_F(PrivilegedUserListTest, DirectoryAccountsWithoutIdsAreLookedUp) {
  // Accounts with a domain prefix or a realm suffix, all with ids of 1024 and above.
  WriteFile("/etc/passwd",
            "root:x:0:0::/root:/bin/sh\nCORP\\dan:x:5000:100:Dan:/:/bin/sh\n"
            "ann@ldap.example:x:5001:100::/:/bin/sh\n");
  WriteFile("/etc/group", "root:x:0:\nCORP\\ops:x:6000:\n");
  // With this marker the enumeration gives the accounts without ids, so the uid and descr values
  // checked below must come from looking each name up.
  WriteFile(korr::platform::FailMarkerPath("KLIBAccountInfoNoId"), "");
  Json::Value reply(Json::objectValue);
  ASSERT_TRUE(GetNonPrivilegedUserList({}, Param(R"({"type":"all"})"), reply));
  ASSERT_EQ(reply["user"].size(), 3u) << reply;
  EXPECT_EQ(reply["user"][0]["uid"], "5000");
  EXPECT_EQ(reply["user"][0]["descr"], "Dan");
  EXPECT_EQ(reply["user"][1]["uid"], "5001");
  EXPECT_EQ(reply["user"][2]["uid"], "6000");
  EXPECT_EQ(reply["user"][2]["name"], "@CORP\\ops");
  reply = Json::Value(Json::objectValue);
  ASSERT_TRUE(GetNonPrivilegedUserList({}, Param(R"({"type":"domain_user"})"), reply));
  // Only one of the two directory users belongs to the domain_user kind.
  EXPECT_EQ(reply["total"].asInt(), 1);
}

// The page lists what the system's name service gives.
TEST_F(PrivilegedUserListTest, PageAgreesWithGetent) {
  Json::Value reply(Json::objectValue);
  ASSERT_TRUE(GetNonPrivilegedUserList({}, Param(R"({"type":"all"})"), reply));
  std::set<std::string> listed;
  for (const auto &row : reply["user"]) {
    std::string name = row["name"].asString();
    // The "@" is stripped from group names so that both sets share the form "u name:id" or "g
    // name:id".
    listed.insert(row["group"] == "group" ? "g " + name.substr(1) + ":" + row["uid"].asString()
                                          : "u " + name + ":" + row["uid"].asString());
  }
  std::set<std::string> expected;
  for (const char *kind : {"passwd", "group"}) {
    int status = -1;
    std::istringstream lines(korr::testing::RunOutput({"/usr/bin/getent", kind}, &status));
    ASSERT_EQ(status, 0);
    std::string line;
    while (std::getline(lines, line)) {
      std::string name = line.substr(0, line.find(':'));
      std::string rest = line.substr(line.find(':') + 1);
      rest = rest.substr(rest.find(':') + 1);
      // The third field of a passwd or group line is the numeric id.
      unsigned long id = std::stoul(rest.substr(0, rest.find(':')));
      bool group = kind[0] == 'g';
      // Keeps the accounts a page shows: ids of 1024 and above, plus the groups users (100) and
      // administrators (101). In the sandbox that is 25 users and 8 groups.
      if (id >= 1024 || (group && (id == 100 || id == 101)))
        expected.insert(std::string(group ? "g " : "u ") + name + ":" + std::to_string(id));
    }
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(expected.size(), 33u);
}

TEST(PrivilegeEntriesTest, OnlyPairsOfAnIdAndATypeAreEntries) {
  std::list<PrivilegeEntry> entries;
  ASSERT_TRUE(PrivilegeEntriesFromJson(Parse(R"([[1026,"user"],[100,"group"]])"), entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries.front().isGroup);
  EXPECT_EQ(entries.front().id, 1026u);
  EXPECT_TRUE(entries.back().isGroup);
  EXPECT_EQ(entries.back().id, 100u);
  for (const auto &entry : entries) {
    // Every parsed entry gets allow set to true and access 5; the input sets neither.
    EXPECT_TRUE(entry.allow);
    EXPECT_EQ(entry.access, 5);
  }
  ASSERT_TRUE(PrivilegeEntriesFromJson(Parse("[]"), entries));
  EXPECT_TRUE(entries.empty());
  // Refused: a non-array, pairs that are too short or too long, a string id, ids below 0 or from
  // 4294967295 up, a fractional id, a non-string type, and a mix of pairs and objects.
  for (const char *bad : {R"(null)", R"({"a":1})", R"([1026])", R"([[1026]])",
                          R"([["1026","user"]])", R"([[-1,"user"]])", R"([[4294967295,"user"]])",
                          R"([[4294967296,"user"]])", R"([[1.5,"user"]])", R"([[1026,7]])",
                          R"([[1026,"user",1]])", R"([[1026,"user"],{"id":1}])"}) {
    // The list starts with one entry, so the size check proves that a failed parse neither clears
    // nor appends.
    std::list<PrivilegeEntry> kept{{}};
    EXPECT_FALSE(PrivilegeEntriesFromJson(Parse(bad), kept)) << bad;
    EXPECT_EQ(kept.size(), 1u) << bad;
  }
}

class ProcessPrivilegeTest : public korr::testing::SandboxTest {};

TEST_F(ProcessPrivilegeTest, UserIdentityEndsWithTheObjectAndFailsOnDemand) {
  WriteFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\nbob:x:1031:100::/:/bin/sh\n");
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:\nteam:x:1040:bob\n");
  // Runs in a child process because the effective ids it changes belong to the whole process.
  korr::testing::ExpectInChild([] {
    {
      ProcessPrivilege privilege;
      // BeUser sets the effective uid to 1031 and the gid to bob's group 100, with supplementary
      // groups from /etc/group (team, 1040). The real uid stays 0.
      ASSERT_TRUE(privilege.BeUser(1031));
      EXPECT_EQ(geteuid(), 1031u);
      EXPECT_EQ(getegid(), 100u);
      EXPECT_EQ(getuid(), 0u);
      std::vector<gid_t> groups(16);
      groups.resize(static_cast<size_t>(getgroups(16, groups.data())));
      EXPECT_NE(std::find(groups.begin(), groups.end(), 1040u), groups.end());
      {
        // The nested object takes root and restores 1031 when it leaves its scope.
        ProcessPrivilege inner;
        ASSERT_TRUE(inner.BeRoot());
        EXPECT_EQ(geteuid(), 0u);
      }
      EXPECT_EQ(geteuid(), 1031u);
      // A switch to an unknown user fails and keeps the current identity.
      EXPECT_FALSE(privilege.BeUser(4242));  // no such user
      EXPECT_EQ(geteuid(), 1031u);
    }
    // Leaving the outer scope restores uid and gid 0.
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    // With the marker BeUser fails, and the process stays root.
    WriteFile(korr::platform::FailMarkerPath("ProcessPrivilegeBeUser"), "");
    ProcessPrivilege privilege;
    EXPECT_FALSE(privilege.BeUser(1031));
    EXPECT_EQ(geteuid(), 0u);
  });
}

}  // namespace
