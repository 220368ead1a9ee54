// The network backup settings: through a store and back (the service
// switched on with a volume chosen), the service off in the backup, the
// files a unit may lack, the values an import refuses, the port list and
// the renderer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "confbkp/service/confbkp_ftp.h"
#include "korr/conffile.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "platform/bandwidth.h"
#include "platform/netbkp.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::SyslogListener;

// The buffer starts empty and its size is passed to the read, so a key that the read leaves
// unwritten comes back as an empty string.
std::string K2KKey(const char *key) {
  char value[256] = "";
  KLIBCFileGetSectionValue(KORR_K2K_INFO, "PairedClientInfo", key, value, sizeof value);
  return value;
}

class NetBkpTest : public ServiceTest {
 protected:
  // Each test gets a config for rsyncd and img_backupd with auto_start "no" and an upstart job of
  // the same name, written before any test sets or reads their run keys.
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char *service : {"rsyncd", "img_backupd"}) {
      WriteFile(std::string(KLIB_SERVICECFG_DEFAULT_DIR "/") + service + ".cfg",
                std::string("{\"auto_start\": \"no\", \"init_job_map\": {\"upstart\": [\"") +
                    service + "\"]}}\n");
    }
  }

  // A unit with network backup on and every setting away from its first
  // state (the platform's switch left off).
  static void SetLive() {
    // These values are the ones the first test's expected rows carry: port 2222, rsync mode 1, the
    // pair cid-1 named "server one", the Chronwell server on, both run keys at 1 and the plan
    // "9,9".
    ASSERT_EQ(KLIBCINFOSetKeyValue("rsync_sshd_port", "2222"), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("use_rsyncd_conf", "yes"), 0);
    ASSERT_EQ(KORRUISetK2K(1, "cid-1", "server one"), 0);
    MakeDirs(KORR_CHRONWELL_DIR);
    WriteFile(KORR_CHRONWELL_SERVER_CONF, "enable_server=yes\n");
    ASSERT_EQ(KLIBServicecfgRunKeySet("rsyncd", 1), 0);
    ASSERT_EQ(KLIBServicecfgRunKeySet("img_backupd", 1), 0);
    // The second field comes back from the getter as enabled and the last as plan; the first
    // field, 8, is the same value passed to the getter later.
    KORR_BANDWIDTH_GLOBAL_CONF bandwidth{8, 1, {}, "9,9"};
    ASSERT_EQ(KORRBandwidthGlobalConfSet(&bandwidth), 0);
  }

  // A store of the live settings with these rows replaced (key, value; "-"
  // removes the row).
  Handle StoreOf(const std::vector<std::pair<std::string, std::string>> &changes) {
    // Only the netbkp part is exported. Each key's row is deleted before any insert, so a replaced
    // value never leaves two rows for one key, and "-" stops after the delete.
    Handle handle = ExportAndOpen({"netbkp"});
    for (const auto &[key, value] : changes) {
      std::string sql = "DELETE FROM confbkp_config_tb WHERE key='" + key + "';";
      if (value != "-") {
        sql += "INSERT INTO confbkp_config_tb VALUES('" + key + "','" + value + "');";
      }
      // EXPECT rather than ASSERT, so a failing statement is reported with its SQL text and the
      // handle is still returned.
      EXPECT_EQ(SQLCmdExec(handle.get(), sql.c_str(), nullptr), 0) << sql;
    }
    return handle;
  }

  // ServiceNode is given the array's address, so the nodes that the list call adds end up in the
  // returned children.
  static Json::Value Render(_tag_korr_confbkp *handle) {
    Json::Value children(Json::arrayValue);
    KORR::Backup::ServiceNode node(&children);
    EXPECT_EQ(KORR::Backup::KORRConfbkpNetBkpList(handle, node), 0);
    return children;
  }
};

