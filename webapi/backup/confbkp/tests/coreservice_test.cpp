// The home service and password strength settings: through a store and
// back, the choice of the homes volume on restore, the rules' defaults and
// file checks, and the renderers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/option_tree.h"
#include "korr/conffile.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "platform/home.h"
#include "platform/share_ops.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::SyslogListener;

// Returns the path of the named share, or an empty string when KORRSharePathGet fails with a
// negative result; the path must fit in 256 bytes.
std::string SharePath(const char *name) {
  char path[256] = "";
  return KORRSharePathGet(name, path, sizeof path) < 0 ? "" : path;
}

// Runs one renderer into a ServiceNode that collects its entries in a JSON array, expects the
// renderer to return 0, and returns that array so a test can compare it with the expected entries.
Json::Value Rendered(_tag_korr_confbkp *handle,
                     int (*list)(_tag_korr_confbkp *, KORR::Backup::ServiceNode &)) {
  Json::Value children(Json::arrayValue);
  KORR::Backup::ServiceNode node(&children);
  EXPECT_EQ(list(handle, node), 0);
  return children;
}

// Each test starts from a defaults info file that turns on quota, domain and LDAP support and sets
// the account and group limits to 100, so the home service code sees a unit where domain and LDAP
// homes can be switched on.
class HomeServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    WriteFile("/etc.defaults/korrinfo.conf",
              "support_quota=\"yes\"\nmaxaccounts=\"100\"\nmaxgroups=\"100\"\n"
              "supportdomain=\"yes\"\nsupportldap=\"yes\"\n");
  }

  // Builds the SQL for a complete home service record: homes on, LDAP homes on, domain homes off,
  // recycle bin on, with the given volume number and path. The path is pasted into a quoted SQL
  // literal as it stands, so a caller must double any single quote in it, as
  // StoredPathWithAQuoteStaysOneValue does.
  static std::string HomeRows(const char *path, int volume) {
    return std::string(
               "INSERT INTO confbkp_config_tb VALUES('Homeservice_isEnableHomeService','1');"
               "INSERT INTO confbkp_config_tb VALUES('Homeservice_volumeID','") +
           std::to_string(volume) +
           "');INSERT INTO confbkp_config_tb VALUES('Homeservice_isIncludeLDAPUser','1');"
           "INSERT INTO confbkp_config_tb VALUES('Homeservice_isIncludeDomainUser','0');"
           "INSERT INTO confbkp_config_tb VALUES('Homeservice_isEnableRecycleBin','1');"
           "INSERT INTO confbkp_config_tb VALUES('Homeservice_volumePath','" +
           path + "');";
  }
};

