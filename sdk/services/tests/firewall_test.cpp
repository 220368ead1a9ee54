// Firewall services (built-in table and port files), rule files of the
// adapters, the service-in-use answer and the reload through the script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/firewall.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::FakeProgram;
using korr::testing::RunInChild;
using korr::testing::WriteFile;

// An empty /etc/korrinfo.conf is present in every test. Ports turns a port list into strings and
// treats a null list as empty, because services without source ports may have none.
class FirewallTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile("/etc/korrinfo.conf", "");
  }
  static std::vector<std::string> Ports(const KLIBSZLIST *list) {
    std::vector<std::string> ports;
    for (int i = 0; list != nullptr && i < list->count; ++i)
      ports.emplace_back(KLIBCSzListGet(list, i));
    return ports;
  }
};

TEST_F(FirewallTest, DefaultPassiveFtpRange) {
  const struct {
    const char *connections;
    int high;
  } cases[] = {{"256", 55551}, {"10000", 55664}, {"0", 55537}};
  for (const auto &c : cases) {
    WriteFile("/etc.defaults/korrinfo.conf", std::string("maxservices=") + c.connections + "\n");
    // The child reports the top port minus 55500, for example 164 for 55664, and 0 when the call
    // fails or the start is not 55536.
    int high = RunInChild([] {
      int range[2] = {0, 0};
      return KORRFtpDefaultPasvPortGet(range) == 0 && range[0] == 55536 ? range[1] - 55500 : 0;
    });
    EXPECT_EQ(high + 55500, c.high) << c.connections;
  }
  // A null range pointer is refused with -1.
  EXPECT_EQ(KORRFtpDefaultPasvPortGet(nullptr), -1);
}

TEST_F(FirewallTest, ServiceListFromTableAndPortFiles) {
  WriteFile("/etc/korrinfo.conf",
            "addport=no\nhttpport=8000\nhttpsport=0\nssh_port=22\nftplowport=0\nftphighport=0\n"
            "WebDavPort=5105\n");
  WriteFile("/etc.defaults/korrinfo.conf",
            "maxservices=256\nsupportmysql=no\nsupportups=YES\n"
            "supportweb=no\n");
  WriteFile("/usr/local/etc/services.d/web.conf",
            "[global]\nsupport_key=supportweb\n"
            "[web]\ntitle=Web\ndesc=Pages\ntitle_key=w:t\nport_forward=yes\n"
            "dst.ports=8080:8081,8443/tcp\n");
  KORR_FW_SERVICE *list = nullptr;
  // The list starts with services from the port files (web is the head) and ends with the built-in
  // table, whose last entry is telnet. The returned count matches the number of nodes.
  int count = KORRFwServiceEnum(&list);
  ASSERT_GT(count, 0);
  int nodes = 0;
  const KORR_FW_SERVICE *last = nullptr;
  for (const KORR_FW_SERVICE *node = list; node != nullptr; node = node->pNext, ++nodes)
    last = node;
  EXPECT_EQ(nodes, count);
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->szName, "telnet");
  EXPECT_STREQ(list->szName, "web");

  // The extra HTTP and HTTPS services are left out while addport is "no".
  EXPECT_EQ(KORRFWServiceFind(list, "http_extra"), nullptr);
  EXPECT_EQ(KORRFWServiceFind(list, "https_extra"), nullptr);
  KORR_FW_SERVICE *ssh = KORRFWServiceFind(list, "ssh");
  ASSERT_NE(ssh, nullptr);
  EXPECT_EQ(Ports(ssh->pDstPorts), std::vector<std::string>{"22"});
  KORR_FW_SERVICE *ftp = KORRFWServiceFind(list, "ftp");
  ASSERT_NE(ftp, nullptr);
  // With ftplowport and ftphighport at 0, FTP falls back to the default passive range, which for
  // maxservices 256 is 55536-55551.
  EXPECT_EQ(Ports(ftp->pDstPorts), (std::vector<std::string>{"21", "55536-55551"}));
  EXPECT_EQ(Ports(KORRFWServiceFind(list, "webdav_http")->pDstPorts),
            std::vector<std::string>{"5105"});
  EXPECT_EQ(Ports(KORRFWServiceFind(list, "surveillance_ipcam")->pDstPorts),
            std::vector<std::string>{"55900-55910"});
  KORR_FW_SERVICE *cifs = KORRFWServiceFind(list, "cifs");
  EXPECT_EQ(Ports(cifs->pSrcPorts), std::vector<std::string>{"137"});
  EXPECT_EQ(cifs->srcProtocol, 2);
  // The support keys enable or disable table services: "no" disables mysql, and "YES" enables
  // ups_server regardless of case.
  EXPECT_EQ(KORRFWServiceFind(list, "mysql")->blEnabled, 0);
  EXPECT_EQ(KORRFWServiceFind(list, "ups_server")->blEnabled, 1);
  KORR_FW_SERVICE *bonjour = KORRFWServiceFind(list, "bonjour");
  // bonjour takes its description key and the "firewall" title section from the built-in table.
  EXPECT_STREQ(bonjour->szDescKey, "firewall_service_opt_bonjour");
  EXPECT_STREQ(bonjour->szTitleSection, "firewall");

  // The port file's support_key points at supportweb=no, so web is disabled. The part of title_key
  // before ":" becomes the title section, and "/tcp" gives dstProtocol 1. "8080:8081" turns into
  // the range "8080-8081", listed after 8443.
  KORR_FW_SERVICE *web = KORRFWServiceFind(list, "web");
  EXPECT_EQ(web->blEnabled, 0);
  EXPECT_EQ(web->blPortForward, 1);
  EXPECT_STREQ(web->szTitle, "Web");
  EXPECT_STREQ(web->szTitleSection, "w");
  EXPECT_EQ(web->dstProtocol, 1);
  EXPECT_EQ(Ports(web->pDstPorts), (std::vector<std::string>{"8443", "8080-8081"}));
  KORRFwServiceFree(list);

  // With the extra web ports on, both extra services appear.
  WriteFile("/etc/korrinfo.conf", "addport=yes\nhttpport=8000\nhttpsport=8001\n");
  list = nullptr;
  ASSERT_GT(KORRFwServiceEnum(&list), 0);
  EXPECT_EQ(Ports(KORRFWServiceFind(list, "http_extra")->pDstPorts),
            std::vector<std::string>{"8000"});
  EXPECT_EQ(Ports(KORRFWServiceFind(list, "https_extra")->pDstPorts),
            std::vector<std::string>{"8001"});
  KORRFwServiceFree(list);
}

