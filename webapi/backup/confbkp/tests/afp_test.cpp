// The Apple file service settings: through a store and back, the settings
// contract read over crafted rows, the renderer, and the texts an import
// refuses to write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confbkp/option_tree.h"
#include "korr/conffile.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "platform/afp.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::SyslogListener;

// Reads one key of the AFP configuration file into a 512-byte buffer that starts empty, so a
// lookup that writes nothing gives back an empty string.
std::string AfpKey(const char *key) {
  char value[512] = "";
  KLIBCFileGetKeyValue(KORR_AFP_CONF, key, value, sizeof value, 0);
  return value;
}

class AfpTest : public ServiceTest {};

// Runs one round trip: set the live settings, export, check the stored rows, change every setting,
// import, check the live settings, then check what the option tree shows.
TEST_F(AfpTest, SettingsTravelThroughAStoreAndBack) {
  ASSERT_EQ(KORRUISetAFP(1, "tm backups", 0), 0);
  ASSERT_EQ(KLIBServicecfgRunKeySet("atalk", 1), 0);
  ASSERT_EQ(KLIBServicecfgRunKeySet("bonjour", 2), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("afp_umask", "yes"), 0);
  Handle handle = ExportAndOpen({"afp"});
  ASSERT_NE(handle, nullptr);
  // The rows show the conversions: the bonjour run key 2 is stored as 0 and the info value "yes"
  // is stored as 1.
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "AFP_isEnableAFP|1\nAFP_TimeMachineShare|tm backups\nAFP_isEnableBonjour|0\n"
            "AFP_isEnableUmask|1\n");

  // The device changes everything; the restore puts it back.
  ASSERT_EQ(KORRUISetAFP(0, "", 0), 0);
  // Each value is set to the opposite of what was exported, so the checks below pass only if the
  // import wrote them.
  ASSERT_EQ(KLIBServicecfgRunKeySet("atalk", 2), 0);
  ASSERT_EQ(KLIBServicecfgRunKeySet("bonjour", 1), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("afp_umask", "no"), 0);
  ASSERT_EQ(Import(handle.get(), "afp"), 0);
  EXPECT_EQ(AfpKey("time_machine"), "tm backups");
  EXPECT_EQ(AfpKey("enabled"), "yes");
  EXPECT_EQ(KLIBServiceIsEnabled("atalk"), 1);
  EXPECT_EQ(KLIBServiceIsEnabled("bonjour"), 0);
  EXPECT_EQ(InfoKey("afp_umask"), "yes");

  // The option tree shows the stored settings under the AFP node.
  KORR::Backup::OptionTree tree(handle.get(), true);
  // The restore tree nests services under categories; this loop keeps the child whose id is "afp",
  // and if there is none, afp stays null and the comparison below fails.
  Json::Value restore;
  tree.RestoreTreeGet(restore);
  Json::Value afp;
  for (const Json::Value &category : restore) {
    for (const Json::Value &service : category["children"]) {
      if (service["id"] == "afp") {
        afp = service;
      }
    }
  }
  Json::Value expected;
  // The umask entry comes before bonjour here, unlike the order of the stored rows, so the
  // renderer's order is checked too.
  Json::Reader().parse(
      R"([{"type":"info","text":"network:apple_enable","value_multi":"common:enabled"},
          {"type":"info","text":"network:network_time_machine","value":"tm backups"},
          {"type":"info","text":"common:apply_default_umask","value_multi":"common:enabled"},
          {"type":"info","text":"network:bonjourPrinter_enable","value_multi":"common:disabled"}])",
      expected);
  EXPECT_EQ(afp["children"], expected) << afp.toStyledString();
}

