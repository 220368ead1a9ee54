// The Wi-Fi tables, the connection profiles and the supplicant file, which
// Debian's own wpa_supplicant reads back.
#include <gtest/gtest.h>

#include <search.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/wireless.h"
#include "wireless_internal.h"

namespace {

using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunOutput;
using korr::testing::SandboxTest;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// The profile file: one [BSSID] section per network, with tab-indented KEY=value lines.
constexpr char kProfiles[] = "/usr/korr/etc/wireless.conf";
constexpr char kSupplicant[] = "/usr/korr/etc/wpa_supplicant.conf";

// The mask keeps the permission and special bits and drops the file-type bits, so a plain
// comparison with 0600 works.
mode_t ModeOf(const char *path) {
  struct stat status {};
  EXPECT_EQ(stat(path, &status), 0) << path;
  return status.st_mode & 07777;
}

// A client-mode profile using DHCP and the fixed BSSID 00:11:22:AA:BB:CC, which ConfGet finds
// again in upper case.
KORR_WIRELESS_CONF Profile(const char *essid, int auth, int encrypt, const char *key) {
  KORR_WIRELESS_CONF conf{};
  std::strcpy(conf.network.essid, essid);
  conf.network.auth = auth;
  conf.network.encrypt = encrypt;
  conf.network.opmode = KORR_WIRELESS_OPMODE_MANAGED;
  const unsigned char bssid[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
  std::memcpy(conf.network.bssid, bssid, 6);
  std::strcpy(conf.key, key);
  std::strcpy(conf.ipaddr, "DHCP");
  return conf;
}

// Drains a ring the same way Take does, but the nodes here are embedded in profile records.
std::vector<std::string> Essids(KORR_WIRELESS_LINK *head) {
  std::vector<std::string> names;
  while (head->next != head) {
    KORR_WIRELESS_LINK *link = head->next;
    names.push_back(KORR_WIRELESS_CONF_OF(link)->network.essid);
    remque(link);
    free(KORR_WIRELESS_CONF_OF(link));
  }
  return names;
}

using WirelessTables = SandboxTest;

// Matching ignores case. Each parser has its own no-match value: 0 for auth, encrypt and protocol,
// and 7 for opmode. "TKIP AES" with a blank gives the same 12 as "tkipaes".
TEST_F(WirelessTables, ParseTablesIgnoreCaseAndGiveTheirNoMatchValue) {
  struct Case {
    int (*parse)(const char *);
    const char *text;
    int want;
  } cases[] = {
      {KORRWirelessAuthParse, "wpa1pskwpa2psk", 5}, {KORRWirelessAuthParse, "AUTOWEP", 3},
      {KORRWirelessAuthParse, "WPA1WPA2EAP", 8},    {KORRWirelessAuthParse, "WPA3", 0},
      {KORRWirelessEncryptParse, "tkipaes", 12},    {KORRWirelessEncryptParse, "TKIP AES", 12},
      {KORRWirelessEncryptParse, "CCMP", 0},        {KORRWirelessOpmodeParse, "in", 2},
      {KORRWirelessOpmodeParse, "Secondeary", 7},   {KORRWirelessOpmodeParse, "adhoc", 1},
      {KORRWirelessProtocolParse, "bgn", 10},       {KORRWirelessProtocolParse, "B/N", 12},
      {KORRWirelessProtocolParse, "11g", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.parse(c.text), c.want) << c.text;

  SyslogListener syslog;
  // A null text gives the no-match value and one "Bad parameters" record per call, two records in
  // all.
  EXPECT_EQ(KORRWirelessOpmodeParse(nullptr), 7);
  EXPECT_EQ(KORRWirelessAuthParse(nullptr), 0);
  EXPECT_EQ(syslog.Records().size(), 2u);
  EXPECT_TRUE(syslog.Contains("Bad parameters"));
}

TEST_F(WirelessTables, TextsOfValues) {
  EXPECT_STREQ(KORRWirelessEncryptStringGet(8, 0), "AES");
  // The second argument picks the cipher's name: 8 is "AES" or "CCMP", and 12 is "TKIP AES" or
  // "TKIP CCMP".
  EXPECT_STREQ(KORRWirelessEncryptStringGet(8, 1), "CCMP");
  EXPECT_STREQ(KORRWirelessEncryptStringGet(12, 0), "TKIP AES");
  EXPECT_STREQ(KORRWirelessEncryptStringGet(12, 1), "TKIP CCMP");
  EXPECT_STREQ(KORRWirelessEncryptStringGet(3, 1), "unknown");
  EXPECT_STREQ(KORRWirelessAuthStringGet(8), "WPA2EAP");
  EXPECT_STREQ(KORRWirelessAuthStringGet(9), "unknown");
  EXPECT_STREQ(KORRWirelessOpmodeStringGet(5), "Secondeary");
  EXPECT_STREQ(KORRWirelessOpmodeStringGet(7), "Unknown");
  const char *protocols[] = {"unknown", "11b/g",     "11b",   "11a",    "11a/b/g",
                             "11g",     "11a/b/g/n", "11n",   "11g/n",  "11a/n",
                             "11b/g/n", "11a/g/n",   "11b/n", "unknown"};
  // Protocol values 1 to 12 have texts. Both ends, 0 and 13, and also -1 give "unknown".
  for (int value = 0; value < 14; ++value)
    EXPECT_STREQ(KORRWirelessProtocolStringGet(value), protocols[value]) << value;
  EXPECT_STREQ(KORRWirelessProtocolStringGet(-1), "unknown");
}

TEST_F(WirelessTables, BssidTexts) {
  unsigned char bssid[6] = {};
  // A leading blank, single-digit octets and mixed case are accepted. Printing then gives two
  // upper-case digits per octet.
  ASSERT_EQ(KORRWirelessBssidParse(" 0:1b:2C:dd:e:ff", bssid), 0);
  char text[18];
  EXPECT_STREQ(KORRWirelessBssidStringGet(bssid, text, sizeof(text)), "00:1B:2C:DD:0E:FF");
  SyslogListener syslog;
  // Five octets, an octet of 0x100 and non-hex text are all rejected. kept[0] stays 1, so a failed
  // parse writes nothing.
  for (const char *bad : {"00:11:22:33:44", "00:11:22:33:44:100", "zz:11:22:33:44:55"}) {
    unsigned char kept[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(KORRWirelessBssidParse(bad, kept), -1) << bad;
    EXPECT_EQ(kept[0], 1) << bad;
  }
  EXPECT_TRUE(syslog.Contains("Failed to parse BSSID '00:11:22:33:44:100'"));
}

// The appliance's settings folder is there.
class WirelessProfiles : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::testing::MakeDirs("/usr/korr/etc");
  }
};

TEST_F(WirelessProfiles, SetAndGetRoundTripKeepingOtherKeys) {
  KORR_WIRELESS_CONF conf = Profile("Home Net", 8, 8, "s3cret pass");
  std::strcpy(conf.user, "alice");
  // The profile is written under an upper-case [BSSID] heading, and the file has mode 0600.
  ASSERT_EQ(KORRWirelessConfSet(&conf), 0);
  EXPECT_EQ(ModeOf(kProfiles), 0600u);
  std::string text = ReadFile(kProfiles);
  EXPECT_NE(text.find("[00:11:22:AA:BB:CC]\n"), std::string::npos) << text;
  for (const char *line : {"\tKEY=s3cret pass\n", "\tIPADDR=DHCP\n", "\tESSID=Home Net\n",
                           "\tBSSID=00:11:22:AA:BB:CC\n", "\tMODE=Managed\n", "\tAUTH=WPA2EAP\n",
                           "\tENCRYPT=AES\n", "\tUSER=alice\n", "\tACCESS_TIME="})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;

  // A key that the profile does not write stays; USER goes only with EAP.
  ASSERT_EQ(KORRWirelessConfSet(&conf), 0);
  // A key added by hand must survive the next ConfSet.
  WriteFile(kProfiles, ReadFile(kProfiles) + "\tEXTRA=kept\n", 0600);
  conf.network.auth = 5;
  std::strcpy(conf.network.essid, "Home 2");
  ASSERT_EQ(KORRWirelessConfSet(&conf), 0);
  text = ReadFile(kProfiles);
  EXPECT_NE(text.find("\tEXTRA=kept\n"), std::string::npos) << text;
  // Setting the same BSSID again updates its section in place; there is still only one heading.
  EXPECT_EQ(text.find("[00:11:22:AA:BB:CC]"), text.rfind("[00:11:22:AA:BB:CC]")) << text;

  KORR_WIRELESS_CONF back;
  ASSERT_EQ(KORRWirelessConfGet("00:11:22:AA:BB:CC", &back), 0);
  EXPECT_STREQ(back.network.essid, "Home 2");
  EXPECT_STREQ(back.key, "s3cret pass");
  EXPECT_STREQ(back.ipaddr, "DHCP");
  EXPECT_EQ(back.network.auth, 5);
  EXPECT_EQ(back.network.encrypt, 8);
  // MODE=Managed reads back as opmode 2.
  EXPECT_EQ(back.network.opmode, 2);
  EXPECT_EQ(std::memcmp(back.network.bssid, conf.network.bssid, 6), 0);
  EXPECT_GT(back.access_time, 0);
  // A BSSID with no section gives -1.
  EXPECT_EQ(KORRWirelessConfGet("00:00:00:00:00:01", &back), -1);
}

TEST_F(WirelessProfiles, LineBreaksAreRefused) {
  KORR_WIRELESS_CONF conf = Profile("x\n[00:00:00:00:00:01]", 5, 8, "key");
  SyslogListener syslog;
  // A CR or LF in the ESSID or the key could start a new section or key, so the call fails and
  // nothing is written.
  EXPECT_EQ(KORRWirelessConfSet(&conf), -1);
  conf = Profile("ok", 5, 8, "k\rKEY=other");
  EXPECT_EQ(KORRWirelessConfSet(&conf), -1);
  EXPECT_FALSE(PathExists(kProfiles));
  // The supplicant writer refuses the same value and leaves no file behind.
  EXPECT_EQ(korr::wireless::WriteSupplicantConf(&conf), -1);
  EXPECT_FALSE(PathExists(kSupplicant));
}

// The profile file's reader trims blanks and one pair of enclosing quotes:
// a key or network name with those at its ends is refused, never stored as
// another secret. Blanks and quotes inside a value are kept.
TEST_F(WirelessProfiles, ValuesTheFileCannotGiveBackAreRefused) {
  struct Case {
    const char *essid, *key, *user;
  } refused[] = {{"Net", " secret99 ", "u"},   {"Net", "secret99\t", "u"},
                 {"Net", "\"secret99\"", "u"}, {" Net", "secret99", "u"},
                 {"\"Net\"", "secret99", "u"}, {"Net", "secret99", "u "}};
  for (const auto &c : refused) {
    KORR_WIRELESS_CONF conf = Profile(c.essid, 8, 8, c.key);
    std::strcpy(conf.user, c.user);
    SyslogListener syslog;
    EXPECT_EQ(KORRWirelessConfSet(&conf), -1) << c.essid << "|" << c.key;
    EXPECT_TRUE(syslog.Contains("Refused a value with blanks or quotes at its ends"));
    // Each refusal happens before any write, so the profile file never appears.
    EXPECT_FALSE(PathExists(kProfiles));
  }
  // Quotes and blanks inside a value are kept and come back the same from ConfGet.
  KORR_WIRELESS_CONF conf = Profile("My \"Net\"", 8, 8, "\"a b\" c");
  ASSERT_EQ(KORRWirelessConfSet(&conf), 0);
  KORR_WIRELESS_CONF back;
  ASSERT_EQ(KORRWirelessConfGet("00:11:22:AA:BB:CC", &back), 0);
  EXPECT_STREQ(back.network.essid, "My \"Net\"");
  EXPECT_STREQ(back.key, "\"a b\" c");
}

TEST_F(WirelessProfiles, EnumerationsInFileAndAccessTimeOrder) {
  std::string text;
  struct {
    const char *bssid, *essid;
    int atime;
  } rows[] = {{"00:00:00:00:00:01", "A", 100},
              {"00:00:00:00:00:02", "B", 200},
              {"00:00:00:00:00:03", "C", 100},
              {"00:00:00:00:00:04", "D", 300}};
  for (const auto &row : rows)
    text += std::string("[") + row.bssid + "]\n\tESSID=" + row.essid +
            "\n\tMODE=Managed\n\tAUTH=WPA2PSK\n\tENCRYPT=AES\n\tACCESS_TIME=" +
            std::to_string(row.atime) + "\n";
  // A section with no keys gives no entry, so four profiles are listed.
  text += "[broken]\n";
  WriteFile(kProfiles, text, 0600);

  KORR_WIRELESS_LINK head{nullptr, nullptr};
  ASSERT_EQ(KORRWirelessConfEnum(&head), 0);
  // ConfEnum keeps file order.
  EXPECT_EQ(Essids(&head), (std::vector<std::string>{"A", "B", "C", "D"}));
  ASSERT_EQ(KORRWirelessConfEnumByAtime(&head), 0);
  // ConfEnumByAtime puts the newest first and keeps file order on ties: D (300), B (200), A (100),
  // C (100).
  EXPECT_EQ(Essids(&head), (std::vector<std::string>{"D", "B", "A", "C"}));
  // A null head is refused with -1.
  EXPECT_EQ(KORRWirelessConfEnum(nullptr), -1);
}

// The supplicant file per authentication; a sound one is read whole by
// Debian's wpa_supplicant, which then stops at the missing interface.
TEST_F(WirelessProfiles, SupplicantFiles) {
  struct Case {
    const char *name;
    KORR_WIRELESS_CONF conf;
    const char *security;  // what follows "scan_ssid=1"
    bool logged;
  } cases[] = {
      {"WEP 5", Profile("Net", 2, 2, "abcde"),
       "\tkey_mgmt=NONE\n\twep_key0=\"abcde\"\n\twep_tx_keyidx=0\n\tauth_alg=OPEN SHARED\n}\n",
       false},
      {"WEP 8", Profile("Net", 3, 2, "abcdefgh"),
       "\tkey_mgmt=NONE\n\twep_tx_keyidx=0\n\tauth_alg=OPEN SHARED\n}\n", true},
      {"WEP 13", Profile("Net", 2, 2, "abcdefghijklm"),
       "\tkey_mgmt=NONE\n\twep_key0=\"abcdefghijklm\"\n\twep_tx_keyidx=0\n\tauth_alg=OPEN "
       "SHARED\n}\n",
       false},
      {"WEP 26", Profile("Net", 2, 2, "0123456789abcdef0123456789"),
       "\tkey_mgmt=NONE\n\twep_key0=0123456789abcdef0123456789\n\twep_tx_keyidx=0\n\tauth_alg="
       "OPEN SHARED\n}\n",
       false},
      {"open", Profile("Net", 1, 1, ""), "\tkey_mgmt=NONE\n}\n", false},
      {"PSK", Profile("Net", 5, 12, "long passphrase"),
       "\tkey_mgmt=WPA-PSK\n\tpairwise=TKIP CCMP\n\tpsk=\"long passphrase\"\n}\n", false},
      {"EAP", Profile("Net", 7, 4, "pw"),
       "\tkey_mgmt=WPA-EAP\n\teap=TTLS PEAP\n\tpairwise=TKIP\n\tidentity=\"bob\"\n\tpassword="
       "\"pw\"\n}\n",
       false},
  };
  // Profile leaves the user empty, and EAP writes it as the identity, so it is set after the array
  // is built.
  std::strcpy(cases[6].conf.user, "bob");
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    SyslogListener syslog;
    ASSERT_EQ(korr::wireless::WriteSupplicantConf(&c.conf), 0);
    EXPECT_EQ(ReadFile(kSupplicant),
              std::string("ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n\tssid=\"Net\"\n"
                          "\tbssid=00:11:22:AA:BB:CC\n\tscan_ssid=1\n") +
                  c.security);
    // The supplicant file is created with mode 0600, like the profile file.
    EXPECT_EQ(ModeOf(kSupplicant), 0600u);
    EXPECT_EQ(syslog.Contains("Wrong WEP Format."), c.logged);
    // Debian's wpa_supplicant parses the file against an interface that does not exist, and
    // timeout keeps the run to 20 seconds.
    std::string out = RunOutput({"/bin/sh", "-c",
                                 "exec timeout 20 /usr/sbin/wpa_supplicant -Dwext -i NOSUCHIF -c "
                                 "/usr/korr/etc/wpa_supplicant.conf 2>&1"});
    EXPECT_EQ(out.find("Line "), std::string::npos) << out;
    EXPECT_EQ(out.find("Failed to read or parse configuration"), std::string::npos) << out;
    // The run passes when nothing is reported against a line, no parse failure is reported, and
    // NOSUCHIF is named, meaning parsing finished and startup reached the interface.
    EXPECT_NE(out.find("NOSUCHIF"), std::string::npos) << out;
  }

  // A quote or a byte outside printable ASCII: the ESSID goes as hex; no
  // BSSID line when asked for none.
  KORR_WIRELESS_CONF odd = Profile("a\"b\xc3\xa9", 5, 8, "passphrase");
  odd.no_bssid = 1;
  ASSERT_EQ(korr::wireless::WriteSupplicantConf(&odd), 0);
  EXPECT_EQ(ReadFile(kSupplicant),
            "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n\tssid=612262c3a9\n"
            "\tscan_ssid=1\n\tkey_mgmt=WPA-PSK\n\tpairwise=CCMP\n\tpsk=\"passphrase\"\n}\n");
  std::string out = RunOutput({"/bin/sh", "-c",
                               "exec timeout 20 /usr/sbin/wpa_supplicant -Dwext -i NOSUCHIF -c "
                               "/usr/korr/etc/wpa_supplicant.conf 2>&1"});
  EXPECT_EQ(out.find("Line "), std::string::npos) << out;

  SyslogListener syslog;
  KORR_WIRELESS_CONF unknown = Profile("Net", 6, 1, "");
  // Auth 6 matches no case, so the writer logs both lines and returns -1.
  EXPECT_EQ(korr::wireless::WriteSupplicantConf(&unknown), -1);
  EXPECT_TRUE(syslog.Contains("Failed to detect authentication/encryption type"));
  EXPECT_TRUE(syslog.Contains("Failed to set [/usr/korr/etc/wpa_supplicant.conf]"));
}

}  // namespace