TEST_F(FirewallTest, RuleFiles) {
  KORR_FW_RULES *rules = nullptr;
  // An adapter without a rule file still succeeds with 0 rules, policy 2, an empty adapter name
  // and no rule list.
  ASSERT_EQ(KORRFwRuleGetByAdapter("/etc/firewall", "global", &rules), 0);
  EXPECT_EQ(rules->policy, 2);
  EXPECT_STREQ(rules->szAdapter, "");
  EXPECT_EQ(rules->pRules, nullptr);
  KORRFwRulesFree(rules);

  WriteFile("/etc/firewall/eth0.conf",
            "[ADAPTER_eth0]\npolicy=1\n"
            "[RULE_3]\nports=SYS:telnet,nosuch:DEST\nenabled=1\nsource=10.0.0.0/8\nprotocol=0\n"
            "allow=1\n"
            "[RULE_4]\nports=SYS:nosuch\nenabled=1\nsource=any\nprotocol=2\nallow=0\n"
            "[RULE_5]\nports=SYS:ssh\nenabled=1\nsource=any\nallow=0\n"
            "[RULE_7]\nports=8080\nenabled=0\nsource=any\nprotocol=2\nallow=0\n"
            "[OTHER]\nx=1\n");
  rules = nullptr;
  // Only two rules are kept. Rule 4 goes because its only port names an unknown service, and rule
  // 5 goes without a protocol key. Rule 7 stays although it is disabled, and [OTHER] is ignored.
  ASSERT_EQ(KORRFwRuleGetByAdapter("/etc/firewall", "eth0", &rules), 2);
  EXPECT_EQ(rules->policy, 1);
  EXPECT_STREQ(rules->szAdapter, "eth0");
  const KORR_FW_RULE *first = rules->pRules;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 3);
  // The unknown "nosuch" is dropped from the port list while the suffix stays on the last
  // remaining entry. Protocol 0 is read back as 1.
  EXPECT_STREQ(first->szPorts, "SYS:telnet:DEST");
  EXPECT_EQ(first->enabled, 1);
  EXPECT_STREQ(first->szSource, "10.0.0.0/8");
  EXPECT_EQ(first->protocol, 1);
  EXPECT_EQ(first->allow, 1);
  ASSERT_NE(first->pNext, nullptr);
  EXPECT_EQ(first->pNext->id, 7);
  EXPECT_STREQ(first->pNext->szPorts, "8080");
  EXPECT_EQ(first->pNext->enabled, 0);
  KORRFwRulesFree(rules);

  KORR_FW_RULE *rule = nullptr;
  // KORRFwBufRuleInit expects a null pointer. Calling it again on an allocated rule is refused
  // with KLIBC_ERR_BAD_PARAMETERS, so the rule is allocated once and freed once.
  ASSERT_EQ(KORRFwBufRuleInit(&rule), 0);
  EXPECT_EQ(KORRFwBufRuleInit(&rule), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  KORRFwRuleListFree(rule);
}

