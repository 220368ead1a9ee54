// Application privileges: rules and old-form lists through a store and
// back, each importer class with what its backups hold (rules, old lists by
// name or uid, version-1 words, version-2 user databases), the rules for
// everyone, stores that cannot be read leaving the live rules, domain and
// directory accounts, and the stand-in store itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/service/confbkp_app_privilege.h"
#include "korr/encoding.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "platform/app_priv.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::SyslogListener;

struct Rule {
  int type;
  unsigned id;
  std::string app;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator<(const Rule &other) const {
    return std::tie(type, id, app, allow, deny) <
           std::tie(other.type, other.id, other.app, other.allow, other.deny);
  }
  bool operator==(const Rule &other) const { return !(*this < other) && !(other < *this); }
};

std::ostream &operator<<(std::ostream &out, const Rule &rule) {
  out << rule.type << ":" << rule.id << ":" << rule.app << " allow[";
  for (const auto &ip : rule.allow)
    out << ip << " ";
  out << "] deny[";
  for (const auto &ip : rule.deny)
    out << ip << " ";
  return out << "]";
}

std::vector<std::string> ListItems(const KLIBSZLIST *list) {
  return confbkp_test::Items(list);
}

KLIBAPPPRIVRULE *MakeRule(const Rule &rule) {
  KLIBAPPPRIVRULE *made = KLIBAppPrivRuleAlloc();
  made->type = rule.type;
  made->id = rule.id;
  snprintf(made->szApp, sizeof made->szApp, "%s", rule.app.c_str());
  for (const auto &ip : rule.allow)
    KLIBCSzListPush(&made->pAllowIP, ip.c_str());
  for (const auto &ip : rule.deny)
    KLIBCSzListPush(&made->pDenyIP, ip.c_str());
  return made;
}

void SetLive(const std::vector<Rule> &rules) {
  KLIBCDLIST *list = KLIBAppPrivDListAlloc();
  for (const Rule &rule : rules) {
    KLIBAPPPRIVRULE *made = MakeRule(rule);
    ASSERT_EQ(KLIBCDListAppend(list, made), 0);
    KLIBAppPrivRuleFree(made);
  }
  ASSERT_EQ(KLIBAppPrivRuleSet(list), 0);
  KLIBCDListFree(list);
}

// The live rules, sorted.
std::vector<Rule> LiveRules() {
  std::vector<Rule> rules;
  KLIBCDLIST *list = KLIBAppPrivDListAlloc();
  EXPECT_EQ(KLIBAppPrivRuleList(list), 0);
  for (int i = 0; i < KLIBCDListCount(list); ++i) {
    const auto *rule = static_cast<const KLIBAPPPRIVRULE *>(KLIBCDListGet(list, i));
    rules.push_back(
        {rule->type, rule->id, rule->szApp, ListItems(rule->pAllowIP), ListItems(rule->pDenyIP)});
  }
  KLIBCDListFree(list);
  std::sort(rules.begin(), rules.end());
  return rules;
}

std::vector<Rule> SortedRules(std::vector<Rule> rules) {
  std::sort(rules.begin(), rules.end());
  return rules;
}

const std::vector<std::string> kAny = {"0.0.0.0"};

// The rules an old-form list of uid 1026 gives with the stand-in's default
// applications (files, media, downloads, desktop, remote).
std::vector<Rule> FromOldList(unsigned uid, const std::set<std::string> &allowed) {
  std::vector<Rule> rules;
  for (const char *app : {"files", "media", "downloads", "desktop", "remote"}) {
    bool allow = allowed.count(app) != 0;
    rules.push_back({0, uid, app, allow ? kAny : std::vector<std::string>{},
                     allow ? std::vector<std::string>{} : kAny});
  }
  return SortedRules(rules);
}

void WriteOldLists(const std::string &usersJson) {
  WriteFile(KORR_APP_PRIV_DIR "/store", "{\"rules\": [], \"users\": " + usersJson + "}");
}

