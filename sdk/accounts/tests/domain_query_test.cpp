// Domain queries and the advanced SMB options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "accounts_fixture.h"
#include "korr/domain.h"
#include "korr/error.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::accounts_tests::AccountsTest;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// The SMB configuration that the query reads. Each case below rewrites it whole, under a fresh
// [global] header.
constexpr char kQuerySmbConf[] = "/usr/korr/etc/smb.conf";

using DomainQueryTest = AccountsTest;

TEST_F(DomainQueryTest, QueryNamesTheDomainOrWorkgroup) {
  // Each case pairs the body of [global] with the expected return value, the name written to the
  // buffer and the member flag.
  struct Case {
    const char *global;
    int result;
    const char *name;
    int member;
  } cases[] = {
      {"\tsecurity=ads\n\trealm=EXAMPLE.COM\n\tworkgroup=EXAMPLE\n", 0, "EXAMPLE.COM", 1},
      {"\tsecurity=domain\n\tworkgroup=NT4DOM\n", 0, "NT4DOM", 1},
      {"\tsecurity=user\n\tworkgroup=WORKGROUP\n", 0, "WORKGROUP", 0},
      {"\tworkgroup=WORKGROUP\n", -1, "", 0},
      {"\tsecurity=ads\n\tworkgroup=EXAMPLE\n", -1, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.global);
    WriteFile(kQuerySmbConf, std::string("[global]\n") + c.global);
    char name[64];
    // The buffer is filled with 'x' so that an expected "" proves the query wrote a NUL even when
    // it fails.
    memset(name, 'x', sizeof(name));
    int member = -1;
    EXPECT_EQ(WINIQuery1(name, sizeof(name), &member, nullptr), c.result);
    EXPECT_STREQ(name, c.name);
    // The member flag is checked only on success; the failing cases (no security line, or ads
    // without a realm) make no claim about it.
    if (c.result == 0) {
      EXPECT_EQ(member, c.member);
    }
  }
  // A name longer than the buffer is cut and still ends with a NUL.
  WriteFile(kQuerySmbConf, "[global]\n\tsecurity=user\n\tworkgroup=ABCDEFGHIJ\n");
  // Four bytes hold three characters plus the NUL, so "ABCDEFGHIJ" comes back as "ABC".
  char small[4];
  int member = 0;
  EXPECT_EQ(WINIQuery1(small, sizeof(small), &member, nullptr), 0);
  EXPECT_STREQ(small, "ABC");
  // The file still says security=user, so the ads check gives 0.
  EXPECT_EQ(KORRWinIsSecurityAds(), 0);
}

TEST_F(DomainQueryTest, RecentServerOnly) {
  long now = static_cast<long>(time(nullptr));
  // The ads entry is 31 seconds old and the rpc entry 5 seconds old. old:dc has no time key at
  // all.
  WriteFile(KORR_WIN_DOMAIN_INFO_FILE,
            "ads:dc_name=dc1.example.com\nads:mtime=" + std::to_string(now - 31) +
                "\nrpc:desthost=dc2\nrpc:mtime=" + std::to_string(now - 5) + "\nold:dc=dc3\n");
  char dc[64];
  // 31 seconds is too old, so this gives 0; the 5-second entry below gives 1 with its server.
  EXPECT_EQ(KORRWinDomainInfoServerGet("ads:dc_name", "ads:mtime", dc, sizeof(dc)), 0);
  EXPECT_EQ(KORRWinDomainInfoServerGet("rpc:desthost", "rpc:mtime", dc, sizeof(dc)), 1);
  EXPECT_STREQ(dc, "dc2");
  // An entry with no time key is still returned.
  EXPECT_EQ(KORRWinDomainInfoServerGet("old:dc", "old:mtime", dc, sizeof(dc)), 1);
  EXPECT_STREQ(dc, "dc3");
  EXPECT_EQ(KORRWinDomainInfoServerGet("none", "none:mtime", dc, sizeof(dc)), 0);
  EXPECT_EQ(KORRWinDomainInfoServerGet(nullptr, "t", dc, sizeof(dc)), -1);
  EXPECT_EQ(KORRWinDomainInfoSet("ads:dc_name", "%s.%d", "dc", 7), 0);
  // The return of 5 is one more than the length of the formatted "dc.7".
  EXPECT_EQ(KORRWinDomainInfoGet("ads:dc_name", dc, sizeof(dc)), 5);
  EXPECT_STREQ(dc, "dc.7");
}

