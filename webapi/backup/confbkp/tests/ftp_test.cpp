// The FTP settings: through a store and back, the port in use by another
// program, the mode and starting values of older backups, the firewall
// reload, the chroot forms, the values an import refuses, the port list and
// the renderer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "confbkp/import_engine.h"
#include "confbkp/import_task_mgr.h"
#include "confbkp/option_tree.h"
#include "confbkp/service/confbkp_ftp.h"
#include "korr/conffile.h"
#include "korr/firewall.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "platform/bandwidth.h"
#include "platform/call_log.h"
#include "platform/ftp.h"
#include "service_fixture.h"
#include "taskmgr/taskmgr.h"

namespace {

using namespace service_test;
using korr::testing::FakeProgram;
using korr::testing::SyslogListener;

// A socket listening on the loopback port, closed at the end of the scope.
class Listener {
 public:
  // Binds a TCP socket to the loopback address and listens with a backlog of one. Failures are
  // EXPECTs rather than ASSERTs because a constructor cannot return early; a failed bind is
  // reported and the test goes on with an unbound socket.
  explicit Listener(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port is in network byte order. The cast to uint16_t keeps only the low 16 bits, so
    // callers pass ports no higher than 65535.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
  }
  ~Listener() { close(fd_); }

 private:
  int fd_;
};

// Every field is moved off zero so that the byte-for-byte memcmp in the round trip catches any
// single field an import fails to restore. The mode holds both the plain and FTPES bits, which the
// store writes as FTP_isEnableSSL 3.
KORR_FTP_CONF LiveConf() {
  KORR_FTP_CONF conf{};
  snprintf(conf.szPort, sizeof conf.szPort, "2121");
  snprintf(conf.szAnonRoot, sizeof conf.szAnonRoot, "/volume1/pub");
  conf.reportExtIP = 1;
  conf.flowControl = 1;
  conf.uploadLimit = 100;
  conf.downloadLimit = 200;
  conf.anonymous = 1;
  conf.anonChroot = 1;
  conf.lowPort = 50000;
  conf.highPort = 50100;
  conf.mode = KORR_FTP_MODE_PLAIN | KORR_FTP_MODE_FTPES;
  conf.utf8 = 1;
  conf.maxConnPerIP = 5;
  conf.xferLog = 1;
  conf.fxp = 1;
  return conf;
}

// SetUp runs the base fixture first, then writes a config for each of the three services with
// auto_start off. Last, it puts a fake program at the firewall script path so reloads can be
// counted and their exit code set.
class FtpTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char *service : {"ftpd", "ftpd-ssl", "sftp"}) {
      WriteFile(std::string(KLIB_SERVICECFG_DEFAULT_DIR "/") + service + ".cfg",
                std::string("{\"auto_start\": \"no\", \"init_job_map\": {\"upstart\": [\"") +
                    service + "\"]}}\n");
    }
    // Calls() lists the runs of the fake firewall script, Reset() clears them and ExitCode() makes
    // later runs fail. The tests below read nothing else of the firewall.
    script_ = std::make_unique<FakeProgram>(KORR_FW_SCRIPT);
  }

  // A unit with every FTP setting away from its first state.
  static void SetLive() {
    ASSERT_EQ(KORRFTPConfSet(LiveConf()), 0);
    ASSERT_EQ(KORRSFTPConfigSet(1, 2222), 0);
    ASSERT_EQ(KORRFTPTimeOutSet(600), 0);
    ASSERT_EQ(KORRFTPFIPSEnabledSet(1), 0);
    ASSERT_EQ(KORRFTPASCIIEnabledSet(1), 0);
    ASSERT_EQ(KORRFTPUseUTF8Set(1), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("ftp_ext_ip", "10.1.2.3"), 0);
    confbkp_test::List rules =
        MakeList({"u:1026:/home", "g:100:/volume1/pub", "u:1030:/volume1/x"});
    ASSERT_EQ(KORRFTPChrootRuleSave(rules.get()), 0);
    // The bandwidth entry is read back in the round trip with the same first value 4, expecting
    // enabled 1 and the plan "1,2,3" stored here.
    KORR_BANDWIDTH_GLOBAL_CONF bandwidth{4, 1, {}, "1,2,3"};
    ASSERT_EQ(KORRBandwidthGlobalConfSet(&bandwidth), 0);
    for (const char *service : {"ftpd", "ftpd-ssl", "sftp"}) {
      // Run key 1 here against 2 in SetFirstState. An import that restores these settings must
      // bring all three back to 1, and FTP off in a store leaves ftpd and ftpd-ssl at 2.
      ASSERT_EQ(KLIBServicecfgRunKeySet(service, 1), 0);
    }
  }

  // The unit back in the first state, FTP off.
  static void SetFirstState() {
    // A zeroed conf with only the port set to 21, so every other field differs from LiveConf.
    KORR_FTP_CONF conf{};
    snprintf(conf.szPort, sizeof conf.szPort, "21");
    ASSERT_EQ(KORRFTPConfSet(conf), 0);
    ASSERT_EQ(KORRSFTPConfigSet(0, 22), 0);
    ASSERT_EQ(KORRFTPTimeOutSet(300), 0);
    ASSERT_EQ(KORRFTPFIPSEnabledSet(0), 0);
    ASSERT_EQ(KORRFTPASCIIEnabledSet(0), 0);
    ASSERT_EQ(KORRFTPUseUTF8Set(0), 0);
    ASSERT_EQ(KLIBCINFOSetKeyValue("ftp_ext_ip", ""), 0);
    confbkp_test::List none = MakeList({});
    ASSERT_EQ(KORRFTPChrootRuleSave(none.get()), 0);
    for (const char *service : {"ftpd", "ftpd-ssl", "sftp"}) {
      ASSERT_EQ(KLIBServicecfgRunKeySet(service, 2), 0);
    }
  }

  // A store of the accounts and the live settings with these rows replaced
  // (key, value; "-" removes the row). One store at a time: a new one
  // replaces the folder of the last.
  Handle StoreOf(const std::vector<std::pair<std::string, std::string>> &changes) {
    // Exports both the accounts and the FTP section, then edits the rows in the open store. Keys
    // and values are spliced into the SQL text, so they must hold no single quote.
    Handle handle = ExportAndOpen({"user", "ftp"});
    for (const auto &[key, value] : changes) {
      // Deleting first makes each change replace the row instead of adding a second one. For
      // example, {"FTP_timeout","0"} leaves one row FTP_timeout|0, and a value of "-" leaves none.
      std::string sql = "DELETE FROM confbkp_config_tb WHERE key='" + key + "';";
      if (value != "-") {
        sql += "INSERT INTO confbkp_config_tb VALUES('" + key + "','" + value + "');";
      }
      EXPECT_EQ(SQLCmdExec(handle.get(), sql.c_str(), nullptr), 0) << sql;
    }
    return handle;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed read
  // yields the zeroed struct.
  static KORR_FTP_CONF Conf() {
    KORR_FTP_CONF conf{};
    EXPECT_EQ(KORRFTPConfGet(&conf), 0);
    return conf;
  }

  std::unique_ptr<FakeProgram> script_;
};

