// The SNMP agent settings: through a store and back, the agent's files while
// on and off, refused texts, the renderer, and Debian's snmpd answering with
// the restored file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "confbkp/service/confbkp_snmp.h"
#include "korr/conffile.h"
#include "korr/filelock.h"
#include "korr/sysinfo.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::SyslogListener;

// Checks how the SNMP part of the configuration backup moves agent settings between snmpd's file,
// the runsnmpd switch and a backup store. Export reads the live file, or the ".bak" file when the
// switch is off, into confbkp_config_tb rows. A successful Import sets runsnmpd from the stored
// switch and writes the settings to the ".bak" file. When the switch is on it also writes them to
// the live file; when off, the live file keeps only the localhost line. kLocal is the file of an
// agent that is off and kLive a full one with v1/v2c, v3 and system lines; each test sets the
// switch and files itself before calling ExportAndOpen, StoreWith or Import.
constexpr char kLocal[] = "rocommunity wqzt localhost\n";
constexpr char kLive[] =
    "rocommunity wqzt localhost\n"
    "rocommunity netops\n"
    "rocommunity6 netops\n"
    "createuser monitor MD5 s3cretpass\n"
    "rouser monitor\n"
    "sysName nas-01\n"
    "sysContact ops@corp\n"
    "sysLocation rack 4\n";

class SnmpTest : public ServiceTest {
 protected:
  // Runs the settings renderer on the handle and returns the array of display rows it appended; a
  // nonzero result fails the calling test without stopping it.
  static Json::Value SnmpNode(_tag_korr_confbkp *handle) {
    Json::Value children(Json::arrayValue);
    KORR::Backup::ServiceNode node(&children);
    EXPECT_EQ(KORR::Backup::KORRConfbkpSNMPList(handle, node), 0);
    return children;
  }
};

TEST_F(SnmpTest, SettingsTravelThroughAStoreAndBack) {
  ASSERT_EQ(KLIBCINFOSetKeyValue("runsnmpd", "yes"), 0);
  WriteFile(KORR_SNMPD_CONF, kLive);
  Handle handle = ExportAndOpen({"snmp"});
  ASSERT_NE(handle, nullptr);
  // The localhost community never reaches the store.
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "SNMP_isEnableSNMP|1\nSNMP_V1V2cRocommunity|netops\nSNMP_V3Account|monitor\n"
            "SNMP_V3Password|s3cretpass\nSNMP_Nname|nas-01\nSNMP_Location|rack 4\n"
            "SNMP_Contact|ops@corp\n");

  // Resets the machine to an agent that is off, with no ".bak" file, so the import alone must
  // recreate both files and turn the switch back on.
  ASSERT_EQ(KLIBCINFOSetKeyValue("runsnmpd", "no"), 0);
  WriteFile(KORR_SNMPD_CONF, kLocal);
  unlink(KORR_SNMPD_CONF_BAK);
  // Listens only from here, so the check below covers just the import's log lines, which must
  // never carry the v3 password.
  SyslogListener syslog;
  ASSERT_EQ(Import(handle.get(), "snmp"), 0);
  EXPECT_EQ(InfoKey("runsnmpd"), "yes");
  EXPECT_EQ(ReadFile(KORR_SNMPD_CONF), kLive);
  EXPECT_EQ(ReadFile(KORR_SNMPD_CONF_BAK), kLive);
  EXPECT_FALSE(PathExists(KORR_SNMPD_CONF_TMP));
  EXPECT_FALSE(syslog.Contains("s3cretpass"));

  // Nine rows: the password is shown masked while every other value appears as stored, and the
  // switch and both protocol flags render as enabled.
  EXPECT_EQ(SnmpNode(handle.get()),
            Parsed(R"([{"type":"info","text":"snmp:snmp_enable","value_multi":"common:enabled"},
      {"type":"info","text":"snmp:snmp_desc_v1_v2c","value_multi":"common:enabled"},
      {"type":"info","text":"snmp:snmp_rocommunity","value":"netops"},
      {"type":"info","text":"snmp:snmp_desc_v3","value_multi":"common:enabled"},
      {"type":"info","text":"common:username","value":"monitor"},
      {"type":"info","text":"common:password","value":"********"},
      {"type":"info","text":"snmp:snmp_sysName","value":"nas-01"},
      {"type":"info","text":"snmp:snmp_sysLocation","value":"rack 4"},
      {"type":"info","text":"snmp:snmp_sysContact","value":"ops@corp"}])"));
}

