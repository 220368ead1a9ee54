// Dynamic DNS settings: reading a provider with its status, the address
// modes, the older enable keys, incomplete entries, the list, deletion and
// the daemon's actions.
#include "korr/ddns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korr/encoding.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "net_fixture.h"

namespace {

using korr::services::testing::NetTest;
using korr::testing::FakeProgram;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Returns the stored form of a password as the settings file keeps it, using the library
// encryption that the reader undoes. The first test shows this by reading back "s3cret" in plain
// text. A failed encryption is recorded as a test failure and does not abort the test.
std::string Scrambled(const std::string &plain) {
  char text[1024];
  EXPECT_NE(KLIBCryptSzEncrypt(plain.c_str(), text, sizeof(text)), nullptr);
  return text;
}

// Builds one settings section with hostname, username, scrambled passwd and enable_heartbeat, then
// appends any extra keys. The incomplete-entry test shows that a section without hostname or
// enable_heartbeat, or with a password that fails to decrypt, cannot be read. The section
// therefore carries all four keys.
std::string Section(const std::string &name, const std::string &extra,
                    const std::string &password = "s3cret") {
  return "[" + name + "]\nhostname=nas.example.net\nusername=alice\npasswd=" + Scrambled(password) +
         "\nenable_heartbeat=no\n" + extra;
}

class DdnsTest : public NetTest {
 protected:
  // Detected addresses come from /tmp/ddns.info. Entries with no net key, or in AUTO mode, take
  // their addresses from it, so every test starts with known values there.
  void SetUp() override {
    NetTest::SetUp();
    WriteFile("/tmp/ddns.info", "IPv4=203.0.113.7\nIPv6=2001:db8::7\n");
  }
};

// Shows how one entry is assembled from several sources. The service key becomes szEnable, and net
// reads "DEFAULT" when it is absent. Both addresses come from ddns.info. Status and last-updated
// come from their own files, with the surrounding quotes removed.
TEST_F(DdnsTest, CompleteEntryWithStatusAndPlainPassword) {
  WriteFile(KORR_DDNS_CONF_FILE, Section("Home", "service=true\nprovider=DynEx\n"));
  WriteFile("/tmp/ddns.status", "Home=\"good\"\n");
  WriteFile("/tmp/ddns.lastupdated", "Home=\"2026-12-01 10:00\"\n");
  KORR_DDNS_CONF conf;
  ASSERT_EQ(KORRDDNSConfigGet("Home", &conf), 1);
  EXPECT_STREQ(conf.szEnable, "true");
  EXPECT_STREQ(conf.szProvider, "DynEx");
  EXPECT_STREQ(conf.szHostname, "nas.example.net");
  EXPECT_STREQ(conf.szUsername, "alice");
  EXPECT_STREQ(conf.szPassword, "s3cret");
  EXPECT_STREQ(conf.szNet, "DEFAULT");
  EXPECT_STREQ(conf.szIP, "203.0.113.7");
  EXPECT_STREQ(conf.szIPv6, "2001:db8::7");
  EXPECT_STREQ(conf.szEnableHeartbeat, "no");
  EXPECT_STREQ(conf.szStatus, "good");
  EXPECT_STREQ(conf.szLastUpdated, "2026-12-01 10:00");

  // A name with no section is 0, not an error, so callers can tell an absent entry from a bad
  // call.
  EXPECT_EQ(KORRDDNSConfigGet("Other", &conf), 0);
  // A null name is the only case here that fails with -1 and sets the error code.
  EXPECT_EQ(KORRDDNSConfigGet(nullptr, &conf), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(DdnsTest, AddressModesPickManualOrDetectedAddresses) {
  struct Case {
    const char *net;
    const char *ip, *ipv6;
  } cases[] = {
      {"MANUAL_V6", "203.0.113.7", "2001:db8::99"},
      {"MANUAL_V4", "198.51.100.9", "2001:db8::7"},
      {"MANUAL", "198.51.100.9", "2001:db8::99"},
      {"AUTO", "203.0.113.7", "2001:db8::7"},
  };
  // The settings file is rewritten in each round, so every mode reads a fresh section and not the
  // previous case.
  for (const Case &c : cases) {
    WriteFile(KORR_DDNS_CONF_FILE, Section("Home", std::string("net=") + c.net +
                                                       "\nip=198.51.100.9\nipv6=2001:db8::99\n"));
    KORR_DDNS_CONF conf;
    ASSERT_EQ(KORRDDNSConfigGet("Home", &conf), 1) << c.net;
    EXPECT_STREQ(conf.szIP, c.ip) << c.net;
    EXPECT_STREQ(conf.szIPv6, c.ipv6) << c.net;
  }
  // Manual addresses that are absent have their defaults; detected ones
  // that are unknown read "0.0.0.0".
  WriteFile(KORR_DDNS_CONF_FILE, Section("Home", "net=MANUAL\n"));
  // MANUAL with neither ip key set still gives the two zero addresses, even though ddns.info holds
  // real ones.
  KORR_DDNS_CONF conf;
  ASSERT_EQ(KORRDDNSConfigGet("Home", &conf), 1);
  EXPECT_STREQ(conf.szIP, "0.0.0.0");
  EXPECT_STREQ(conf.szIPv6, "0:0:0:0:0:0:0:0");
  // Once ddns.info is gone, KORRDDNSIpGet still returns 0. It writes the IPv4 zero form even when
  // asked for the IPv6 key.
  unlink("/tmp/ddns.info");
  char address[40];
  EXPECT_EQ(KORRDDNSIpGet("IPv6", address, sizeof(address)), 0);
  EXPECT_STREQ(address, "0.0.0.0");
  WriteFile(KORR_DDNS_CONF_FILE, Section("Home", ""));
  ASSERT_EQ(KORRDDNSConfigGet("Home", &conf), 1);
  EXPECT_STREQ(conf.szIP, "0.0.0.0");
  EXPECT_STREQ(conf.szStatus, "-");
  EXPECT_STREQ(conf.szLastUpdated, "-");
}

// The section has no service key, so szEnable comes only from the older keys in
// /etc/korrinfo.conf. It is "true" only when ddns_update is exactly "yes" and ddns_select names
// this section. "yesno" shows that a prefix match is not enough, and a missing ddns_update gives
// "false".
TEST_F(DdnsTest, OlderEnableKeysNameTheOneEnabledProvider) {
  WriteFile(KORR_DDNS_CONF_FILE, Section("Home", ""));
  struct Case {
    const char *info;
    const char *enable;
  } cases[] = {
      {"ddns_update=\"yes\"\nddns_select=\"Home\"\n", "true"},
      {"ddns_update=\"yesno\"\nddns_select=\"Home\"\n", "false"},
      {"ddns_update=\"yes\"\nddns_select=\"Work\"\n", "false"},
      {"ddns_select=\"Home\"\n", "false"},
  };
  // Each case replaces /etc/korrinfo.conf, so no older key survives into the next case.
  for (const Case &c : cases) {
    WriteFile("/etc/korrinfo.conf", c.info);
    KORR_DDNS_CONF conf;
    ASSERT_EQ(KORRDDNSConfigGet("Home", &conf), 1) << c.info;
    EXPECT_STREQ(conf.szEnable, c.enable) << c.info;
  }
}

TEST_F(DdnsTest, IncompleteEntriesAreSkippedAndKeptAndThePasswordIsNeverLogged) {
  // A long password scrambled twice no longer fits the password field.
  const std::string longPassword(128, 'p');
  const std::string twice = Scrambled(Scrambled(longPassword));
  // NoBeat is Section cut just before enable_heartbeat, so it keeps hostname, username and
  // password but lacks the heartbeat key. The five sections follow one another in a single file,
  // which also checks that the reader stops at each section's end.
  const std::string settings =
      "[NoHost]\nusername=bob\npasswd=" + Scrambled("pw") + "\nenable_heartbeat=no\n" +
      "[Twice]\nhostname=h\nusername=u\npasswd=" + twice + "\nenable_heartbeat=no\n" +
      "[Garbled]\nhostname=h\nusername=u\npasswd=not*base64\nenable_heartbeat=no\n" +
      Section("NoBeat", "").substr(0, Section("NoBeat", "").find("enable_heartbeat")) +
      Section("Home", "");
  WriteFile(KORR_DDNS_CONF_FILE, settings);
  // A status line for a failing entry checks that a failed read leaves the status file untouched.
  WriteFile("/tmp/ddns.status", "Twice=\"bad\"\n");
  SyslogListener syslog;
  KORR_DDNS_CONF conf;
  // The same conf is reused for every name. Expecting an empty szPassword after each call shows
  // that every failure clears the field rather than leaving an earlier value.
  for (const char *name : {"NoHost", "Twice", "Garbled", "NoBeat"}) {
    EXPECT_EQ(KORRDDNSConfigGet(name, &conf), -1) << name;
    EXPECT_STREQ(conf.szPassword, "") << name;
  }
  // Failing reads neither rewrite nor prune the settings file.
  EXPECT_EQ(ReadFile(KORR_DDNS_CONF_FILE), settings);
  EXPECT_EQ(ReadFile("/tmp/ddns.status"), "Twice=\"bad\"\n");
  EXPECT_TRUE(syslog.Contains("Get NoHost[hostname] = NULL"));
  EXPECT_TRUE(syslog.Contains("Failed to decrypt Twice[passwd]"));
  EXPECT_TRUE(syslog.Contains("Get NoBeat[enable_heartbeat] = NULL"));
  // Every syslog record is searched for a piece of each bad password: the start of the
  // twice-scrambled text, the garbled value and a run of the long plain password. The error lines
  // may name the section and key but not the value.
  for (const std::string &record : syslog.Records()) {
    EXPECT_EQ(record.find(twice.substr(0, 16)), std::string::npos) << record;
    EXPECT_EQ(record.find("not*base64"), std::string::npos) << record;
    EXPECT_EQ(record.find("pppppppp"), std::string::npos) << record;
  }
  // The complete entry beside them still reads.
  EXPECT_EQ(KORRDDNSConfigGet("Home", &conf), 1);
}

// The temporary provider is read from KORR_DDNS_TEMP_FILE alone. The main settings file is never
// created, and szProvider reads "Temp.Provider" even though the section has no provider key.
TEST_F(DdnsTest, TemporaryProviderComesFromItsOwnFile) {
  WriteFile(KORR_DDNS_TEMP_FILE, Section(KORR_DDNS_TEMP_PROVIDER, "service=false\n"));
  KORR_DDNS_CONF conf;
  ASSERT_EQ(KORRDDNSConfigGet(KORR_DDNS_TEMP_PROVIDER, &conf), 1);
  EXPECT_STREQ(conf.szProvider, "Temp.Provider");
  EXPECT_STREQ(conf.szEnable, "false");
  EXPECT_FALSE(PathExists(KORR_DDNS_CONF_FILE));
}

// Enumeration returns the section count and a linked list in reverse file order. Names are cut to
// 15 characters, so "AVeryLongProviderName" becomes "AVeryLongProvid".
TEST_F(DdnsTest, ListInReverseOrderAndDeleteWithStatus) {
  WriteFile(KORR_DDNS_CONF_FILE,
            Section("First", "") + Section("Second", "") + Section("AVeryLongProviderName", ""));
  KORR_DDNS_SECTION *list = nullptr;
  ASSERT_EQ(KORRDDNSEnumSection(KORR_DDNS_CONF_FILE, &list), 3);
  std::vector<std::string> names;
  for (KORR_DDNS_SECTION *node = list; node != nullptr; node = node->next)
    names.emplace_back(node->szName);
  EXPECT_EQ(names, (std::vector<std::string>{"AVeryLongProvid", "Second", "First"}));
  // The pointer is reset after freeing so the next check can show that a failed enumeration leaves
  // the list null.
  KORRDDNSSectionListFree(list);
  list = nullptr;
  // A missing file gives -1 and no list, which differs from an empty count.
  EXPECT_EQ(KORRDDNSEnumSection("/etc/none.conf", &list), -1);
  EXPECT_EQ(list, nullptr);

  WriteFile("/tmp/ddns.status", "First=\"good\"\nSecond=\"bad\"\n");
  WriteFile("/tmp/ddns.lastupdated", "First=\"today\"\n");
  // Deleting an entry also removes its line from the status and last-updated files and keeps the
  // other entries' lines. The last-updated file becomes empty rather than being removed.
  EXPECT_EQ(KORRDDNSConfigDel("First"), 1);
  EXPECT_EQ(ReadFile("/tmp/ddns.status"), "Second=\"bad\"\n");
  EXPECT_EQ(ReadFile("/tmp/ddns.lastupdated"), "");
  KORR_DDNS_CONF conf;
  EXPECT_EQ(KORRDDNSConfigGet("First", &conf), 0);
  EXPECT_EQ(KORRDDNSConfigGet("Second", &conf), 1);
  // Without the status files only the section goes; an absent one gives 0.
  unlink("/tmp/ddns.status");
  unlink("/tmp/ddns.lastupdated");
  // Without the status files, deletion still returns 1. Deleting the same name again gives 0, and
  // a null name gives -1.
  EXPECT_EQ(KORRDDNSConfigDel("Second"), 1);
  EXPECT_EQ(KORRDDNSConfigDel("Second"), 0);
  EXPECT_EQ(KORRDDNSConfigDel(nullptr), -1);
}

// The service script is replaced by a fake that records each call. Stop and hang-up check whether
// the daemons run before acting, while restart and reload always go through the script.
TEST_F(DdnsTest, DaemonActions) {
  FakeProgram script("/usr/korr/etc/rc.d/S09DDNS.sh");
  // Not running: stop and hang-up have nothing to do.
  EXPECT_EQ(KLIBServiceDDNSDaemonAction(KORR_DDNS_ACTION_STOP), 0);
  EXPECT_EQ(KLIBServiceDDNSDaemonAction(KORR_DDNS_ACTION_HUP), 0);
  EXPECT_TRUE(script.Calls().empty());
  // Unknown action values return 1 but run nothing; the later count of three script calls proves
  // it.
  for (int nothing : {0, 5, -1})
    EXPECT_EQ(KLIBServiceDDNSDaemonAction(nothing), 1) << nothing;

  EXPECT_EQ(KLIBServiceDDNSDaemonAction(KORR_DDNS_ACTION_RESTART), 1);
  // Reload runs the script with "restart", the same as restart itself.
  EXPECT_EQ(KLIBServiceDDNSDaemonAction(KORR_DDNS_ACTION_RELOAD), 1);
  // Marking both daemons as running makes hang-up and stop act instead of returning 0.
  StartDaemon("/usr/korr/sbin/ddnsd");
  StartDaemon("/usr/korr/sbin/heartbeatd");
  // Hang-up signals ddnsd and heartbeatd directly and does not call the script.
  EXPECT_EQ(KLIBServiceDDNSDaemonAction(KORR_DDNS_ACTION_HUP), 1);
  EXPECT_EQ(Hangups("ddnsd"), 1);
  EXPECT_EQ(Hangups("heartbeatd"), 1);
  EXPECT_EQ(KLIBServiceDDNSDaemonAction(KORR_DDNS_ACTION_STOP), 1);
  auto calls = script.Calls();
  // The three calls are restart (from restart), restart (from reload) and stop. Neither the
  // unknown actions nor the hang-up added any.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{script.path(), "restart"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{script.path(), "restart"}));
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{script.path(), "stop"}));

  // A failing script, and a heartbeat daemon that is gone (only logged).
  script.ExitCode(1);
  SyslogListener syslog;
  // A non-zero script exit gives -1, and the log names the action by its number.
  EXPECT_EQ(KLIBServiceDDNSDaemonAction(KORR_DDNS_ACTION_RESTART), -1);
  EXPECT_TRUE(syslog.Contains("Failed to do action 2 on DDNS daemon"));
  // With the heartbeat pid file gone, hang-up still returns 1 and only logs the failure. ddnsd is
  // still signalled, which raises its count to 2.
  unlink("/var/run/heartbeatd.pid");
  EXPECT_EQ(KLIBServiceDDNSDaemonAction(KORR_DDNS_ACTION_HUP), 1);
  EXPECT_TRUE(syslog.Contains("failed to hup /var/run/heartbeatd.pid"));
  EXPECT_EQ(Hangups("ddnsd"), 2);
}

}  // namespace