TEST_F(FtpTest, SettingsTravelThroughAStoreAndBack) {
  SetLive();
  Handle handle = ExportAndOpen({"ftp"});
  ASSERT_NE(handle, nullptr);
  std::string rows = StoreRows("confbkp_config_tb");
  for (const char *row :
       {"FTP_isEnableFTP|1\n", "FTP_port|2121\n", "FTP_szExtIP|10.1.2.3\n", "FTP_isEnableSSL|3\n",
        "FTP_szChrootUidList|1026\n",
        "FTP_szChrootRuleList|u:1026:/home\ng:100:/volume1/pub\nu:1030:/volume1/x\n",
        "FTP_timeout|600\n", "FTP_sftp_port|2222\n", "FTP_szBandwidthPlan|1,2,3\n",
        "FTP_isEnableAnonChroot|1\n"}) {
    EXPECT_NE(rows.find(row), std::string::npos) << row << rows;
  }
  EXPECT_EQ(Lines(rows).size(), 31u);  // 29 rows, the rule list on three lines

  // Moving to the first state before the import means every value checked below can only have been
  // written by the import.
  SetFirstState();
  std::string rules = ReadFile(KORR_FTP_CHROOT_RULES);
  ASSERT_EQ(Import(handle.get(), "ftp"), 0);
  KORR_FTP_CONF expected = LiveConf();
  KORR_FTP_CONF restored = Conf();
  // memcmp needs LiveConf and the restored struct to match in every byte, so no field of the conf
  // may be lost or changed on the way.
  EXPECT_EQ(memcmp(&restored, &expected, sizeof expected), 0);
  EXPECT_EQ(ReadFile(KORR_FTP_CHROOT_RULES),
            "u:1026:/home\ng:100:/volume1/pub\nu:1030:/volume1/x\n");
  EXPECT_EQ(KORRFTPTimeOutGet(), 600);
  EXPECT_EQ(KORRFTPFIPSEnabledGet(), 1);
  EXPECT_EQ(KORRFTPASCIIEnabledGet(), 1);
  // The umask setting is never changed by SetLive, so it must still be 0 after the trip.
  EXPECT_EQ(KORRFTPUmaskEnabledGet(), 0);
  EXPECT_EQ(KORRFTPUseUTF8Get(), 1);
  EXPECT_EQ(InfoKey("ftp_ext_ip"), "10.1.2.3");
  // The restored ports are also mirrored into the info keys ftpport and sftpPort.
  EXPECT_EQ(InfoKey("ftpport"), "2121");
  EXPECT_EQ(InfoKey("sftpPort"), "2222");
  KORR_BANDWIDTH_GLOBAL_CONF bandwidth{};
  ASSERT_EQ(KORRBandwidthGlobalConfGet(4, &bandwidth), 0);
  EXPECT_EQ(bandwidth.enabled, 1);
  EXPECT_STREQ(bandwidth.plan, "1,2,3");
  for (const char *service : {"ftpd", "ftpd-ssl", "sftp"}) {
    EXPECT_EQ(RunKey(service), 1) << service;
  }
}