TEST_F(SnmpTest, SettingsThatAreOffGoToTheBakFileAndBackFromIt) {
  // With the switch off in the store, the import must turn runsnmpd off and leave only the
  // localhost line in the live file. It must also keep the settings in the ".bak" file, behind the
  // localhost line.
  Handle handle = StoreWith(
      "INSERT INTO confbkp_config_tb VALUES('SNMP_isEnableSNMP','0');"
      "INSERT INTO confbkp_config_tb VALUES('SNMP_V1V2cRocommunity','netops');"
      "INSERT INTO confbkp_config_tb VALUES('SNMP_Nname','nas-01');");
  ASSERT_NE(handle, nullptr);
  WriteFile(KORR_SNMPD_CONF, kLive);
  ASSERT_EQ(Import(handle.get(), "snmp"), 0);
  EXPECT_EQ(InfoKey("runsnmpd"), "no");
  EXPECT_EQ(ReadFile(KORR_SNMPD_CONF), kLocal);
  EXPECT_EQ(ReadFile(KORR_SNMPD_CONF_BAK),
            "rocommunity wqzt localhost\nrocommunity netops\nrocommunity6 netops\n"
            "sysName nas-01\n");
  // The renderer of settings that are off shows the switch and the community.
  Json::Value shown = SnmpNode(handle.get());
  // The stored sysName is not among the two rows.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["text"], "snmp:snmp_rocommunity");

  // A backup made now reads the ".bak" file.
  Handle again = ExportAndOpen({"snmp"});
  ASSERT_NE(again, nullptr);
  // The same three rows come back as stored, so settings that are off survive a second round trip.
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "SNMP_isEnableSNMP|0\nSNMP_V1V2cRocommunity|netops\nSNMP_Nname|nas-01\n");

  // Off without a ".bak" file: the community "public".
  unlink(KORR_SNMPD_CONF_BAK);
  again = ExportAndOpen({"snmp"});
  ASSERT_NE(again, nullptr);
  // No sysName row is written in that case.
  EXPECT_EQ(StoreRows("confbkp_config_tb"), "SNMP_isEnableSNMP|0\nSNMP_V1V2cRocommunity|public\n");
}