// The settings contract, once, over the AFP rows.
TEST_F(AfpTest, QueryReadsWholeKeysAndTheLastRow) {
  // rows is the SQL that fills the store, result the expected return of the query, and share the
  // expected TimeMachineShare, with null meaning no share was read.
  struct Case {
    const char *rows;
    int result;
    ConfbkpAfpInfo expected;
    const char *share;
  };
  // In the third case two umask rows are stored and the later one (1) is the value read; in the
  // last case a NULL value makes the query return -1.
  const Case cases[] = {
      {"", 0, {0, nullptr, 0, 0}, nullptr},
      // A known key with trailing characters is no known key.
      {"INSERT INTO confbkp_config_tb VALUES('AFP_isEnableAFPx','1');"
       "INSERT INTO confbkp_config_tb VALUES('AFP_isEnableBonjour','1');",
       0,
       {0, nullptr, 1, 0},
       nullptr},
      {"INSERT INTO confbkp_config_tb VALUES('AFP_isEnableUmask','0');"
       "INSERT INTO confbkp_config_tb VALUES('AFP_isEnableUmask','1');"
       "INSERT INTO confbkp_config_tb VALUES('AFP_TimeMachineShare','tm');",
       0,
       {0, nullptr, 0, 1},
       "tm"},
      // Other services' rows are not read.
      {"INSERT INTO confbkp_config_tb VALUES('CIFS_isEnableAFP','1');",
       0,
       {0, nullptr, 0, 0},
       nullptr},
      {"INSERT INTO confbkp_config_tb VALUES('AFP_isEnableAFP',NULL);",
       -1,
       {0, nullptr, 0, 0},
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rows);
    Handle handle = StoreWith(c.rows);
    ASSERT_NE(handle, nullptr);
    // The listener is created before the query so that it captures the failure message.
    SyslogListener syslog;
    // Zero-initialised so that any field the query leaves alone compares equal to 0.
    ConfbkpAfpInfo info{};
    EXPECT_EQ(KORRConfbkpAFPQuery(handle.get(), &info), c.result);
    if (c.result == 0) {
      EXPECT_EQ(info.isEnableAFP, c.expected.isEnableAFP);
      EXPECT_EQ(info.isEnableBonjour, c.expected.isEnableBonjour);
      EXPECT_EQ(info.isEnableUmask, c.expected.isEnableUmask);
      EXPECT_STREQ(info.TimeMachineShare, c.share);
    } else {
      EXPECT_TRUE(syslog.Contains("Got a bad key AFP_isEnableAFP & value (null)"));
      // A store that the query rejects also makes the import fail.
      EXPECT_EQ(Import(handle.get(), "afp"), -1);
    }
    // Destroy runs after failures as well, and it leaves TimeMachineShare null; given a null
    // pointer it returns -1.
    EXPECT_EQ(KORRConfbkpAFPDestory(&info), 0);
    EXPECT_EQ(info.TimeMachineShare, nullptr);
  }
  EXPECT_EQ(KORRConfbkpAFPDestory(nullptr), -1);
}

// An empty store is not an error: the import turns AFP, atalk and bonjour off and sets the umask
// to "no".
TEST_F(AfpTest, StoreWithoutAfpRowsTurnsTheServiceOff) {
  ASSERT_EQ(KORRUISetAFP(1, "tm", 0), 0);
  ASSERT_EQ(KLIBServicecfgRunKeySet("atalk", 1), 0);
  ASSERT_EQ(KLIBServicecfgRunKeySet("bonjour", 1), 0);
  Handle handle = StoreWith("");
  ASSERT_NE(handle, nullptr);
  // Clearing the record first means only the import's own calls are counted.
  ClearCalls("KORRUISetAFP");
  ASSERT_EQ(Import(handle.get(), "afp"), 0);
  // Each recorded call joins its arguments with tabs, and the null share is recorded as "(null)".
  EXPECT_EQ(Calls("KORRUISetAFP"), std::vector<std::string>{"0\t(null)\t0"});
  EXPECT_EQ(KLIBServiceIsEnabled("atalk"), 0);
  EXPECT_EQ(KLIBServiceIsEnabled("bonjour"), 0);
  EXPECT_EQ(InfoKey("afp_umask"), "no");
}