// The store always holds port 2121, which the Listener below keeps busy. Only the live port
// changes per case: live 21 means another program holds 2121, so the import fails; live 2121 means
// the busy port counts as the FTP server's own.
TEST_F(FtpTest, StoredPortInUseByAnotherProgramWritesNothing) {
  SetLive();
  struct Case {
    const char *name;
    const char *livePort;
    const char *enabled;
    int result;
  };
  const Case cases[] = {
      {"another program", "21", "1", -1},
      {"the FTP server itself", "2121", "1", 0},
      {"FTP off: no check", "21", "0", 0},
  };
  // The listener is made once, before the loop, and holds the port through every case.
  Listener listener(2121);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetLive();
    Handle handle = StoreOf({{"FTP_isEnableFTP", c.enabled}});
    KORR_FTP_CONF live = LiveConf();
    snprintf(live.szPort, sizeof live.szPort, "%s", c.livePort);
    // The live port is set after the store is made, so the store keeps 2121 while the import
    // compares it against the live value.
    ASSERT_EQ(KORRFTPConfSet(live), 0);
    // The conf file is taken before the import so a refused import can be shown to have written
    // nothing.
    std::string conf = ReadFile(KORR_FTP_CONF_FILE);
    SyslogListener log;
    EXPECT_EQ(Import(handle.get(), "ftp"), c.result);
    EXPECT_EQ(log.Contains("Port Conflict!"), c.result != 0);
    if (c.result != 0) {
      EXPECT_EQ(ReadFile(KORR_FTP_CONF_FILE), conf);
    } else {
      EXPECT_EQ(std::string(Conf().szPort), "2121");
    }
  }
  // FTP off in the backup turns both servers off.
  EXPECT_EQ(Conf().mode, 0);
  EXPECT_EQ(RunKey("ftpd"), 2);
  EXPECT_EQ(RunKey("ftpd-ssl"), 2);
}

