// Port-file writers (conflict check first, then the file, the firewall and
// the router tool) and the backups around a change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/service_port.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::FakeProgram;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// Location 1 with file name "web.conf" puts the section file here.
const std::string kFile = "/usr/korr/etc/services.d/web.conf";

class PortWriterTest : public korr::testing::SandboxTest {
 protected:
  // Each test gets an empty /etc/korrinfo.conf and a fake router tool whose "OK" reply counts as
  // success. Tests that need a refusal replace that output.
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile("/etc/korrinfo.conf", "");
    router_ = std::make_unique<FakeProgram>(KORR_ROUTER_TOOL);
    router_->Stdout("OK\n");
  }
  // Builds a request for section "web" in "web.conf"; only the target mask varies between tests.
  // Location 0 and write mode 4 are refused below.
  static KORR_SERVICE_CONF_INFO Info(int targets) {
    KORR_SERVICE_CONF_INFO info{};
    info.mode = 1;
    info.restartMask = 1;
    info.writeMode = 1;
    info.targetMask = targets;
    strcpy(info.szFile, "web.conf");
    strcpy(info.szSection, "web");
    info.location = 1;
    return info;
  }
  // Owns the destination port list parsed from the given text and frees it on destruction. Copies
  // of section share that list and must not free it.
  struct Section {
    KORR_SERVICE_CONF_SECTION section{};
    explicit Section(const char *ports) {
      strcpy(section.name, "web");
      strcpy(section.title, "Web");
      strcpy(section.desc, "Pages");
      strcpy(section.titleSection, "web");
      strcpy(section.titleKey, "title");
      EXPECT_EQ(KORRServiceConfPortsGet(ports, 1, &section.dstPorts), 0);
    }
    ~Section() { KORRServiceConfPortsFree(section.dstPorts); }
  };
  std::unique_ptr<FakeProgram> router_;
};

TEST_F(PortWriterTest, SectionGoesToTheFileAndTheRouter) {
  // The parse prepends, so the list is 8443 then 8080:8081 and is written in that order. Reading
  // it back reverses it again, which is why the printed ports are "8080:8081,8443".
  Section web("8080:8081,8443/tcp");
  KORR_SERVICE_CONF_INFO info = Info(0x4 | 0x2);
  ASSERT_EQ(KORRServiceConfSectionSet(&info, &web.section), 0);
  KORR_SERVICE_CONF *conf = nullptr;
  ASSERT_EQ(KORRServiceConfGet(kFile.c_str(), &conf), 0);
  const KORR_SERVICE_CONF_SECTION *read = conf->sections;
  EXPECT_STREQ(read->title, "Web");
  EXPECT_STREQ(read->titleKey, "title");
  EXPECT_EQ(read->portForward, 0);
  char ports[64], protocols[16];
  ASSERT_EQ(KORRServiceConfPortsToStr(read->dstPorts, ports, 64, protocols, 16), 0);
  EXPECT_STREQ(ports, "8080:8081,8443");
  KORRServiceConfFree(conf);
  EXPECT_NE(ReadFile(kFile).find("dst.ports=\"8443,8080:8081/tcp\""), std::string::npos);
  ASSERT_EQ(router_->Calls().size(), 1u);
  // The router gets ranges with a dash instead of a colon. The last argument is "no" here and
  // becomes "yes" once restartMask is 2.
  EXPECT_EQ(router_->Calls()[0].argv, (std::vector<std::string>{KORR_ROUTER_TOOL, "--set", "web",
                                                                "8443,8080-8081", "tcp", "no"}));

  // A second write replaces the section and keeps keys it does not set.
  WriteFile(kFile, ReadFile(kFile) + "extra=1\n");
  // The appended extra=1 sits in the web section, and the rewrite keeps it. A port text with no
  // protocol is written with "tcp,udp".
  Section other("9000");
  info.restartMask = 2;
  ASSERT_EQ(KORRServiceConfSectionSet(&info, &other.section), 0);
  std::string text = ReadFile(kFile);
  EXPECT_NE(text.find("dst.ports=\"9000/tcp,udp\""), std::string::npos);
  EXPECT_NE(text.find("extra=1"), std::string::npos);
  EXPECT_EQ(router_->Calls()[1].argv.back(), "yes");
}