TEST_F(SnmpTest, SnmpV3UserNeedsBothWordsWithoutSpaces) {
  struct Case {
    const char *rows;
    int result;
    const char *bak;
  };
  // Each case adds v3 rows to an enabled store. A space in either word fails the whole import
  // (result -1, bak nullptr) and changes no file. A lone account or a lone password is dropped, so
  // both files hold only the localhost line.
  const Case cases[] = {
      {"INSERT INTO confbkp_config_tb VALUES('SNMP_V3Account','mon itor');"
       "INSERT INTO confbkp_config_tb VALUES('SNMP_V3Password','pw');",
       -1, nullptr},
      {"INSERT INTO confbkp_config_tb VALUES('SNMP_V3Account','monitor');"
       "INSERT INTO confbkp_config_tb VALUES('SNMP_V3Password','p w');",
       -1, nullptr},
      {"INSERT INTO confbkp_config_tb VALUES('SNMP_V3Account','monitor');", 0,
       "rocommunity wqzt localhost\n"},
      {"INSERT INTO confbkp_config_tb VALUES('SNMP_V3Password','pw');", 0,
       "rocommunity wqzt localhost\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rows);
    Handle handle = StoreWith(
        std::string("INSERT INTO confbkp_config_tb VALUES('SNMP_isEnableSNMP','1');") + c.rows);
    ASSERT_NE(handle, nullptr);
    // Each case starts from the full live file and no ".bak" file, so what the import writes is
    // all that is seen afterwards.
    WriteFile(KORR_SNMPD_CONF, kLive);
    unlink(KORR_SNMPD_CONF_BAK);
    SyslogListener syslog;
    EXPECT_EQ(Import(handle.get(), "snmp"), c.result);
    if (c.bak == nullptr) {
      EXPECT_TRUE(syslog.Contains("Failed to Cannot write conf"));
      EXPECT_EQ(ReadFile(KORR_SNMPD_CONF), kLive);
      EXPECT_FALSE(PathExists(KORR_SNMPD_CONF_BAK));
    } else {
      EXPECT_EQ(ReadFile(KORR_SNMPD_CONF_BAK), c.bak);
      EXPECT_EQ(ReadFile(KORR_SNMPD_CONF), c.bak);
    }
  }
}

// A stored text that would add a directive to the agent's file leaves every
// agent file and the switch as they were.
TEST_F(SnmpTest, ATextWithANewlineChangesNoAgentFile) {
  // Each text key gets a value whose embedded newline (char(10)) would start an rwcommunity line.
  // The switch is on and both files are full, so any change at all would be visible.
  for (const char *key : {"SNMP_V1V2cRocommunity", "SNMP_Nname", "SNMP_Contact"}) {
    SCOPED_TRACE(key);
    Handle handle =
        StoreWith(std::string("INSERT INTO confbkp_config_tb VALUES('SNMP_isEnableSNMP','0');"
                              "INSERT INTO confbkp_config_tb VALUES('") +
                  key + "','x' || char(10) || 'rwcommunity private');");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(KLIBCINFOSetKeyValue("runsnmpd", "yes"), 0);
    WriteFile(KORR_SNMPD_CONF, kLive);
    WriteFile(KORR_SNMPD_CONF_BAK, kLive);
    EXPECT_EQ(Import(handle.get(), "snmp"), -1);
    EXPECT_EQ(ReadFile(KORR_SNMPD_CONF), kLive);
    EXPECT_EQ(ReadFile(KORR_SNMPD_CONF_BAK), kLive);
    EXPECT_FALSE(PathExists(KORR_SNMPD_CONF_TMP));
    EXPECT_EQ(InfoKey("runsnmpd"), "yes");
  }
}

TEST_F(SnmpTest, AHeldLockFailsTheImportBeforeAnyAgentFile) {
  Handle handle = StoreWith("INSERT INTO confbkp_config_tb VALUES('SNMP_isEnableSNMP','0');");
  ASSERT_NE(handle, nullptr);
  WriteFile(KORR_SNMPD_CONF, kLive);
  // A second process takes the SNMP lock exclusively and keeps it while the import runs; the
  // import must fail rather than block, or the test would hang.
  korr::testing::HoldingProcess holder(
      [] { return KLIBCFileLock(KLIBC_LOCK_SNMP | KLIBC_LOCK_EXCLUSIVE, 0) == 0; });
  ASSERT_TRUE(holder.holding());
  SyslogListener syslog;
  EXPECT_EQ(Import(handle.get(), "snmp"), -1);
  EXPECT_TRUE(syslog.Contains("Failed to Cannot lock snmp!"));
  EXPECT_EQ(ReadFile(KORR_SNMPD_CONF), kLive);
}

// Debian's agent runs with the restored file and answers with the restored
// community; the built-in one answers too.
TEST_F(SnmpTest, TheAgentAnswersWithTheRestoredCommunity) {
  if (access("/usr/sbin/snmpd", X_OK) != 0 || access("/usr/bin/snmpget", X_OK) != 0) {
    GTEST_SKIP() << "snmpd and snmpget are installed by scripts/install-deps.sh";
  }
  Handle handle = StoreWith(
      "INSERT INTO confbkp_config_tb VALUES('SNMP_isEnableSNMP','1');"
      "INSERT INTO confbkp_config_tb VALUES('SNMP_V1V2cRocommunity','netops');"
      "INSERT INTO confbkp_config_tb VALUES('SNMP_V3Account','monitor');"
      "INSERT INTO confbkp_config_tb VALUES('SNMP_V3Password','s3cretpass');"
      "INSERT INTO confbkp_config_tb VALUES('SNMP_Nname','nas-restored');");
  ASSERT_NE(handle, nullptr);
  // The restore writes KORR_SNMPD_CONF, the file the agent is then started with.
  ASSERT_EQ(Import(handle.get(), "snmp"), 0);
  MakeDirs("/var/lib/snmp");
  pid_t agent = fork();
  ASSERT_GE(agent, 0);
  // The child sends the agent's output to /tmp/snmpd.out and replaces itself with snmpd in the
  // foreground. The agent reads only the restored file (-C with -c) and listens on a local UDP
  // port; 127 is the child's exit status if execl fails.
  if (agent == 0) {
    int output = open("/tmp/snmpd.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(output, 1);
    dup2(output, 2);
    execl("/usr/sbin/snmpd", "snmpd", "-f", "-Lo", "-C", "-c", KORR_SNMPD_CONF, "-p",
          "/tmp/snmpd.pid", "udp:127.0.0.1:16161", static_cast<char *>(nullptr));
    _exit(127);
  }
  // snmpget retries until the agent answers or its retries run out.
  auto query = [](const char *community) {
    int status = -1;
    std::string out = RunOutput({"/usr/bin/snmpget", "-v2c", "-c", community, "-r", "30", "-t", "1",
                                 "-Oqv", "udp:127.0.0.1:16161", ".1.3.6.1.2.1.1.5.0"},
                                &status);
    return status == 0 ? out : std::string("failed: ") + out;
  };
  // The second query runs only when the expectation fails and puts the agent's answer into the
  // failure message.
  EXPECT_NE(query("netops").find("\"nas-restored\""), std::string::npos) << query("netops");
  // The localhost community from kLocal is kept by the restore, so it must answer as well.
  EXPECT_NE(query("wqzt").find("\"nas-restored\""), std::string::npos);
  // The agent is stopped and reaped so no process outlives the test.
  kill(agent, SIGTERM);
  int status = 0;
  waitpid(agent, &status, 0);
}

}  // namespace