// Rows older backups hold, or lack.
TEST_F(FtpTest, ModeTimeoutAndMissingKeysFollowTheLiveSettings) {
  SetLive();
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> changes;
    int mode, flowControl, anonChroot, timeout;
  };
  const Case cases[] = {
      {"FTPES only", {{"FTP_isEnableSSL", "-"}, {"FTP_isSSL_Only", "1"}}, 2, 1, 1, 600},
      {"both", {{"FTP_isEnableSSL", "-"}, {"FTP_isSSL_Only", "0"}}, 3, 1, 1, 600},
      {"the later row wins", {{"FTP_isEnableSSL", "1"}, {"FTP_isSSL_Only", "1"}}, 2, 1, 1, 600},
      {"timeout 0", {{"FTP_timeout", "0"}}, 3, 1, 1, 300},
      {"no flow control row",
       {{"FTP_isEnableFlowControl", "-"}, {"FTP_upload_limit", "0"}},
       3,
       7,
       1,
       600},
      {"no anonymous chroot row", {{"FTP_isEnableAnonChroot", "-"}}, 3, 1, 7, 600},
      {"no anonymous chroot row, anonymous off",
       {{"FTP_isEnableAnonChroot", "-"}, {"FTP_isEnableAnon", "0"}},
       3,
       1,
       0,
       600},
  };
  // Each case restores the live settings first, because the last import changed them.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetLive();
    Handle handle = StoreOf(c.changes);
    KORR_FTP_CONF live = LiveConf();
    // The live values 7 are ones no store row gives. Where a case expects 7, the row was missing
    // and the live setting was kept; anonymous off instead gives an anonymous chroot of 0.
    live.flowControl = 7;
    live.anonChroot = 7;
    ASSERT_EQ(KORRFTPConfSet(live), 0);
    ASSERT_EQ(Import(handle.get(), "ftp"), 0);
    KORR_FTP_CONF conf = Conf();
    // In the cases above, FTP_isSSL_Only 1 gives mode 2 (FTPES only) even next to FTP_isEnableSSL
    // 1, and a timeout of 0 is restored as 300.
    EXPECT_EQ(conf.mode, c.mode);
    EXPECT_EQ(conf.flowControl, c.flowControl);
    EXPECT_EQ(conf.anonChroot, c.anonChroot);
    EXPECT_EQ(KORRFTPTimeOutGet(), c.timeout);
  }
}

