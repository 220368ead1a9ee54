// Name servers: reading, the static list and mode, the rebuild of the
// resolver file; resolving with the NetBIOS fallback, and reachability.
#include "korr/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "net_fixture.h"
#include "service_fixture.h"

namespace {

using korr::services::testing::NetTest;
using korr::testing::FakeProgram;
using korr::testing::HoldingProcess;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// Returns the servers from KORRNetDNSListGet as strings, reading the list by index up to its
// count, then frees it. The EXPECT inside also shows that a missing resolv.conf still returns 0
// and an empty list.
std::vector<std::string> Servers() {
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  EXPECT_EQ(KORRNetDNSListGet(&list), 0);
  std::vector<std::string> servers;
  for (int i = 0; i < list->count; ++i)
    servers.emplace_back(KLIBCSzListGet(list, i));
  KLIBCSzListFree(list);
  return servers;
}

using Strings = std::vector<std::string>;

class DnsTest : public NetTest {};

// Lines whose first word is not the keyword, including commented ones, are ignored. The keyword
// may be followed by any mix of spaces and tabs, and a trailing comment is dropped. A keyword with
// no field adds nothing.
TEST_F(DnsTest, ReadingTakesTheFieldAfterEachNameserverKeyword) {
  WriteFile("/etc/resolv.conf",
            "# nameserver 9.9.9.9\nsearch lan\nnameserver 10.0.0.1\n"
            "nameserver \t  2001:db8::53 # comment\nnameserver\nnameserver   \n"
            "nameserver\t10.0.0.2\n");
  EXPECT_EQ(Servers(), (Strings{"10.0.0.1", "2001:db8::53", "10.0.0.2"}));
  // KORRNetDNSGet copies the first server and cuts it to fit the buffer: six bytes give "10.0."
  // plus the terminator. A size of 0 is refused with -1.
  char first[6];
  EXPECT_EQ(KORRNetDNSGet(first, sizeof(first)), 0);
  EXPECT_STREQ(first, "10.0.");
  EXPECT_EQ(KORRNetDNSGet(first, 0), -1);

  unlink("/etc/resolv.conf");
  EXPECT_EQ(Servers(), Strings{});
  // With no resolver file, KORRNetDNSGet still returns 0 and empties the buffer, replacing
  // "stale".
  char none[32] = "stale";
  EXPECT_EQ(KORRNetDNSGet(none, sizeof(none)), 0);
  EXPECT_STREQ(none, "");
  // A null list pointer is refused with -1. This differs from a missing file, which gives an empty
  // list.
  KLIBSZLIST *missing = nullptr;
  EXPECT_EQ(KORRNetDNSListGet(&missing), -1);
}

// One call writes the static file as a tab-separated line and records static mode. It rebuilds
// resolv.conf from the static file, leaves it at 0644 even though it started at 0600, and hangs up
// ddnsd.
TEST_F(DnsTest, SettingOneServerWritesOneStaticLineAndSignalsTheDaemon) {
  StartDaemon("/usr/korr/sbin/ddnsd");
  WriteFile("/etc/resolv.conf", "nameserver 10.0.0.1\n", 0600);
  ASSERT_EQ(KORRNetDNSSet("8.8.8.8"), 0);
  EXPECT_EQ(ReadFile("/etc/resolv.conf.static"), "nameserver\t8.8.8.8\n");
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "dns_mode=\"static\"\n");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver\t8.8.8.8\n");
  struct stat status {};
  ASSERT_EQ(stat("/etc/resolv.conf", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(Servers(), Strings{"8.8.8.8"});
  EXPECT_EQ(Hangups("ddnsd"), 1);
  // Nothing is left beside the files.
  for (const std::string &name : ListDir("/etc"))
    EXPECT_EQ(name.find("resolv.conf."), name == "resolv.conf.static" ? 0 : std::string::npos)
        << name;

  // An IPv6 server is accepted too and fully replaces the previous line.
  ASSERT_EQ(KORRNetDNSSet("2001:db8::1"), 0);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver\t2001:db8::1\n");
}

TEST_F(DnsTest, ServersThatAreNoAddressesAreRefused) {
  WriteFile("/etc/resolv.conf", "nameserver 10.0.0.1\n");
  // A host name, an empty string, a value with an embedded newline and one with a trailing space
  // are all refused. The newline case shows that a second nameserver line cannot be slipped into
  // the file.
  for (const char *bad : {"dns.example", "", "1.2.3.4\nnameserver 6.6.6.6", "8.8.8.8 "}) {
    EXPECT_EQ(KORRNetDNSSet(bad), -1) << bad;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  }
  EXPECT_EQ(KORRNetDNSSet(nullptr), -1);
  // An empty list is refused, and so is a list in which any entry is empty, even when another
  // entry is valid.
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  EXPECT_EQ(KORRNetDNSListSet(list), -1);
  KLIBCSzListPush(&list, "10.0.0.9");
  KLIBCSzListPush(&list, "");
  EXPECT_EQ(KORRNetDNSListSet(list), -1);
  KLIBCSzListFree(list);
  // None of the refused calls wrote the static file, touched resolv.conf or recorded a mode.
  EXPECT_FALSE(PathExists("/etc/resolv.conf.static"));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.0.0.1\n");
  // Only "auto" and "static" are accepted as modes; "manual" and null are refused without creating
  // /etc/korrinfo.conf.
  EXPECT_EQ(KORRNetDNSModeSet("manual"), -1);
  EXPECT_EQ(KORRNetDNSModeSet(nullptr), -1);
  EXPECT_FALSE(PathExists("/etc/korrinfo.conf"));
}

// In auto mode, resolv.conf is built from resolv4.conf, resolv6.conf and search.conf in that
// order, skipping whichever are absent. The static file is ignored. With none of the three
// present, resolv.conf stays as it was.
TEST_F(DnsTest, AutomaticModeJoinsThePartsThatExist) {
  WriteFile("/etc/resolv.conf", "nameserver 10.0.0.1\n");
  WriteFile("/etc/resolv.conf.static", "nameserver\t8.8.8.8\n");
  // No part yet: nothing changes.
  ASSERT_EQ(KORRNetDNSModeSet("auto"), 0);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.0.0.1\n");
  WriteFile("/etc/iproute2/config/resolv6.conf", "nameserver 2001:db8::53\n");
  // KORRNetDNSUpdate rebuilds by the recorded mode, so here only the IPv6 part exists and becomes
  // the whole file.
  ASSERT_EQ(KORRNetDNSUpdate(), 0);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 2001:db8::53\n");
  WriteFile("/etc/iproute2/config/resolv4.conf", "nameserver 192.168.1.1\n");
  WriteFile("/etc/iproute2/config/search.conf", "search lan\n");
  ASSERT_EQ(KORRNetDNSUpdate(), 0);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"),
            "nameserver 192.168.1.1\nnameserver 2001:db8::53\nsearch lan\n");
  // Static mode without its file changes nothing either.
  unlink("/etc/resolv.conf.static");
  ASSERT_EQ(KORRNetDNSModeSet("static"), 0);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"),
            "nameserver 192.168.1.1\nnameserver 2001:db8::53\nsearch lan\n");
}

