// Port ranges, the port-conflict check (with real sockets in the sandbox's
// network namespace) and the virtual-host files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/service_port.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::RunInChild;
using korr::testing::WriteFile;

// Each test starts from an empty /etc/korrinfo.conf, and every socket opened by Listen stays bound
// until TearDown closes it.
class PortConflictTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile("/etc/korrinfo.conf", "");
  }
  void TearDown() override {
    for (int fd : sockets_)
      close(fd);
  }
  // A socket bound on the loopback address (listening for TCP).
  void Listen(int port, bool tcp = true) {
    int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockets_.push_back(fd);
    int on = 1;
    // SO_REUSEADDR lets a test bind a port that an earlier test's socket may still hold in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << port;
    if (tcp) {
      ASSERT_EQ(listen(fd, 1), 0);
    }
  }
  std::vector<int> sockets_;
};

// Renders a port list in its own order, one item per node: "80" for a single port and "80-85" for
// a range.
std::vector<std::string> Items(const KORR_SERVICE_CONF_PORT *list) {
  std::vector<std::string> items;
  for (; list != nullptr; list = list->next) {
    std::string item = std::to_string(list->from);
    if (list->type == KORR_SERVICE_PORT_RANGE)
      item += "-" + std::to_string(list->to);
    items.push_back(item);
  }
  return items;
}

// Owns one KLIBPORTRANGE and frees it when the test leaves scope. Add passes a port record from
// the stack: leaving to at -1 makes it a single port, type 0 with to 0, and any other to makes it
// a range, type 1.
struct Range {
  KLIBPORTRANGE *range = KLIBPortRangeCreate();
  ~Range() { KLIBPortRangeDestory(range); }
  std::vector<std::string> items() const { return Items(range->ports); }
  int Add(int from, int to = -1) {
    KORR_SERVICE_CONF_PORT port{1, to < 0 ? 0 : 1, 3, from, to < 0 ? 0 : to, nullptr};
    return KLIBPortRangeAdd(range, &port);
  }
};

// Adding keeps the list sorted and merges entries that overlap or touch. For example, 79, 80 and
// 81 become "79-81", and 15-55 joins three ranges into "10-60". A repeated 100 is kept once, and 0
// is accepted.
TEST_F(PortConflictTest, RangesStaySortedDisjointAndMerged) {
  struct Case {
    std::vector<std::pair<int, int>> adds;  // second -1: single port
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {{{80, -1}, {81, -1}, {79, -1}}, {"79-81"}},
      {{{80, -1}, {81, -1}, {79, -1}, {90, -1}}, {"79-81", "90"}},
      {{{70, 79}, {80, 85}}, {"70-85"}},
      {{{80, 85}, {70, 79}}, {"70-85"}},
      {{{10, 20}, {30, 40}, {50, 60}, {15, 55}}, {"10-60"}},
      {{{10, 20}, {30, 40}, {25, -1}}, {"10-20", "25", "30-40"}},
      {{{100, -1}, {100, -1}, {0, -1}}, {"0", "100"}},
  };
  for (const Case &c : cases) {
    Range range;
    for (auto [from, to] : c.adds)
      ASSERT_EQ(range.Add(from, to), 0);
    EXPECT_EQ(range.items(), c.items);
    EXPECT_EQ(range.range->count, static_cast<int>(c.items.size()));
    for (const KORR_SERVICE_CONF_PORT *p = range.range->ports; p; p = p->next) {
      // In the stored nodes, type is 1 exactly when a node spans more than one port, and protocol
      // is always 0.
      EXPECT_EQ(p->type, p->to > p->from ? 1 : 0);
      EXPECT_EQ(p->protocol, 0);
    }
  }
}