TEST_F(FtpTest, FirewallReloadsOnlyWhenAPortChanges) {
  SetLive();
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> changes;
    size_t reloads;
  };
  const Case cases[] = {
      {"nothing differs", {}, 0},
      {"the passive range", {{"FTP_highPort", "50200"}}, 1},
      {"the control port", {{"FTP_port", "2100"}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Handle handle = StoreOf(c.changes);
    // The live settings are reset after the store is made, so the only difference the import sees
    // is the changed row.
    ASSERT_EQ(KORRFTPConfSet(LiveConf()), 0);
    // Clears the runs made by earlier imports, so each case counts only its own reloads.
    script_->Reset();
    ASSERT_EQ(Import(handle.get(), "ftp"), 0);
    EXPECT_EQ(script_->Calls().size(), c.reloads);
  }
  // A failed reload is only logged.
  Handle handle = StoreOf({{"FTP_highPort", "50300"}});
  // With the script failing, the import still returns 0 and the new high port is kept.
  script_->ExitCode(1);
  EXPECT_EQ(Import(handle.get(), "ftp"), 0);
  EXPECT_EQ(Conf().highPort, 50300);
}

TEST_F(FtpTest, ChrootTakesTheFirstFormTheBackupHolds) {
  SetLive();
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> changes;
    // The case chooses the forms by deleting rows. A rule list row wins over the uid list, and the
    // uid list wins over the older name list.
    const char *rules;       // the rules file after the import
    const char *chrootList;  // the names set, nullptr: not set
  };
  const std::string liveRules = "u:1026:/home\ng:100:/volume1/pub\nu:1030:/volume1/x\n";
  const Case cases[] = {
      {"rules", {{"FTP_szChrootRuleList", "u:1030:/home"}}, "u:1030:/home\n", nullptr},
      {"an empty rule list", {{"FTP_szChrootRuleList", ""}}, "", nullptr},
      {"uids",
       {{"FTP_szChrootRuleList", "-"}, {"FTP_szChrootUidList", "1026,1030"}},
       liveRules.c_str(),
       "alice,bob"},
      {"none",
       {{"FTP_szChrootRuleList", "-"}, {"FTP_szChrootUidList", "-"}},
       liveRules.c_str(),
       ""},
      // Last: bob's account is named robert once the store is made.
      {"names of an older backup",
       {{"FTP_szChrootRuleList", "-"}, {"FTP_szChrootUidList", "-"}, {"FTP_szChrootList", "bob"}},
       liveRules.c_str(),
       "robert"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetLive();
    Handle handle = StoreOf(c.changes);
    // The account rename happens after the store is made, so the store keeps the old name bob.
    // SetLive does not undo WriteAccounts, which is why this case runs last.
    if (strcmp(c.chrootList != nullptr ? c.chrootList : "", "robert") == 0) {
      std::string passwd = kPasswd;
      std::string shadow = kShadow;
      // Replaces the three letters "bob" at the start of the passwd and shadow entries with
      // "robert".
      passwd.replace(passwd.find("bob:x"), 3, "robert");
      shadow.replace(shadow.find("bob:"), 3, "robert");
      WriteAccounts(passwd, shadow);
    }
    confbkp_test::List rules =
        MakeList({"u:1026:/home", "g:100:/volume1/pub", "u:1030:/volume1/x"});
    // The rules file is reset each time, so a kept file shows the import did not touch it.
    ASSERT_EQ(KORRFTPChrootRuleSave(rules.get()), 0);
    // Only calls from this import are counted. With a rule list in the store no chroot list is set
    // at all, while uid 1026,1030 becomes the names alice,bob.
    ClearCalls("KORRUISetFTPChrootList");
    ASSERT_EQ(Import(handle.get(), "ftp"), 0);
    EXPECT_EQ(ReadFile(KORR_FTP_CHROOT_RULES), c.rules);
    std::vector<std::string> calls = Calls("KORRUISetFTPChrootList");
    if (c.chrootList == nullptr) {
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.chrootList});
    }
  }
}

// Values no file may take: the import fails before it writes anything.
TEST_F(FtpTest, RefusedValuesLeaveTheFilesUnchanged) {
  SetLive();
  struct Case {
    std::vector<std::pair<std::string, std::string>> changes;
    const char *line;
  };
  // Each case has one bad row: a port above 65535, a passive range from 0 to 70000, SFTP port 0,
  // an external IP holding a newline and a second key line, an anonymous root with a double quote,
  // and a rule ending in a carriage return.
  const Case cases[] = {
      {{{"FTP_port", "70000"}}, "Failed to KORRFTPConfSet!"},
      {{{"FTP_lowPort", "0"}, {"FTP_highPort", "70000"}}, "Failed to KORRFTPConfSet!"},
      {{{"FTP_sftp_port", "0"}}, "KORRSFTPConfigSet fail"},
      {{{"FTP_szExtIP", "10.1.2.3\nftpport=\"22\""}}, "Failed to set FTP external IP"},
      {{{"FTP_szChrootAnon", "/volume1/\"x"}}, "Failed to KORRFTPConfSet!"},
      {{{"FTP_szChrootRuleList", "u:1026:/home\r"}}, "KORRFTPChrootRuleSave() failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    SetLive();
    Handle handle = StoreOf(c.changes);
    // The first state is set after the store is made, so the live files differ from the store and
    // any partial write would show in the snapshots.
    SetFirstState();
    std::string info = ReadFile("/etc/korrinfo.conf");
    std::string conf = ReadFile(KORR_FTP_CONF_FILE);
    std::string rules = ReadFile(KORR_FTP_CHROOT_RULES);
    SyslogListener log;
    EXPECT_EQ(Import(handle.get(), "ftp"), -1);
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), info);
    EXPECT_EQ(ReadFile(KORR_FTP_CONF_FILE), conf);
    EXPECT_EQ(ReadFile(KORR_FTP_CHROOT_RULES), rules);
    // A refused import must not reload the firewall either.
    EXPECT_TRUE(script_->Calls().empty());
  }
}