// With AFP off, the stored share name is not rendered, and only the two switches appear.
TEST_F(AfpTest, RendererWithAfpOffShowsTheSwitchAndBonjourOnly) {
  Handle handle = StoreWith(
      "INSERT INTO confbkp_config_tb VALUES('AFP_isEnableAFP','0');"
      "INSERT INTO confbkp_config_tb VALUES('AFP_TimeMachineShare','tm');"
      "INSERT INTO confbkp_config_tb VALUES('AFP_isEnableBonjour','1');");
  ASSERT_NE(handle, nullptr);
  // Built as an array so that size() is 0 and the renderer appends to it.
  Json::Value children(Json::arrayValue);
  KORR::Backup::ServiceNode node(&children);
  EXPECT_EQ(KORR::Backup::KORRConfbkpAFPList(handle.get(), node), 0);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]["text"], "network:apple_enable");
  EXPECT_EQ(children[0]["value_multi"], "common:disabled");
  EXPECT_EQ(children[1]["text"], "network:bonjourPrinter_enable");
  EXPECT_EQ(children[1]["value_multi"], "common:enabled");

  // A store the renderer cannot read appends nothing.
  Handle bad = StoreWith("INSERT INTO confbkp_config_tb VALUES('AFP_isEnableBonjour',NULL);");
  ASSERT_NE(bad, nullptr);
  Json::Value none(Json::arrayValue);
  KORR::Backup::ServiceNode empty(&none);
  EXPECT_EQ(KORR::Backup::KORRConfbkpAFPList(bad.get(), empty), -1);
  EXPECT_EQ(none.size(), 0u);
}

TEST_F(AfpTest, ExportFailsOnAnUnreadableSetting) {
  SyslogListener syslog;
  // "yess" is neither yes nor no, so the export fails and writes no output file.
  WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\nafp_umask=\"yess\"\n");
  ExportAndOpen({"afp"}, -1);
  EXPECT_TRUE(syslog.Contains("Fail to SZK_AFP_UMASK error!"));
  EXPECT_FALSE(PathExists("/tmp/out.bvs"));

  // The umask key is removed, so the second failure comes only from the injected
  // KORRAFPTimeMachineGet failure.
  WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
  SetFailure("KORRAFPTimeMachineGet", true);
  ExportAndOpen({"afp"}, -1);
  EXPECT_TRUE(syslog.Contains("Fail to get szShareName error!"));
  SetFailure("KORRAFPTimeMachineGet", false);

  // A missing key reads as "no".
  Handle handle = ExportAndOpen({"afp"});
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(StoreRows("confbkp_config_tb").find("AFP_isEnableUmask|0"), std::string::npos);
}

TEST_F(AfpTest, ImportRefusesAShareNameThatBreaksItsLine) {
  // Each name holds a double quote, a backslash or a newline; %q escapes only single quotes, so
  // the names reach the store unchanged.
  for (const char *share : {"tm\"x", "tm\\x", "tm\nx"}) {
    SCOPED_TRACE(share);
    char *sql = sqlite3_mprintf(
        "INSERT INTO confbkp_config_tb VALUES('AFP_isEnableAFP','1');"
        "INSERT INTO confbkp_config_tb VALUES('AFP_TimeMachineShare','%q');",
        share);
    Handle handle = StoreWith(sql);
    // Memory from sqlite3_mprintf is released with sqlite3_free once the store has been built.
    sqlite3_free(sql);
    ASSERT_NE(handle, nullptr);
    SyslogListener syslog;
    ClearCalls("KORRUISetAFP");
    EXPECT_EQ(Import(handle.get(), "afp"), -1);
    EXPECT_TRUE(syslog.Contains("Failed to set TimeMachineShare!"));
    // The share name is refused before KORRUISetAFP is called, so no call is recorded.
    EXPECT_TRUE(Calls("KORRUISetAFP").empty());
    EXPECT_EQ(KLIBServiceIsEnabled("atalk"), 0);  // the steps after it never ran
  }
}

// A failure injected into KORRUISetAFP logs the same message as a refused share name and likewise
// leaves atalk off.
TEST_F(AfpTest, ImportStopsAtTheFirstFailingStep) {
  Handle handle = StoreWith(
      "INSERT INTO confbkp_config_tb VALUES('AFP_isEnableAFP','1');"
      "INSERT INTO confbkp_config_tb VALUES('AFP_TimeMachineShare','tm');");
  ASSERT_NE(handle, nullptr);
  SyslogListener syslog;
  SetFailure("KORRUISetAFP", true);
  EXPECT_EQ(Import(handle.get(), "afp"), -1);
  // The injected failure is cleared right after the import, so the checks that follow run without
  // it.
  SetFailure("KORRUISetAFP", false);
  EXPECT_TRUE(syslog.Contains("Failed to set TimeMachineShare!"));
  EXPECT_EQ(KLIBServiceIsEnabled("atalk"), 0);
}

}  // namespace
