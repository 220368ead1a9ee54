// The Windows file service settings: through a store and back with Samba's
// own parser reading smb.conf after each restore, the protocol rows, the
// WINS server, the local master browser with the guest account, a failing
// step that fails the service while the later ones still run, the veto list
// and the renderer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confbkp/option_tree.h"
#include "korr/conffile.h"
#include "korr/domain.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "platform/wins.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::SyslogListener;

std::string Row(const std::string &key, const std::string &value) {
  return "INSERT INTO confbkp_config_tb VALUES('" + key + "','" + value + "');";
}

// A store with the service on and the rows given.
std::string CifsOn(const std::string &rows) {
  // Prepends the service switch stored as 0 (the renderer test shows this as common:disabled) and
  // an empty WINS row. Every store built on it therefore carries both keys, whatever rows a case
  // adds after them.
  return Row("CIFS_Enable_Win_File_Service", "0") + Row("CIFS_WinsServer", "") + rows;
}

// The guest's line of /etc/shadow.
std::string GuestShadow() {
  // rfind with position 0 is a prefix test. The first line starting with "guest:" is returned, and
  // an empty string when there is none, so a comparison with the expected line simply fails.
  for (const std::string &line : Lines(ReadFile("/etc/shadow"))) {
    if (line.rfind("guest:", 0) == 0) {
      return line;
    }
  }
  return "";
}

class CifsTest : public ServiceTest {};

