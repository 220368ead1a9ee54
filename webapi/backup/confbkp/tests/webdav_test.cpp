// The WebDAV server settings: through a store and back, what a backup
// without WebDAV rows and the stored ports leave alone, the ports of the
// restore's port check, and the renderer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "confbkp/import_engine.h"
#include "confbkp/option_tree.h"
#include "confbkp/service/confbkp_webdav.h"
#include "korr/conffile.h"
#include "korr/firewall.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "platform/bandwidth.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::FakeProgram;
using korr::testing::SyslogListener;

// Before each test both WebDAV daemons get a default config with auto_start "no" and one upstart
// job. The event texts hold the eight messages the restore logs, with @1 for the user's name.
class WebDavTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char *service : {"webdav-httpd-pure", "webdav-httpd-ssl"}) {
      WriteFile(std::string(KLIB_SERVICECFG_DEFAULT_DIR "/") + service + ".cfg",
                std::string("{\"auto_start\": \"no\", \"init_job_map\": {\"upstart\": [\"") +
                    service + "\"]}}\n");
    }
    WriteFile("/usr/korr/korrsdk/texts/enu/events",
              "[11B00000]\n11B00870=\"WebDAV log on by @1\"\n11B00871=\"WebDAV log off by @1\"\n"
              "11B0087A=\"Depth infinity on by @1\"\n11B0087B=\"Depth infinity off by @1\"\n"
              "11B00876=\"Anonymous on by @1\"\n11B00877=\"Anonymous off by @1\"\n"
              "11B00878=\"CalDAV on by @1\"\n11B00879=\"CalDAV off by @1\"\n");
  }

  // Run key 1 means on and 2 off. One switch character per key in the order given: "ynyn" turns
  // the log and depth infinity on, anonymous and CalDAV off.
  static void Live(int http, const char *port, int https, const char *httpsPort,
                   const char *switches /* log, anon, depth, caldav as y/n */) {
    ASSERT_EQ(KLIBServicecfgRunKeySet("webdav-httpd-pure", http ? 1 : 2), 0);
    ASSERT_EQ(KLIBServicecfgRunKeySet("webdav-httpd-ssl", https ? 1 : 2), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("WebDavPort", port), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("secure_WebDavPort", httpsPort), 0);
    const char *keys[] = {"webdavxferlog", "webdavanonymouslogin", "webdavdepthinfinity",
                          "runCalDav"};
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(KLIBCINFOSetKeyValue(keys[i], switches[i] == 'y' ? "yes" : "no"), 0);
    }
  }

  // Reads back the four keys in Live's order: "yes" gives y and anything else n, so the result
  // compares directly with the string given to Live.
  static std::string LiveSwitches() {
    std::string text;
    for (const char *key :
         {"webdavxferlog", "webdavanonymouslogin", "webdavdepthinfinity", "runCalDav"}) {
      text += InfoKey(key) == "yes" ? 'y' : 'n';
    }
    return text;
  }
};