class AppPrivilegeTest : public ServiceTest {
 protected:
  // The ids the user and group imports leave in the handle.
  static void RestoredIds(_tag_korr_confbkp *handle, const std::vector<int> &uids,
                          const std::vector<int> &gids) {
    free(handle->rgUid);
    free(handle->rgGid);
    handle->rgUid = static_cast<int *>(calloc(uids.size() + 1, sizeof(int)));
    handle->rgGid = static_cast<int *>(calloc(gids.size() + 1, sizeof(int)));
    std::copy(uids.begin(), uids.end(), handle->rgUid);
    std::copy(gids.begin(), gids.end(), handle->rgGid);
    handle->nUser = static_cast<int>(uids.size());
    handle->nGroup = static_cast<int>(gids.size());
  }

  // A store whose tables are those of the export minus the dropped ones,
  // opened for a restore of the services.
  Handle StoreFor(const std::vector<std::string> &services, const std::string &sql) {
    Handle handle = ExportAndOpen({});
    EXPECT_NE(handle, nullptr);
    if (handle != nullptr && !sql.empty()) {
      EXPECT_EQ(SQLCmdExec(handle.get(), sql.c_str(), nullptr), 0) << sql;
    }
    KLIBCSzListFree(handle->pRstServiceList);
    handle->pRstServiceList = MakeList(services).release();
    return handle;
  }
};