TEST_F(NetBkpTest, SettingsTravelThroughAStoreAndBackWithAVolumeChosen) {
  SetLive();
  Handle handle = ExportAndOpen({"netbkp"});
  ASSERT_NE(handle, nullptr);
  // Ten rows in a fixed order; the pair ID and name come from KORRUISetK2K, and the rsync mode row
  // follows use_rsyncd_conf.
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "NetBKP_isEnableNetBkp|1\nNetBKP_rsyncSshdPort|2222\nNetBKP_isRsync_Mode|1\n"
            "NetBKP_isEnableK2K|1\nNetBKP_PairID|cid-1\nNetBKP_PairName|server one\n"
            "NetBKP_isEnableChronwellBkp|1\nNetBKP_isEnableVersionBkp|1\n"
            "NetBKP_isEnableBandwidthLimit|1\nNetBKP_szBandwidthPlan|9,9\n");

  // The unit loses everything; the platform's switch is off and no volume
  // was ever chosen for the service.
  ASSERT_EQ(KLIBCINFORemoveKey("rsync_sshd_port"), 1);
  // Each step undoes one SetLive setting, so each restored value can only come from the store: the
  // run keys go to 2, the bandwidth flag to 0 and the plan to empty.
  ASSERT_EQ(KLIBCINFOSetKeyValue("use_rsyncd_conf", "no"), 0);
  ASSERT_EQ(KORRUISetK2K(0, "", ""), 0);
  WriteFile(KORR_CHRONWELL_SERVER_CONF, "enable_server=no\n");
  ASSERT_EQ(KLIBServicecfgRunKeySet("rsyncd", 2), 0);
  ASSERT_EQ(KLIBServicecfgRunKeySet("img_backupd", 2), 0);
  KORR_BANDWIDTH_GLOBAL_CONF none{8, 0, {}, ""};
  ASSERT_EQ(KORRBandwidthGlobalConfSet(&none), 0);
  // The switch must be off here, so the volume check below cannot pass on a choice that was made
  // before the import.
  ASSERT_EQ(KORRNetBkpIsEnabled(), 0);

  ASSERT_EQ(Import(handle.get(), "netbkp"), 0);
  EXPECT_EQ(InfoKey("rsync_sshd_port"), "2222");
  EXPECT_EQ(InfoKey("use_rsyncd_conf"), "yes");
  KORR_SERVICE_SETTING setting{};
  ASSERT_EQ(KORRServiceSettingGet(KORR_SERVICE_NETBKP, &setting), 0);
  // No volume was ever set, so the import itself chose one and recorded it in the service setting.
  EXPECT_NE(setting.blVolumeSet, 0);
  EXPECT_STREQ(setting.szVolPath, "/volume1");
  EXPECT_EQ(RunKey("rsyncd"), 3);  // on, but paused
  char server[8] = "";
  KLIBCFileGetKeyValue(KORR_CHRONWELL_SERVER_CONF, "enable_server", server, sizeof server, 0);
  EXPECT_STREQ(server, "yes");
  EXPECT_EQ(K2KKey("clientID"), "cid-1");
  EXPECT_EQ(K2KKey("serverName"), "server one");
  EXPECT_EQ(K2KKey("k2kEnabled"), "yes");
  // img_backupd returns to 1 while rsyncd ends at 3, so the two services are not restored to the
  // same run key.
  EXPECT_EQ(RunKey("img_backupd"), 1);
  KORR_BANDWIDTH_GLOBAL_CONF bandwidth{};
  ASSERT_EQ(KORRBandwidthGlobalConfGet(8, &bandwidth), 0);
  EXPECT_EQ(bandwidth.enabled, 1);
  EXPECT_STREQ(bandwidth.plan, "9,9");

  // Six nodes: the bandwidth rows and the pair ID add none, and the pair shows only its name.
  Json::Value expected;
  Json::Reader().parse(
      R"([{"type":"info","text":"service:service_netbkp_enable",
           "value_multi":"service:service_netbkp_tradrsync_enable"},
          {"type":"info","text":"netbackup:netbkp_sshd_port","value":2222},
          {"type":"info","text":"k2k:k2k_wiz_lbl_svc_enable","value_multi":"common:enabled"},
          {"type":"info","text":"k2k:k2k_wiz_lbl_svr_pair","value":"server one"},
          {"type":"info","text":"chronwell:cwb_lbl_enable_service","value_multi":"common:enabled"},
          {"type":"info","text":"backup:versionbkp_lbl_enable_service",
           "value_multi":"common:enabled"}])",
      expected);
  EXPECT_EQ(Render(handle.get()), expected);
}

TEST_F(NetBkpTest, UnitWithoutPortSyncFileOrTimeBackupFileExportsDefaults) {
  ASSERT_EQ(KLIBCINFOSetKeyValue("use_rsyncd_conf", "no"), 0);
  Handle handle = ExportAndOpen({"netbkp"});
  ASSERT_NE(handle, nullptr);
  // With no port key and use_rsyncd_conf "no", the export gives port 22 and rsync mode 0, all
  // flags 0, and an empty pair and plan.
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "NetBKP_isEnableNetBkp|0\nNetBKP_rsyncSshdPort|22\nNetBKP_isRsync_Mode|0\n"
            "NetBKP_isEnableK2K|0\nNetBKP_PairID|\nNetBKP_PairName|\n"
            "NetBKP_isEnableChronwellBkp|0\nNetBKP_isEnableVersionBkp|0\n"
            "NetBKP_isEnableBandwidthLimit|0\nNetBKP_szBandwidthPlan|\n");
}