class SmbAdvancedTest : public AccountsTest {
 protected:
  // Deleting eth0 also removes its veth peer, and running this in TearDown clears the pair even
  // when an assertion ends the test early.
  void TearDown() override {
    std::system("ip link del eth0 >/dev/null 2>&1");
    AccountsTest::TearDown();
  }
};

TEST_F(SmbAdvancedTest, RoundTripAndRanges) {
  // The veth pair gives a real eth0, so the register list keeps eth0 and drops eth9 (see the
  // read-back below).
  ASSERT_EQ(std::system("ip link add eth0 type veth peer name eth1 >/dev/null 2>&1"), 0);
  ASSERT_EQ(std::system("ip link set eth0 up >/dev/null 2>&1"), 0);
  WriteFile(KORR_SMB_INFO_FILE, "[global]\n    log level=1\n[other]\n    kept=no\n");
  // A temporary left by an earlier write does not stop this one.
  WriteFile("/usr/korr/etc/smbinfo.conf.tmp", "[global]\n    stale=yes\n");
  // Zero-initialised, so fields left unset, such as blFollowSymlinks, read back as 0.
  KORR_SMB_ADV_CONF conf{};
  conf.blWideLinks = 1;
  conf.logLevel = 3;
  conf.blEnableVetoFiles = 1;
  snprintf(conf.szVetoFiles, sizeof(conf.szVetoFiles), "/*.tmp/");
  conf.blSortedDirectories = 1;
  conf.blServerSigning = 1;
  conf.winbindExpandGroups = 5;
  snprintf(conf.szRegisterNic, sizeof(conf.szRegisterNic), "eth9,eth0");
  conf.blDefaultMasks = 1;
  // After the write, the leftover .tmp file, its stale key and the [other] section are all gone.
  ASSERT_EQ(KORRSMBAdvConfSet(conf, KORR_SMB_ADV_ALL), 0);
  EXPECT_FALSE(PathExists("/usr/korr/etc/smbinfo.conf.tmp"));
  std::string text = ReadFile(KORR_SMB_INFO_FILE);
  EXPECT_EQ(text.find("stale"), std::string::npos) << text;
  EXPECT_EQ(text.find("[other]"), std::string::npos) << text;
  EXPECT_NE(text.find("    allow insecure widelinks=yes\n"), std::string::npos) << text;
  KORR_SMB_ADV_CONF read{};
  ASSERT_EQ(KORRSMBAdvConfGet(&read), 0);
  EXPECT_EQ(read.blWideLinks, 1);
  EXPECT_EQ(read.blFollowSymlinks, 0);
  EXPECT_EQ(read.logLevel, 3);
  EXPECT_STREQ(read.szVetoFiles, "/*.tmp/");
  EXPECT_EQ(read.blSortedDirectories, 1);
  EXPECT_EQ(read.blServerSigning, 1);
  EXPECT_EQ(read.winbindExpandGroups, 5);
  EXPECT_STREQ(read.szRegisterNic, "eth0");
  EXPECT_EQ(read.blDefaultMasks, 1);

  // Both 0 and 100 read back as 1.
  for (const char *value : {"0", "100"}) {
    WriteFile(KORR_SMB_INFO_FILE,
              std::string("[global]\n    winbind expand groups=") + value + "\n");
    ASSERT_EQ(KORRSMBAdvConfGet(&read), 0);
    EXPECT_EQ(read.winbindExpandGroups, 1) << value;
  }
  // A line break in a value would reach the SMB configuration: refused.
  std::string before = ReadFile(KORR_SMB_INFO_FILE);
  snprintf(conf.szVetoFiles, sizeof(conf.szVetoFiles), "/a/\n[evil]");
  // The rejected write leaves the file byte for byte as before.
  EXPECT_EQ(KORRSMBAdvConfSet(conf, KORR_SMB_ADV_BASIC), -1);
  EXPECT_EQ(ReadFile(KORR_SMB_INFO_FILE), before);
  // 4 is refused as a selector of option groups.
  EXPECT_EQ(KORRSMBAdvConfSet(conf, 4), -1);
  unlink(KORR_SMB_INFO_FILE);
  // With the file removed, a domain-group write fails and sets error 0x0700.
  EXPECT_EQ(KORRSMBAdvConfSet(conf, KORR_SMB_ADV_DOMAIN), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0700);
  // Reading the missing file still succeeds, with logLevel 0.
  ASSERT_EQ(KORRSMBAdvConfGet(&read), 0);
  EXPECT_EQ(read.logLevel, 0);
}

}  // namespace