TEST_F(PortWriterTest, ARefusedRouterRuleLeavesNoNewFile) {
  // Any reply other than the success text fails the write.
  router_->Stdout("Exceed max router rule (32)\n");
  Section web("8080");
  KORR_SERVICE_CONF_INFO info = Info(0x4 | 0x2);
  EXPECT_EQ(KORRServiceConfSectionSet(&info, &web.section), -1);
  // No new file is created, and no temporary is left in the folder.
  EXPECT_FALSE(PathExists(kFile));
  EXPECT_TRUE(ListDir("/usr/korr/etc/services.d").empty());

  // An existing file is kept (with the new section: the file step comes
  // before the router's).
  WriteFile(kFile, "[old]\ntitle=t\ndesc=d\ndst.ports=1\n");
  EXPECT_EQ(KORRServiceConfSectionSet(&info, &web.section), -1);
  EXPECT_TRUE(PathExists(kFile));
}

TEST_F(PortWriterTest, ConflictsAndUnsafeTextsAreRefusedBeforeAnyWrite) {
  // With target 0x4 alone, port 23/tcp is refused as a conflict before the file is created.
  Section telnet("23/tcp");
  KORR_SERVICE_CONF_INFO info = Info(0x4);
  EXPECT_EQ(KORRServiceConfSectionSet(&info, &telnet.section), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SERVICE_CONFLICT);
  EXPECT_FALSE(PathExists(kFile));

  Section web("8080");
  struct Case {
    const char *what;
    void (*spoil)(KORR_SERVICE_CONF_INFO *, KORR_SERVICE_CONF_SECTION *);
  };
  // Captureless generic lambdas convert to the spoil pointer, their auto parameters deduced from
  // its type. Each case spoils one field of a fresh request or section copy.
  const Case cases[] = {
      {"title with a line break", [](auto *, auto *s) { strcpy(s->title, "Web\n[evil]"); }},
      {"desc with a CR", [](auto *, auto *s) { strcpy(s->desc, "x\ry"); }},
      {"empty title", [](auto *, auto *s) { s->title[0] = '\0'; }},
      {"section name with a blank", [](auto *i, auto *) { strcpy(i->szSection, "we b"); }},
      {"section name with a bracket", [](auto *i, auto *) { strcpy(i->szSection, "web]"); }},
      {"file outside the folder", [](auto *i, auto *) { strcpy(i->szFile, "../web.conf"); }},
      {"write mode", [](auto *i, auto *) { i->writeMode = 4; }},
      {"location", [](auto *i, auto *) { i->location = 0; }},
  };
  for (const Case &c : cases) {
    KORR_SERVICE_CONF_INFO spoiled = Info(0x4 | 0x2);
    // This is a shallow copy: it shares web's port list, which only web's destructor frees.
    KORR_SERVICE_CONF_SECTION section = web.section;
    c.spoil(&spoiled, &section);
    EXPECT_EQ(KORRServiceConfSectionSet(&spoiled, &section), -1) << c.what;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS) << c.what;
  }
  // No case may leave a file behind. "../web.conf" would have landed at /usr/korr/etc/web.conf,
  // which is checked next, and the router is never called.
  EXPECT_TRUE(ListDir("/usr/korr/etc/services.d").empty());
  EXPECT_FALSE(PathExists("/usr/korr/etc/web.conf"));
  EXPECT_TRUE(router_->Calls().empty());
}