TEST_F(WebDavTest, SettingsTravelThroughAStoreAndBack) {
  Live(1, "5005", 1, "5006", "ynyn");
  // Protocol 2 is the bandwidth entry the WebDAV rows carry; the store expects it enabled with
  // plan "1,2,3".
  KORR_BANDWIDTH_GLOBAL_CONF limit{};
  limit.protocol = 2;
  limit.enabled = 1;
  snprintf(limit.plan, sizeof limit.plan, "%s", "1,2,3");
  ASSERT_EQ(KORRBandwidthGlobalConfSet(&limit), 0);
  Handle handle = ExportAndOpen({"webdav"});
  ASSERT_NE(handle, nullptr);
  // One row per setting in this order: switches as 1 or 0, ports as text. "ynyn" yields log 1,
  // anon 0, depth 1 and CalDAV 0.
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "WebDAV_isEnableWebDAV|1\nWebDAV_port|5005\nWebDAV_isEnableHttps|1\n"
            "WebDAV_httpsPort|5006\nWebDAV_isEnableLog|1\nWebDAV_isEnableAnon|0\n"
            "WebDAV_isEnableDepthInfinity|1\nWebDAV_isEnableCalDav|0\n"
            "WebDAV_isEnableBandwidth|1\nWebDAV_szBandwidthPlan|1,2,3\n");

  // HTTP and HTTPS on: both ports, in this order.
  ConfbkpPort *ports = nullptr;
  EXPECT_EQ(KORRConfbkpWebDAVPortGet(handle.get(), &ports), 0);
  EXPECT_EQ(Ports(ports), (std::vector<std::pair<std::string, int>>{{"webdav_http", 5005},
                                                                    {"webdavs_https", 5006}}));

  // The unit changes everything; the restore brings it back, logging each
  // switch it turns with the restoring user's name.
  Live(0, "5015", 0, "5016", "nyny");
  limit.enabled = 0;
  limit.plan[0] = '\0';
  ASSERT_EQ(KORRBandwidthGlobalConfSet(&limit), 0);
  // This name fills @1 in every event the restore logs.
  ASSERT_EQ(ConfBkpOpUserSet(handle.get(), "admin"), 0);
  FakeProgram firewall(KORR_FW_SCRIPT);
  SyslogListener syslog;
  ASSERT_EQ(Import(handle.get(), "webdav"), 0);
  EXPECT_EQ(KLIBServiceIsEnabled("webdav-httpd-pure"), 1);
  EXPECT_EQ(KLIBServiceIsEnabled("webdav-httpd-ssl"), 1);
  EXPECT_EQ(InfoKey("WebDavPort"), "5005");
  EXPECT_EQ(InfoKey("secure_WebDavPort"), "5006");
  EXPECT_EQ(LiveSwitches(), "ynyn");
  ASSERT_EQ(KORRBandwidthGlobalConfGet(2, &limit), 0);
  EXPECT_EQ(limit.enabled, 1);
  EXPECT_STREQ(limit.plan, "1,2,3");
  // The recording fake stands in for the firewall script; this restore runs it twice.
  EXPECT_EQ(firewall.Calls().size(), 2u);
  EXPECT_TRUE(syslog.Contains("WebDAV log on by admin"));
  EXPECT_TRUE(syslog.Contains("Anonymous off by admin"));
  EXPECT_TRUE(syslog.Contains("Depth infinity on by admin"));
  EXPECT_TRUE(syslog.Contains("CalDAV off by admin"));

  // Once more: everything equal writes nothing and logs nothing.
  firewall.Reset();
  SyslogListener again;
  ASSERT_EQ(Import(handle.get(), "webdav"), 0);
  EXPECT_TRUE(firewall.Calls().empty());
  EXPECT_FALSE(again.Contains(" by admin"));

  // The renderer lists each service with its port only when enabled, then CalDAV, anonymous, depth
  // infinity and the log, and the bandwidth switch last. This order differs from the store's.
  Json::Value expected;
  Json::Reader().parse(
      R"([{"type":"info","text":"service:service_webdav","value_multi":"common:enabled"},
          {"type":"info","text":"app_port_alias:desc_port","value":5005},
          {"type":"info","text":"service:service_webdav_https","value_multi":"common:enabled"},
          {"type":"info","text":"app_port_alias:desc_port","value":5006},
          {"type":"info","text":"service:service_caldav","value_multi":"common:disabled"},
          {"type":"info","text":"service:service_webdav_anonymous","value_multi":"common:disabled"},
          {"type":"info","text":"service:service_webdav_enable_depth_infinity","value_multi":"common:enabled"},
          {"type":"info","text":"service:service_webdav_transfer_log","value_multi":"common:enabled"},
          {"type":"info","text":"bandwidth:bandwidth_enable","value_multi":"common:enabled"}])",
      expected);
  EXPECT_EQ(ServiceChildren(handle.get(), "webdav"), expected);
}