TEST_F(CifsTest, SettingsTravelThroughAStoreAndBack) {
  ASSERT_EQ(KLIBServicecfgRunKeySet("samba", 1), 0);
  ASSERT_EQ(KORRWinsSet("10.0.0.5"), 0);
  ASSERT_EQ(
      KLIBCFileSetSectionValue(KORR_SMB_CONF, "global", "max protocol", "SMB3", "\t%s = %s\n"), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("oplock_disabled", "yes"), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("smbxferlog", "yes"), 0);
  KORR_SMB_ADV_CONF adv{};
  adv.blFollowSymlinks = 1;
  adv.blEnableVetoFiles = 1;
  // The apostrophe checks that a quote in the veto list comes through the store and the restore
  // byte for byte.
  snprintf(adv.szVetoFiles, sizeof adv.szVetoFiles, "%s", "/.DS_Store/it's/");
  adv.blSortedDirectories = 1;
  adv.blDefaultMasks = 1;
  ASSERT_EQ(KORRSMBAdvConfSet(adv, KORR_SMB_ADV_BASIC), 0);
  Handle handle = ExportAndOpen({"cifs"});
  ASSERT_NE(handle, nullptr);
  std::string rows = StoreRows("confbkp_config_tb");
  EXPECT_NE(rows.find("CIFS_Vetofiles|/.DS_Store/it's/\n"), std::string::npos) << rows;
  // The two rows are written next to each other. With the live max protocol at SMB3, CIFS_SMB2 is
  // stored as 1. The untouched device in LiveSmbConfWithoutMaxProtocolStoresNT1 stores 0 with NT1.
  EXPECT_NE(rows.find("CIFS_SMB2|1\nCIFS_Max_Protocol|SMB3\n"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("CIFS_Disable_Shadow_Copy"), std::string::npos);  // no share snapshots

  // The device loses every setting; the restore brings them back.
  ASSERT_EQ(KLIBServicecfgRunKeySet("samba", 2), 0);
  ASSERT_EQ(KORRWinsSet(""), 0);
  ASSERT_EQ(KLIBCFileSetSectionValue(KORR_SMB_CONF, "global", "max protocol", "NT1", "\t%s = %s\n"),
            0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("oplock_disabled", "no"), 0);
  ASSERT_EQ(KLIBCINFOSetKeyValue("smbxferlog", "no"), 0);
  // Writing a zeroed structure clears every advanced option, so each assertion below shows the
  // import wrote that option back.
  ASSERT_EQ(KORRSMBAdvConfSet(KORR_SMB_ADV_CONF{}, KORR_SMB_ADV_BASIC), 0);
  SyslogListener syslog;
  ASSERT_EQ(Import(handle.get(), "cifs"), 0);
  EXPECT_EQ(KLIBServiceIsEnabled("samba"), 1);
  EXPECT_EQ(SambaParameter("wins server"), "10.0.0.5");
  EXPECT_EQ(SambaParameter("server max protocol"), "SMB3");
  EXPECT_EQ(SambaParameter("local master"), "No");
  EXPECT_EQ(InfoKey("oplock_disabled"), "yes");
  EXPECT_EQ(InfoKey("smbxferlog"), "yes");
  KORR_SMB_ADV_CONF restored{};
  ASSERT_EQ(KORRSMBAdvConfGet(&restored), 0);
  EXPECT_EQ(restored.blFollowSymlinks, 1);
  EXPECT_EQ(restored.blEnableVetoFiles, 1);
  EXPECT_STREQ(restored.szVetoFiles, "/.DS_Store/it's/");
  EXPECT_EQ(restored.blSortedDirectories, 1);
  EXPECT_EQ(restored.blDefaultMasks, 1);
  EXPECT_TRUE(syslog.Contains("WINS server set to 10.0.0.5"));
  EXPECT_TRUE(syslog.Contains("cifs_oplock enabled"));
  EXPECT_TRUE(syslog.Contains("Enable SMB Log enabled"));

  // A second restore finds nothing to change but the advanced options.
  ClearCalls("KORRWinsSet");
  ASSERT_EQ(Import(handle.get(), "cifs"), 0);
  EXPECT_TRUE(Calls("KORRWinsSet").empty());
}

TEST_F(CifsTest, ProtocolRowsDecideTheMaxProtocol) {
  struct Case {
    std::string rows;
    const char *stored;
    const char *samba;
  };
  // stored is what the query reads from the rows, and samba is what smb.conf reports after the
  // import. A lone CIFS_SMB2=1 reads as SMB2_10 and shows as SMB2. CIFS_SMB2=0 gives NT1. The last
  // two cases show that a CIFS_Max_Protocol row wins over CIFS_SMB2=0 in either insertion order.
  const Case cases[] = {
      {Row("CIFS_SMB2", "1"), "SMB2_10", "SMB2"},
      {Row("CIFS_SMB2", "0"), "NT1", "NT1"},
      {Row("CIFS_Max_Protocol", "SMB3") + Row("CIFS_SMB2", "0"), "SMB3", "SMB3"},
      {Row("CIFS_SMB2", "0") + Row("CIFS_Max_Protocol", "SMB3"), "SMB3", "SMB3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rows);
    // Resetting the live value to SMB2 before each case means the NT1 and SMB3 cases only pass if
    // the import really wrote the file.
    ASSERT_EQ(
        KLIBCFileSetSectionValue(KORR_SMB_CONF, "global", "max protocol", "SMB2", "\t%s = %s\n"),
        0);
    Handle handle = StoreWith(CifsOn(c.rows));
    ASSERT_NE(handle, nullptr);
    ConfbkpCifsInfo info{};
    ASSERT_EQ(KORRConfbkpCIFSQuery(handle.get(), &info), 0);
    EXPECT_STREQ(info.Max_Protocol, c.stored);
    KORRConfbkpCIFSDestory(&info);
    EXPECT_EQ(Import(handle.get(), "cifs"), 0);
    EXPECT_EQ(SambaParameter("server max protocol"), c.samba);
  }

  // Without any protocol row the step has nothing to set and fails.
  Handle handle = StoreWith(CifsOn(""));
  ASSERT_NE(handle, nullptr);
  SyslogListener syslog;
  EXPECT_EQ(Import(handle.get(), "cifs"), -1);
  EXPECT_TRUE(syslog.Contains("CIFSSMB2AndLargeMTURestore() Failed!"));
}

TEST_F(CifsTest, LiveSmbConfWithoutMaxProtocolStoresNT1) {
  // This export runs on the fixture's device with no setup of its own.
  Handle handle = ExportAndOpen({"cifs"});
  ASSERT_NE(handle, nullptr);
  std::string rows = StoreRows("confbkp_config_tb");
  EXPECT_NE(rows.find("CIFS_SMB2|0\nCIFS_Max_Protocol|NT1\n"), std::string::npos) << rows;
}

// CifsOn stores an empty WINS row. The import must call KORRWinsSet exactly once, with an empty
// text, to clear 10.0.0.9.
TEST_F(CifsTest, EmptyStoredWinsServerClearsTheLiveOne) {
  ASSERT_EQ(KORRWinsSet("10.0.0.9"), 0);
  Handle handle = StoreWith(CifsOn(Row("CIFS_Max_Protocol", "NT1")));
  ASSERT_NE(handle, nullptr);
  SyslogListener syslog;
  ClearCalls("KORRWinsSet");
  EXPECT_EQ(Import(handle.get(), "cifs"), 0);
  EXPECT_EQ(Calls("KORRWinsSet"), std::vector<std::string>{""});
  EXPECT_TRUE(syslog.Contains("WINS server cleared"));
  EXPECT_EQ(SambaParameter("wins server"), "");

  // A server given by DHCP has its own event.
  WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\nwins=\"DHCP\"\n");
  // The UPDATE runs after CifsOn's INSERT, so it replaces the empty WINS row rather than adding a
  // second one.
  Handle dhcp = StoreWith(CifsOn(Row("CIFS_Max_Protocol", "NT1")) +
                          "UPDATE confbkp_config_tb SET value='10.1.1.1' WHERE "
                          "key='CIFS_WinsServer';");
  ASSERT_NE(dhcp, nullptr);
  EXPECT_EQ(Import(dhcp.get(), "cifs"), 0);
  EXPECT_TRUE(syslog.Contains("WINS 10.1.1.1 from dhcp"));
  EXPECT_EQ(SambaParameter("wins server"), "10.1.1.1");
}

TEST_F(CifsTest, LocalMasterBrowserOpensTheGuestAccount) {
  Handle handle = StoreWith(
      CifsOn(Row("CIFS_Max_Protocol", "NT1") + Row("CIFS_Enable_Local_Master_Browser", "1")));
  ASSERT_NE(handle, nullptr);
  // Turning on the local master browser also changes the guest account. The shadow line and the
  // three log events below show both writes.
  SyslogListener syslog;
  ASSERT_EQ(Import(handle.get(), "cifs"), 0);
  EXPECT_EQ(SambaParameter("local master"), "Yes");
  // The guest's account never expires now.
  EXPECT_EQ(GuestShadow(), "guest:!:19000:0:99999:7:::");
  EXPECT_TRUE(syslog.Contains("Local Master Browser enabled"));
  EXPECT_TRUE(syslog.Contains("guest password cleared"));
  EXPECT_TRUE(syslog.Contains("guest changed"));

  // Both on: nothing is written.
  ClearCalls("KORRWinsSetSectionKey");
  ClearCalls("KORRUserSet");
  ASSERT_EQ(Import(handle.get(), "cifs"), 0);
  EXPECT_TRUE(Calls("KORRWinsSetSectionKey").empty());
  EXPECT_TRUE(Calls("KORRUserSet").empty());

  // A guest account that cannot be changed fails the step; the role stays.
  WriteAccounts(kPasswd, kShadow);
  ASSERT_EQ(KORRWinsSetSectionKey("global", "local master", "no"), 0);
  SetFailure("KORRUserSet", true);
  EXPECT_EQ(Import(handle.get(), "cifs"), -1);
  SetFailure("KORRUserSet", false);
  EXPECT_TRUE(syslog.Contains("Failed to set GUEST account!"));
  EXPECT_EQ(SambaParameter("local master"), "Yes");
  // The next restore opens the guest account that the role needs.
  ClearCalls("KORRWinsSetSectionKey");
  ASSERT_EQ(Import(handle.get(), "cifs"), 0);
  EXPECT_TRUE(Calls("KORRWinsSetSectionKey").empty());
  EXPECT_EQ(GuestShadow(), "guest:!:19000:0:99999:7:::");
}

// A failing step fails the service, and the steps after it still run.
TEST_F(CifsTest, FailingWinsSetFailsTheServiceWhileLaterStepsRun) {
  // Each stored setting belongs to a different restore step. With KORRWinsSet failing, the checks
  // on the service switch, the max protocol, the transfer log and msdfs show that the steps after
  // the WINS step still ran.
  Handle handle = StoreWith(Row("CIFS_Enable_Win_File_Service", "1") +
                            Row("CIFS_WinsServer", "10.0.0.7") + Row("CIFS_Max_Protocol", "SMB3") +
                            Row("CIFS_Enable_Transfer_Log", "1") + Row("CIFS_Msdfs", "1"));
  ASSERT_NE(handle, nullptr);
  SyslogListener syslog;
  SetFailure("KORRWinsSet", true);
  EXPECT_EQ(Import(handle.get(), "cifs"), -1);
  SetFailure("KORRWinsSet", false);
  EXPECT_TRUE(syslog.Contains("Failed to set wins server."));
  EXPECT_TRUE(syslog.Contains("CIFSWinsServerRestore() Failed!"));
  EXPECT_EQ(KLIBServiceIsEnabled("samba"), 1);
  EXPECT_EQ(SambaParameter("wins server"), "");
  EXPECT_EQ(SambaParameter("server max protocol"), "SMB3");
  EXPECT_EQ(InfoKey("smbxferlog"), "yes");
  KORR_SMB_ADV_CONF adv{};
  ASSERT_EQ(KORRSMBAdvConfGet(&adv), 0);
  EXPECT_EQ(adv.blMsdfsRoot, 1);

  // A failing advanced-options write fails the service too.
  SetFailure("KORRWinsSet", false);
  // Without smbinfo.conf the advanced options cannot be written, so the import fails on that step
  // instead.
  unlink("/usr/korr/etc/smbinfo.conf");
  EXPECT_EQ(Import(handle.get(), "cifs"), -1);
  EXPECT_TRUE(syslog.Contains("CIFSAdvOptRestore() Failed!"));
}

// Each case closes the SQL literal and joins char(10), so the stored value holds a newline
// followed by text that would become its own smb.conf line or section. The import must fail the
// named step. The checks after it show that none of that text reached smb.conf or smbinfo.conf.
TEST_F(CifsTest, TextsThatWouldBreakSmbConfAreRefused) {
  struct Case {
    std::string rows;
    const char *closing;
  };
  const Case cases[] = {
      {Row("CIFS_WinsServer", "10.0.0.1' || char(10) || '[evil]"),
       "CIFSWinsServerRestore() Failed!"},
      {Row("CIFS_Max_Protocol", "SMB3' || char(10) || 'path = /"),
       "CIFSSMB2AndLargeMTURestore() Failed!"},
      {Row("CIFS_Vetofiles", "/a/' || char(10) || 'include = /etc/x"),
       "CIFSAdvOptRestore() Failed!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rows);
    // The WINS and max protocol rows are added only when the case does not carry its own, so each
    // key is stored once and the other steps still have a value.
    std::string base = Row("CIFS_Enable_Win_File_Service", "0");
    if (c.rows.find("CIFS_WinsServer") == std::string::npos) {
      base += Row("CIFS_WinsServer", "");
    }
    if (c.rows.find("CIFS_Max_Protocol") == std::string::npos) {
      base += Row("CIFS_Max_Protocol", "NT1");
    }
    std::string before = ReadFile(KORR_SMB_CONF);
    Handle handle = StoreWith(base + c.rows);
    ASSERT_NE(handle, nullptr);
    SyslogListener syslog;
    EXPECT_EQ(Import(handle.get(), "cifs"), -1);
    EXPECT_TRUE(syslog.Contains(c.closing));
    EXPECT_EQ(ReadFile(KORR_SMB_CONF).find("evil"), std::string::npos);
    EXPECT_EQ(ReadFile(KORR_SMB_CONF).find("path = /"), std::string::npos);
    EXPECT_EQ(ReadFile("/usr/korr/etc/smbinfo.conf").find("include"), std::string::npos);
  }
}

TEST_F(CifsTest, RendererListsTheStoredSettings) {
  // Share snapshot support is switched on in the defaults before listing. The listing then
  // includes the smb_disable_shadow_copy row.
  WriteFile("/etc.defaults/korrinfo.conf", "support_share_snapshot=\"yes\"\n");
  Handle handle = StoreWith(
      Row("CIFS_Enable_Win_File_Service", "1") + Row("CIFS_WinsServer", "10.0.0.5") +
      Row("CIFS_Max_Protocol", "SMB2_10") + Row("CIFS_Optimize_DB", "1") +
      Row("CIFS_Vetofiles", "/x/") + Row("CIFS_Level", "1") + Row("CIFS_Disable_Shadow_Copy", "1"));
  ASSERT_NE(handle, nullptr);
  Json::Value children(Json::arrayValue);
  KORR::Backup::ServiceNode node(&children);
  ASSERT_EQ(KORR::Backup::KORRConfbkpCIFSList(handle.get(), node), 0);
  std::vector<std::string> shown;
  // Each child has a text plus either value or value_multi, joined as text=value. Switches render
  // as common:enabled or common:disabled, and the veto list is shown as stored.
  for (const Json::Value &info : children) {
    shown.push_back(
        info["text"].asString() + "=" +
        (info.isMember("value") ? info["value"].asString() : info["value_multi"].asString()));
  }
  // A stored SMB2_10 shows both cifs_smb2_enable and cifs_large_mtu_enable as enabled. Settings
  // with no row, such as the local master browser, render as disabled.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "network:samba_enable=common:enabled",
                       "network:netif_wins=10.0.0.5",
                       "network:cifs_smb2_enable=common:enabled",
                       "network:cifs_large_mtu_enable=common:enabled",
                       "network:smb_disable_shadow_copy=common:enabled",
                       "network:cifs_oplock=common:enabled",
                       "network:network_lmb_enable=common:disabled",
                       "service:service_smb_transfer_log=common:disabled",
                       "network:smb_enable_dirsort=common:disabled",
                       "network:smb_enable_vetofile=common:disabled",
                       "network:smb_vetofile_list=/x/",
                       "network:smb_enable_symlink=common:disabled",
                       "network:smb_enable_widelink=common:disabled",
                       "network:smb_enable_msdfs=common:disabled",
                       "network:smb_reset_on_zero_vc=common:disabled",
                       "network:smb_enhance_log=common:enabled",
                       "common:apply_default_umask=common:disabled",
                   }));

  // The tree gives the CIFS node these children; with the service off only
  // its switch shows.
  Handle off = StoreWith(CifsOn(Row("CIFS_Max_Protocol", "SMB3")));
  ASSERT_NE(off, nullptr);
  // The restore tree's categories are searched for the service whose id is cifs. If more than one
  // matched, the last one would be kept.
  KORR::Backup::OptionTree tree(off.get(), true);
  Json::Value restore;
  tree.RestoreTreeGet(restore);
  Json::Value cifs;
  for (const Json::Value &category : restore) {
    for (const Json::Value &service : category["children"]) {
      if (service["id"] == "cifs") {
        cifs = service;
      }
    }
  }
  // With the stored switch at 0, the CIFS node has only one child, the switch itself, rendered as
  // disabled.
  ASSERT_EQ(cifs["children"].size(), 1u) << cifs.toStyledString();
  EXPECT_EQ(cifs["children"][0]["value_multi"], "common:disabled");
}

TEST_F(CifsTest, ExportFailsWhenALiveSettingCannotBeRead) {
  SyslogListener syslog;
  // A live value that cannot be read fails the export. So does a missing smb.conf, and then no
  // output archive is left at /tmp/out.bvs.
  SetFailure("KORRWinsGet", true);
  ExportAndOpen({"cifs"}, -1);
  SetFailure("KORRWinsGet", false);
  EXPECT_TRUE(syslog.Contains("Failed to get wins server"));
  unlink(KORR_SMB_CONF);
  ExportAndOpen({"cifs"}, -1);
  EXPECT_FALSE(PathExists("/tmp/out.bvs"));
}

}  // namespace