// While another process holds the host lock shared, the rebuild returns -1 with
// KLIBC_ERR_LOCK_FAILED and leaves resolv.conf as it was.
TEST_F(DnsTest, RebuildWaitsForTheNetworkLock) {
  WriteFile("/etc/resolv.conf", "nameserver 10.0.0.1\n");
  WriteFile("/etc/iproute2/config/resolv4.conf", "nameserver 192.168.1.1\n");
  HoldingProcess holder([] { return KLIBCFileLock(KLIBC_LOCK_HOST | KLIBC_LOCK_SHARED, 0) == 0; });
  ASSERT_TRUE(holder.holding());
  EXPECT_EQ(KORRNetDNSUpdate(), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.0.0.1\n");
  // Readers share the lock.
  EXPECT_EQ(Servers(), Strings{"10.0.0.1"});
}

// The hosts file gives multi.lan two IPv4 addresses and one IPv6 address, and fileserver only
// under the dotted name fileserver.lan.
class ResolveTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // No name server answers: only the hosts file and NetBIOS know names.
    WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    WriteFile("/etc/hosts",
              "127.0.0.1 localhost\n10.0.0.1 multi.lan\n10.0.0.2 multi.lan\n"
              "2001:db8::3 multi.lan\n10.0.0.9 fileserver.lan\n");
  }
};