// A run key set cut off between its two writes: "auto_start" on, the
// runtime layer never written. The restore finishes it; a whole one it
// leaves alone.
TEST_F(WebDavTest, RestoreFinishesARunKeyHalfSet) {
  Live(1, "5005", 1, "5006", "nnnn");
  Handle handle = ExportAndOpen({"webdav"});
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(ConfBkpOpUserSet(handle.get(), "admin"), 0);
  // Deleting the SSL daemon's runtime layer after the export leaves its run key half set.
  const std::string runtime = KLIB_SERVICECFG_RUNTIME_DIR "/webdav-httpd-ssl.cfg";
  const std::string whole = ReadFile(runtime);
  ASSERT_EQ(unlink(runtime.c_str()), 0);
  FakeProgram firewall(KORR_FW_SCRIPT);
  ASSERT_EQ(Import(handle.get(), "webdav"), 0);
  // The restore writes the runtime file back byte for byte.
  EXPECT_EQ(ReadFile(runtime), whole);
  EXPECT_EQ(RunKey("webdav-httpd-ssl"), KLIB_SERVICE_RUNKEY_ON);

  struct stat before {};
  ASSERT_EQ(stat(runtime.c_str(), &before), 0);
  ASSERT_EQ(Import(handle.get(), "webdav"), 0);
  struct stat after {};
  ASSERT_EQ(stat(runtime.c_str(), &after), 0);
  // An equal inode after a second restore shows the complete file was left in place, not replaced
  // by a new one.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(WebDavTest, BackupWithoutWebDavRowsChangesNothing) {
  Live(1, "5005", 0, "5006", "ynyn");
  // The store holds only an AFP row, so there is no WebDAV key for the restore to act on.
  Handle handle = StoreWith("INSERT INTO confbkp_config_tb VALUES('AFP_isEnableAFP','0');");
  ASSERT_NE(handle, nullptr);
  std::string before = ReadFile("/etc/korrinfo.conf");
  ASSERT_EQ(Import(handle.get(), "webdav"), 0);
  // Nothing changes: the info file is byte-identical, HTTP stays enabled and no bandwidth write is
  // made. The port query succeeds with no list.
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), before);
  EXPECT_EQ(KLIBServiceIsEnabled("webdav-httpd-pure"), 1);
  EXPECT_TRUE(Calls("KORRBandwidthGlobalConfSet").empty());
  ConfbkpPort *ports = nullptr;
  EXPECT_EQ(KORRConfbkpWebDAVPortGet(handle.get(), &ports), 0);
  EXPECT_EQ(ports, nullptr);
}

// The stored ports against the live ones: 0 keeps the live port, an equal
// port writes nothing, a port past 65535 is refused before anything is
// written (also the run keys and switches before the port step).
TEST_F(WebDavTest, StoredPortsAgainstTheLiveOnes) {
  // Stored ports in, then the expected result, live ports afterwards and number of firewall calls.
  struct Case {
    const char *port;
    const char *httpsPort;
    int result;
    const char *livePort;
    const char *liveHttpsPort;
    size_t reloads;
  };
  // 0 and equal ports leave 5005/5006 with no firewall call. Changing one port to 5007 writes it
  // and makes one call. 70000 in either field, or -1, fails with -1 and nothing changed.
  const Case cases[] = {
      {"0", "0", 0, "5005", "5006", 0},         {"5005", "5006", 0, "5005", "5006", 0},
      {"5007", "5006", 0, "5007", "5006", 1},   {"70000", "5006", -1, "5005", "5006", 0},
      {"5007", "70000", -1, "5005", "5006", 0}, {"-1", "5006", -1, "5005", "5006", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.port) + "/" + c.httpsPort);
    // The live state is reset each round, since a case before may have moved the port.
    Live(0, "5005", 0, "5006", "nnnn");
    Handle handle =
        StoreWith(std::string("INSERT INTO confbkp_config_tb VALUES('WebDAV_port','") + c.port +
                  "');INSERT INTO confbkp_config_tb VALUES('WebDAV_httpsPort','" + c.httpsPort +
                  "');INSERT INTO confbkp_config_tb "
                  "VALUES('WebDAV_isEnableWebDAV','1');"
                  "INSERT INTO confbkp_config_tb VALUES('WebDAV_isEnableHttps','1');"
                  "INSERT INTO confbkp_config_tb VALUES('WebDAV_isEnableLog','1');");
    ASSERT_NE(handle, nullptr);
    std::string before = ReadFile("/etc/korrinfo.conf");
    FakeProgram firewall(KORR_FW_SCRIPT);
    firewall.Reset();  // the calls of the cases before
    ClearCalls("KORRBandwidthGlobalConfSet");
    EXPECT_EQ(Import(handle.get(), "webdav"), c.result);
    EXPECT_EQ(InfoKey("WebDavPort"), c.livePort);
    EXPECT_EQ(InfoKey("secure_WebDavPort"), c.liveHttpsPort);
    EXPECT_EQ(firewall.Calls().size(), c.reloads);
    // On failure, even the daemons the store turns on stay disabled, no bandwidth write is made,
    // and the port query refuses the same ports with -1.
    if (c.result != 0) {
      EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), before);
      EXPECT_EQ(KLIBServiceIsEnabled("webdav-httpd-pure"), 0);
      EXPECT_EQ(KLIBServiceIsEnabled("webdav-httpd-ssl"), 0);
      EXPECT_TRUE(Calls("KORRBandwidthGlobalConfSet").empty());
      ConfbkpPort *ports = nullptr;
      EXPECT_EQ(KORRConfbkpWebDAVPortGet(handle.get(), &ports), -1);
      Ports(ports);
    }
  }
}