TEST_F(FtpTest, UserChrootWithoutHomeServiceNamesTheCause) {
  SetLive();
  // A store asking for user chroot is refused while userHomeEnable is not "yes". The same open
  // store is then imported again once the key is set, and that import succeeds.
  Handle handle = StoreOf({{"FTP_isChroot", "1"}});
  SyslogListener log;
  EXPECT_EQ(Import(handle.get(), "ftp"), -1);
  EXPECT_TRUE(log.Contains("Failed to set FTPUserChroot since UserHome is disabled"));
  ASSERT_EQ(KLIBCINFOSetKeyValue("userHomeEnable", "yes"), 0);
  EXPECT_EQ(Import(handle.get(), "ftp"), 0);
  EXPECT_EQ(Conf().userChroot, 1);
}

TEST_F(FtpTest, PortListHoldsTheFtpPortWhileFtpIsOn) {
  SetLive();
  struct Case {
    const char *enabled;
    const char *port;
    int result;
    std::vector<std::pair<std::string, int>> ports;
  };
  const Case cases[] = {
      {"1", "2121", 0, {{"ftp", 2121}}},
      {"0", "2121", 0, {}},
      {"1", "70000", -1, {}},
  };
  // FTP on with a valid port lists the single entry ftp 2121, FTP off lists nothing, and a port
  // above 65535 fails with an empty list.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.enabled) + " " + c.port);
    Handle handle = StoreOf({{"FTP_isEnableFTP", c.enabled}, {"FTP_port", c.port}});
    // The list starts null. Ports() turns whatever the call leaves there into pairs, so on failure
    // it must still be null or empty.
    ConfbkpPort *ports = nullptr;
    EXPECT_EQ(KORRConfbkpFTPPortGet(handle.get(), &ports), c.result);
    EXPECT_EQ(Ports(ports), c.ports);
  }
  Handle handle = StoreOf({});
  // A null out pointer and a null store each fail.
  EXPECT_EQ(KORRConfbkpFTPPortGet(handle.get(), nullptr), -1);
  ConfbkpPort *ports = nullptr;
  EXPECT_EQ(KORRConfbkpFTPPortGet(nullptr, &ports), -1);
}

TEST_F(FtpTest, RendererDescribesTheStoredSettings) {
  SetLive();
  // The SFTP port is set to 22, the flow control and anonymous chroot rows are deleted, and both
  // limits are zeroed, so the renderer must show SFTP on the SSH port and flow control disabled.
  Handle handle = StoreOf({{"FTP_sftp_port", "22"},
                           {"FTP_isEnableFlowControl", "-"},
                           {"FTP_isEnableAnonChroot", "-"},
                           {"FTP_upload_limit", "0"},
                           {"FTP_download_limit", "0"}});
  Json::Value children(Json::arrayValue);
  // The node adds one object per shown setting to children. Json::Value compares arrays element by
  // element, so the order of the expected list matters.
  KORR::Backup::ServiceNode node(&children);
  ASSERT_EQ(KORR::Backup::KORRConfbkpFTPList(handle.get(), node), 0);
  Json::Value expected;
  Json::Reader().parse(
      R"([{"type":"info","text":"ftp:ftp_enable","value_multi":"common:enabled"},
          {"type":"info","text":"ftp:ftpes_enabled","value_multi":"common:enabled"},
          {"type":"info","text":"ftp:sftp_enabled","value_multi":"common:enabled"},
          {"type":"info","text":"ftp:ftp_port","value":2121},
          {"type":"info","text":"confbackup:confbkp_sftp_port","value_multi":"ftp:sftp_ssh_same_port"},
          {"type":"info","text":"ftp:ftp_pasv_port_range","value":"50000 ~ 50100"},
          {"type":"info","text":"ftp:ftp_pasv_ext_ip","value_multi":"common:enabled"},
          {"type":"info","text":"ftp:ftp_utf8_desc","value_multi":"ftp:ftp_utf8_forced"},
          {"type":"info","text":"ftp:ftp_xferlog","value_multi":"common:enabled"},
          {"type":"info","text":"ftp:ftp_enable_max_conn_per_ip","value":5},
          {"type":"info","text":"ftp:ftp_flow_ctrl","value_multi":"common:disabled"},
          {"type":"info","text":"ftp:ftp_user_chroot","value_multi":"common:disabled"},
          {"type":"info","text":"ftp:ftp_anonymous","value_multi":"common:enabled"},
          {"type":"info","text":"ftp:ftp_anonymous_chroot","value":"/volume1/pub"},
          {"type":"info","text":"common:apply_default_umask","value_multi":"common:disabled"},
          {"type":"info","text":"ftp:fxp_enable","value_multi":"common:enabled"},
          {"type":"info","text":"ftp:fips_enable","value_multi":"common:enabled"},
          {"type":"info","text":"ftp:ftp_timeout","value":600},
          {"type":"info","text":"bandwidth:bandwidth_enable","value_multi":"common:enabled"},
          {"type":"info","text":"ftp:ftp_support_ascii_mode","value_multi":"common:enabled"}])",
      expected);
  EXPECT_EQ(children, expected) << children.toStyledString();

  // FTP off: the three switches only.
  Handle off = StoreOf({{"FTP_isEnableFTP", "0"}, {"FTP_isEnableSFTP", "0"}});
  Json::Value few(Json::arrayValue);
  KORR::Backup::ServiceNode offNode(&few);
  ASSERT_EQ(KORR::Backup::KORRConfbkpFTPList(off.get(), offNode), 0);
  // With FTP and SFTP off, exactly three entries remain, each shown as common:disabled.
  ASSERT_EQ(few.size(), 3u);
  for (const Json::Value &each : few) {
    EXPECT_EQ(each["value_multi"], "common:disabled");
  }
}