TEST_F(NetBkpTest, ServiceOffInTheBackupStopsItAndKeepsThePair) {
  SetLive();
  // Only the enable row changes; every other row keeps its SetLive value, including the pair ID.
  Handle handle = StoreOf({{"NetBKP_isEnableNetBkp", "0"}});
  // The service is given a volume and switched on first, so the import must switch it off rather
  // than find it already off.
  ASSERT_EQ(KORRServiceSet(KORR_SERVICE_NETBKP, "/volume1"), 0);
  ASSERT_EQ(KORRNetBkpEnable(NETBKP_ENABLE), 0);
  ASSERT_EQ(Import(handle.get(), "netbkp"), 0);
  EXPECT_EQ(RunKey("rsyncd"), 2);
  char server[8] = "";
  KLIBCFileGetKeyValue(KORR_CHRONWELL_SERVER_CONF, "enable_server", server, sizeof server, 0);
  EXPECT_STREQ(server, "no");
  // The K2K switch turns off but the pair itself stays, as the unchanged clientID shows.
  EXPECT_EQ(K2KKey("k2kEnabled"), "no");
  EXPECT_EQ(K2KKey("clientID"), "cid-1");
  EXPECT_EQ(Render(handle.get())[0]["value_multi"], "common:disabled");
}

TEST_F(NetBkpTest, MissingTimeBackupFolderIsMadeAndVersionBackupLeftAlone) {
  SetLive();
  // The version backup row is removed, so the store carries no value for it.
  Handle handle = StoreOf({{"NetBKP_isEnableVersionBkp", "-"}});
  // With the Chronwell folder gone, the import must create it with mode 0755 before it can write
  // the server file.
  korr::testing::RemoveTree(KORR_CHRONWELL_DIR);
  ASSERT_EQ(KLIBServicecfgRunKeySet("img_backupd", 2), 0);
  ASSERT_EQ(Import(handle.get(), "netbkp"), 0);
  struct stat info {};
  ASSERT_EQ(stat(KORR_CHRONWELL_DIR, &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(KORR_CHRONWELL_SERVER_CONF), "enable_server=yes\n");
  // img_backupd keeps the 2 set before the import, because the store had no version backup row to
  // apply.
  EXPECT_EQ(RunKey("img_backupd"), 2);
  Json::Value nodes = Render(handle.get());
  // Five nodes instead of six: the version backup node drops out and the Chronwell node is last.
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[4]["text"], "chronwell:cwb_lbl_enable_service");
}

// Values no file may take: the import fails before it writes anything.
TEST_F(NetBkpTest, RefusedValuesLeaveTheFilesUnchanged) {
  SetLive();
  // A port above 65535, a port of 0, a pair name whose newline would add a k2kEnabled line, and a
  // pair ID holding a control byte.
  const std::vector<std::pair<std::string, std::string>> cases[] = {
      {{"NetBKP_rsyncSshdPort", "70000"}},
      {{"NetBKP_rsyncSshdPort", "0"}},
      {{"NetBKP_PairName", "server\nk2kEnabled=yes"}},
      {{"NetBKP_PairID", "cid\x01"}},
  };
  for (const auto &changes : cases) {
    SCOPED_TRACE(changes[0].first + "=" + changes[0].second);
    Handle handle = StoreOf(changes);
    // The snapshots are taken before each import, so each case compares against the files as the
    // case before it left them.
    std::string info = ReadFile("/etc/korrinfo.conf");
    std::string k2k = ReadFile(KORR_K2K_INFO);
    std::string server = ReadFile(KORR_CHRONWELL_SERVER_CONF);
    // A result of -1 with all three files unchanged shows that the rows are checked before any
    // file is written.
    EXPECT_EQ(Import(handle.get(), "netbkp"), -1);
    EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), info);
    EXPECT_EQ(ReadFile(KORR_K2K_INFO), k2k);
    EXPECT_EQ(ReadFile(KORR_CHRONWELL_SERVER_CONF), server);
  }
}

TEST_F(NetBkpTest, PortListHoldsTheSshPortWhileTheServiceIsOn) {
  SetLive();
  struct Case {
    const char *enabled;
    const char *port;
    int result;
    std::vector<std::pair<std::string, int>> ports;
  };
  // On gives one ssh entry at the stored port and off gives none; an out-of-range port fails with
  // -1 and no list, even with the service on.
  const Case cases[] = {
      {"1", "2222", 0, {{"ssh", 2222}}},
      {"0", "2222", 0, {}},
      {"1", "70000", -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.enabled) + " " + c.port);
    Handle handle =
        StoreOf({{"NetBKP_isEnableNetBkp", c.enabled}, {"NetBKP_rsyncSshdPort", c.port}});
    // The pointer starts null, so when the call fails without setting it, Ports is handed null and
    // must read it as an empty list.
    ConfbkpPort *ports = nullptr;
    EXPECT_EQ(KORRConfbkpNetBkpPortGet(handle.get(), &ports), c.result);
    EXPECT_EQ(Ports(ports), c.ports);
  }
}

}  // namespace