// Import takes comma-separated items, skips spaces and empty items, and reads "a:b" as a range in
// either order, so "90:85" gives 85-90.
TEST_F(PortConflictTest, ImportChecksItsNumbers) {
  Range range;
  ASSERT_EQ(KLIBPortRangeImport(range.range, " 80, 90:85 ,0,,81"), 0);
  EXPECT_EQ(range.items(), (std::vector<std::string>{"0", "80-81", "85-90"}));
  // Letters, numbers above 65535, a negative and a range without a start are each refused, and the
  // range stays as it was.
  for (const char *bad : {"8o", "70000", "1:65536", "-5", ":3"}) {
    EXPECT_EQ(KLIBPortRangeImport(range.range, bad), -1) << bad;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  }
  EXPECT_EQ(range.items(), (std::vector<std::string>{"0", "80-81", "85-90"}));

  Range a, b, out, joined;
  ASSERT_EQ(KLIBPortRangeImport(a.range, "1000:2000"), 0);
  ASSERT_EQ(KLIBPortRangeImport(b.range, "1500,1600:3000"), 0);
  // Overlap writes the intersection into the third range: 1000-2000 against 1500 and 1600-3000
  // gives 1500 and 1600-2000.
  ASSERT_EQ(KLIBPortRangeOverlap(a.range, b.range, out.range), 0);
  EXPECT_EQ(out.items(), (std::vector<std::string>{"1500", "1600-2000"}));
  // Join adds every item of the second range to the first and merges as Add does; a NULL target is
  // refused.
  ASSERT_EQ(KLIBPortRangeJoin(joined.range, b.range), 0);
  ASSERT_EQ(KLIBPortRangeJoin(joined.range, out.range), 0);
  EXPECT_EQ(joined.items(), (std::vector<std::string>{"1500", "1600-3000"}));
  EXPECT_EQ(KLIBPortRangeJoin(nullptr, out.range), -1);
}