TEST_F(WebDavTest, RendererWithBothServicesOffShowsTheTwoSwitches) {
  // WebDAV is off and there is no HTTPS row, yet the log row is stored.
  Handle handle = StoreWith(
      "INSERT INTO confbkp_config_tb VALUES('WebDAV_isEnableWebDAV','0');"
      "INSERT INTO confbkp_config_tb VALUES('WebDAV_isEnableLog','1');");
  ASSERT_NE(handle, nullptr);
  Json::Value expected;
  Json::Reader().parse(
      R"([{"type":"info","text":"service:service_webdav","value_multi":"common:disabled"},
          {"type":"info","text":"service:service_webdav_https","value_multi":"common:disabled"}])",
      expected);
  // Only the two service switches show, both disabled: no ports, and the stored log switch is not
  // rendered.
  EXPECT_EQ(ServiceChildren(handle.get(), "webdav"), expected);
}

// The restore's port check asks the WebDAV and web service routines of the
// table: a stored port that is a system port of the unit is a conflict.
TEST_F(WebDavTest, RestorePortCheckSeesTheStoredPorts) {
  // 5000 is the unit's admin port, so a stored port of 5000 conflicts (result 1). 5005 does not
  // (0). WebServ_HttpsPort 5000 conflicts even with HTTPS stored off.
  ASSERT_EQ(KLIBCINFOSetKeyValue("admin_port", "5000"), 0);
  MakeDirs("/usr/korr/etc/services.d");
  struct Case {
    const char *rows;
    int result;
  };
  const Case cases[] = {
      {"INSERT INTO confbkp_config_tb VALUES('WebDAV_isEnableWebDAV','1');"
       "INSERT INTO confbkp_config_tb VALUES('WebDAV_port','5000');",
       1},
      {"INSERT INTO confbkp_config_tb VALUES('WebDAV_isEnableWebDAV','1');"
       "INSERT INTO confbkp_config_tb VALUES('WebDAV_port','5005');",
       0},
      {"INSERT INTO confbkp_config_tb VALUES('WebServ_isEnableHttps','0');"
       "INSERT INTO confbkp_config_tb VALUES('WebServ_HttpsPort','5000');",
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rows);
    Handle handle = StoreWith(c.rows);
    ASSERT_NE(handle, nullptr);
    // The check only asks routines whose service is in the restore list. The handle's list is
    // freed and replaced so both webdav and webservice are asked.
    confbkp_test::List chosen = MakeList({"webdav", "webservice"});
    KLIBCSzListFree(handle->pRstServiceList);
    handle->pRstServiceList = ServiceListAlloc(chosen.get());
    EXPECT_EQ(CheckIsPortConflict(handle.get(), nullptr, grgConfbkpPortRoutine), c.result);
  }
}

}  // namespace