TEST_F(AppPrivilegeTest, RulesAndListsTravelThroughAStoreAndBack) {
  // "Admin" and "GUEST" in any letter case get no old-form rows.
  WriteAccounts(
      "root:x:0:0:root:/root:/bin/sh\nAdmin:x:1024:100::/:/bin/sh\nGUEST:x:1025:100::/:/bin/sh\n"
      "alice:x:1026:100::/:/bin/sh\nbob:x:1030:100::/:/bin/sh\n",
      "root:*:19000:0:99999:7:::\nAdmin:*:19000:0:99999:7:::\nGUEST:*:19000:0:99999:7:::\n"
      "alice:*:19000:0:99999:7:::\nbob:*:19000:0:99999:7:::\n");
  WriteOldLists("{\"alice\": [\"files\", \"media\"]}");
  const std::vector<Rule> rules = SortedRules({
      {0, 1026, "files", {"10.0.0.0/8", "192.168.1.2"}, {}},
      {0, 1026, "media", {}, {"0.0.0.0"}},
      {1, 1030, "desktop", {"0.0.0.0"}, {"10.1.1.1"}},
      {2, 0, "remote", {"0.0.0.0"}, {}},
  });
  SetLive(rules);
  Handle handle = ExportAndOpen({"app_privilege", "user", "group"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_app_advanced_privilege_tb"),
            "0|1026|files|10.0.0.0/8,192.168.1.2|\n0|1026|media||0.0.0.0\n"
            "1|1030|desktop|0.0.0.0|10.1.1.1\n2|0|remote|0.0.0.0|\n");
  // bob has no list of his own: "default".
  EXPECT_EQ(StoreRows("confbkp_app_privilege_tb"), "alice|files\nalice|media\nbob|default\n");
  EXPECT_EQ(StoreRows("confbkp_app_privilege_uid_tb"), "");  // alice is local

  // The device loses its rules and gets others; the restore of users and
  // groups gives back exactly the stored ones.
  SetLive({{0, 1030, "files", {}, {"0.0.0.0"}}, {2, 0, "media", {"0.0.0.0"}, {}}});
  RestoredIds(handle.get(), {1026, 1030}, {1030});
  ASSERT_EQ(Import(handle.get(), "app_privilege"), 0);
  EXPECT_EQ(LiveRules(), rules);
}

TEST_F(AppPrivilegeTest, RulesForEveryoneFollowAGroupRestore) {
  // Restoring only groups replaces the rules for everyone by the stored
  // ones, with none when none are stored; user rules stay.
  Handle handle = StoreFor({"group"},
                           "INSERT INTO confbkp_app_advanced_privilege_tb "
                           "VALUES(2,0,'files','0.0.0.0','');");
  SetLive({{2, 0, "media", {"0.0.0.0"}, {}}, {0, 1026, "files", {}, {"0.0.0.0"}}});
  RestoredIds(handle.get(), {}, {});
  ASSERT_EQ(Import(handle.get(), "app_privilege"), 0);
  EXPECT_EQ(LiveRules(),
            SortedRules({{0, 1026, "files", {}, {"0.0.0.0"}}, {2, 0, "files", {"0.0.0.0"}, {}}}));

  Handle none = StoreFor({"group"}, "");
  RestoredIds(none.get(), {}, {});
  ASSERT_EQ(Import(none.get(), "app_privilege"), 0);
  EXPECT_EQ(LiveRules(), (std::vector<Rule>{{0, 1026, "files", {}, {"0.0.0.0"}}}));
}

TEST_F(AppPrivilegeTest, RestoredUserWithoutStoredRulesLosesHisLiveOnes) {
  Handle handle = StoreFor({"user"},
                           "INSERT INTO confbkp_app_advanced_privilege_tb "
                           "VALUES(0,1026,'files','0.0.0.0','');");
  SetLive({{0, 1030, "media", {"0.0.0.0"}, {}}, {0, 1026, "remote", {}, {"0.0.0.0"}}});
  RestoredIds(handle.get(), {1026, 1030}, {});
  ASSERT_EQ(Import(handle.get(), "app_privilege"), 0);
  EXPECT_EQ(LiveRules(), (std::vector<Rule>{{0, 1026, "files", {"0.0.0.0"}, {}}}));
}

// A rule table that cannot be read (a store of another layout) keeps the
// live rules of each subject and the rules for everyone.
TEST_F(AppPrivilegeTest, UnreadableStoredRulesKeepTheLiveOnes) {
  Handle handle = StoreFor({"user", "group"},
                           "DROP TABLE confbkp_app_advanced_privilege_tb;"
                           "CREATE TABLE confbkp_app_advanced_privilege_tb (Type, ID, Other);"
                           "INSERT INTO confbkp_app_advanced_privilege_tb VALUES(0,1026,'x');");
  const std::vector<Rule> live =
      SortedRules({{0, 1026, "files", {"0.0.0.0"}, {}}, {2, 0, "media", {"0.0.0.0"}, {}}});
  SetLive(live);
  RestoredIds(handle.get(), {1026}, {1030});
  SyslogListener syslog;
  EXPECT_EQ(Import(handle.get(), "app_privilege"), -1);
  EXPECT_TRUE(syslog.Contains("advanceRullQuery() failed, uid=[1026]"));
  EXPECT_TRUE(syslog.Contains("localGroupImport() failed!"));
  EXPECT_EQ(LiveRules(), live);
}

TEST_F(AppPrivilegeTest, OldListsBecomeAllowAndDenyRules) {
  // A store without rules and without the uid table (older format): each
  // restored user's list by name, under his name after the restore.
  Handle handle = StoreFor({"user"},
                           "DROP TABLE confbkp_app_advanced_privilege_tb;"
                           "DROP TABLE confbkp_app_privilege_uid_tb;"
                           "INSERT INTO confbkp_app_privilege_tb VALUES('carol','files');"
                           "INSERT INTO confbkp_app_privilege_tb VALUES('carol','media');"
                           "INSERT INTO confbkp_app_privilege_tb VALUES('alice','default');");
  SetLive({{0, 1030, "remote", {"0.0.0.0"}, {}}, {0, 1026, "files", {}, {"0.0.0.0"}}});
  RestoredUsers(handle.get(), {"carol", "alice", "nobody"}, {{"carol", "bob"}});
  SyslogListener syslog;
  ASSERT_EQ(Import(handle.get(), "app_privilege"), 0);
  std::vector<Rule> expected = FromOldList(1030, {"files", "media"});
  std::vector<Rule> defaults =
      FromOldList(1026, {"files", "media", "downloads", "desktop", "remote"});
  expected.insert(expected.end(), defaults.begin(), defaults.end());
  EXPECT_EQ(LiveRules(), SortedRules(expected));
  // A name the device does not know is skipped.
  EXPECT_TRUE(
      syslog.Contains("user[nobody] does not exist, skip restore its application privilege"));
}

TEST_F(AppPrivilegeTest, VersionOneWordsAndVersionTwoUserDatabase) {
  // Version 1: the word -1 stands for 11 (bits 0, 1 and 3).
  MakeDirs("/tmp/v1");
  Handle v1(KORRConfbkpOpen("/tmp/v1", nullptr));
  ASSERT_NE(v1, nullptr);
  RestoredUsers(v1.get(), {"alice", "carol"}, {{"carol", "bob"}});
  v1->rgUserApp = static_cast<int *>(calloc(2, sizeof(int)));
  v1->rgUserApp[0] = -1;
  v1->rgUserApp[1] = 4;
  ASSERT_EQ(KORR::Backup::KORRConfbkpAppPrivilegeImportV1V2(v1.get()), 0);
  std::vector<Rule> expected = FromOldList(1026, {"files", "media", "desktop"});
  std::vector<Rule> bob = FromOldList(1030, {"downloads"});
  expected.insert(expected.end(), bob.begin(), bob.end());
  EXPECT_EQ(LiveRules(), SortedRules(expected));

  // A version-1 user that does not exist fails the import.
  RestoredUsers(v1.get(), {"ghost"});
  SyslogListener syslog;
  EXPECT_EQ(KORR::Backup::KORRConfbkpAppPrivilegeImportV1V2(v1.get()), -1);
  EXPECT_TRUE(
      syslog.Contains("user[ghost] does not exist, skip restore its application privilege"));

  // Version 2: the user database's lists by name.
  MakeDirs("/tmp/v2");
  int status = -1;
  RunOutput({"/usr/bin/sqlite3", "/tmp/v2/_Korr_UserBkp.db",
             "CREATE TABLE user_app_privilege_tb (username TEXT, appname TEXT);"
             "INSERT INTO user_app_privilege_tb VALUES('alice','remote');"},
            &status);
  ASSERT_EQ(status, 0);
  Handle v2(KORRConfbkpOpen("/tmp/v2", "/tmp/v2/_Korr_UserBkp.db"));
  ASSERT_NE(v2, nullptr);
  RestoredUsers(v2.get(), {"alice"});
  ASSERT_EQ(KORR::Backup::KORRConfbkpAppPrivilegeImportV1V2(v2.get()), 0);
  std::vector<Rule> live = LiveRules();
  std::vector<Rule> alice = FromOldList(1026, {"remote"});
  for (const Rule &rule : alice) {
    EXPECT_NE(std::find(live.begin(), live.end(), rule), live.end()) << rule;
  }
  EXPECT_EQ(std::count_if(live.begin(), live.end(), [](const Rule &r) { return r.id == 1026; }), 5);
}

TEST_F(AppPrivilegeTest, StandInStoreRefusesBadRulesAndConvertsWords) {
  // An address that would break the joined list refuses the whole set.
  KLIBCDLIST *list = KLIBAppPrivDListAlloc();
  KLIBAPPPRIVRULE *good = MakeRule({0, 1026, "files", {"0.0.0.0"}, {}});
  KLIBAPPPRIVRULE *bad = MakeRule({0, 1026, "media", {"1.2.3.4,5.6.7.8"}, {}});
  ASSERT_EQ(KLIBCDListAppend(list, good), 0);
  ASSERT_EQ(KLIBCDListAppend(list, bad), 0);
  KLIBAppPrivRuleFree(good);
  KLIBAppPrivRuleFree(bad);
  EXPECT_EQ(KLIBAppPrivRuleSet(list), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  KLIBCDListFree(list);
  EXPECT_TRUE(LiveRules().empty());

  KLIBSZLIST *apps = KLIBUserPrivilegeConvertOld(11);
  EXPECT_EQ(ListItems(apps), (std::vector<std::string>{"files", "media", "desktop"}));
  KLIBCSzListFree(apps);
  EXPECT_EQ(KLIBUserPrivilegeConvertOld(-1), nullptr);
  EXPECT_EQ(KLIBAppPrivUserDel("nobody"), -1);
}

TEST_F(AppPrivilegeTest, ExportFailuresAreReported) {
  SyslogListener syslog;
  SetFailure("KLIBAppPrivRuleList", true);
  ExportAndOpen({"app_privilege"}, -1);
  SetFailure("KLIBAppPrivRuleList", false);
  EXPECT_TRUE(syslog.Contains("KLIBAppPrivRuleList() failed, korrerr=["));
  EXPECT_TRUE(syslog.Contains("advanced_app_privilege_export() failed"));

  SetFailure("KLIBUserPrivilegeGet", true);
  WriteOldLists("{\"alice\": [\"files\"]}");
  ExportAndOpen({"app_privilege"}, -1);
  SetFailure("KLIBUserPrivilegeGet", false);
  EXPECT_TRUE(syslog.Contains("Paremeter error!"));
  EXPECT_TRUE(syslog.Contains("Fail to insert app privilege to db!"));
}

// Domain and directory users: names with a backslash or "@". The export
// keeps the old-form lists of those that own rules by uid; the restore of
// the domain and directory settings gives them their stored rules and
// removes the rules of accounts the backup does not name.
class DomainAppPrivilegeTest : public AppPrivilegeTest {
 protected:
  void SetUp() override {
    AppPrivilegeTest::SetUp();
    WriteAccounts(std::string(kPasswd) +
                      "DOM\\carol:x:200001:100::/:/bin/sh\n"
                      "dave@dir.example:x:300001:100::/:/bin/sh\n",
                  std::string(kShadow) +
                      "DOM\\carol:*:19000:0:99999:7:::\n"
                      "dave@dir.example:*:19000:0:99999:7:::\n");
    WriteFile("/usr/korr/etc.defaults/nslcd.conf.template",
              "filter passwd (objectClass=posixAccount)\nmap passwd uid uid\n");
  }

  static std::string DomainRows(bool domain, bool ldap) {
    char scrambled[64] = "";
    KLIBCryptSzEncrypt("secret", scrambled, sizeof scrambled);
    return std::string("INSERT INTO confbkp_config_tb VALUES('Ad_isDomain','") +
           (domain ? "1" : "0") + "');INSERT INTO confbkp_config_tb VALUES('Ad_passwd','" +
           scrambled + "');INSERT INTO confbkp_config_tb VALUES('LDAP_isEnableLDAP','" +
           (ldap ? "1" : "0") + "');";
  }
};

TEST_F(DomainAppPrivilegeTest, AccountKindsAndTheDomainAndDirectoryChecks) {
  KORRUSER *carol = nullptr;
  ASSERT_EQ(KORRUserGetByUID(200001, &carol), 0);
  EXPECT_EQ(carol->authType, AUTH_DOMAIN);
  KORRUserFree(carol);

  Handle handle = StoreFor({"workgroup_domain_ldap"}, DomainRows(true, false));
  EXPECT_EQ(ConfBkpIsRstDomain(handle.get()), 1);
  EXPECT_EQ(ConfBkpIsRstLdap(handle.get()), 0);
  EXPECT_EQ(ConfBkpIsRstDomain(nullptr), 0);
  Handle notChosen = StoreFor({"user"}, DomainRows(true, true));
  EXPECT_EQ(ConfBkpIsRstDomain(notChosen.get()), 0);
  EXPECT_EQ(ConfBkpIsRstLdap(notChosen.get()), 0);
  EXPECT_EQ(CheckBkpLdap(notChosen.get()), 1);
  // A password that cannot be turned back fails the query: no domain.
  ASSERT_EQ(SQLCmdExec(notChosen.get(),
                       "UPDATE confbkp_config_tb SET value='*not base64*' WHERE key='Ad_passwd';",
                       nullptr),
            0);
  SyslogListener syslog;
  EXPECT_EQ(CheckBkpWorkgroupOrDomain(notChosen.get()), 0);
  EXPECT_TRUE(syslog.Contains("Fail to decrpty"));
}

TEST_F(DomainAppPrivilegeTest, AdvancedStoreGivesDomainAccountsTheirStoredRules) {
  WriteOldLists("{\"DOM\\\\carol\": [\"files\"]}");
  SetLive({{0, 200001, "files", {}, {"0.0.0.0"}},
           {0, 300001, "media", {"0.0.0.0"}, {}},
           {0, 1026, "remote", {"0.0.0.0"}, {}}});
  Handle exported = ExportAndOpen({"app_privilege"});
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(StoreRows("confbkp_app_privilege_uid_tb"), "DOM\\carol|200001|files\n");

  // The backup names carol only: dave's live rules go, alice's stay.
  Handle handle = StoreFor({"workgroup_domain_ldap"},
                           "INSERT INTO confbkp_app_advanced_privilege_tb "
                           "VALUES(0,200001,'desktop','0.0.0.0','');");
  ASSERT_EQ(Import(handle.get(), "app_privilege"), 0);
  EXPECT_EQ(LiveRules(), SortedRules({{0, 200001, "desktop", {"0.0.0.0"}, {}},
                                      {0, 1026, "remote", {"0.0.0.0"}, {}}}));
}

TEST_F(DomainAppPrivilegeTest, OldStoresRestoreDomainListsByUidOrByName) {
  // The uid table of a store without rules.
  Handle basic = StoreFor({"workgroup_domain_ldap"},
                          "DROP TABLE confbkp_app_advanced_privilege_tb;"
                          "INSERT INTO confbkp_app_privilege_uid_tb "
                          "VALUES('DOM\\carol',200001,'files:media');"
                          "INSERT INTO confbkp_app_privilege_uid_tb VALUES('x','7x','files');"
                          "INSERT INTO confbkp_app_privilege_uid_tb VALUES('y',424242,'files');");
  SetLive({{0, 300001, "media", {"0.0.0.0"}, {}}});
  SyslogListener syslog;
  ASSERT_EQ(Import(basic.get(), "app_privilege"), 0);
  EXPECT_EQ(LiveRules(), FromOldList(200001, {"files", "media"}));
  EXPECT_TRUE(syslog.Contains("Fail to strtoul() with value=[7x]"));
  EXPECT_TRUE(syslog.Contains("user uid[424242] does not exist"));

  // Neither table: names with a backslash (domain restored) whose list is
  // not "default"; directory names only when the directory is restored.
  Handle named = StoreFor({"workgroup_domain_ldap"},
                          DomainRows(true, false) +
                              "DROP TABLE confbkp_app_advanced_privilege_tb;"
                              "DROP TABLE confbkp_app_privilege_uid_tb;"
                              "INSERT INTO confbkp_app_privilege_tb VALUES('DOM\\carol','remote');"
                              "INSERT INTO confbkp_app_privilege_tb "
                              "VALUES('dave@dir.example','files');");
  SetLive({{0, 300001, "media", {"0.0.0.0"}, {}}});
  ASSERT_EQ(Import(named.get(), "app_privilege"), 0);
  EXPECT_EQ(LiveRules(), FromOldList(200001, {"remote"}));
}

}  // namespace