TEST_F(PortConflictTest, ReservedAndSystemPorts) {
  KORR_SERVICE_CONF_PORT *conflicts = nullptr;
  for (int mask : {1, 8})
    EXPECT_EQ(KLIBIsPortConflict("", "412", "tcp", mask, &conflicts), 1) << mask;
  EXPECT_EQ(KLIBIsPortConflict("", "4120", "tcp", 1, &conflicts), 0);

  // Mask 8 reads the ports of other services from /etc/korrinfo.conf. Port 80 is free for "http"
  // but conflicts for "ftp", and the quoted admin_port counts as well.
  WriteFile("/etc/korrinfo.conf",
            "httpport=80\nadmin_port=\"5000\"\nftpport=21\nftplowport=55536\nftphighport=55663\n");
  EXPECT_EQ(KLIBIsPortConflict("http", "80", "tcp", 8, &conflicts), 0);
  EXPECT_EQ(conflicts, nullptr);
  EXPECT_EQ(KLIBIsPortConflict("ftp", "80", "tcp", 8, &conflicts), 1);
  EXPECT_EQ(Items(conflicts), std::vector<std::string>{"80"});
  // conflicts grows across calls until it is freed: the 80 in this list is left over from the ftp
  // check. The range 4999:5001 matches 5000, and 55600 falls inside 55536-55663.
  EXPECT_EQ(KLIBIsPortConflict("web", "21,4999:5001 55600", "tcp", 8, &conflicts), 1);
  EXPECT_EQ(Items(conflicts), (std::vector<std::string>{"21", "80", "5000", "55600"}));
  KORRServiceConfPortsFree(conflicts);
  conflicts = nullptr;

  // A non-numeric httpport makes the mask-8 check fail. Masks 0 and 32, and a malformed port list,
  // are refused too.
  WriteFile("/etc/korrinfo.conf", "httpport=eighty\n");
  EXPECT_EQ(KLIBIsPortConflict("", "80", "tcp", 8, &conflicts), -1);
  EXPECT_EQ(KLIBIsPortConflict("", "80", "tcp", 0, &conflicts), -1);
  EXPECT_EQ(KLIBIsPortConflict("", "80", "tcp", 32, &conflicts), -1);
  EXPECT_EQ(KLIBIsPortConflict("", "8o", "tcp", 1, &conflicts), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(PortConflictTest, ServicesAndForwardRules) {
  KORR_SERVICE_CONF_PORT *conflicts = nullptr;
  WriteFile("/usr/korr/etc/services.d/web.conf",
            "[web]\ntitle=t\ndesc=d\ndst.ports=8080:8090/tcp\n");
  EXPECT_EQ(KLIBIsPortConflict("", "23", "tcp", 4, &conflicts), 1);  // telnet
  EXPECT_EQ(KLIBIsPortConflict("telnet", "23", "tcp", 4, &conflicts), 0);
  EXPECT_EQ(KLIBIsPortConflict("", "23", "udp", 4, &conflicts), 0);
  // 8000:8085 overlaps web's 8080:8090, so only the overlap, 8080-8085, is recorded.
  EXPECT_EQ(KLIBIsPortConflict("", "8000:8085", "tcp", 4, &conflicts), 1);
  EXPECT_EQ(KLIBIsPortConflict("web", "8085", "tcp", 4, &conflicts), 0);
  EXPECT_EQ(Items(conflicts), (std::vector<std::string>{"8080-8085", "23"}));
  KORRServiceConfPortsFree(conflicts);
  conflicts = nullptr;

  // Mask 2 checks the port-forward rules, both their source and their redirect ports. The caller
  // "game" is exempt from rule1, whose service_id names it, but 9150 still falls inside rule2's
  // 9100-9200.
  WriteFile(KORR_PORTFORWARD_RULE_FILE,
            "[rule1]\nservice_id=game\nprotocol name=tcp\ns_port=6000-6010\nr_port=7000\n"
            "[rule2]\nprotocol name=udp\ns_port=9000\nr_port=9100-9200\n");
  EXPECT_EQ(KLIBIsPortConflict("", "6005", "tcp", 2, &conflicts), 1);
  EXPECT_EQ(KLIBIsPortConflict("game", "6005,7000", "tcp", 2, &conflicts), 0);
  EXPECT_EQ(KLIBIsPortConflict("game", "9150", "tcp", 2, &conflicts), 1);
  EXPECT_EQ(Items(conflicts), (std::vector<std::string>{"9150", "6005"}));
  KORRServiceConfPortsFree(conflicts);
  conflicts = nullptr;
  // A rule with s_port but no r_port makes the check fail.
  WriteFile(KORR_PORTFORWARD_RULE_FILE, "[rule1]\nprotocol name=tcp\ns_port=6000\n");
  EXPECT_EQ(KLIBIsPortConflict("", "1", "tcp", 2, &conflicts), -1);
}

// Mask 16 looks at sockets actually bound: 8080 is free before Listen and taken after it, and the
// UDP socket counts only for udp queries.
TEST_F(PortConflictTest, PortsInUse) {
  KORR_SERVICE_CONF_PORT *conflicts = nullptr;
  EXPECT_EQ(KLIBIsPortConflict("", "8080", "tcp", 16, &conflicts), 0);
  Listen(8080);
  Listen(5353, false);
  EXPECT_EQ(KLIBIsPortConflict("", "8080", "tcp", 16, &conflicts), 1);
  EXPECT_EQ(KLIBIsPortConflict("", "8000:8100", "tcp", 16, &conflicts), 1);
  EXPECT_EQ(KLIBIsPortConflict("", "8080", "udp", 16, &conflicts), 0);
  EXPECT_EQ(KLIBIsPortConflict("", "5353", "udp", 16, &conflicts), 1);
  // 0:0 is refused, and none of the in-use conflicts above added a node, so conflicts is still
  // nullptr.
  EXPECT_EQ(KLIBIsPortConflict("", "0:0", "tcp", 16, &conflicts), -1);
  EXPECT_EQ(conflicts, nullptr);

  // A skipped service's own ports and its virtual hosts are not conflicts;
  // another service's virtual-host port is.
  WriteFile("/usr/korr/etc/services.d/web.conf", "[web]\ntitle=t\ndesc=d\ndst.ports=8080/tcp\n");
  EXPECT_EQ(KLIBIsPortConflict("web", "8080", "tcp", 16, &conflicts), 0);
  // A Listen line in KORR_VHOST_FILE is exempt for "http" but a conflict for "https".
  WriteFile(KORR_VHOST_FILE, "Listen 8080\n");
  EXPECT_EQ(KLIBIsPortConflict("http", "8080", "tcp", 16, &conflicts), 0);
  EXPECT_EQ(KLIBIsPortConflict("https", "8080", "tcp", 16, &conflicts), 1);
  // maxvhost=101 makes the http check fail with -1.
  WriteFile("/etc/korrinfo.conf", "maxvhost=101\n");
  EXPECT_EQ(KLIBIsPortConflict("http", "8080", "tcp", 16, &conflicts), -1);

  // Socket tables that cannot be read fail the check; they never make the
  // ports free.
  int result = RunInChild([] {
    if (mount("none", "/proc/self/net", "tmpfs", 0, nullptr) != 0)
      return 100;
    KORR_SERVICE_CONF_PORT *none = nullptr;
    return KLIBIsPortConflict("", "9999", "tcp", 16, &none) == -1 ? 0 : 1;
  });
  ASSERT_NE(result, 100) << "cannot hide the socket tables here";
  EXPECT_EQ(result, 0);
}

// A missing file gives 0 ports. Leading spaces before Listen are allowed, a Listen with "x" or
// with nothing after it is skipped, and a commented line is ignored.
TEST_F(PortConflictTest, VirtualHostFiles) {
  int ports[3] = {-1, -1, -1};
  EXPECT_EQ(KORRVHostPortGet("/missing", ports, 2), 0);
  WriteFile(KORR_VHOST_FILE, "  Listen 8080\nListen\tx\nListen\n# Listen 1\nListen 8081\n");
  EXPECT_EQ(KORRVHostPortGet(KORR_VHOST_FILE, ports, 2), 2);
  EXPECT_EQ(ports[0], 8080);
  EXPECT_EQ(ports[1], 8081);
  // Three Listen lines with room for 2 give -1, and ports[2] keeps its -1.
  WriteFile(KORR_VHOST_FILE, "Listen 1\nListen 2\nListen 3\n");
  ports[2] = -1;
  EXPECT_EQ(KORRVHostPortGet(KORR_VHOST_FILE, ports, 2), -1);
  EXPECT_EQ(ports[2], -1);

  // Of these blocks, only *:8080 and the SSL *:8443 come back. The *.example block and the block
  // without DocumentRoot are absent, and kind tells the plain file (0) from the SSL file (1).
  WriteFile(KORR_VHOST_FILE,
            "NameVirtualHost *:8080\nListen 8080\n"
            "<VirtualHost *:8080>\n  ServerName www\n  DocumentRoot \"/volume1/web\"\n"
            "</VirtualHost>\n"
            "<VirtualHost *:8081>\n  ServerName *.example\n  DocumentRoot /volume1/x\n"
            "</VirtualHost>\n"
            "<VirtualHost *:8082>\n  ServerName noroot:8082\n</VirtualHost>\n");
  WriteFile(KORR_VHOST_SSL_FILE,
            "<VirtualHost *:8443>\nServerName secure:8443\nDocumentRoot /volume2/s\n"
            "</VirtualHost>\n");
  KORR_VHOST_INFO *list = nullptr;
  ASSERT_EQ(KORRVHostInfoListGet(&list), 2);
  ASSERT_NE(list, nullptr);
  // The server name loses its ":port" suffix and the document root its leading slash; a quoted
  // root keeps its closing quote.
  EXPECT_EQ(list->kind, 0);
  EXPECT_EQ(list->port, 8080);
  EXPECT_STREQ(list->serverName, "www");
  EXPECT_STREQ(list->docRoot, "volume1/web\"");
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->kind, 1);
  EXPECT_EQ(list->next->port, 8443);
  EXPECT_STREQ(list->next->serverName, "secure");
  EXPECT_STREQ(list->next->docRoot, "volume2/s");
  EXPECT_EQ(list->next->next, nullptr);
  KORRVHostInfoFree(list);

  // Each of these files fails with -1 and leaves list at nullptr: a nested opening tag, a closing
  // tag with nothing open, a directive outside any block, and a block never closed.
  for (const char *bad : {"<VirtualHost *:1>\n<VirtualHost *:2>\n", "</VirtualHost>\n",
                          "ServerName x\n", "<VirtualHost *:1>\nDocumentRoot x\n"}) {
    WriteFile("/tmp/vhost", bad);
    list = nullptr;
    EXPECT_EQ(KORRVHostInfoGet("/tmp/vhost", 0, &list), -1) << bad;
    EXPECT_EQ(list, nullptr);
  }
}

}  // namespace