// A rule's last id carries the ":dest" or ":src" suffix; it still names its
// service.
TEST_F(FirewallTest, ServiceInUseAcrossAdapters) {
  // Only .conf files in /etc/firewall are searched, so notes.txt does not make afp in use. A
  // service matches by its whole name after the SYS: or RESERVED: prefix. "tel" and the plain port
  // "22" therefore give 0, and a null name gives -1.
  EXPECT_EQ(KORRFwServCheckExist("telnet"), 0);  // no rule folder
  WriteFile("/etc/firewall/eth0.conf",
            "[RULE_1]\nports=SYS:ssh,telnet:dest\nenabled=1\nsource=any\nprotocol=1\nallow=1\n");
  WriteFile("/etc/firewall/eth1.conf",
            "[RULE_1]\nports=RESERVED:ftp:src\nenabled=1\nsource=any\nprotocol=1\nallow=1\n"
            "[RULE_2]\nports=22\nenabled=1\nsource=any\nprotocol=1\nallow=1\n");
  WriteFile("/etc/firewall/notes.txt", "SYS:afp\n");
  const struct {
    const char *service;
    int result;
  } cases[] = {{"ssh", 1}, {"telnet", 1}, {"ftp", 1}, {"afp", 0}, {"22", 0}, {"tel", 0}};
  for (const auto &c : cases)
    EXPECT_EQ(KORRFwServCheckExist(c.service), c.result) << c.service;
  EXPECT_EQ(KORRFwServCheckExist(nullptr), -1);
}

TEST_F(FirewallTest, FilterAndReload) {
  KORR_FW_SERVICE *list = nullptr;
  ASSERT_GT(KORRFwServiceEnum(&list), 0);
  const struct {
    const char *ports;
    const char *filtered;  // nullptr: dropped
  } cases[] = {
      {"SYS:telnet,nosuch:dest", "SYS:telnet:dest"},
      {"SYS:nosuch", nullptr},
      {"RESERVED:afp,ssh", "RESERVED:afp,ssh"},
      {"1000-2000", "1000-2000"},
      {"SYS:ipp:Src", "SYS:ipp:Src"},
  };
  for (const auto &c : cases) {
    // The filter removes service names the list does not know and keeps the suffix, such as
    // ":dest" or ":Src", on the last entry. RESERVED entries and plain ranges pass as they are.
    // When nothing remains it returns null, and each result is freed with free.
    char *filtered = KORRFwRuleServiceFilter(c.ports, list);
    if (c.filtered == nullptr)
      EXPECT_EQ(filtered, nullptr) << c.ports;
    else
      EXPECT_STREQ(filtered, c.filtered) << c.ports;
    free(filtered);
  }
  KORRFwServiceFree(list);

  FakeProgram script(KORR_FW_SCRIPT);
  // KORRFwRuleHup runs the script with "force-reload 0 /etc/firewall". KORRFwRulesReload passes
  // the flag's value and the given folder instead.
  ASSERT_EQ(KORRFwRuleHup(), 0);
  int flag = 1;
  ASSERT_EQ(KORRFwRulesReload("/tmp/fw", &flag), 0);
  ASSERT_EQ(script.Calls().size(), 2u);
  EXPECT_EQ(script.Calls()[0].argv,
            (std::vector<std::string>{KORR_FW_SCRIPT, "force-reload", "0", "/etc/firewall"}));
  EXPECT_EQ(script.Calls()[1].argv,
            (std::vector<std::string>{KORR_FW_SCRIPT, "force-reload", "1", "/tmp/fw"}));
  // A script killed by a signal makes KORRFwRuleHup fail with -1.
  script.KillBySignal(9);
  EXPECT_EQ(KORRFwRuleHup(), -1);
}

}  // namespace