TEST_F(PortWriterTest, OnePortValue) {
  KORR_SERVICE_CONF_INFO info = Info(0x4);
  KORR_SERVICE_CONF_PORT *ports = nullptr;
  ASSERT_EQ(KORRServiceConfPortsGet("7000:7001/udp", 0, &ports), 0);
  // Setting one port value needs an existing file holding the section; it does not create either.
  EXPECT_EQ(KORRServiceConfPortsSet(&info, ports), -1);  // no file yet
  WriteFile(kFile, "[other]\ntitle=t\ndesc=d\ndst.ports=1\n");
  EXPECT_EQ(KORRServiceConfPortsSet(&info, ports), -1);  // no section
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SECTION_NOT_FOUND);
  WriteFile(kFile, "[web]\ntitle=t\ndesc=d\ndst.ports=1\n");
  // The list parsed with direction 0 reads back as the section's source ports, and the section's
  // other keys keep their values.
  ASSERT_EQ(KORRServiceConfPortsSet(&info, ports), 0);
  KORR_SERVICE_CONF_SECTION *read = nullptr;
  ASSERT_EQ(KORRServiceConfSectionGet(kFile.c_str(), "web", &read), 0);
  char text[64], protocols[16];
  ASSERT_EQ(KORRServiceConfPortsToStr(read->srcPorts, text, 64, protocols, 16), 0);
  EXPECT_STREQ(text, "7000:7001");
  EXPECT_STREQ(protocols, "udp");
  EXPECT_STREQ(read->title, "t");
  KORRServiceConfSectionFree(read);
  KORRServiceConfPortsFree(ports);
}

TEST_F(PortWriterTest, BackupsRestoreOneCompleteFolder) {
  WriteFile(kFile, "[web]\ntitle=t\ndesc=d\ndst.ports=80\n");
  WriteFile("/etc/firewall/eth0.conf", "[ADAPTER]\npolicy=1\n");
  KORR_SERVICE_CONF_INFO info = Info(0x4 | 0x1 | 0x2);
  // Each folder's copy sits beside it with a .tmp.<pid> suffix: services.d.tmp.<pid> and
  // /etc/firewall.tmp.<pid>.
  ASSERT_EQ(KORRServiceConfTmpCopy(&info), 0);
  const std::string copy = "/usr/korr/etc/services.d.tmp." + std::to_string(getpid());
  EXPECT_EQ(ReadFile(copy + "/web.conf"), ReadFile(kFile));
  EXPECT_TRUE(PathExists("/etc/firewall.tmp." + std::to_string(getpid()) + "/eth0.conf"));

  WriteFile(kFile, "changed\n");
  WriteFile("/usr/korr/etc/services.d/new.conf", "new\n");
  // Restoring replaces the whole folder: changed files revert and files added since the copy go.
  // The copy itself is removed, and exactly one services.d entry remains in /usr/korr/etc.
  ASSERT_EQ(KORRServiceConfTmpRestore(&info), 0);
  EXPECT_EQ(ReadFile(kFile), "[web]\ntitle=t\ndesc=d\ndst.ports=80\n");
  EXPECT_EQ(ListDir("/usr/korr/etc/services.d"), std::vector<std::string>{"web.conf"});
  EXPECT_FALSE(PathExists(copy));
  std::vector<std::string> etc = ListDir("/usr/korr/etc");
  EXPECT_EQ(std::count_if(etc.begin(), etc.end(),
                          [](const std::string &n) { return n.rfind("services.d", 0) == 0; }),
            1);

  ASSERT_EQ(KORRServiceConfTmpCopy(&info), 0);
  // Removing deletes the copy made just before.
  ASSERT_EQ(KORRServiceConfTmpRemove(&info), 0);
  EXPECT_FALSE(PathExists(copy));
  // Location 3 is refused by the copy, and target mask 0x10 by the removal.
  info.location = 3;
  EXPECT_EQ(KORRServiceConfTmpCopy(&info), -1);
  info.targetMask = 0x10;
  EXPECT_EQ(KORRServiceConfTmpRemove(&info), -1);
}

TEST_F(PortWriterTest, ApplyingReloadsFirewallAndRouter) {
  FakeProgram script("/usr/korr/etc/rc.d/S01iptables.sh");
  // Mask 0x3 runs the iptables script once and sends the router tool a single --hup.
  ASSERT_EQ(KORRServiceConfServRestart(0x3), 0);
  EXPECT_EQ(script.Calls().size(), 1u);
  ASSERT_EQ(router_->Calls().size(), 1u);
  EXPECT_EQ(router_->Calls()[0].argv, (std::vector<std::string>{KORR_ROUTER_TOOL, "--hup"}));
  // A router exit code of 1 fails the restart, and a zero mask is refused.
  router_->ExitCode(1);
  EXPECT_EQ(KORRServiceConfServRestart(0x2), -1);
  EXPECT_EQ(KORRServiceConfServRestart(0), -1);
}

}  // namespace