// The fourth argument is the most to store and the last flags counting all. With 0, the call
// returns how many it stored. With 1, it returns the full count of 3 while storing only as many as
// fit. Family 2 is AF_INET and 10 is AF_INET6 on Linux.
TEST_F(ResolveTest, AnswersAreStoredUpToMaxAndCountedWithCountAll) {
  KORR_NET_ADDR addrs[4];
  ASSERT_EQ(KORRNetResolveHost("multi.lan", addrs, 4, 0), 3);
  // The resolver orders the answers by its own rules.
  std::set<std::pair<std::string, int>> found;
  for (int i = 0; i < 3; ++i)
    found.emplace(addrs[i].szAddr, addrs[i].family);
  EXPECT_EQ(found, (std::set<std::pair<std::string, int>>{
                       {"10.0.0.1", 2}, {"10.0.0.2", 2}, {"2001:db8::3", 10}}));
  EXPECT_STREQ(addrs[3].szAddr, "");
  // The array is cleared so the check on addrs[1] shows that nothing past the limit of 1 was
  // written.
  std::memset(addrs, 0, sizeof(addrs));
  EXPECT_EQ(KORRNetResolveHost("multi.lan", addrs, 1, 1), 3);
  EXPECT_NE(addrs[0].szAddr[0], '\0');
  EXPECT_STREQ(addrs[1].szAddr, "");
  EXPECT_EQ(KORRNetResolveHost("multi.lan", addrs, 1, 0), 1);
  // With no array and counting on, the call only counts.
  EXPECT_EQ(KORRNetResolveHost("multi.lan", nullptr, 4, 1), 3);
  EXPECT_EQ(KORRNetResolveHostEx("multi.lan", 445, addrs, 4, 0), 3);
  // A null name finds nothing and returns 0.
  EXPECT_EQ(KORRNetResolveHost(nullptr, addrs, 4, 0), 0);

  // KORRNetAddrFamilyGet classifies literal addresses only. A name, even a resolvable one, gives
  // 0, and so does null.
  EXPECT_EQ(KORRNetAddrFamilyGet("10.0.0.1"), 2);
  EXPECT_EQ(KORRNetAddrFamilyGet("::1"), 10);
  EXPECT_EQ(KORRNetAddrFamilyGet("multi.lan"), 0);
  EXPECT_EQ(KORRNetAddrFamilyGet(nullptr), 0);
}

// A single-label name that the hosts file and the name server do not know is looked up with
// nmblookup. Only lines of the form "address name<00>" count, so the "querying" line and the
// "bogus" line are skipped, and answers keep their output order. Each such resolve runs nmblookup
// once, hence two calls.
TEST_F(ResolveTest, OnlyUnknownSingleLabelNamesAskNetbios) {
  FakeProgram nmblookup("/usr/bin/nmblookup");
  nmblookup.Stdout(
      "querying fileserver on 10.0.0.255\n192.168.1.20 fileserver<00>\n"
      "192.168.1.21 fileserver<00>\nbogus fileserver<20>\n");
  KORR_NET_ADDR addrs[4];
  ASSERT_EQ(KORRNetResolveHost("fileserver", addrs, 4, 0), 2);
  EXPECT_STREQ(addrs[0].szAddr, "192.168.1.20");
  EXPECT_EQ(addrs[0].family, 2);
  EXPECT_STREQ(addrs[1].szAddr, "192.168.1.21");
  EXPECT_EQ(KORRNetResolveHost("fileserver", addrs, 1, 1), 2);
  ASSERT_EQ(nmblookup.Calls().size(), 2u);
  EXPECT_EQ(nmblookup.Calls()[0].argv, (Strings{"/usr/bin/nmblookup", "fileserver"}));

  // Dotted names, whether known or not, and names found in the hosts file never reach nmblookup.
  nmblookup.Reset();
  EXPECT_EQ(KORRNetResolveHost("fileserver.lan", addrs, 4, 0), 1);
  EXPECT_EQ(KORRNetResolveHost("nosuch.lan", addrs, 4, 0), 0);
  EXPECT_EQ(KORRNetResolveHost("localhost", addrs, 4, 0), 1);
  EXPECT_TRUE(nmblookup.Calls().empty());
}

// The name reaches nmblookup as one argument and is never parsed by a shell, so the fake
// /usr/bin/b is never run. A name starting with "-" is not passed at all, which is why only two
// calls are recorded.
TEST_F(ResolveTest, AHostNameIsOneArgumentAndNeverRun) {
  FakeProgram nmblookup("/usr/bin/nmblookup");
  FakeProgram touch("/usr/bin/b");
  KORR_NET_ADDR addrs[1];
  EXPECT_EQ(KORRNetResolveHost("a;b", addrs, 1, 0), 0);
  EXPECT_EQ(KORRNetResolveHost("$(b)", addrs, 1, 0), 0);
  EXPECT_EQ(KORRNetResolveHost("-R", addrs, 1, 0), 0);
  EXPECT_TRUE(touch.Calls().empty());
  auto calls = nmblookup.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (Strings{"/usr/bin/nmblookup", "a;b"}));
  EXPECT_EQ(calls[1].argv, (Strings{"/usr/bin/nmblookup", "$(b)"}));
}