TEST_F(HomeServiceTest, SettingsTravelThroughAStoreAndBack) {
  // Homes on /volume1, which the export stores as volume 1 with the path /volume1/homes.
  ASSERT_EQ(KORRUserHomeEnable("/volume1", 0), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("enableluserhome", "yes"), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("enable_homeshare_recyclebin", "yes"), 0);
  Handle handle = ExportAndOpen({"homeservice"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "Homeservice_isEnableHomeService|1\nHomeservice_volumeID|1\n"
            "Homeservice_isIncludeLDAPUser|1\nHomeservice_isIncludeDomainUser|0\n"
            "Homeservice_isEnableRecycleBin|1\nHomeservice_volumePath|/volume1/homes\n");

  // The device turns homes off; the restore turns them on with the homes
  // share on the stored volume and sets the other switches.
  ASSERT_EQ(KORRHomeDisable(), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("enableluserhome", "no"), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("enable_homeshare_recyclebin", "no"), 0);
  // Forgets the enable call made above, so that only the import's call is counted.
  ClearCalls("KORRUserHomeEnable");
  ASSERT_EQ(Import(handle.get(), "homeservice"), 0);
  // Each recorded call is its arguments joined by a tab: the volume path, then the second
  // argument.
  EXPECT_EQ(Calls("KORRUserHomeEnable"), std::vector<std::string>{"/volume1\t0"});
  EXPECT_EQ(InfoKey("userHomeEnable"), "yes");
  EXPECT_EQ(InfoKey("enableluserhome"), "yes");
  EXPECT_EQ(InfoKey("enable_homeshare_recyclebin"), "yes");

  // The option tree shows the stored settings under the home service node.
  KORR::Backup::OptionTree tree(handle.get(), true);
  Json::Value restore;
  tree.RestoreTreeGet(restore);
  Json::Value home;
  // Looks through every category for the home service node; the last node with that id is the one
  // kept.
  for (const Json::Value &category : restore) {
    for (const Json::Value &service : category["children"]) {
      if (service["id"] == "homeservice") {
        home = service;
      }
    }
  }
  // The entries come in this order: homes on, the volume number as a number, then domain, LDAP and
  // recycle bin as enabled or disabled.
  EXPECT_EQ(
      home["children"],
      Parsed(R"([{"type":"info","text":"user:user_home_enable","value_multi":"common:enabled"},
          {"type":"info","text":"user:user_volume","value":1},
          {"type":"info","text":"domain:domain_user_home_enable","value_multi":"common:disabled"},
          {"type":"info","text":"ldap:ldap_user_home_enable","value_multi":"common:enabled"},
          {"type":"info","text":"share:share_enable_recycle_bin","value_multi":"common:enabled"}])"))
      << home.toStyledString();
}

// With homes never switched on, every switch is stored as 0, the volume as 0 and the path as
// empty.
TEST_F(HomeServiceTest, WithoutTheHomesShareTheExportStoresVolumeZero) {
  Handle handle = ExportAndOpen({"homeservice"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "Homeservice_isEnableHomeService|0\nHomeservice_volumeID|0\n"
            "Homeservice_isIncludeLDAPUser|0\nHomeservice_isIncludeDomainUser|0\n"
            "Homeservice_isEnableRecycleBin|0\nHomeservice_volumePath|\n");
}

// Where the homes go when the stored volume is gone or a homes share is
// already there.
TEST_F(HomeServiceTest, RestoreChoosesTheHomesVolume) {
  // Adds a second data volume, so /volume1 and /volume2 are both mounted.
  MountDataVolume(2);
  {
    SCOPED_TRACE("stored volume gone: the first supported volume");
    // Volume 7 is not mounted, so the restore falls back to /volume1 and creates the homes share
    // there.
    Handle handle = StoreWith(HomeRows("/volume7/homes", 7));
    ASSERT_NE(handle, nullptr);
    ClearCalls("KORRUserHomeEnable");
    ASSERT_EQ(Import(handle.get(), "homeservice"), 0);
    EXPECT_EQ(Calls("KORRUserHomeEnable"), std::vector<std::string>{"/volume1\t0"});
    EXPECT_EQ(SharePath("homes"), "/volume1/homes");
  }
  {
    SCOPED_TRACE("stored volume 2, but a homes share on volume 1");
    // Homes are switched off again, but the homes share that the first block created on /volume1
    // is still there, and the restore uses it instead of the stored volume 2.
    ASSERT_EQ(KORRHomeDisable(), 0);
    Handle handle = StoreWith(HomeRows("/volume2/homes", 2));
    ASSERT_NE(handle, nullptr);
    ClearCalls("KORRUserHomeEnable");
    ASSERT_EQ(Import(handle.get(), "homeservice"), 0);
    EXPECT_EQ(Calls("KORRUserHomeEnable"), std::vector<std::string>{"/volume1\t0"});
  }
}

TEST_F(HomeServiceTest, RestoreKeepsAStoredVolumeThatIsStillMounted) {
  MountDataVolume(2);
  Handle handle = StoreWith(HomeRows("/volume2/homes", 2));
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Import(handle.get(), "homeservice"), 0);
  // Volume 2 is mounted, so the stored volume is kept and the homes share is created there.
  EXPECT_EQ(Calls("KORRUserHomeEnable"), std::vector<std::string>{"/volume2\t0"});
  EXPECT_EQ(SharePath("homes"), "/volume2/homes");
}

// Homes are already on when the stored record is restored.
TEST_F(HomeServiceTest, RestoreOnWhileOnChangesOnlyTheOtherSwitches) {
  ASSERT_EQ(KORRUserHomeEnable("/volume1", 0), 0);
  Handle handle = StoreWith(HomeRows("/volume1/homes", 1));
  ASSERT_NE(handle, nullptr);
  ClearCalls("KORRUserHomeEnable");
  ClearCalls("KORRHomeDisable");
  ASSERT_EQ(Import(handle.get(), "homeservice"), 0);
  // Neither switching homes on nor switching them off runs; only the LDAP and domain updates run,
  // with the stored flags LDAP 1 and domain 0.
  EXPECT_TRUE(Calls("KORRUserHomeEnable").empty());
  EXPECT_TRUE(Calls("KORRHomeDisable").empty());
  EXPECT_EQ(Calls("KORRUpdateDomainUserHome"), std::vector<std::string>{"0"});
  EXPECT_EQ(Calls("KORRUpdateLdapUserHome"), std::vector<std::string>{"1"});
  EXPECT_EQ(InfoKey("enable_homeshare_recyclebin"), "yes");
}

TEST_F(HomeServiceTest, RestoreOffTurnsHomesOffAndLeavesTheRest) {
  ASSERT_EQ(KORRUserHomeEnable("/volume1", 0), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("enable_homeshare_recyclebin", "yes"), 0);
  // An off record holds only two rows: homes off and recycle bin off.
  Handle handle = StoreWith(
      "INSERT INTO confbkp_config_tb VALUES('Homeservice_isEnableHomeService','0');"
      "INSERT INTO confbkp_config_tb VALUES('Homeservice_isEnableRecycleBin','0');");
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Import(handle.get(), "homeservice"), 0);
  EXPECT_EQ(InfoKey("userHomeEnable"), "no");
  // Switching homes off leaves the recycle bin key at "yes" even though the record stores 0, and
  // the LDAP update does not run.
  EXPECT_EQ(InfoKey("enable_homeshare_recyclebin"), "yes");
  EXPECT_TRUE(Calls("KORRUpdateLdapUserHome").empty());

  // A failing switch-off fails the import.
  SetFailure("KORRHomeDisable", true);
  SyslogListener syslog;
  EXPECT_EQ(Import(handle.get(), "homeservice"), -1);
  EXPECT_TRUE(syslog.Contains("fail to KORRHomeDisable"));
}