// Through the engine: a stored FTP port that is a system port of the unit
// ends the run before any service is stopped.
TEST_F(FtpTest, SystemPortConflictEndsTheRestoreBeforeAnythingStops) {
  using KORR::Backup::ImportTaskMgr;
  constexpr char kTask[] = "confbkp_restore_ftp";
  // The events text gives message 12100124 with a placeholder @1. The log check below expects it
  // filled with the clashing port.
  WriteFile("/usr/korr/korrsdk/texts/enu/events", "[12100000]\n12100124=\"Ports in use: @1\"\n");
  // The admin port 5000 is a system port of the unit, and the store asks for the same port for
  // FTP.
  ASSERT_EQ(KLIBCINFOSetKeyValue("admin_port", "5000"), 0);
  SetLive();
  Handle handle = StoreOf({{"FTP_port", "5000"}});
  // Releases the open store before the engine runs on the restore folder, which is passed by path.
  handle.reset();
  std::string conf = ReadFile(KORR_FTP_CONF_FILE);
  KXM::Task task(ImportTaskMgr::kOwner, kTask);
  ASSERT_TRUE(task.isValid());
  confbkp_test::List services = MakeList({"ftp"});
  confbkp_test::List shares = MakeList({});
  // The task must exist and be valid before its status is set up. statusInitV3 records the
  // services and shares to restore.
  ASSERT_EQ(ImportTaskMgr::statusInitV3(kTask, services.get(), shares.get()), 0);
  SyslogListener log;
  EXPECT_EQ(KORR::Backup::KORRConfBkpImportV3("/tmp/restore/ConfigBkp", services.get(),
                                              shares.get(), 0, "admin", 0, kTask),
            -1);
  KXM::Task after(ImportTaskMgr::kOwner, kTask);
  // The run leaves error code 3 on the task and marks that details are in the log.
  EXPECT_EQ(after.getProperty("err_code").asInt(), 3);
  EXPECT_TRUE(after.getProperty("detail_in_log").asBool());
  EXPECT_TRUE(log.Contains("Ports in use: 5000")) << ::testing::PrintToString(log.Records());
  // No call to KLIBNetService is logged, which is how this test shows that no service was stopped.
  EXPECT_FALSE(PathExists(korr::platform::CallLogPath("KLIBNetService")));
  // The FTP conf file is byte for byte what it was before the run.
  EXPECT_EQ(ReadFile(KORR_FTP_CONF_FILE), conf);
}

}  // namespace