// The listener binds loopback with port 0, and getsockname reads back the port the kernel chose. A
// connection counts only while something listens there, whether the host is given as an address or
// as a name. A null host gives 0.
TEST_F(ResolveTest, ConnectedToAListeningPortOnly) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t size = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
  int port = ntohs(address.sin_port);
  EXPECT_EQ(KORRNetIsConnected("127.0.0.1", port, 2), 1);
  EXPECT_EQ(KORRNetIsConnected("localhost", port, 2), 1);
  close(listener);
  EXPECT_EQ(KORRNetIsConnected("127.0.0.1", port, 2), 0);
  EXPECT_EQ(KORRNetIsConnected(nullptr, port, 2), 0);

  // A NetBIOS answer is tried on the same port.
  listener = socket(AF_INET, SOCK_STREAM, 0);
  // The address still holds the previous port, so it is reset to 0 to get a fresh one for the
  // second listener.
  address.sin_port = 0;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  size = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
  FakeProgram nmblookup("/usr/bin/nmblookup");
  nmblookup.Stdout("127.0.0.1 fileserver<00>\n");
  EXPECT_EQ(KORRNetIsConnected("fileserver", ntohs(address.sin_port), 2), 1);
  close(listener);
}

TEST_F(ResolveTest, AHostThatNeverAnswersTimesOut) {
  // A neighbour that never answers: its address lies behind a veth whose
  // other end has no address, so the connect stays pending.
  AddVeth("probe0", "probe1");
  Ip("addr add 10.77.0.1/24 dev probe0");
  auto start = std::chrono::steady_clock::now();
  // The limit is in seconds: 1 keeps the call waiting at least about 900 ms before it gives up.
  EXPECT_EQ(KORRNetIsConnected("10.77.0.2", 445, 1), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The wait is one poll with the limit, in milliseconds; a negative limit
  // does not wait at all (never poll's endless -1).
  for (const auto &[limit, poll_ms] : {std::pair{1, 1000L}, std::pair{-1, 0L}}) {
    SCOPED_TRACE(limit);
    std::vector<long> waits;
    // The call runs in a traced child so every system call it makes can be seen.
    int status =
        korr::testing::TraceInChild([limit] { return KORRNetIsConnected("10.77.0.2", 445, limit); },
                                    [&waits](pid_t, const korr::testing::SystemCall &call) {
                                      // Only poll calls are recorded. The third argument is its
                                      // timeout in milliseconds, and it is cast to int so a -1
                                      // would read as -1 rather than a large unsigned value.
                                      if (call.number == SYS_poll)
                                        waits.push_back(static_cast<int>(call.arguments[2]));
                                    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(waits, std::vector<long>{poll_ms});
  }
}

}  // namespace

namespace {

// Uses the service fixture so a relay job and its run key can be set up and job changes recorded.
class DnsRelayTest : public korr::testing::ServiceTest {};

// A rebuild reloads korrrelayd only when its job is running and its run key is on; otherwise no
// job change mentions it.
TEST_F(DnsRelayTest, RebuildReloadsTheRelayOnlyWhileItRuns) {
  korr::testing::Descriptor relay;
  relay.upstart = {"korrrelayd"};
  AddService("korrrelayd", relay);
  WriteFile("/etc/iproute2/config/resolv4.conf", "nameserver 192.168.1.1\n");
  ASSERT_EQ(KORRNetDNSUpdate(), 0);
  for (const std::string &change : JobChanges())
    EXPECT_EQ(change.find("korrrelayd"), std::string::npos) << change;

  SetJob("korrrelayd", "start/running");
  ASSERT_EQ(KLIBServicecfgRunKeySet("korrrelayd", KLIB_SERVICE_RUNKEY_ON), 0);
  // Earlier job changes are cleared so only the second rebuild's changes are compared.
  ClearCalls();
  ASSERT_EQ(KORRNetDNSUpdate(), 0);
  EXPECT_EQ(JobChanges(), Strings{"reload korrrelayd"});
}

}  // namespace
