// Dynamic DNS setting updates.
#include <string>

#include "korr/encoding.h"
#include "korr/testing/sandbox.h"
#include "update_ddns.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

constexpr char kDdnsConf[] = "/etc/ddns.conf";

// Returns the library's scrambled form of plain, so expected file text is built the same way the
// routine builds it. The test fails if the call returns null.
std::string Scrambled(const char *plain) {
  // Zero-filled, so the returned string ends at the first zero byte even when the library writes
  // less than the whole buffer.
  char out[173] = {};
  EXPECT_NE(KLIBCryptSzEncrypt(plain, out, sizeof(out)), nullptr);
  return out;
}

// Reverses Scrambled. It is used to show that a scrambled password comes back as its plain text.
std::string Plain(const std::string &scrambled) {
  char out[176] = {};
  EXPECT_NE(KLIBCryptSzDecrypt(scrambled.c_str(), out, sizeof(out)), nullptr);
  return out;
}

// A provider section complete enough for the settings reader.
std::string Provider(const std::string &name, const std::string &net,
                     const std::string &heartbeat = "\tenable_heartbeat=no\n") {
  // Builds provider, hostname, username and a scrambled password, then the heartbeat text as given
  // (pass "" to leave it out). A net line is added only when net is non-empty, so Provider("P1",
  // "") has no net key.
  std::string text = "[" + name + "]\n\tprovider=" + name +
                     "\n\thostname=h.example.net\n\tusername=u\n\tpasswd=" + Scrambled("pw") +
                     "\n" + heartbeat;
  if (!net.empty())
    text += "\tnet=" + net + "\n";
  return text;
}

TEST_F(UpdateTest, HeartbeatIsSwitchedOnInTheMakersSection) {
  WriteFile(kDdnsConf, "[Korrinth]\n\tprovider=Korrinth\n[Other]\n\tprovider=Other\n");
  RunTwice(UpdateDDNSConfHeartbeat, {kDdnsConf});
  // Two runs leave a single heartbeat line, placed as the first key of the first section ahead of
  // provider. The other section is untouched.
  EXPECT_EQ(ReadFile(kDdnsConf),
            "[Korrinth]\n\tenable_heartbeat=yes\n\tprovider=Korrinth\n[Other]\n\tprovider=Other\n");

  // A file without that section must come back byte for byte after both runs.
  const std::string without = "[Other]\n\tprovider=Other\n";
  WriteFile(kDdnsConf, without);
  RunTwice(UpdateDDNSConfHeartbeat, {kDdnsConf});
  EXPECT_EQ(ReadFile(kDdnsConf), without);
}

TEST_F(UpdateTest, DNSPodSectionGetsItsNewName) {
  WriteFile(kDdnsConf, "[dnspod.cn]\n\tusername=u\n[Other]\n\tprovider=Other\n");
  RunTwice(UpdateDDNSConfDNSPod, {kDdnsConf});
  const std::string renamed = ReadFile(kDdnsConf);
  // The old header must be gone, while the unrelated section stays exactly as it was.
  EXPECT_EQ(renamed.find("[dnspod.cn]"), std::string::npos) << renamed;
  EXPECT_NE(renamed.find("[Other]\n\tprovider=Other\n"), std::string::npos) << renamed;
  const auto at = renamed.find("[dnspod.com]\n");
  ASSERT_NE(at, std::string::npos) << renamed;
  // Searching from the new header onward keeps the provider and username checks inside the renamed
  // section.
  const std::string section = renamed.substr(at);
  EXPECT_NE(section.find("\tprovider=dnspod.com\n"), std::string::npos) << section;
  EXPECT_NE(section.find("\tusername=u\n"), std::string::npos) << section;

  // When both names already exist, nothing is renamed or merged, so the file must be unchanged.
  const std::string both = "[dnspod.cn]\n\tusername=old\n[dnspod.com]\n\tusername=new\n";
  WriteFile(kDdnsConf, both);
  RunTwice(UpdateDDNSConfDNSPod, {kDdnsConf});
  EXPECT_EQ(ReadFile(kDdnsConf), both);
}