// Each case makes one restore step fail. The import then returns -1 and logs both the step's own
// line and the general home service line.
TEST_F(HomeServiceTest, FailuresOfTheRestoreSteps) {
  struct Case {
    const char *marker;
    const char *line;
  };
  const Case cases[] = {
      {"KORRMountVolAllEnum", "Fail to enum volumeID"},
      {"KORRUserHomeEnable", "Failed KORRUserHomeEnable"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.marker);
    // Homes are switched off before each round so the restore has to enable them again; the
    // failure is cleared right after the import so it cannot reach the next round.
    ASSERT_EQ(KORRHomeDisable(), 0);
    Handle handle = StoreWith(HomeRows("/volume1/homes", 1));
    ASSERT_NE(handle, nullptr);
    SetFailure(c.marker, true);
    SyslogListener syslog;
    EXPECT_EQ(Import(handle.get(), "homeservice"), -1);
    SetFailure(c.marker, false);
    EXPECT_TRUE(syslog.Contains(c.line));
    EXPECT_TRUE(syslog.Contains("fail to EnableHomeService homeservice conf form db"));
  }
}

TEST_F(HomeServiceTest, StoredPathWithAQuoteStaysOneValue) {
  // In SQL, the doubled quote stores one single quote, so the stored path is "/volume1/it's;
  // drop". The query must return it whole, with the quote and the text after it kept in the path.
  Handle handle = StoreWith(HomeRows("/volume1/it''s; drop", 1));
  ASSERT_NE(handle, nullptr);
  ConfbkpHomeServiceInfo info{};
  ASSERT_EQ(KORRConfbkpHomeServiceQuery(handle.get(), &info), 0);
  EXPECT_STREQ(info.volumePath, "/volume1/it's; drop");
  EXPECT_EQ(info.volumeID, 1);
  EXPECT_EQ(info.isIncludeLDAPUser, 1);
}

class PasswdStrengthTest : public ServiceTest {};

