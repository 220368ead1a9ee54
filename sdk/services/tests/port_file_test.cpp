// Service port files: port values, printing, composing, file and section
// readers, enumeration and the SSH port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/service_port.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::WriteFile;

class PortFileTest : public korr::testing::SandboxTest {};

// "from", "from:to" items with their protocol, in list order.
std::vector<std::string> Describe(const KORR_SERVICE_CONF_PORT *list) {
  std::vector<std::string> items;
  for (; list != nullptr; list = list->next) {
    std::string item = std::to_string(list->from);
    if (list->type == KORR_SERVICE_PORT_RANGE)
      item += ":" + std::to_string(list->to);
    // Each item ends with its protocol and direction numbers, so a TCP destination port 80 prints
    // as "80/1/1", and a bare "80" gets protocol 3, the one printed as "tcp,udp".
    items.push_back(item + "/" + std::to_string(list->protocol) + "/" + std::to_string(list->dir));
  }
  return items;
}

TEST_F(PortFileTest, PortValues) {
  struct Case {
    const char *value;
    std::vector<std::string> items;  // empty: refused
    const char *ports;
    const char *protocols;
  };
  // The parser prepends, so items come out in reverse of the text: "80,443/tcp" lists 443 first.
  // Blanks are skipped and protocol names match in any case. A trailing "/" or no protocol means
  // both. 0 and 65535 are the bounds. A reversed range such as 9000:8000 is stored as written but
  // printed low to high.
  const Case cases[] = {
      {"80,443/tcp", {"443/1/1", "80/1/1"}, "443,80", "tcp"},
      {"5000:5001", {"5000:5001/3/1"}, "5000:5001", "tcp,udp"},
      {" 21 , 22 / UDP, tcp ", {"22/3/1", "21/3/1"}, "22,21", "tcp,udp"},
      {"0,65535/udp", {"65535/2/1", "0/2/1"}, "65535,0", "udp"},
      {"9000:8000/", {"9000:8000/3/1"}, "8000:9000", "tcp,udp"},
      {"70000", {}, "", ""},
      {"65536", {}, "", ""},
      {"8o", {}, "", ""},
      {"-1", {}, "", ""},
      {"80:", {}, "", ""},
      {"80/icmp", {}, "", ""},
      {"/tcp", {}, "", ""},
      {"", {}, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    KORR_SERVICE_CONF_PORT *list = nullptr;
    int result = KORRServiceConfPortsGet(c.value, KORR_SERVICE_PORT_DST, &list);
    // Every refused value leaves the list null and sets KLIBC_ERR_BAD_PARAMETERS.
    if (c.items.empty()) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Describe(list), c.items);
    char ports[64], protocols[16];
    ASSERT_EQ(KORRServiceConfPortsToStr(list, ports, sizeof(ports), protocols, sizeof(protocols)),
              0);
    EXPECT_STREQ(ports, c.ports);
    EXPECT_STREQ(protocols, c.protocols);
    // A ports buffer of exactly strlen of the expected text has no room for the terminator:
    // "443,80" is 6 characters in 6 bytes, so printing fails with KLIBC_ERR_BAD_RECORD_TEXT.
    EXPECT_EQ(KORRServiceConfPortsToStr(list, ports, static_cast<int>(strlen(c.ports)), protocols,
                                        sizeof(protocols)),
              -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_RECORD_TEXT);
    KORRServiceConfPortsFree(list);
  }
  KORR_SERVICE_CONF_PORT *list = nullptr;
  ASSERT_EQ(KORRServiceConfPortsGet("80", 0, &list), 0);
  EXPECT_EQ(KORRServiceConfPortsGet("81", 0, &list), -1);  // must start empty
  // Adding a single UDP item for 53 to the list from the bare "80" (protocol 3) leaves items with
  // different protocols, and the test expects printing such a list to be refused.
  KORR_SERVICE_CONF_PORT udp{0, 0, KORR_SERVICE_PROTO_UDP, 53, 0, nullptr};
  ASSERT_EQ(KORRServiceComposePortInfo(&udp, &list), 0);
  char ports[64], protocols[16];
  EXPECT_EQ(KORRServiceConfPortsToStr(list, ports, sizeof(ports), protocols, sizeof(protocols)),
            -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  KORRServiceConfPortsFree(list);
}

TEST_F(PortFileTest, ComposingChecksItemsAndCopiesSectionsInOrder) {
  // Each port is given positionally as direction, type, protocol, from, to, next, as the expected
  // Describe strings bear out. Refused are direction 2, type 2, protocol 4 and a range whose from
  // exceeds to. Unlike the text parser above, composing does not take 90:80.
  const struct {
    KORR_SERVICE_CONF_PORT port;
    int result;
  } cases[] = {
      {{1, 0, 1, 80, 0, nullptr}, 0},  {{0, 1, 3, 80, 90, nullptr}, 0},
      {{2, 0, 1, 80, 0, nullptr}, -1}, {{1, 2, 1, 80, 0, nullptr}, -1},
      {{1, 0, 4, 80, 0, nullptr}, -1}, {{1, 1, 1, 90, 80, nullptr}, -1},
  };
  KORR_SERVICE_CONF_PORT *list = nullptr;
  for (const auto &c : cases)
    EXPECT_EQ(KORRServiceComposePortInfo(&c.port, &list), c.result);
  // Compose prepends accepted items, so the later range comes first.
  EXPECT_EQ(Describe(list), (std::vector<std::string>{"80:90/3/0", "80/1/1"}));

  KORR_SERVICE_CONF_SECTION section{};
  strcpy(section.name, "web");
  strcpy(section.title, "Web");
  section.dstPorts = list;
  KORR_SERVICE_CONF_SECTION *copies = nullptr;
  // Two calls put two copies in one list. Each copy owns its own port lists, so copies and list
  // are freed separately below.
  ASSERT_EQ(KORRServiceComposeSectionInfo(&section, &copies), 0);
  ASSERT_EQ(KORRServiceComposeSectionInfo(&section, &copies), 0);
  ASSERT_NE(copies, nullptr);
  ASSERT_NE(copies->next, nullptr);
  EXPECT_STREQ(copies->title, "Web");
  EXPECT_NE(copies->dstPorts, list);
  EXPECT_EQ(Describe(copies->dstPorts), Describe(list));
  EXPECT_EQ(copies->srcPorts, nullptr);
  KORRServiceConfSectionFree(copies);
  KORRServiceConfPortsFree(list);
}

TEST_F(PortFileTest, FilesSkipBadSectionsAndNeedAServiceSection) {
  const std::string path = "/usr/korr/etc/services.d/web.conf";
  KORR_SERVICE_CONF *conf = nullptr;
  // A file with only a [global] section is refused and leaves conf null.
  WriteFile(path, "[global]\nversion=3\n");
  EXPECT_EQ(KORRServiceConfGet(path.c_str(), &conf), -1);
  EXPECT_EQ(conf, nullptr);

  // Of the four service sections only the first survives: one name has a blank, one lacks
  // dst.ports, and one has a source port with an unknown protocol. The file as a whole is still
  // read.
  WriteFile(path,
            "[global]\nsupport_key = supportweb\n"
            "[web.plain-1_x]\ntitle = \"Web\"\ndesc = Web pages\ntitle_key = web:title:x\n"
            "port_forward = \" YES \"\ndst.ports = \"80,8080:8081/tcp\"\nsrc.ports = 20\n"
            "[bad name]\ntitle = x\ndesc = y\ndst.ports = 1\n"
            "[nodst]\ntitle = x\ndesc = y\n"
            "[badsrc]\ntitle = x\ndesc = y\ndst.ports = 1\nsrc.ports = 1/icmp\n");
  ASSERT_EQ(KORRServiceConfGet(path.c_str(), &conf), 0);
  ASSERT_NE(conf, nullptr);
  // This file has no version key, and the parsed version is 1.
  EXPECT_EQ(conf->version, 1);
  EXPECT_STREQ(conf->supportKey, "supportweb");
  ASSERT_NE(conf->sections, nullptr);
  const KORR_SERVICE_CONF_SECTION *web = conf->sections;
  EXPECT_EQ(web->next, nullptr);
  EXPECT_STREQ(web->name, "web.plain-1_x");
  EXPECT_STREQ(web->title, "Web");
  // title_key splits at its first colon: "web:title:x" gives section "web" and key "title:x".
  EXPECT_STREQ(web->titleSection, "web");
  EXPECT_STREQ(web->titleKey, "title:x");
  EXPECT_STREQ(web->desc, "Web pages");
  // Quotes and blanks are stripped, and "YES" is taken as true.
  EXPECT_EQ(web->portForward, 1);
  EXPECT_EQ(Describe(web->dstPorts), (std::vector<std::string>{"8080:8081/1/1", "80/1/1"}));
  // src.ports is parsed with direction 0 and, with no protocol given, protocol 3.
  EXPECT_EQ(Describe(web->srcPorts), (std::vector<std::string>{"20/3/0"}));
  KORRServiceConfFree(conf);

  KORR_SERVICE_CONF_SECTION *section = nullptr;
  // Asking for a section the whole-file reader skipped fails like asking for one that is absent.
  EXPECT_EQ(KORRServiceConfSectionGet(path.c_str(), "nodst", &section), -1);
  EXPECT_EQ(KORRServiceConfSectionGet(path.c_str(), "missing", &section), -1);
  EXPECT_EQ(section, nullptr);
}

TEST_F(PortFileTest, EnumerationReadsBothFoldersAndSkipsTemporaries) {
  const std::string service = "[s]\ntitle=t\ndesc=d\ndst.ports=1\n";
  WriteFile("/usr/korr/etc/services.d/a.conf", service);
  WriteFile("/usr/korr/etc/services.d/a.conf.Xy12Z9", service);  // a writer's copy
  WriteFile("/usr/korr/etc/services.d/b", "[global]\n");
  WriteFile("/usr/local/etc/services.d/pkg.conf", service + "[t]\ntitle=t\ndesc=d\ndst.ports=2\n");
  KORR_SERVICE_CONF *list = nullptr;
  // Only a.conf counts here; the suffixed writer's copy and the file b are not read.
  EXPECT_EQ(KORRServiceConfEnum(&list, KORR_SERVICE_CONF_SYSTEM), 1);
  // The return counts the files this call reads, while the list keeps growing: one entry from the
  // first call plus two now gives three.
  EXPECT_EQ(KORRServiceConfEnum(&list, KORR_SERVICE_CONF_SYSTEM | KORR_SERVICE_CONF_PACKAGE), 2);
  int files = 0;
  for (const KORR_SERVICE_CONF *conf = list; conf != nullptr; conf = conf->next)
    ++files;
  EXPECT_EQ(files, 3);
  KORRServiceConfFree(list);
  // A mask with an unknown bit fails.
  EXPECT_EQ(KORRServiceConfEnum(&list, 4), -1);
}

TEST_F(PortFileTest, SshPort) {
  const struct {
    const char *line;
    unsigned port;
  } cases[] = {{"ssh_port=\"2222\"\n", 2222},
               {"ssh_port=0\n", 22},
               {"other=1\n", 22},
               {"ssh_port=70000\n", 22}};
  // A quoted value is accepted. 0, a missing key and 70000 (above the 16-bit port range) all fall
  // back to 22, and the call still succeeds.
  for (const auto &c : cases) {
    WriteFile("/etc/korrinfo.conf", c.line);
    unsigned port = 0;
    ASSERT_EQ(KORRServiceSSHPortGet(&port), 0);
    EXPECT_EQ(port, c.port) << c.line;
  }
}

}  // namespace