// A converted password carries the mark; one without it is converted once,
// even when its text happens to look scrambled, and a marked one never again.
TEST_F(UpdateTest, PasswordsAreScrambledOnce) {
  // A password already in scrambled form. It shows that text which merely looks converted is still
  // converted.
  const std::string stored = Scrambled("already");
  WriteFile(kDdnsConf, "[A]\n\tpasswd=secret one\n[B]\n\tpasswd=" + stored +
                           "\n[C]\n\tpasswd=\n[D]\n\tusername=u\n[E]\n\tpasswd=" + stored +
                           "\n\tpasswd_form=current\n");
  RunTwice(UpdateDDNSConfPassword, {kDdnsConf});
  const std::string mark = "\n\tpasswd_form=current\n";
  // A is scrambled and marked. B lacks the mark, so its scrambled text is scrambled again. C's
  // empty value still gets the mark. D has no password and is left alone. E already carries the
  // mark and keeps its value.
  EXPECT_EQ(ReadFile(kDdnsConf), "[A]\n\tpasswd=" + Scrambled("secret one") + mark +
                                     "[B]\n\tpasswd=" + Scrambled(stored.c_str()) + mark +
                                     "[C]\n\tpasswd=" + mark +
                                     "[D]\n\tusername=u\n[E]\n\tpasswd=" + stored + mark);
  EXPECT_EQ(Plain(Scrambled("secret one")), "secret one");
}

TEST_F(UpdateTest, PasswordThatCannotBeStoredIsReportedAndTheFileKept) {
  const std::string old = "[A]\n\tpasswd=secret\n";
  WriteFile(kDdnsConf, old);
  {
    // /etc is read-only only inside this block, so the write fails and the routine returns -1. The
    // folder is writable again before the file is read back.
    ReadOnlyFolder readOnly("/etc");
    EXPECT_EQ(UpdateDDNSConfPassword(), -1);
  }
  EXPECT_EQ(ReadFile(kDdnsConf), old);
}

TEST_F(UpdateTest, AddressSourceGetsItsNewValueOnce) {
  struct Case {
    const char *before;
    const char *after;
  } cases[] = {
      {"MANUAL", "MANUAL_V4"}, {"MANUAL_V4", "MANUAL_V4"}, {"MANUAL_V6", "MANUAL_V6"},
      {"DEFAULT", "DEFAULT"},  {"AUTO", "DEFAULT"},        {"", "DEFAULT"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.before);
    WriteFile(kDdnsConf, Provider("P1", c.before));
    RunTwice(UpdateDDNSConfManual, {kDdnsConf});
    const std::string after = ReadFile(kDdnsConf);
    // Exactly one net line must hold the expected value, e.g. "" becomes DEFAULT and MANUAL
    // becomes MANUAL_V4.
    EXPECT_NE(after.find(std::string("\tnet=") + c.after + "\n"), std::string::npos) << after;
    // A second search, started one past the first match, must find nothing, so two runs never add
    // a second net line.
    EXPECT_EQ(after.find("\tnet=", after.find("\tnet=") + 1), std::string::npos) << after;
  }
}

TEST_F(UpdateTest, AddressSourceGoesOnAfterASectionItCannotRead) {
  // The middle provider lacks "enable_heartbeat": the reader refuses it, and
  // it must neither vanish nor stop the sections after it.
  const std::string incomplete = Provider("P2", "MANUAL", "");
  WriteFile(kDdnsConf, Provider("P1", "MANUAL") + incomplete + Provider("P3", "MANUAL"));
  RunTwice(UpdateDDNSConfManual, {kDdnsConf});
  // A section written back holds its keys in the settings hash's order.
  auto converted = [](const std::string &name) {
    // A rewritten section: keys come in the order the comment above gives, and MANUAL has become
    // MANUAL_V4.
    return "[" + name + "]\n\thostname=h.example.net\n\tpasswd=" + Scrambled("pw") +
           "\n\tnet=MANUAL_V4\n\tusername=u\n\tenable_heartbeat=no\n\tprovider=" + name + "\n";
  };
  // The refused section must appear verbatim between the two converted ones.
  EXPECT_EQ(ReadFile(kDdnsConf), converted("P1") + incomplete + converted("P3"));
}

}  // namespace