// When there is no rules file, the export stores every rule as 0 and the minimum length as 6.
TEST_F(PasswdStrengthTest, WithoutTheRulesFileTheRulesAreOffWithLengthSix) {
  Handle handle = ExportAndOpen({"passwdstrength"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "Passwdstrength_isApplyPasswdRule|0\nPasswdstrength_isExcludeUsername|0\n"
            "Passwdstrength_isMixedCase|0\nPasswdstrength_isIncludeNumericChar|0\n"
            "Passwdstrength_isIncludeSpecialChar|0\nPasswdstrength_isEnableMinLength|0\n"
            "Passwdstrength_minLength|6\nPasswdstrength_isForgetPassword|0\n");
  // Rules off: the renderer says so and shows no condition.
  EXPECT_EQ(
      Rendered(handle.get(), KORR::Backup::KORRConfbkpPasswdStrengthList),
      Parsed(R"([{"type":"info","text":"passwd:forget_pass_enable","value_multi":"common:disabled"},
      {"type":"info","text":"passwd:passwd_strength_enforce","value_multi":"common:disabled"}])"));
}

TEST_F(PasswdStrengthTest, RulesTravelThroughAStoreAndBack) {
  // Every rule different, so that a rule put into another's place shows.
  ASSERT_EQ(KLIBUserPasswordRuleSet(1, 1, 1, 0, 1, 0, 9), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("forget_password_enable", "yes"), 0);
  Handle handle = ExportAndOpen({"passwdstrength"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "Passwdstrength_isApplyPasswdRule|1\nPasswdstrength_isExcludeUsername|1\n"
            "Passwdstrength_isMixedCase|1\nPasswdstrength_isIncludeNumericChar|0\n"
            "Passwdstrength_isIncludeSpecialChar|0\nPasswdstrength_isEnableMinLength|1\n"
            "Passwdstrength_minLength|9\nPasswdstrength_isForgetPassword|1\n");

  // Changes every rule on the unit, so the import's effect shows.
  ASSERT_EQ(KLIBUserPasswordRuleSet(0, 0, 0, 1, 0, 1, 6), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("forget_password_enable", "no"), 0);
  ClearCalls("KLIBUserPasswordRuleSet");
  ASSERT_EQ(Import(handle.get(), "passwdstrength"), 0);
  EXPECT_EQ(Calls("KLIBUserPasswordRuleSet"), std::vector<std::string>{"1\t1\t1\t0\t1\t0\t9"});
  // The rules file holds exactly the six conditions. The apply switch goes to the
  // strong_password_enable info key instead.
  EXPECT_EQ(ReadFile(KORR_STRONG_PASSWORD_CONF),
            "exclude_username=\"yes\"\nmixed_case=\"yes\"\nincluded_numeric_char=\"no\"\n"
            "included_special_char=\"no\"\nmin_length_enable=\"yes\"\nmin_length=\"9\"\n");
  EXPECT_EQ(InfoKey("strong_password_enable"), "yes");
  EXPECT_EQ(InfoKey("forget_password_enable"), "yes");

  // With the rules on, the renderer lists the forget password switch first, then each condition;
  // the minimum length shows as its number, 9.
  EXPECT_EQ(
      Rendered(handle.get(), KORR::Backup::KORRConfbkpPasswdStrengthList),
      Parsed(R"([{"type":"info","text":"passwd:forget_pass_enable","value_multi":"common:enabled"},
      {"type":"info","text":"passwd:exclude_username","value_multi":"common:enabled"},
      {"type":"info","text":"passwd:mixed_case","value_multi":"common:enabled"},
      {"type":"info","text":"passwd:included_numeric_char","value_multi":"common:disabled"},
      {"type":"info","text":"passwd:included_special_char","value_multi":"common:disabled"},
      {"type":"info","text":"passwd:min_length_enable","value":9}])"));
}

// The export needs the rules file to hold exactly six keys. The first round appends a seventh key.
// The second round removes the first line, which leaves five keys.
TEST_F(PasswdStrengthTest, ARulesFileWithoutExactlySixKeysFailsTheExport) {
  ASSERT_EQ(KLIBUserPasswordRuleSet(1, 0, 0, 0, 0, 0, 6), 0);
  for (const char *extra : {"extra=\"yes\"\n", ""}) {
    SCOPED_TRACE(extra);
    std::string text = ReadFile(KORR_STRONG_PASSWORD_CONF);
    // An empty extra text means the first line is dropped instead.
    text = *extra != '\0' ? text + extra : text.substr(text.find('\n') + 1);
    WriteFile(KORR_STRONG_PASSWORD_CONF, text);
    SyslogListener syslog;
    ExportAndOpen({"passwdstrength"}, -1);
    EXPECT_TRUE(syslog.Contains("Fail to Enum Key"));
    EXPECT_TRUE(syslog.Contains("Fail to KORRConfbkpPassWdStrengthGetInfo"));
    // Rewrites a valid six-key rules file before the next round edits it.
    ASSERT_EQ(KLIBUserPasswordRuleSet(1, 0, 0, 0, 0, 0, 6), 0);
  }
}

// The record turns the rules on and stores a length of 8, but holds no row for the minimum length
// switch.
TEST_F(PasswdStrengthTest, RendererShowsAMinimumLengthThatIsOffAsOff) {
  Handle handle = StoreWith(
      "INSERT INTO confbkp_config_tb VALUES('Passwdstrength_isApplyPasswdRule','1');"
      "INSERT INTO confbkp_config_tb VALUES('Passwdstrength_minLength','8');");
  ASSERT_NE(handle, nullptr);
  Json::Value shown = Rendered(handle.get(), KORR::Backup::KORRConfbkpPasswdStrengthList);
  // Six entries: the forget password switch plus the five conditions. The sixth shows the minimum
  // length as disabled instead of the value 8.
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[5], Parsed(R"({"type":"info","text":"passwd:min_length_enable",
                                 "value_multi":"common:disabled"})"));
  // Once the rule set fails, the import returns -1 and logs the failure.
  SetFailure("KLIBUserPasswordRuleSet", true);
  SyslogListener syslog;
  EXPECT_EQ(Import(handle.get(), "passwdstrength"), -1);
  EXPECT_TRUE(syslog.Contains("Fail to set Passwd Rule"));
}

}  // namespace
